#include "smdir_walk.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "pageview.h"
#include "walk.h"
#include "words.h"

smdir_listing listing{};
void *(*smdir_allocate)(size_t bytes) = malloc;

namespace {

// The listing's own damage lines, held until the walk's verdict.
struct held_line {
    smdir_own_kind kind;
    std::string text;
    int32_t page; // SMDIR_OWN_READ: the first of the two pages that failed
};
std::vector<held_line> held;

inline bool is_visited(int32_t n) {
    return listing.visited[n >> 3] & (1u << (n & 7));
}
inline void mark_visited(int32_t n) {
    listing.visited[n >> 3] |= uint8_t(1u << (n & 7));
}

// A name from the card into the listing: on a terminal its control bytes
// show as '?', so that a crafted name can neither split a line nor reach the
// terminal as an escape sequence; into a file or pipe the bytes stay.
void put_name(const uint8_t *e) {
    if (listing.safe_names)
        fputs(name_shown(e).c_str(), listing.out);
    else
        fwrite(name_of(e), 1, size_t(name_length(e)), listing.out);
}

void print_entry(const uint8_t *e) {
    FILE *out = listing.out;
    fprintf(out, "%02X%02X %7ld ", e[ENTRY_MODE], e[ENTRY_MODE + 1],
            long(int32_t(entry_length(e))));
    const mcfs_time t = entry_time(e, ENTRY_MODIFIED);
    fprintf(out, "%04d-%02d-%02d %02d:%02d:%02d ", int(t.year), t.month, t.day, t.hour, t.minute,
            t.second);
    put_name(e);
    fputc('\n', out);
}

bool read_directory_cluster(int32_t n) {
    if (mcfs_read_cluster(listing.base, listing.dir_buffer, n)) return true;
    smdir_hold_line(SMDIR_OWN_READ,
                    text_of("Can not read directory cluster %ld (page %u).", long(n),
                            unsigned(mcfs_cluster_page(n))),
                    mcfs_cluster_page(n));
    return false;
}

// What follows cluster n of a directory's chain.
constexpr int32_t STEP_END = -1;         // the chain ends (last cluster, or not in use)
constexpr int32_t STEP_READ_FAILED = -2; // reported
constexpr int32_t STEP_OUTSIDE = -3;     // reported when report_outside

// The successor of n (0 or more), or a STEP_ value. A failed table read is
// held at every lookup (held once); a successor off the card only when
// asked, since both passes meet it.
int32_t next_cluster(int32_t n, bool report_outside) {
    int32_t next = 0;
    const mcfs_chain_result r = mcfs_successor(&listing.cache, listing.base, n, &next);
    if (r == CHAIN_STEP_READ_FAILED) {
        smdir_hold_line(SMDIR_OWN_READ,
                        text_of("Can not read the allocation table entry of cluster %ld (page %u).",
                                long(n), unsigned(mcfs_table_page(n))),
                        mcfs_table_page(n));
        return STEP_READ_FAILED;
    }
    if (r != CHAIN_STEP_OK) return STEP_END;
    if (!mcfs_cluster_on_card(uint32_t(next))) {
        if (report_outside) {
            smdir_hold_line(SMDIR_OWN_CHAIN,
                            text_of("Directory chain leads from cluster %ld to cluster %ld, "
                                    "outside the card; the rest of that directory is skipped.",
                                    long(n), long(next)));
        }
        return STEP_OUTSIDE;
    }
    return next;
}

} // namespace

namespace {
// Every file-system read of the run goes through it.
page_view view;
} // namespace

namespace {
// The run's one walk of the card, made by the first reader that needs it
// (the saves list) or by the verdict.
walk_result run_walk; // large: the whole card's table and owner map
bool run_walked = false;
walk_scope run_scope = WALK_SAVES;
} // namespace

int16_t smdir_check(uint16_t base, bool print_volume, bool *not_memory_card) {
    mcfs_format_lines format_lines;
    const int16_t format =
        mcfs_check_format(base, print_volume, isatty(STDOUT_FILENO) == 1, &format_lines);
    fputs(format_lines.out.c_str(), stdout);
    fputs(format_lines.err.c_str(), stderr);
    held.clear();
    run_walked = false;
    if (format >= 0 && view_open(&view, base, true)) view_use(&view);
    *not_memory_card = format == MCFS_NOT_FORMAT;
    // A card with an interrupted write is read on, as the console's
    // recovery will leave it; the line says so.
    if (format >= 0) {
        const std::string pending = view_pending_line(view);
        if (!pending.empty()) fprintf(stderr, "%s\n", pending.c_str());
    }
    return format;
}

void smdir_hold_line(smdir_own_kind kind, const std::string &line, int32_t page) {
    for (const held_line &h : held)
        if (h.text == line) return;
    held.push_back({kind, line, page});
}

namespace {

// Whether the walk named page (or the one after it, read with it) in a
// read fault: "Page N could not be read.", "Page N: its ECC ...", "Pages N
// to M could not be read.".
bool walk_named_page(const walk_result &walk, int32_t page) {
    for (const walk_fault &f : walk.faults) {
        if (f.kind != FAULT_READ) continue;
        unsigned first = 0, last = 0;
        if (sscanf(f.text.c_str(), "Pages %u to %u", &first, &last) == 2) {
        } else if (sscanf(f.text.c_str(), "Page %u", &first) == 1) {
            last = first;
        } else {
            continue;
        }
        if (int64_t(first) <= page + 1 && page <= int64_t(last)) return true;
    }
    return false;
}

} // namespace

void smdir_serve_kept() {
    view.serve = true;
}

const walk_result &smdir_walk_card(uint16_t base, walk_scope scope) {
    if (!run_walked || run_scope != scope) {
        smdir_serve_kept(); // what the listing read is not read again
        walk_card(base, scope, nullptr, &run_walk);
        run_walked = true;
        run_scope = scope;
    }
    return run_walk;
}

int16_t smdir_verdict(uint16_t base, walk_scope scope) {
    const walk_result &walk = smdir_walk_card(base, scope);
    // A journal no recovery may replay is a fault too (the pending line
    // named it).
    int16_t result = walk.interrupted || view.state == VIEW_JOURNAL_REFUSED ? 1 : 0;
    // The walk names every fault it meets; a held line of the listing
    // shows only what the walk did not name: a page it had no need to read
    // (a file's data, a directory cluster past the directory's length), a
    // chain below such a cluster, a layout it does not walk.
    bool walk_chain = false;
    for (const walk_fault &f : walk.faults)
        if (walk_reader_fault(f) && f.kind != FAULT_READ) walk_chain = true;
    for (const held_line &h : held) {
        if (h.kind == SMDIR_OWN_READ ? walk_named_page(walk, h.page) : walk_chain) continue;
        fprintf(stderr, "%s\n", h.text.c_str());
        result = 1;
    }
    held.clear();
    for (const std::string &line : walk_reader_lines(walk, WALK_ANY_SAVE)) {
        fprintf(stderr, "%s\n", line.c_str());
        result = 1;
    }
    for (const std::string &note : view.notes) fprintf(stderr, "%s\n", note.c_str());
    view_use(nullptr);
    return result;
}

int16_t smdir_check_and_list(uint16_t base, FILE *out, bool *not_memory_card) {
    if (smdir_check(base, true, not_memory_card) < 0) return 1;
    const int16_t listed = list_card(base, out) == LIST_DONE ? 0 : 1;
    return smdir_verdict(base, WALK_SAVES) != 0 ? 1 : listed;
}

int16_t list_card(uint16_t base, FILE *out) {
    auto *buffer = static_cast<uint8_t *>(smdir_allocate(DIR_BUFFER_SIZE));
    if (!buffer) {
        fprintf(stderr, "Can not allocate memory (%d)\n", int(DIR_BUFFER_SIZE));
        return LIST_NO_MEMORY;
    }
    fat_cache cache{};
    if (fat_cache_init(&cache, 4) < 0) {
        fprintf(stderr, "Can not allocate memory (%d)\n", int(sizeof(fat_cache_slot)));
        free(buffer);
        return LIST_NO_MEMORY;
    }

    std::string root_error;
    const int16_t root = mcfs_root_cluster(base, &root_error);
    fputs(root_error.c_str(), stderr);
    int16_t result;
    if (root == MCFS_UNREADABLE) {
        result = LIST_READ_FAILED;
    } else if (root == MCFS_BAD_ROOT) {
        result = LIST_BAD_ROOT;
    } else {
        listing.base = base;
        listing.out = out;
        listing.safe_names = isatty(fileno(out)) == 1;
        listing.dir_buffer = buffer;
        listing.cache = cache;
        memset(listing.visited, 0, sizeof listing.visited);
        result = list_directory(root);
        cache = listing.cache;
        listing.dir_buffer = nullptr;
        listing.cache = fat_cache{};
    }
    fat_cache_release(&cache);
    free(buffer);
    return result;
}

int16_t list_directory(int32_t first) {
    int16_t result = 0;
    uint8_t *const buffer = listing.dir_buffer;

    // Listing pass. It ends at an entry of mode 0xFFFF, at the end of the
    // chain, at a cluster listed before (a damaged chain that comes back),
    // at a successor off the card, or at a failed read. `listed` counts the
    // clusters it covered, and the descent pass covers exactly those.
    int32_t listed = 0;
    for (int32_t n = first; n >= 0;) {
        if (is_visited(n)) {
            smdir_hold_line(SMDIR_OWN_CHAIN, text_of("Directory chain comes back to cluster %ld; "
                                                     "the rest of that directory is skipped.",
                                                     long(n)));
            result = LIST_DAMAGED;
            break;
        }
        if (!read_directory_cluster(n)) {
            result = LIST_DAMAGED;
            break;
        }
        mark_visited(n);
        listed++;
        bool ended = false;
        for (int j = 0; j < 2 && !ended; j++) {
            const uint8_t *e = buffer + ENTRY_BYTES * j;
            if (ends_directory(e)) {
                ended = true;
            } else {
                print_entry(e);
            }
        }
        if (ended) break;
        n = next_cluster(n, true);
        if (n == STEP_READ_FAILED || n == STEP_OUTSIDE) result = LIST_DAMAGED;
    }

    // Descent pass. Every descent reuses the shared buffer, so the cluster
    // is read again before each entry.
    int32_t n = first;
    for (int32_t i = 0; i < listed; i++) {
        for (int j = 0; j < 2; j++) {
            if (!read_directory_cluster(n)) return LIST_DAMAGED;
            const uint8_t *e = buffer + ENTRY_BYTES * j;
            if (ends_directory(e)) return result;
            if (!entry_is_directory(e) || is_dot_name(e)) continue;
            const uint32_t sub = entry_first_cluster(e);
            if (!mcfs_cluster_on_card(sub)) {
                smdir_hold_line(SMDIR_OWN_CHAIN,
                                "Directory \"" + name_shown(e) +
                                    text_of("\" starts at cluster %lu, outside the card; not "
                                            "entered.",
                                            (unsigned long)sub));
                result = LIST_DAMAGED;
                continue;
            }
            if (is_visited(int32_t(sub))) {
                smdir_hold_line(SMDIR_OWN_CHAIN,
                                "Directory \"" + name_shown(e) +
                                    text_of("\" leads back to cluster %lu, which is listed "
                                            "already; not entered.",
                                            (unsigned long)sub));
                result = LIST_DAMAGED;
                continue;
            }
            fputc('\n', listing.out);
            put_name(e);
            fputs(":\n\n", listing.out);
            if (list_directory(int32_t(sub)) != 0) result = LIST_DAMAGED;
        }
        // Also after the last cluster: the lookup is part of how the walk
        // uses the table cache, whose order the rest of the walk depends on.
        n = next_cluster(n, false);
        if (n < 0) {
            if (n == STEP_READ_FAILED) result = LIST_DAMAGED;
            break;
        }
    }
    return result;
}
