#include "check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "flash.h"
#include "pageecc.h"
#include "stop.h"
#include "words.h"

namespace {

constexpr uint32_t TABLE_ENTRIES = MCFS_TABLE_CLUSTERS * MCFS_ENTRIES_PER_TABLE_CLUSTER; // 8192
constexpr int32_t NO_OWNER = -1;

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

// One directory entry's name, as a path element in a line: control bytes
// shown as '?', so that the line stays one line.
std::string shown_name(const uint8_t *entry) {
    const char *name = reinterpret_cast<const char *>(entry + ENTRY_NAME);
    const size_t len = strnlen(name, ENTRY_BYTES - ENTRY_NAME);
    std::string s(name, len);
    for (char &c : s)
        if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
    return s;
}

bool name_is(const uint8_t *entry, const char *name) {
    const size_t len = strlen(name);
    return memcmp(entry + ENTRY_NAME, name, len + 1) == 0;
}

struct checker {
    uint16_t base;
    check_report *report;
    uint32_t *table; // report->table
    int32_t alloc_end;
    std::vector<uint32_t> bad_blocks;
    // Per relative cluster: the chain that holds it (an index into chains).
    std::vector<int32_t> owner;
    std::vector<std::string> chains; // the path each chain belongs to
    // A directory cluster could not be read: what lies below it is not
    // reached, so clusters no chain reaches can not be called lost.
    bool unread_directory = false;
};

void fault(checker *c, check_fault_kind kind, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void fault(checker *c, check_fault_kind kind, const char *format, ...) {
    // Paths of deep directories with long names make long lines: sized
    // first, then written whole.
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(size_t(n > 0 ? n : 0), '\0');
    vsnprintf(line.data(), line.size() + 1, format, again);
    va_end(again);
    c->report->faults.push_back({kind, line});
}

// Reading pages with their ECC checked: a located flipped data bit is
// corrected, a quarter the ECC can not correct is a fault.
struct page_reader {
    checker *c;
    uint8_t *data; // 512 data bytes per page, one page after another
    uint16_t address;
};

int16_t take_page(uint8_t *page, void *user) {
    auto *r = static_cast<page_reader *>(user);
    const ecc_page_result e = ecc_classify_page(page, page);
    for (int q = 0; q < 4; q++)
        if (e.quarters[q].state == ECC_QUARTER_UNCORRECTABLE) {
            fault(r->c, FAULT_READ, "Page %u: its ECC can not correct quarter %d.",
                  unsigned(r->address), q);
            break;
        }
    memcpy(r->data, page, PAGE_DATA_SIZE);
    r->data += PAGE_DATA_SIZE;
    r->address++;
    return 0;
}

// Reads count pages from first into data (512 bytes each). False, with a
// fault, when the card did not answer.
bool read_pages(checker *c, uint8_t *data, uint16_t first, int16_t count) {
    uint8_t page[PAGE_SIZE];
    page_reader r{c, data, first};
    if (flash_read_pages(c->base, page, first, count, take_page, &r) == 0) return true;
    if (count == 1)
        fault(c, FAULT_READ, "Page %u could not be read.", unsigned(first));
    else
        fault(c, FAULT_READ, "Pages %u to %u could not be read.", unsigned(first),
              unsigned(first + count - 1));
    return false;
}

// --- superblock ---

struct sb_field {
    uint16_t offset;
    uint8_t size; // 1, 2 or 4 bytes
    uint32_t standard;
    const char *name;
    bool layout; // the check of the tables depends on it
};

const sb_field sb_fields[] = {
    {SB_PAGE_LEN, 2, STD_PAGE_LEN, "page_len", true},
    {SB_PAGES_PER_CLUSTER, 2, STD_PAGES_PER_CLUSTER, "pages_per_cluster", true},
    {SB_PAGES_PER_BLOCK, 2, STD_PAGES_PER_BLOCK, "pages_per_block", true},
    {SB_UNUSED, 2, STD_UNUSED, "the unused field at 0x2E", false},
    {SB_CLUSTERS_PER_CARD, 4, STD_CLUSTERS_PER_CARD, "clusters_per_card", true},
    {SB_ALLOC_OFFSET, 4, STD_ALLOC_OFFSET, "alloc_offset", true},
    {SB_ALLOC_END, 4, STD_ALLOC_END, "alloc_end", true},
    {SB_ROOTDIR_CLUSTER, 4, STD_ROOTDIR_CLUSTER, "rootdir_cluster", true},
    {SB_BACKUP_BLOCK1, 4, STD_BACKUP_BLOCK1, "backup_block1", true},
    {SB_BACKUP_BLOCK2, 4, STD_BACKUP_BLOCK2, "backup_block2", true},
    {SB_IFC_LIST, 4, STD_IFC_CLUSTER, "ifc_list[0]", true},
    {SB_CARD_TYPE, 1, STD_CARD_TYPE, "card_type", false},
};

uint32_t field_value(const uint8_t *sb, const sb_field &f) {
    if (f.size == 1) return sb[f.offset];
    if (f.size == 2) return le16(sb + f.offset);
    return le32(sb + f.offset);
}

// Checks the superblock; true when the layout is the standard one, so that
// the rest can be checked against it.
bool check_superblock(checker *c, const uint8_t *sb) {
    if (memcmp(sb + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) != 0) {
        fault(c, FAULT_SUPERBLOCK, "Superblock: it does not begin with \"%s\".", SB_MAGIC_TEXT);
        return false;
    }
    const char *version = reinterpret_cast<const char *>(sb + SB_VERSION);
    const size_t vlen = strnlen(version, SB_VERSION_LENGTH);
    if (!(vlen == 7 && (memcmp(version, "1.0.0.0", 7) == 0 || memcmp(version, "1.1.0.0", 7) == 0 ||
                        memcmp(version, "1.2.0.0", 7) == 0))) {
        std::string shown(version, vlen);
        for (char &ch : shown)
            if (uint8_t(ch) < 0x20 || uint8_t(ch) >= 0x7F) ch = '?';
        fault(c, FAULT_SUPERBLOCK,
              "Superblock: version \"%s\" is none of 1.0.0.0, 1.1.0.0, 1.2.0.0.", shown.c_str());
    }
    bool standard = true;
    for (const sb_field &f : sb_fields) {
        const uint32_t v = field_value(sb, f);
        if (v == f.standard) continue;
        fault(c, FAULT_SUPERBLOCK, "Superblock: %s is %lu, the standard layout has %lu.", f.name,
              (unsigned long)v, (unsigned long)f.standard);
        if (f.layout) standard = false;
    }
    for (uint16_t i = 1; i < SB_LIST_LENGTH; i++) {
        const uint32_t v = le32(sb + SB_IFC_LIST + 4 * i);
        if (v == 0) continue;
        fault(c, FAULT_SUPERBLOCK,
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
            fault(c, FAULT_SUPERBLOCK,
                  "Superblock: bad_block_list[%u] names block %lu, which holds no allocatable "
                  "cluster.",
                  unsigned(i), (unsigned long)v);
            standard = false;
            continue;
        }
        c->bad_blocks.push_back(v);
    }
    return standard;
}

bool in_bad_block(const checker *c, int32_t n) {
    const auto block = uint32_t(mcfs_cluster_block(n));
    for (uint32_t b : c->bad_blocks)
        if (b == block) return true;
    return false;
}

// --- indirect and allocation tables ---

void check_tables(checker *c, const uint8_t *indirect) {
    for (int32_t i = 0; i < MCFS_ENTRIES_PER_TABLE_CLUSTER; i++) {
        const uint32_t v = le32(indirect + 4 * i);
        const uint32_t want =
            i < MCFS_TABLE_CLUSTERS ? uint32_t(MCFS_FIRST_TABLE_CLUSTER + i) : 0xFFFFFFFF;
        if (i < MCFS_TABLE_CLUSTERS && v != want)
            fault(c, FAULT_INDIRECT, "Indirect table: entry %d is %lu, not table cluster %lu.",
                  int(i), (unsigned long)v, (unsigned long)want);
    }
    for (int32_t n = 0; n < c->alloc_end; n++) {
        const uint32_t v = c->table[n];
        const bool bad_block = in_bad_block(c, n);
        if (v == FAT_BAD) {
            if (!bad_block)
                fault(c, FAULT_TABLE,
                      "Allocation table: cluster %d is marked bad, but its block %d is not in "
                      "the bad-block list.",
                      int(n), int(mcfs_cluster_block(n)));
            continue;
        }
        if (bad_block) {
            fault(c, FAULT_TABLE,
                  "Allocation table: cluster %d lies in bad block %d but is not marked bad.",
                  int(n), int(mcfs_cluster_block(n)));
            continue;
        }
        if ((v & FAT_IN_USE) && v != FAT_LAST && int64_t(v & FAT_NEXT_MASK) >= c->alloc_end)
            fault(c, FAULT_TABLE,
                  "Allocation table: cluster %d leads to cluster %lu, beyond the last "
                  "allocatable cluster %d.",
                  int(n), (unsigned long)(v & FAT_NEXT_MASK), int(c->alloc_end - 1));
    }
}

// --- chains and directories ---

// Follows the chain from first for the entry at path; every cluster it
// takes becomes the chain's own. Returns the clusters in chain order, up to
// the first fault (reported).
std::vector<int32_t> follow(checker *c, uint32_t first, const std::string &path) {
    std::vector<int32_t> clusters;
    const auto id = int32_t(c->chains.size());
    c->chains.push_back(path);
    uint32_t n = first;
    for (;;) {
        if (n >= uint32_t(c->alloc_end)) {
            fault(c, FAULT_ENTRY,
                  "%s: its chain leads to cluster %lu, outside the allocatable "
                  "clusters.",
                  path.c_str(), (unsigned long)n);
            break;
        }
        const int32_t held = c->owner[n];
        if (held == id) {
            fault(c, FAULT_ENTRY, "%s: its chain comes back to cluster %lu.", path.c_str(),
                  (unsigned long)n);
            break;
        }
        if (held != NO_OWNER) {
            fault(c, FAULT_ENTRY, "%s: cluster %lu of its chain is also in the chain of %s.",
                  path.c_str(), (unsigned long)n, c->chains[size_t(held)].c_str());
            break;
        }
        const uint32_t v = c->table[n];
        if (v == FAT_BAD) {
            fault(c, FAULT_ENTRY, "%s: cluster %lu of its chain is marked bad.", path.c_str(),
                  (unsigned long)n);
            break;
        }
        if (!(v & FAT_IN_USE)) {
            fault(c, FAULT_ENTRY, "%s: cluster %lu of its chain is marked free.", path.c_str(),
                  (unsigned long)n);
            break;
        }
        c->owner[n] = id;
        clusters.push_back(int32_t(n));
        if (v == FAT_LAST) break;
        n = v & FAT_NEXT_MASK;
    }
    return clusters;
}

// Where a directory hangs: its parent's first cluster and its own index
// there, and the parent's "." pointers, which its ".." entry copies.
struct dir_place {
    uint32_t parent_cluster;
    uint32_t index;
    uint32_t parent_dot_cluster;
    uint32_t parent_dot_index;
    bool root;
};

void check_dir(checker *c, uint32_t first, uint32_t count, const std::string &path,
               const dir_place &place);

void check_file(checker *c, const uint8_t *e, const std::string &path) {
    const uint32_t length = le32(e + ENTRY_LENGTH);
    const uint32_t first = le32(e + ENTRY_CLUSTER);
    const uint32_t needed =
        uint32_t((uint64_t(length) + MCFS_CLUSTER_BYTES - 1) / MCFS_CLUSTER_BYTES);
    if (first == EMPTY_FILE_CLUSTER) {
        if (length != 0)
            fault(c, FAULT_ENTRY, "%s: it has no cluster, its length of %lu %s needs %lu.",
                  path.c_str(), (unsigned long)length, plural(long(length), "byte", "bytes"),
                  (unsigned long)needed);
        return;
    }
    const std::vector<int32_t> chain = follow(c, first, path);
    if (length == 0) {
        fault(c, FAULT_ENTRY, "%s: an empty file with cluster %lu; an empty file has none.",
              path.c_str(), (unsigned long)first);
        return;
    }
    if (chain.size() != needed && !chain.empty() && c->table[chain.back()] == FAT_LAST)
        fault(c, FAULT_ENTRY, "%s: its chain has %zu %s, its length of %lu %s needs %lu.",
              path.c_str(), chain.size(), plural(long(chain.size()), "cluster", "clusters"),
              (unsigned long)length, plural(long(length), "byte", "bytes"), (unsigned long)needed);
}

bool check_dots(checker *c, const uint8_t *dot, const uint8_t *dotdot, const std::string &path,
                const dir_place &place) {
    const uint16_t want_mode = MODE_EXISTS | MODE_DIRECTORY;
    bool ok = true;
    if ((le16(dot) & want_mode) != want_mode || !name_is(dot, ".")) {
        fault(c, FAULT_DOTS, "%s: its entry 0 is not a \".\" entry.", path.c_str());
        ok = false;
    } else if (le32(dot + ENTRY_CLUSTER) != place.parent_cluster ||
               le32(dot + ENTRY_DIR_ENTRY) != place.index) {
        fault(c, FAULT_DOTS,
              "%s: its \".\" entry gives cluster %lu, entry %lu; its own entry is entry %lu of "
              "the directory at cluster %lu.",
              path.c_str(), (unsigned long)le32(dot + ENTRY_CLUSTER),
              (unsigned long)le32(dot + ENTRY_DIR_ENTRY), (unsigned long)place.index,
              (unsigned long)place.parent_cluster);
    }
    if ((le16(dotdot) & want_mode) != want_mode || !name_is(dotdot, "..")) {
        fault(c, FAULT_DOTS, "%s: its entry 1 is not a \"..\" entry.", path.c_str());
        ok = false;
    } else if (!place.root && (le32(dotdot + ENTRY_CLUSTER) != place.parent_dot_cluster ||
                               le32(dotdot + ENTRY_DIR_ENTRY) != place.parent_dot_index)) {
        fault(c, FAULT_DOTS,
              "%s: its \"..\" entry gives cluster %lu, entry %lu; its parent's \".\" entry "
              "gives cluster %lu, entry %lu.",
              path.c_str(), (unsigned long)le32(dotdot + ENTRY_CLUSTER),
              (unsigned long)le32(dotdot + ENTRY_DIR_ENTRY),
              (unsigned long)place.parent_dot_cluster, (unsigned long)place.parent_dot_index);
    }
    return ok;
}

// Checks the directory at first holding count entries (count 0: taken from
// its "." entry, for the root), and everything below it.
void check_dir(checker *c, uint32_t first, uint32_t count, const std::string &path,
               const dir_place &place) {
    const std::string shown = path.empty() ? "/" : path;
    const std::vector<int32_t> chain = follow(c, first, shown);
    if (chain.empty()) return;
    std::vector<uint8_t> entries;
    size_t needed = 0;
    for (size_t k = 0; k < chain.size(); k++) {
        if (card_stop()) {
            c->report->interrupted = true;
            return;
        }
        if (needed && k >= needed) break;
        const size_t at = entries.size();
        entries.resize(at + MCFS_CLUSTER_BYTES);
        if (!read_pages(c, entries.data() + at, mcfs_cluster_page(chain[k]), 2)) {
            c->unread_directory = true;
            return;
        }
        if (k == 0) {
            if (place.root) count = le32(entries.data() + ENTRY_LENGTH);
            if (count < 2) {
                fault(c, FAULT_ENTRY, "%s: it gives %lu %s; a directory has at least 2.",
                      shown.c_str(), (unsigned long)count, plural(long(count), "entry", "entries"));
                return;
            }
            needed = (size_t(count) + 1) / 2;
        }
    }
    const bool complete = c->table[chain.back()] == FAT_LAST;
    if (complete && chain.size() != needed)
        fault(c, FAULT_ENTRY, "%s: its chain has %zu %s, its %lu entries need %zu.", shown.c_str(),
              chain.size(), plural(long(chain.size()), "cluster", "clusters"), (unsigned long)count,
              needed);
    const size_t have = entries.size() / ENTRY_BYTES < count ? entries.size() / ENTRY_BYTES : count;
    if (have < 2) return;
    const uint8_t *dot = entries.data();
    check_dots(c, dot, dot + ENTRY_BYTES, shown, place);

    std::vector<std::string> names;
    for (size_t i = 2; i < have; i++) {
        const uint8_t *e = entries.data() + i * ENTRY_BYTES;
        const uint16_t mode = le16(e + ENTRY_MODE);
        if (!(mode & MODE_EXISTS)) continue;
        const std::string name = shown_name(e);
        const std::string child = path + "/" + name;
        if (name.empty() || name == "." || name == ".." ||
            memchr(e + ENTRY_NAME, '/', name.size())) {
            fault(c, FAULT_ENTRY, "%s: entry %zu has the name \"%s\", which no entry can have.",
                  shown.c_str(), i, name.c_str());
        } else {
            for (const std::string &seen : names)
                if (seen == name)
                    fault(c, FAULT_ENTRY, "%s: a second entry of that name (entry %zu).",
                          child.c_str(), i);
            names.push_back(name);
        }
        const bool is_dir = mode & MODE_DIRECTORY, is_file = mode & MODE_FILE;
        if (is_dir == is_file) {
            fault(c, FAULT_ENTRY, "%s: its mode %04X marks it as %s.", child.c_str(),
                  unsigned(mode),
                  is_dir ? "both a file and a directory" : "neither a file nor a directory");
            continue;
        }
        if (is_file) {
            check_file(c, e, child);
            continue;
        }
        const dir_place below{first, uint32_t(i), le32(dot + ENTRY_CLUSTER),
                              le32(dot + ENTRY_DIR_ENTRY), false};
        check_dir(c, le32(e + ENTRY_CLUSTER), le32(e + ENTRY_LENGTH), child, below);
        if (c->report->interrupted) return;
    }
}

void check_lost(checker *c) {
    for (int32_t n = 0; n < c->alloc_end; n++) {
        const uint32_t v = c->table[n];
        if ((v & FAT_IN_USE) && v != FAT_BAD && c->owner[n] == NO_OWNER)
            c->report->lost.push_back(n);
    }
    const size_t lost = c->report->lost.size();
    if (lost)
        fault(c, FAULT_LOST,
              "Lost clusters: %zu (%zu KB) are marked in use, but no chain "
              "reaches them.",
              lost, lost * MCFS_CLUSTER_BYTES / 1024);
}

void check_journal(checker *c, const journal_blocks &blocks) {
    const journal_probe_result j = journal_probe(c->base, blocks);
    c->report->journal = j;
    if (j.unread) {
        fault(c, FAULT_READ, "Journal: the marks in block %d could not be read.", int(blocks.mark));
        return;
    }
    if (j.state == JOURNAL_COMMITTED)
        fault(c, FAULT_JOURNAL,
              "Journal: an interrupted write of block %d is pending (smcheck /r completes it).",
              int(j.block));
    else if (j.state == JOURNAL_INCOMPLETE)
        fault(c, FAULT_JOURNAL,
              "Journal: an incomplete copy of block %d is pending (smcheck /r drops it).",
              int(j.block));
}

} // namespace

size_t mcfs_check(uint16_t base, check_report *report) {
    *report = check_report{};
    report->table.assign(TABLE_ENTRIES, 0);
    checker c{};
    c.base = base;
    c.report = report;
    c.table = report->table.data();

    uint8_t sb[PAGE_DATA_SIZE];
    if (!read_pages(&c, sb, 0, 1)) return report->faults.size();
    report->formatted = memcmp(sb + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) == 0;
    const bool standard = check_superblock(&c, sb);
    report->bad_blocks = c.bad_blocks;

    // The journal's two marks: pages 0 and 1 of backup_block2, where the
    // superblock puts it (the standard block when it names none on the card).
    const uint32_t copy = le32(sb + SB_BACKUP_BLOCK1), mark = le32(sb + SB_BACKUP_BLOCK2);
    const bool named = copy < BLOCK_COUNT && mark < BLOCK_COUNT;
    check_journal(
        &c, {int16_t(named ? copy : STD_BACKUP_BLOCK1), int16_t(named ? mark : STD_BACKUP_BLOCK2)});
    if (!standard) return report->faults.size();

    // The indirect table cluster and the 32 table clusters after it, in one
    // read: absolute clusters 8 to 40, pages 16 to 81.
    std::vector<uint8_t> tables(size_t(1 + MCFS_TABLE_CLUSTERS) * MCFS_CLUSTER_BYTES);
    if (!read_pages(&c, tables.data(), uint16_t(2 * STD_IFC_CLUSTER),
                    int16_t(2 * (1 + MCFS_TABLE_CLUSTERS))))
        return report->faults.size();
    for (uint32_t n = 0; n < TABLE_ENTRIES; n++)
        c.table[n] = le32(tables.data() + MCFS_CLUSTER_BYTES + 4 * n);
    c.alloc_end = int32_t(STD_ALLOC_END);
    c.owner.assign(size_t(c.alloc_end), NO_OWNER);
    report->tables_checked = true;
    check_tables(&c, tables.data());

    const dir_place root{STD_ROOTDIR_CLUSTER, 0, 0, 0, true};
    check_dir(&c, STD_ROOTDIR_CLUSTER, 0, "", root);
    if (report->interrupted) return report->faults.size();
    if (!c.unread_directory) check_lost(&c);
    return report->faults.size();
}

bool check_only_repairable(const check_report &report) {
    for (const check_fault &f : report.faults)
        if (f.kind != FAULT_LOST && f.kind != FAULT_JOURNAL) return false;
    return true;
}

mcfs_write_result mcfs_free_lost(mcfs_writer *w, const check_report &report) {
    for (int32_t n : report.lost)
        if (!mcfs_table_set(w, n, report.table[size_t(n)] & FAT_NEXT_MASK))
            return MCFS_WRITE_FAILED;
    return mcfs_write_changes(w);
}
