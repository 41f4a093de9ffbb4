#include "walk.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "flash.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "save.h"
#include "stop.h"
#include "words.h"

namespace {

constexpr uint32_t TABLE_ENTRIES = MCFS_TABLE_CLUSTERS * MCFS_ENTRIES_PER_TABLE_CLUSTER; // 8192

// An entry's name as the listing reads it: the bytes up to its zero or the
// end of its room.
std::string raw_name(const uint8_t *entry) {
    const char *name = reinterpret_cast<const char *>(entry + ENTRY_NAME);
    return std::string(name, strnlen(name, ENTRY_BYTES - ENTRY_NAME));
}

// The name as a path element in a line: control bytes shown as '?', so
// that the line stays one line.
std::string shown_name(const uint8_t *entry) {
    return save_printable(raw_name(entry));
}

bool name_is(const uint8_t *entry, const char *name) {
    return memcmp(entry + ENTRY_NAME, name, strlen(name) + 1) == 0;
}

struct walker {
    walk_result *r;
    walk_scope scope;
    const char *only; // WALK_ONE: the save followed
    int32_t save;     // the save being walked, or WALK_NO_SAVE
};

void fault(walker *w, check_fault_kind kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void fault(walker *w, check_fault_kind kind, const char *format, ...) {
    // Paths of deep directories with long names make long lines: the text
    // is made whole, whatever its length.
    va_list args;
    va_start(args, format);
    w->r->faults.push_back({kind, w->save, -1, text_of_list(format, args)});
    va_end(args);
}

// Reads count pages from first into data (512 bytes each). False, with a
// fault, when the card did not answer or a page's ECC could not correct it.
bool read_pages(walker *w, uint8_t *data, uint16_t first, int16_t count) {
    uint16_t bad = 0;
    page_view *in_use = view_in_use(w->r->view.base);
    page_view *view = in_use ? in_use : &w->r->view;
    const int16_t r = view_read(view, data, first, count, &bad);
    if (r == 0) return true;
    if (r == VIEW_UNCORRECTABLE)
        fault(w, FAULT_READ, "Page %u: its ECC can not correct quarter %d.", unsigned(bad),
              int(view->bad_quarter));
    else if (count == 1)
        fault(w, FAULT_READ, "Page %u could not be read.", unsigned(first));
    else
        fault(w, FAULT_READ, "Pages %u to %u could not be read.", unsigned(first),
              unsigned(first + count - 1));
    return false;
}

// --- superblock ---

// Checks the superblock; true when the layout is the standard one, so that
// the rest can be walked with it.
bool check_superblock(walker *w, const uint8_t *sb) {
    if (memcmp(sb + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) != 0) {
        fault(w, FAULT_SUPERBLOCK, "Superblock: it does not begin with \"%s\".", SB_MAGIC_TEXT);
        return false;
    }
    const char *version = reinterpret_cast<const char *>(sb + SB_VERSION);
    const size_t vlen = strnlen(version, SB_VERSION_LENGTH);
    if (!(vlen == 7 && (memcmp(version, "1.0.0.0", 7) == 0 || memcmp(version, "1.1.0.0", 7) == 0 ||
                        memcmp(version, "1.2.0.0", 7) == 0))) {
        std::string shown(version, vlen);
        for (char &ch : shown)
            if (uint8_t(ch) < 0x20 || uint8_t(ch) >= 0x7F) ch = '?';
        fault(w, FAULT_SUPERBLOCK,
              "Superblock: version \"%s\" is none of 1.0.0.0, 1.1.0.0, 1.2.0.0.", shown.c_str());
    }
    bool standard = true;
    for (const sb_field &f : SB_FIELDS) {
        const uint32_t v = sb_field_value(sb, f);
        if (v == f.standard) continue;
        fault(w, FAULT_SUPERBLOCK, "Superblock: %s is %lu, the standard layout has %lu.", f.name,
              (unsigned long)v, (unsigned long)f.standard);
        if (f.layout) standard = false;
    }
    for (uint16_t i = 1; i < SB_LIST_LENGTH; i++) {
        const uint32_t v = le32(sb + SB_IFC_LIST + 4 * i);
        if (v == 0) continue;
        fault(w, FAULT_SUPERBLOCK,
              "Superblock: ifc_list[%u] is %lu; one indirect table cluster "
              "takes only ifc_list[0].",
              unsigned(i), (unsigned long)v);
        standard = false;
    }
    for (uint16_t i = 0; i < SB_LIST_LENGTH; i++) {
        const uint32_t v = le32(sb + SB_BAD_BLOCK_LIST + 4 * i);
        if (v == NO_BAD_BLOCK) continue;
        const bool usable =
            v >= 1 && v < BLOCK_COUNT && v != STD_BACKUP_BLOCK1 && v != STD_BACKUP_BLOCK2 &&
            v >= uint32_t(MCFS_FIRST_TABLE_CLUSTER + MCFS_TABLE_CLUSTERS) / MCFS_CLUSTERS_PER_BLOCK;
        if (!usable) {
            fault(w, FAULT_SUPERBLOCK,
                  "Superblock: bad_block_list[%u] names block %lu, which holds no allocatable "
                  "cluster.",
                  unsigned(i), (unsigned long)v);
            standard = false;
            continue;
        }
        w->r->bad_block[v] = 1;
    }
    return standard;
}

bool in_bad_block(const walker *w, int32_t n) {
    return w->r->bad_block[mcfs_cluster_block(n)] != 0;
}

// --- indirect and allocation tables ---

void check_tables(walker *w, const uint8_t *indirect) {
    for (int32_t i = 0; i < MCFS_TABLE_CLUSTERS; i++) {
        const uint32_t v = le32(indirect + 4 * i);
        const auto want = uint32_t(MCFS_FIRST_TABLE_CLUSTER + i);
        if (v != want)
            fault(w, FAULT_INDIRECT, "Indirect table: entry %d is %lu, not table cluster %lu.",
                  int(i), (unsigned long)v, (unsigned long)want);
    }
    const uint32_t *table = w->r->table.data();
    for (int32_t n = 0; n < w->r->end; n++) {
        const uint32_t v = table[n];
        const bool bad_block = in_bad_block(w, n);
        if (v == FAT_BAD) {
            if (!bad_block)
                fault(w, FAULT_TABLE,
                      "Allocation table: cluster %d is marked bad, but its block %d is not in "
                      "the bad-block list.",
                      int(n), int(mcfs_cluster_block(n)));
            continue;
        }
        if (bad_block) {
            fault(w, FAULT_TABLE,
                  "Allocation table: cluster %d lies in bad block %d but is not marked bad.",
                  int(n), int(mcfs_cluster_block(n)));
            continue;
        }
        if ((v & FAT_IN_USE) && v != FAT_LAST && int64_t(v & FAT_NEXT_MASK) >= w->r->end) {
            fault(w, FAULT_TABLE_NEXT,
                  "Allocation table: cluster %d leads to cluster %lu, beyond the last "
                  "allocatable cluster %d.",
                  int(n), (unsigned long)(v & FAT_NEXT_MASK), int(w->r->end - 1));
            w->r->faults.back().cluster = n;
        }
    }
}

// --- chains and directories ---

// The table entry of cluster n (below the bound) into *v, its table cluster
// read first when no chain needed it before. False, with a fault, when it
// could not be read.
bool table_at(walker *w, uint32_t n, uint32_t *v) {
    walk_result *r = w->r;
    const uint32_t t = n / MCFS_ENTRIES_PER_TABLE_CLUSTER;
    if (!r->loaded[t]) {
        uint8_t data[MCFS_CLUSTER_BYTES];
        if (!read_pages(w, data, mcfs_table_page(int32_t(n)), 2)) return false;
        for (uint32_t k = 0; k < MCFS_ENTRIES_PER_TABLE_CLUSTER; k++)
            r->table[t * MCFS_ENTRIES_PER_TABLE_CLUSTER + k] = le32(data + 4 * k);
        r->loaded[t] = 1;
    }
    *v = r->table[n];
    return true;
}

// Follows the chain from first for the entry at path; every cluster it
// takes becomes the chain's own. Returns the chain's index; its clusters
// run up to the first fault (reported).
int32_t follow(walker *w, walk_chain_kind kind, uint32_t first, uint32_t length,
               const std::string &path, int32_t parent, int32_t index) {
    walk_result *r = w->r;
    const auto id = int32_t(r->chains.size());
    r->chains.push_back({kind, w->save, path, parent, index, first, length, {}, false});
    std::vector<int32_t> clusters;
    uint32_t n = first;
    bool whole = false;
    for (;;) {
        if (n >= uint32_t(r->end)) {
            fault(w, FAULT_OUTSIDE,
                  "%s: its chain leads to cluster %lu, outside the allocatable "
                  "clusters.",
                  path.c_str(), (unsigned long)n);
            break;
        }
        if (in_bad_block(w, int32_t(n))) {
            fault(w, FAULT_OUTSIDE, "%s: cluster %lu of its chain lies in bad block %d.",
                  path.c_str(), (unsigned long)n, int(mcfs_cluster_block(int32_t(n))));
            break;
        }
        const int32_t held = r->owner[n];
        if (held == id) {
            fault(w, FAULT_LOOP, "%s: its chain comes back to cluster %lu.", path.c_str(),
                  (unsigned long)n);
            break;
        }
        if (held != WALK_NOBODY) {
            fault(w, FAULT_CROSS, "%s: cluster %lu of its chain is also in the chain of %s.",
                  path.c_str(), (unsigned long)n, r->chains[size_t(held)].path.c_str());
            break;
        }
        uint32_t v = 0;
        if (!table_at(w, n, &v)) break;
        if (v == FAT_BAD) {
            fault(w, FAULT_FREE, "%s: cluster %lu of its chain is marked bad.", path.c_str(),
                  (unsigned long)n);
            break;
        }
        if (!(v & FAT_IN_USE)) {
            fault(w, FAULT_FREE, "%s: cluster %lu of its chain is marked free.", path.c_str(),
                  (unsigned long)n);
            break;
        }
        r->owner[n] = id;
        clusters.push_back(int32_t(n));
        if (v == FAT_LAST) {
            whole = true;
            break;
        }
        n = v & FAT_NEXT_MASK;
    }
    r->chains[size_t(id)].clusters = std::move(clusters);
    r->chains[size_t(id)].whole = whole;
    return id;
}

// Where a directory hangs: its parent's first cluster and its own index
// there, and the parent's "." pointers, which its ".." entry copies.
struct dir_place {
    uint32_t parent_cluster;
    uint32_t index;
    uint32_t parent_dot_cluster;
    uint32_t parent_dot_index;
    bool root;
    int32_t parent_chain;
};

void walk_dir(walker *w, uint32_t first, uint32_t count, const std::string &path,
              const dir_place &place);

// Whether a directory cluster holds the save of that name.
bool holds_save(const uint8_t *cluster, const std::string &name) {
    for (int j = 0; j < 2; j++) {
        const uint8_t *e = cluster + j * ENTRY_BYTES;
        const uint16_t mode = le16(e + ENTRY_MODE);
        if ((mode & MODE_EXISTS) && (mode & MODE_DIRECTORY) && raw_name(e) == name) return true;
    }
    return false;
}

void walk_file(walker *w, const uint8_t *e, const std::string &path, int32_t parent,
               int32_t index) {
    if (w->scope == WALK_LISTING) return;
    const uint32_t length = le32(e + ENTRY_LENGTH);
    const uint32_t first = le32(e + ENTRY_CLUSTER);
    const uint32_t needed =
        uint32_t((uint64_t(length) + MCFS_CLUSTER_BYTES - 1) / MCFS_CLUSTER_BYTES);
    if (first == EMPTY_FILE_CLUSTER) {
        w->r->chains.push_back({WALK_FILE, w->save, path, parent, index, first, length, {}, true});
        if (length != 0)
            fault(w, FAULT_LENGTH, "%s: it has no cluster, its length of %lu %s needs %lu.",
                  path.c_str(), (unsigned long)length, plural(long(length), "byte", "bytes"),
                  (unsigned long)needed);
        return;
    }
    const walk_chain &c =
        w->r->chains[size_t(follow(w, WALK_FILE, first, length, path, parent, index))];
    if (length == 0) {
        fault(w, FAULT_LENGTH, "%s: an empty file with cluster %lu; an empty file has none.",
              path.c_str(), (unsigned long)first);
        return;
    }
    if (c.whole && c.clusters.size() != needed)
        fault(w, FAULT_LENGTH, "%s: its chain has %zu %s, its length of %lu %s needs %lu.",
              path.c_str(), c.clusters.size(),
              plural(long(c.clusters.size()), "cluster", "clusters"), (unsigned long)length,
              plural(long(length), "byte", "bytes"), (unsigned long)needed);
}

void check_dots(walker *w, const uint8_t *dot, const uint8_t *dotdot, const std::string &path,
                const dir_place &place) {
    const uint16_t want_mode = MODE_EXISTS | MODE_DIRECTORY;
    if ((le16(dot) & want_mode) != want_mode || !name_is(dot, ".")) {
        fault(w, FAULT_DOTS, "%s: its entry 0 is not a \".\" entry.", path.c_str());
    } else if (le32(dot + ENTRY_CLUSTER) != place.parent_cluster ||
               le32(dot + ENTRY_DIR_ENTRY) != place.index) {
        fault(w, FAULT_DOTS,
              "%s: its \".\" entry gives cluster %lu, entry %lu; its own entry is entry %lu of "
              "the directory at cluster %lu.",
              path.c_str(), (unsigned long)le32(dot + ENTRY_CLUSTER),
              (unsigned long)le32(dot + ENTRY_DIR_ENTRY), (unsigned long)place.index,
              (unsigned long)place.parent_cluster);
    }
    // A ".." entry is the console's copy of the parent's "." pointers, or
    // cluster 0, entry 0 as outside tools write it into every directory;
    // cards of either kind work on the console.
    const uint32_t up_cluster = le32(dotdot + ENTRY_CLUSTER), up_index = le32(dotdot + ENTRY_DIR_ENTRY);
    const bool parents_dot = up_cluster == place.parent_dot_cluster &&
                             up_index == place.parent_dot_index;
    if ((le16(dotdot) & want_mode) != want_mode || !name_is(dotdot, "..")) {
        fault(w, FAULT_DOTS, "%s: its entry 1 is not a \"..\" entry.", path.c_str());
    } else if (!place.root && !parents_dot && !(up_cluster == 0 && up_index == 0)) {
        fault(w, FAULT_DOTS,
              "%s: its \"..\" entry gives cluster %lu, entry %lu; its parent's \".\" entry "
              "gives cluster %lu, entry %lu.",
              path.c_str(), (unsigned long)le32(dotdot + ENTRY_CLUSTER),
              (unsigned long)le32(dotdot + ENTRY_DIR_ENTRY),
              (unsigned long)place.parent_dot_cluster, (unsigned long)place.parent_dot_index);
    }
}

// Walks the directory at first holding count entries (the root: taken from
// its "." entry), and everything below it.
void walk_dir(walker *w, uint32_t first, uint32_t count, const std::string &path,
              const dir_place &place) {
    walk_result *r = w->r;
    const std::string shown = path.empty() ? "/" : path;
    const int32_t id = follow(w, place.root ? WALK_ROOT : WALK_DIRECTORY, first, count, shown,
                              place.parent_chain, int32_t(place.index));
    // A copy: the chains grow below.
    const std::vector<int32_t> chain = r->chains[size_t(id)].clusters;
    const bool whole = r->chains[size_t(id)].whole;
    if (chain.empty()) return;
    std::vector<uint8_t> entries;
    uint64_t needed = 0;
    size_t stop_after = SIZE_MAX; // the root cluster holding the one save followed
    for (size_t k = 0; k < chain.size(); k++) {
        if (card_stop()) {
            r->interrupted = true;
            return;
        }
        if (needed && k >= needed) break;
        const size_t at = entries.size();
        entries.resize(at + MCFS_CLUSTER_BYTES);
        if (!read_pages(w, entries.data() + at, mcfs_cluster_page(chain[k]), 2)) {
            r->lost_known = false;
            return;
        }
        if (place.root && w->scope == WALK_ONE && holds_save(entries.data() + at, w->only))
            stop_after = k;
        if (k == 0) {
            if (place.root) {
                count = le32(entries.data() + ENTRY_LENGTH);
                r->chains[size_t(id)].length = count;
            }
            if (count < 2) {
                fault(w, FAULT_LENGTH, "%s: it gives %lu %s; a directory has at least 2.",
                      shown.c_str(), (unsigned long)count, plural(long(count), "entry", "entries"));
                return;
            }
            needed = (uint64_t(count) + 1) / 2;
        }
        if (stop_after == k) break;
    }
    if (whole && chain.size() != needed)
        fault(w, chain.size() > needed ? FAULT_DIR_LONG : FAULT_LENGTH,
              "%s: its chain has %zu %s, its %lu entries need %llu.", shown.c_str(), chain.size(),
              plural(long(chain.size()), "cluster", "clusters"), (unsigned long)count,
              (unsigned long long)needed);
    const size_t have = entries.size() / ENTRY_BYTES < count ? entries.size() / ENTRY_BYTES : count;
    if (have < 2) return;
    const uint8_t *dot = entries.data();
    check_dots(w, dot, dot + ENTRY_BYTES, shown, place);

    std::vector<std::string> names;
    for (size_t i = 2; i < have; i++) {
        const uint8_t *e = entries.data() + i * ENTRY_BYTES;
        const uint16_t mode = le16(e + ENTRY_MODE);
        // An erased entry ends what a directory holds, whatever its length
        // says. Entries in use after it inside the length are then unreached:
        // their clusters look lost, and an entry added after them would be
        // unreached too.
        if (mode == 0xFFFF) {
            for (size_t j = i + 1; j < have; j++) {
                const uint16_t later = le16(entries.data() + j * ENTRY_BYTES + ENTRY_MODE);
                if (later == 0xFFFF || !(later & MODE_EXISTS)) continue;
                if (place.root) w->save = WALK_NO_SAVE;
                fault(w, FAULT_END_MARK,
                      "%s: entry %zu is erased and ends the directory, but entry %zu after it, "
                      "inside its length of %lu entries, is in use.",
                      shown.c_str(), i, j, (unsigned long)count);
                break;
            }
            break;
        }
        if (!(mode & MODE_EXISTS)) continue;
        const bool is_dir = mode & MODE_DIRECTORY, is_file = mode & MODE_FILE;
        if (place.root) {
            // Below the root every chain belongs to the save it lies in.
            const std::string name = raw_name(e);
            const bool save = is_dir && name != "." && name != "..";
            if (w->scope == WALK_ONE && (!save || name != w->only)) continue;
            w->save = WALK_NO_SAVE;
            if (save) {
                walk_save s{int32_t(i), chain[i / 2], {}, int32_t(r->chains.size())};
                memcpy(s.entry, e, ENTRY_BYTES);
                w->save = int32_t(r->saves.size());
                r->saves.push_back(s);
            }
        }
        const std::string name = shown_name(e);
        const std::string child = path + "/" + name;
        if (name.empty() || name == "." || name == ".." ||
            memchr(e + ENTRY_NAME, '/', name.size())) {
            fault(w, FAULT_ENTRY, "%s: entry %zu has the name \"%s\", which no entry can have.",
                  shown.c_str(), i, name.c_str());
        } else {
            for (const std::string &seen : names)
                if (seen == name)
                    fault(w, FAULT_ENTRY, "%s: a second entry of that name (entry %zu).",
                          child.c_str(), i);
            names.push_back(name);
        }
        if (is_dir == is_file) {
            fault(w, FAULT_ENTRY, "%s: its mode %04X marks it as %s.", child.c_str(),
                  unsigned(mode),
                  is_dir ? "both a file and a directory" : "neither a file nor a directory");
            continue;
        }
        if (is_file) {
            walk_file(w, e, child, id, int32_t(i));
            continue;
        }
        const dir_place below{
            first, uint32_t(i), le32(dot + ENTRY_CLUSTER), le32(dot + ENTRY_DIR_ENTRY), false, id};
        walk_dir(w, le32(e + ENTRY_CLUSTER), le32(e + ENTRY_LENGTH), child, below);
        if (r->interrupted) return;
    }
    if (place.root) w->save = WALK_NO_SAVE;
}

void find_lost(walker *w) {
    walk_result *r = w->r;
    for (int32_t n = 0; n < r->end; n++) {
        const uint32_t v = r->table[n];
        if ((v & FAT_IN_USE) && v != FAT_BAD && r->owner[n] == WALK_NOBODY) r->lost.push_back(n);
    }
    const size_t lost = r->lost.size();
    if (lost)
        fault(w, FAULT_LOST,
              "Lost clusters: %zu (%zu KB) are marked in use, but no chain "
              "reaches them.",
              lost, lost * MCFS_CLUSTER_BYTES / 1024);
}

// standard: the layout is the standard one, the only one the repair takes;
// otherwise the line does not promise what /r will not do.
void journal_fault(walker *w, bool standard) {
    const page_view &v = w->r->view;
    const char *left = "; smcheck /r leaves it, as the layout is not the standard one.";
    switch (v.state) {
    case VIEW_JOURNAL_UNREAD:
        fault(w, FAULT_READ, "Journal: the marks in block %d could not be read.",
              int(v.journal.mark));
        break;
    case VIEW_JOURNAL_COMMITTED:
        fault(w, FAULT_JOURNAL, "Journal: an interrupted write of block %d is pending%s",
              int(v.copied), standard ? " (smcheck /r completes it)." : left);
        break;
    case VIEW_JOURNAL_INCOMPLETE:
        if (v.probe.block < 0)
            fault(w, FAULT_JOURNAL, "Journal: an incomplete copy is pending, its mark unreadable%s",
                  standard ? " (smcheck /r drops it)." : left);
        else
            fault(w, FAULT_JOURNAL, "Journal: an incomplete copy of block %d is pending%s",
                  int(v.probe.block), standard ? " (smcheck /r drops it)." : left);
        break;
    case VIEW_JOURNAL_REFUSED:
        fault(w, FAULT_JOURNAL, "Journal: %s", v.refusal.c_str());
        break;
    case VIEW_JOURNAL_NONE:
        break;
    }
}

} // namespace

size_t walk_card(uint16_t base, walk_scope scope, const char *save, walk_result *result) {
    *result = walk_result{};
    walker w{result, scope, save ? save : "", WALK_NO_SAVE};
    // A reading tool's view in use serves the walk too: one view, one line
    // per corrected page.
    page_view *in_use = view_in_use(base);
    if (in_use) {
        result->view = *in_use;
        result->view.notes.clear();
    } else if (!view_open(&result->view, base)) {
        fault(&w, FAULT_READ, "Page 0 could not be read.");
        return result->faults.size();
    }
    result->table.assign(TABLE_ENTRIES, 0);

    uint8_t sb[PAGE_DATA_SIZE];
    const bool sb_read = read_pages(&w, sb, 0, 1);
    std::string why;
    journal_fault(&w, !sb_read || (memcmp(sb + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) == 0 &&
                                   mcfs_layout_is_standard(sb, &why)));
    if (!sb_read) return result->faults.size();
    result->formatted = memcmp(sb + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) == 0;
    if (!check_superblock(&w, sb)) return result->faults.size();
    result->standard = true;

    result->end = int32_t(STD_ALLOC_END);
    result->owner.assign(size_t(result->end), WALK_NOBODY);
    if (scope == WALK_CARD) {
        // The indirect table cluster and the 32 table clusters after it, in
        // one read: absolute clusters 8 to 40, pages 16 to 81.
        std::vector<uint8_t> tables(size_t(1 + MCFS_TABLE_CLUSTERS) * MCFS_CLUSTER_BYTES);
        if (!read_pages(&w, tables.data(), uint16_t(2 * STD_IFC_CLUSTER),
                        int16_t(2 * (1 + MCFS_TABLE_CLUSTERS)))) {
            result->standard = false;
            return result->faults.size();
        }
        for (uint32_t n = 0; n < TABLE_ENTRIES; n++)
            result->table[n] = le32(tables.data() + MCFS_CLUSTER_BYTES + 4 * n);
        memset(result->loaded, 1, sizeof result->loaded);
        check_tables(&w, tables.data());
    }

    result->lost_known = scope == WALK_CARD;
    const dir_place root{STD_ROOTDIR_CLUSTER, 0, 0, 0, true, -1};
    walk_dir(&w, STD_ROOTDIR_CLUSTER, 0, "", root);
    if (result->interrupted) return result->faults.size();
    if (result->lost_known) find_lost(&w);
    // An entry leading beyond the bound that a chain reached is that chain's
    // fault, which its own line names already: the table's line would say
    // it twice. One that no chain reached stays, beside the lost clusters.
    std::erase_if(result->faults, [result](const walk_fault &f) {
        return f.kind == FAULT_TABLE_NEXT && result->owner[size_t(f.cluster)] != WALK_NOBODY;
    });
    return result->faults.size();
}

int32_t walk_find_save(const walk_result &result, const char *name) {
    for (size_t s = 0; s < result.saves.size(); s++)
        if (raw_name(result.saves[s].entry) == name) return int32_t(s);
    return -1;
}

bool walk_owned_by(const walk_result &result, int32_t n, int32_t s) {
    if (n < 0 || n >= result.end) return false;
    const int32_t owner = result.owner[size_t(n)];
    return owner != WALK_NOBODY && result.chains[size_t(owner)].save == s;
}

const walk_fault *walk_blocking_fault(const walk_result &result, int32_t s) {
    for (const walk_fault &f : result.faults) {
        if (f.kind == FAULT_LOST || f.kind == FAULT_DIR_LONG) continue;
        // A reached entry leading beyond the bound is its chain's fault too.
        if (f.kind == FAULT_TABLE_NEXT) continue;
        if (f.kind == FAULT_JOURNAL && result.view.state != VIEW_JOURNAL_REFUSED) continue;
        // A cross-link makes both owners uncertain; a page that can not be
        // read may hold anything; a cluster a chain holds while the table
        // marks it free (or bad: no block of the list holds it, so the
        // table itself is in doubt) may be handed to any new chain.
        // Two saves of one name leave a write by that name to pick one: a
        // fault in either refuses writes to both.
        const bool same_name = s >= 0 && f.save >= 0 &&
                               shown_name(result.saves[size_t(f.save)].entry) ==
                                   shown_name(result.saves[size_t(s)].entry);
        if (f.kind != FAULT_CROSS && f.kind != FAULT_READ && f.kind != FAULT_FREE &&
            f.save != WALK_NO_SAVE && f.save != s && !same_name)
            continue;
        // A root entry's odd name or mode leads no write astray: the name is
        // no save's, and what it does not reach stays out of the allocation.
        if (f.kind == FAULT_ENTRY && f.save == WALK_NO_SAVE) continue;
        return &f;
    }
    return nullptr;
}

bool walk_reader_fault(const walk_fault &f) {
    switch (f.kind) {
    case FAULT_READ:
    case FAULT_OUTSIDE:
    case FAULT_LOOP:
    case FAULT_CROSS:
    case FAULT_FREE:
    case FAULT_LENGTH:
        return true;
    default:
        return false;
    }
}

std::vector<std::string> walk_reader_lines(const walk_result &result, int32_t s) {
    std::vector<std::string> lines;
    for (const walk_fault &f : result.faults)
        if (walk_reader_fault(f) && (s == WALK_ANY_SAVE || f.save == s)) lines.push_back(f.text);
    return lines;
}

int32_t walk_entry_chain(const walk_result &result, int32_t parent, int32_t index) {
    // A directory's entries are followed after its own chain, so they lie
    // behind it in the list.
    for (size_t c = size_t(parent < 0 ? 0 : parent); c < result.chains.size(); c++)
        if (result.chains[c].parent == parent && result.chains[c].index == index) return int32_t(c);
    return -1;
}

int32_t walk_save_chain(const walk_result &result, int32_t s) {
    if (s < 0 || size_t(s) >= result.saves.size()) return -1;
    return walk_entry_chain(result, 0, result.saves[size_t(s)].index);
}

bool walk_read_dir(uint16_t base, const walk_result &result, int32_t c,
                   std::vector<uint8_t> *entries, int32_t *failed) {
    entries->clear();
    const walk_chain &chain = result.chains[size_t(c)];
    const uint64_t room = uint64_t(chain.clusters.size()) * 2;
    const uint64_t count = chain.length < room ? chain.length : room;
    uint8_t buffer[MCFS_CLUSTER_BYTES + 64]; // the first page's spare bytes pass through
    for (uint64_t i = 0; i < count; i++) {
        if (i % 2 == 0 && !mcfs_read_cluster(base, buffer, chain.clusters[size_t(i / 2)])) {
            *failed = chain.clusters[size_t(i / 2)];
            return false;
        }
        const uint8_t *e = buffer + (i % 2) * ENTRY_BYTES;
        if (le16(e + ENTRY_MODE) == 0xFFFF) break;
        entries->insert(entries->end(), e, e + ENTRY_BYTES);
    }
    return true;
}

const walk_fault *walk_fault_of(const walk_result &result, const std::string &path) {
    for (const walk_fault &f : result.faults)
        if (f.text.size() > path.size() && f.text.compare(0, path.size(), path) == 0 &&
            f.text[path.size()] == ':')
            return &f;
    return nullptr;
}
