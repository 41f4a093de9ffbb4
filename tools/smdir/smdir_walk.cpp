#include "smdir_walk.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "mcfs_write.h"

smdir_listing listing{};
void *(*smdir_allocate)(size_t bytes) = malloc;

namespace {

inline bool is_visited(int16_t n) {
    return listing.visited[n >> 3] & (1u << (n & 7));
}
inline void mark_visited(int16_t n) {
    listing.visited[n >> 3] |= uint8_t(1u << (n & 7));
}

void print_entry(const uint8_t *e) {
    FILE *out = listing.out;
    fprintf(out, "%02X%02X %7ld ", e[0], e[1], long(int32_t(get_le32(e + 4))));
    fprintf(out, "%04d-%02d-%02d %02d:%02d:%02d ", int(int16_t(get_le16(e + 30))), e[29], e[28],
            e[27], e[26], e[25]);
    fprintf(out, "%.*s\n", name_length(e), name_of(e));
}

bool read_directory_cluster(int16_t n) {
    if (mcfs_read_cluster(listing.base, listing.dir_buffer, n)) return true;
    fprintf(stderr, "Can not read directory cluster %d (page %u).\n", n, cluster_page(n));
    return false;
}

// The successor of n, with a failed table read reported. Negative ends the
// directory.
int16_t next_cluster(int16_t n) {
    const int16_t next = fat_next_cluster(&listing.cache, listing.base, n);
    if (next == FAT_READ_FAILED) {
        fprintf(stderr, "Can not read the allocation table entry of cluster %d (page %u).\n", n,
                unsigned(table_page(n)));
    }
    return next;
}

} // namespace

int16_t smdir_check_and_list(uint16_t base, FILE *out, bool *not_memory_card) {
    const int16_t format = mcfs_check_format(base, true);
    *not_memory_card = format == MCFS_NOT_FORMAT;
    if (format < 0) return 1;
    const std::string pending = mcfs_pending_journal_line(base);
    if (!pending.empty()) fprintf(stderr, "%s\n", pending.c_str());
    return list_card(base, out) == LIST_DONE ? 0 : 1;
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

    const int16_t root = mcfs_root_cluster(base);
    int16_t result;
    if (root == MCFS_UNREADABLE) {
        result = LIST_READ_FAILED;
    } else if (root == MCFS_BAD_ROOT) {
        result = LIST_BAD_ROOT;
    } else {
        listing.base = base;
        listing.out = out;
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

int16_t list_directory(int16_t first) {
    int16_t result = 0;
    uint8_t *const buffer = listing.dir_buffer;

    // Listing pass. It ends at an entry of mode 0xFFFF, at the end of the
    // chain, at a cluster listed before (a damaged chain that comes back),
    // or at a failed read. `listed` counts the clusters it covered, and the
    // descent pass covers exactly those.
    int32_t listed = 0;
    for (int16_t n = first; n >= 0;) {
        if (is_visited(n)) {
            fprintf(stderr,
                    "Directory chain comes back to cluster %d; the rest of that "
                    "directory is skipped.\n",
                    n);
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
            const uint8_t *e = buffer + ENTRY_SIZE * j;
            if (ends_directory(e)) {
                ended = true;
            } else {
                print_entry(e);
            }
        }
        if (ended) break;
        n = next_cluster(n);
        if (n == FAT_READ_FAILED) result = LIST_DAMAGED;
    }

    // Descent pass. Every descent reuses the shared buffer, so the cluster
    // is read again before each entry.
    int16_t n = first;
    for (int32_t i = 0; i < listed; i++) {
        for (int j = 0; j < 2; j++) {
            if (!read_directory_cluster(n)) return LIST_DAMAGED;
            const uint8_t *e = buffer + ENTRY_SIZE * j;
            if (ends_directory(e)) return result;
            if (!(e[0] & 0x20) || is_dot_name(e)) continue;
            const auto sub = int16_t(get_le16(e + 16));
            if (sub >= 0 && is_visited(sub)) {
                fputs("Directory \"", stderr);
                put_name_line_safe(e, stderr);
                fprintf(stderr,
                        "\" leads back to cluster %d, which is listed already; not "
                        "entered.\n",
                        sub);
                result = LIST_DAMAGED;
                continue;
            }
            fprintf(listing.out, "\n%.*s:\n\n", name_length(e), name_of(e));
            if (list_directory(sub) != 0) result = LIST_DAMAGED;
        }
        // Also after the last cluster: the lookup is part of how the walk
        // uses the table cache, whose order the rest of the walk depends on.
        n = next_cluster(n);
        if (n < 0) {
            if (n == FAT_READ_FAILED) result = LIST_DAMAGED;
            break;
        }
    }
    return result;
}
