#include "mcfs_write.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "flash.h"
#include "stop.h"

// A save the codecs accept fits the clusters this layout allocates.
static_assert(SAVE_MAX_DATA_BYTES == uint64_t(MCFS_ALLOC_END - 1) * MCFS_CLUSTER_BYTES);

namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

std::string line(const char *format, long a = 0, long b = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

block_image *image_of(mcfs_writer *w, int32_t block) {
    block_image *&image = w->blocks[size_t(block)];
    if (!image) {
        image = new block_image;
        block_image_begin(image, int16_t(block));
    }
    return image;
}

// The two pages of absolute cluster a: their block and the first page's
// index in it.
struct cluster_place {
    int32_t block;
    int16_t page;
};
cluster_place place_of(int32_t absolute) {
    return {absolute / MCFS_CLUSTERS_PER_BLOCK, int16_t((absolute % MCFS_CLUSTERS_PER_BLOCK) * 2)};
}

bool absolute_get(mcfs_writer *w, int32_t absolute, uint8_t *data) {
    const cluster_place at = place_of(absolute);
    block_image *image = image_of(w, at.block);
    if (!block_image_hold(w->base, image, uint16_t(3u << at.page))) {
        w->message = line("SmartMedia did not answer the read of cluster %ld.", absolute);
        return false;
    }
    for (int k = 0; k < 2; k++)
        memcpy(data + k * PAGE_DATA_SIZE, image->pages + (at.page + k) * PAGE_SIZE, PAGE_DATA_SIZE);
    return true;
}

void absolute_put(mcfs_writer *w, int32_t absolute, const uint8_t *data) {
    const cluster_place at = place_of(absolute);
    block_image *image = image_of(w, at.block);
    for (int k = 0; k < 2; k++)
        memcpy(block_image_change(image, int16_t(at.page + k)), data + k * PAGE_DATA_SIZE,
               PAGE_DATA_SIZE);
}

bool on_card(uint32_t n) {
    return n < uint32_t(MCFS_CLUSTERS_ON_CARD);
}

// A chain stays below alloc_end: the clusters past it are the journal's.
bool in_bounds(uint32_t n) {
    return n < uint32_t(MCFS_ALLOC_END);
}

int32_t block_of(int32_t relative) {
    return mcfs_cluster_block(relative);
}

// The block of the table cluster that holds entry n.
int32_t table_block_of(int32_t n) {
    return (MCFS_FIRST_TABLE_CLUSTER + (n >> 8)) / MCFS_CLUSTERS_PER_BLOCK;
}

// Follows a chain on the writer's table: every cluster on the card, in use
// and met once.
bool walk_chain(mcfs_writer *w, uint32_t first, std::vector<int32_t> *chain, const char *what) {
    chain->clear();
    std::vector<uint8_t> seen(size_t(MCFS_CLUSTERS_ON_CARD), 0);
    uint32_t n = first;
    for (;;) {
        if (!in_bounds(n)) {
            w->message = std::string("The chain of ") + what +
                         line(" leads to cluster %ld, outside the allocatable clusters; nothing "
                              "was changed.",
                              long(n));
            return false;
        }
        if (seen[n]) {
            w->message = std::string("The chain of ") + what +
                         line(" comes back to cluster %ld; nothing was changed.", long(n));
            return false;
        }
        seen[n] = 1;
        uint32_t v = 0;
        if (!mcfs_table_get(w, int32_t(n), &v)) return false;
        if (!(v & FAT_IN_USE)) {
            w->message = line("Cluster %ld in the chain of ", long(n)) + what +
                         " is not in use; nothing was changed.";
            return false;
        }
        chain->push_back(int32_t(n));
        if (v == FAT_LAST) return true;
        n = v & FAT_NEXT_MASK;
    }
}

bool entry_exists(const uint8_t *e) {
    return le16(e + ENTRY_MODE) & MODE_EXISTS;
}
bool entry_dir(const uint8_t *e) {
    return le16(e + ENTRY_MODE) & MODE_DIRECTORY;
}
bool entry_dot(const uint8_t *e) {
    const char *name = reinterpret_cast<const char *>(e + ENTRY_NAME);
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool entry_get(mcfs_writer *w, int32_t cluster, int32_t half, uint8_t *entry) {
    uint8_t data[MCFS_CLUSTER_BYTES];
    if (!absolute_get(w, cluster + MCFS_ALLOC_OFFSET, data)) return false;
    memcpy(entry, data + half * ENTRY_BYTES, ENTRY_BYTES);
    return true;
}

bool entry_put(mcfs_writer *w, int32_t cluster, int32_t half, const uint8_t *entry) {
    uint8_t data[MCFS_CLUSTER_BYTES];
    if (!absolute_get(w, cluster + MCFS_ALLOC_OFFSET, data)) return false;
    memcpy(data + half * ENTRY_BYTES, entry, ENTRY_BYTES);
    absolute_put(w, cluster + MCFS_ALLOC_OFFSET, data);
    return true;
}

// First-fit: the lowest free clusters below the usable limit, outside bad
// blocks and not yet taken by the current change.
bool allocate(mcfs_writer *w, int32_t count, std::vector<int32_t> *out) {
    out->clear();
    for (int32_t n = 0; n < w->usable_end && int32_t(out->size()) < count; n++) {
        if (w->bad_block[block_of(n)] || w->own[size_t(n)]) continue;
        uint32_t v = 0;
        if (!mcfs_table_get(w, n, &v)) return false;
        if (v & FAT_IN_USE) continue;
        out->push_back(n);
    }
    if (int32_t(out->size()) < count) {
        w->message = "Not enough free space on the card; nothing was changed.";
        return false;
    }
    for (int32_t n : *out) w->own[size_t(n)] = 1;
    return true;
}

bool link_chain(mcfs_writer *w, const std::vector<int32_t> &chain, size_t from, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const uint32_t next = i + 1 < count ? FAT_IN_USE | uint32_t(chain[from + i + 1]) : FAT_LAST;
        if (!mcfs_table_set(w, chain[from + i], next)) return false;
    }
    return true;
}

int32_t clusters_for(uint32_t bytes) {
    return int32_t((uint64_t(bytes) + MCFS_CLUSTER_BYTES - 1) / MCFS_CLUSTER_BYTES);
}

int32_t dir_clusters_for(size_t files) {
    return int32_t((files + 2 + 1) / 2);
}

// Where the save's clusters go: the directory's first, then each file's.
struct save_layout {
    std::vector<int32_t> clusters;
    size_t dir_count;
    std::vector<size_t> file_from; // index into clusters of each file's first
};

// The root's "." (cluster 0 of the root, entry 0) gets the length and now as
// its modified time.
bool touch_root(mcfs_writer *w, int32_t root_first, int32_t length) {
    uint8_t dot[ENTRY_BYTES];
    if (!entry_get(w, root_first, 0, dot)) return false;
    if (length >= 0) put_le32(dot + ENTRY_LENGTH, uint32_t(length));
    mcfs_time_now(dot + ENTRY_MODIFIED);
    return entry_put(w, root_first, 0, dot);
}

// Writes the save's files and directory into the clusters of layout (stage
// one of adding or replacing); index is the entry's index in the root.
bool put_save_clusters(mcfs_writer *w, const save_dir &save, const save_layout &layout,
                       int32_t index, const uint8_t *root_dot) {
    uint8_t data[MCFS_CLUSTER_BYTES];
    for (size_t f = 0; f < save.files.size(); f++) {
        const std::vector<uint8_t> &bytes = save.files[f].data;
        for (size_t c = 0; c * MCFS_CLUSTER_BYTES < bytes.size(); c++) {
            const size_t at = c * MCFS_CLUSTER_BYTES;
            const size_t n =
                bytes.size() - at < MCFS_CLUSTER_BYTES ? bytes.size() - at : MCFS_CLUSTER_BYTES;
            memset(data, 0, sizeof data);
            memcpy(data, bytes.data() + at, n);
            absolute_put(w, layout.clusters[layout.file_from[f] + c] + MCFS_ALLOC_OFFSET, data);
        }
    }
    // The directory: ".", "..", then the files' entries.
    std::vector<uint8_t> dir(layout.dir_count * MCFS_CLUSTER_BYTES, 0);
    uint8_t *dot = dir.data();
    uint8_t *dotdot = dot + ENTRY_BYTES;
    for (uint8_t *e : {dot, dotdot}) {
        put_le16(e + ENTRY_MODE, MODE_NEW_DIRECTORY);
        memcpy(e + ENTRY_CREATED, save.entry + ENTRY_CREATED, ENTRY_TIME_BYTES);
        memcpy(e + ENTRY_MODIFIED, save.entry + ENTRY_MODIFIED, ENTRY_TIME_BYTES);
    }
    put_le32(dot + ENTRY_CLUSTER, 0); // the root's first cluster
    put_le32(dot + ENTRY_DIR_ENTRY, uint32_t(index));
    dot[ENTRY_NAME] = '.';
    memcpy(dotdot + ENTRY_CLUSTER, root_dot + ENTRY_CLUSTER, 4);
    memcpy(dotdot + ENTRY_DIR_ENTRY, root_dot + ENTRY_DIR_ENTRY, 4);
    dotdot[ENTRY_NAME] = '.';
    dotdot[ENTRY_NAME + 1] = '.';
    for (size_t f = 0; f < save.files.size(); f++) {
        uint8_t *e = dir.data() + (f + 2) * ENTRY_BYTES;
        memcpy(e, save.files[f].entry, ENTRY_BYTES);
        put_le32(e + ENTRY_LENGTH, uint32_t(save.files[f].data.size()));
        put_le32(e + ENTRY_CLUSTER, save.files[f].data.empty()
                                        ? EMPTY_FILE_CLUSTER
                                        : uint32_t(layout.clusters[layout.file_from[f]]));
    }
    for (size_t c = 0; c < layout.dir_count; c++)
        absolute_put(w, layout.clusters[c] + MCFS_ALLOC_OFFSET,
                     dir.data() + c * MCFS_CLUSTER_BYTES);
    return true;
}

bool link_save(mcfs_writer *w, const save_dir &save, const save_layout &layout) {
    if (!link_chain(w, layout.clusters, 0, layout.dir_count)) return false;
    for (size_t f = 0; f < save.files.size(); f++) {
        const int32_t n = clusters_for(uint32_t(save.files[f].data.size()));
        if (n > 0 && !link_chain(w, layout.clusters, layout.file_from[f], size_t(n))) return false;
    }
    return true;
}

bool lay_out(mcfs_writer *w, const save_dir &save, int32_t extra, save_layout *layout,
             std::vector<int32_t> *extra_clusters) {
    layout->dir_count = size_t(dir_clusters_for(save.files.size()));
    int32_t total = int32_t(layout->dir_count);
    layout->file_from.clear();
    for (const save_file &f : save.files) {
        layout->file_from.push_back(size_t(total));
        total += clusters_for(uint32_t(f.data.size()));
    }
    std::vector<int32_t> all;
    if (!allocate(w, total + extra, &all)) return false;
    // A new root cluster first (the lowest: the root stays near its start),
    // then the directory and the files.
    extra_clusters->assign(all.begin(), all.begin() + extra);
    layout->clusters.assign(all.begin() + extra, all.end());
    return true;
}

// The save's root entry: the .psu's entry with its length and first cluster.
void root_entry_for(const save_dir &save, int32_t first, uint8_t *entry) {
    memcpy(entry, save.entry, ENTRY_BYTES);
    put_le16(entry + ENTRY_MODE,
             uint16_t(le16(save.entry + ENTRY_MODE) | MODE_EXISTS | MODE_DIRECTORY));
    put_le32(entry + ENTRY_LENGTH, uint32_t(save.files.size() + 2));
    put_le32(entry + ENTRY_CLUSTER, uint32_t(first));
}

void forget_own(mcfs_writer *w) {
    std::fill(w->own.begin(), w->own.end(), 0);
}

mcfs_write_result done(mcfs_writer *w, mcfs_write_result r) {
    forget_own(w);
    return r;
}

// Every cluster of the existing save in slot: its directory's chain, then
// each file's; the file entries' places are collected too.
struct save_chains {
    int32_t save = -2; // the save in the writer's check (walk_find_save), -2: none
    std::vector<int32_t> dir;
    std::vector<std::vector<int32_t>> files;
    std::vector<int32_t> file_index; // entry index in the save's directory
};

bool collect_save(mcfs_writer *w, const root_slot &slot, save_chains *chains) {
    const std::string name(
        reinterpret_cast<const char *>(slot.entry + ENTRY_NAME),
        strnlen(reinterpret_cast<const char *>(slot.entry + ENTRY_NAME), ENTRY_BYTES - ENTRY_NAME));
    const std::string what = "the save \"" + name + "\"";
    for (size_t k = 0; k < w->walk.saves.size(); k++)
        if (w->walk.saves[k].index == slot.index) chains->save = int32_t(k);
    if (!walk_chain(w, le32(slot.entry + ENTRY_CLUSTER), &chains->dir, what.c_str())) return false;
    const uint32_t count = le32(slot.entry + ENTRY_LENGTH);
    if (count < 2 || (uint64_t(count) + 1) / 2 > chains->dir.size()) {
        w->message =
            "The directory of " + what + " is shorter than its length says; nothing was changed.";
        return false;
    }
    for (uint32_t i = 2; i < count; i++) {
        uint8_t e[ENTRY_BYTES];
        if (!entry_get(w, chains->dir[i / 2], int32_t(i % 2), e)) return false;
        if (!entry_exists(e)) continue;
        if (entry_dir(e)) {
            w->message = "The save \"" + name +
                         "\" holds a sub-directory, which is not changed here; nothing was "
                         "changed.";
            return false;
        }
        chains->file_index.push_back(int32_t(i));
        chains->files.emplace_back();
        const uint32_t first = le32(e + ENTRY_CLUSTER);
        if (first == EMPTY_FILE_CLUSTER) continue;
        if (!walk_chain(w, first, &chains->files.back(), what.c_str())) return false;
    }
    return true;
}

bool free_chains(mcfs_writer *w, const save_chains &chains) {
    std::vector<const std::vector<int32_t> *> all{&chains.dir};
    for (const auto &f : chains.files) all.push_back(&f);
    for (const auto *chain : all)
        for (int32_t n : *chain) {
            // Only what the save owns alone is freed: a cluster the check
            // gave to another chain stays as it is.
            if (!walk_owned_by(w->walk, n, chains.save)) continue;
            uint32_t v = 0;
            if (!mcfs_table_get(w, n, &v) || !mcfs_table_set(w, n, v & ~FAT_IN_USE)) return false;
        }
    return true;
}

} // namespace

bool mcfs_layout_is_standard(const uint8_t *page0, std::string *why) {
    struct field {
        const char *name;
        uint16_t offset;
        uint8_t size;
        uint32_t standard;
    };
    static const field fields[] = {
        {"page_len", SB_PAGE_LEN, 2, STD_PAGE_LEN},
        {"pages_per_cluster", SB_PAGES_PER_CLUSTER, 2, STD_PAGES_PER_CLUSTER},
        {"pages_per_block", SB_PAGES_PER_BLOCK, 2, STD_PAGES_PER_BLOCK},
        {"clusters_per_card", SB_CLUSTERS_PER_CARD, 4, STD_CLUSTERS_PER_CARD},
        {"alloc_offset", SB_ALLOC_OFFSET, 4, STD_ALLOC_OFFSET},
        {"alloc_end", SB_ALLOC_END, 4, STD_ALLOC_END},
        {"rootdir_cluster", SB_ROOTDIR_CLUSTER, 4, STD_ROOTDIR_CLUSTER},
        {"backup_block1", SB_BACKUP_BLOCK1, 4, STD_BACKUP_BLOCK1},
        {"backup_block2", SB_BACKUP_BLOCK2, 4, STD_BACKUP_BLOCK2},
        {"ifc_list", SB_IFC_LIST, 4, STD_IFC_CLUSTER},
        {"card_type", SB_CARD_TYPE, 1, STD_CARD_TYPE},
    };
    for (const field &f : fields) {
        const uint8_t *p = page0 + f.offset;
        const uint32_t v = f.size == 1 ? p[0] : f.size == 2 ? le16(p) : le32(p);
        if (v == f.standard) continue;
        char text[200];
        snprintf(text, sizeof text,
                 "The card's file system is not laid out as a standard 8 MB card (%s is %lu, "
                 "not %lu); it is not changed.",
                 f.name, (unsigned long)v, (unsigned long)f.standard);
        *why = text;
        return false;
    }
    for (uint16_t i = 0; i < SB_LIST_LENGTH; i++) {
        const uint32_t bad = le32(page0 + SB_BAD_BLOCK_LIST + 4 * i);
        if (bad == NO_BAD_BLOCK) continue;
        // A bad block among the system blocks or the journal's blocks has no
        // place in the standard layout.
        const uint32_t first_data_block = (STD_ALLOC_OFFSET + 7) / 8;
        if (bad < first_data_block || bad >= STD_BACKUP_BLOCK2) {
            char text[160];
            snprintf(text, sizeof text,
                     "The card's bad-block list names block %lu, where the standard layout "
                     "has no room for a bad block; it is not changed.",
                     (unsigned long)bad);
            *why = text;
            return false;
        }
    }
    return true;
}

mcfs_write_result mcfs_writer_open(mcfs_writer *w, uint16_t base, bool verify) {
    w->base = base;
    w->verify = verify;
    w->message.clear();
    w->progress = write_progress{};
    w->blocks.assign(BLOCK_COUNT, nullptr);
    w->own.assign(size_t(STD_CLUSTERS_PER_CARD), 0);
    memset(w->bad_block, 0, sizeof w->bad_block);
    uint8_t page[PAGE_SIZE];
    if (flash_read_pages(base, page, 0, 1, nullptr, nullptr) != 0) {
        w->message = "Can not read the superblock (page 0) of SmartMedia.";
        return MCFS_WRITE_FAILED;
    }
    if (!mcfs_layout_is_standard(page, &w->message)) return MCFS_WRITE_REFUSED;
    w->journal = {int16_t(le32(page + SB_BACKUP_BLOCK1)), int16_t(le32(page + SB_BACKUP_BLOCK2))};
    for (uint16_t i = 0; i < SB_LIST_LENGTH; i++) {
        const uint32_t bad = le32(page + SB_BAD_BLOCK_LIST + 4 * i);
        if (bad != NO_BAD_BLOCK) w->bad_block[bad] = 1;
    }
    int32_t good = 0;
    w->usable_end = 0;
    for (int32_t n = 0; n < MCFS_ALLOC_END && good < MCFS_USABLE_CLUSTERS; n++) {
        if (!w->bad_block[block_of(n)]) good++;
        w->usable_end = n + 1;
    }
    return MCFS_WRITE_OK;
}

void mcfs_writer_close(mcfs_writer *w) {
    for (block_image *&image : w->blocks) {
        delete image;
        image = nullptr;
    }
}

journal_recovery mcfs_recover(mcfs_writer *w, int16_t *block) {
    return journal_recover(w->base, w->journal, w->verify, block);
}

mcfs_write_result mcfs_writer_start(mcfs_writer *w, uint16_t base, bool verify, std::string *note) {
    note->clear();
    mcfs_write_result r = mcfs_writer_open(w, base, verify);
    if (r != MCFS_WRITE_OK) return r;
    page_view view;
    if (view_open(&view, base) && view.state == VIEW_JOURNAL_REFUSED) {
        w->message = "The card's journal holds " + view.refusal + " Nothing was changed.";
        return MCFS_WRITE_REFUSED;
    }
    int16_t block = -1;
    switch (mcfs_recover(w, &block)) {
    case RECOVERY_NOTHING:
        return MCFS_WRITE_OK;
    case RECOVERY_COMPLETED:
        *note = line("Completed an interrupted write of block %ld.", block);
        break;
    case RECOVERY_DROPPED:
        *note = block >= 0 ? line("Dropped an incomplete copy of block %ld.", block)
                           : std::string("Dropped an incomplete copy whose mark could not be "
                                         "read.");
        break;
    case RECOVERY_FAILED:
        w->message = std::string(block_write_failure()) +
                     " The card's interrupted write could not be completed; nothing was changed.";
        return MCFS_WRITE_FAILED;
    }
    // The recovery wrote the card: what was read before it is read again,
    // the superblock first.
    const write_progress progress = w->progress;
    mcfs_writer_close(w);
    r = mcfs_writer_open(w, base, verify);
    w->progress = progress;
    return r;
}

mcfs_write_result mcfs_drop_journal(mcfs_writer *w) {
    if (!erase_block_attempts(w->base, w->journal.mark)) {
        w->message = block_write_failure();
        return MCFS_WRITE_FAILED;
    }
    return MCFS_WRITE_OK;
}

mcfs_write_result mcfs_writer_check(mcfs_writer *w) {
    walk_card(w->base, WALK_CARD, nullptr, &w->walk);
    if (w->walk.interrupted) return MCFS_WRITE_INTERRUPTED;
    return mcfs_writer_allows(w, -1);
}

mcfs_write_result mcfs_writer_allows(mcfs_writer *w, int32_t root_index) {
    int32_t s = -1;
    for (size_t k = 0; k < w->walk.saves.size(); k++)
        if (w->walk.saves[k].index == root_index) s = int32_t(k);
    const walk_fault *f = walk_blocking_fault(w->walk, s);
    if (!f) return MCFS_WRITE_OK;
    w->message = "The card has a fault (smcheck lists them): " + f->text + " Nothing was changed.";
    return MCFS_WRITE_REFUSED;
}

bool mcfs_table_get(mcfs_writer *w, int32_t n, uint32_t *value) {
    const int32_t absolute = MCFS_FIRST_TABLE_CLUSTER + (n >> 8);
    const cluster_place at = place_of(absolute);
    const int32_t byte = 4 * (n & 0xFF);
    const auto page = int16_t(at.page + byte / PAGE_DATA_SIZE);
    block_image *image = image_of(w, at.block);
    if (!block_image_hold(w->base, image, uint16_t(1u << page))) {
        w->message = line("SmartMedia did not answer the read of the allocation table "
                          "(page %ld).",
                          at.block * PAGES_PER_BLOCK + page);
        return false;
    }
    *value = le32(image->pages + page * PAGE_SIZE + byte % PAGE_DATA_SIZE);
    return true;
}

bool mcfs_table_set(mcfs_writer *w, int32_t n, uint32_t value) {
    uint32_t old = 0;
    if (!mcfs_table_get(w, n, &old)) return false;
    if (old == value) return true;
    const int32_t absolute = MCFS_FIRST_TABLE_CLUSTER + (n >> 8);
    const cluster_place at = place_of(absolute);
    const int32_t byte = 4 * (n & 0xFF);
    const auto page = int16_t(at.page + byte / PAGE_DATA_SIZE);
    put_le32(block_image_change(image_of(w, at.block), page) + byte % PAGE_DATA_SIZE, value);
    return true;
}

mcfs_write_result mcfs_write_changes(mcfs_writer *w) {
    for (int32_t b = 0; b < int32_t(BLOCK_COUNT); b++) {
        block_image *image = w->blocks[size_t(b)];
        if (!image || !image->changed) continue;
        if (card_stop()) return MCFS_WRITE_INTERRUPTED;
        // A block needs the journal when a cut could damage anything that
        // is reachable: the system clusters, or a cluster in use that is not
        // the current change's own.
        rewrite_kind kind = REWRITE_PLAIN;
        for (int32_t k = 0; k < MCFS_CLUSTERS_PER_BLOCK && kind == REWRITE_PLAIN; k++) {
            const int32_t n = b * MCFS_CLUSTERS_PER_BLOCK + k - MCFS_ALLOC_OFFSET;
            if (n < 0 || !on_card(uint32_t(n))) {
                kind = REWRITE_JOURNALED;
                continue;
            }
            if (w->own[size_t(n)]) continue;
            uint32_t v = 0;
            if (!mcfs_table_get(w, n, &v) || (v & FAT_IN_USE)) kind = REWRITE_JOURNALED;
        }
        w->message.clear();
        if (!block_rewrite(w->base, image, kind, w->journal, w->verify, &w->progress)) {
            w->message = block_write_failure();
            return MCFS_WRITE_FAILED;
        }
    }
    return MCFS_WRITE_OK;
}

bool mcfs_entry_get(mcfs_writer *w, int32_t cluster, int32_t half, uint8_t *entry) {
    return entry_get(w, cluster, half, entry);
}

bool mcfs_entry_put(mcfs_writer *w, int32_t cluster, int32_t half, const uint8_t *entry) {
    return entry_put(w, cluster, half, entry);
}

namespace {

bool root_chain(mcfs_writer *w, std::vector<int32_t> *chain, uint32_t *length) {
    if (!walk_chain(w, STD_ROOTDIR_CLUSTER, chain, "the root directory")) return false;
    uint8_t dot[ENTRY_BYTES];
    if (!entry_get(w, (*chain)[0], 0, dot)) return false;
    *length = le32(dot + ENTRY_LENGTH);
    if (*length < 2 || (uint64_t(*length) + 1) / 2 > chain->size()) {
        w->message = line(chain->size() == 1
                              ? "The root directory's chain holds %ld cluster, too few for its "
                                "%ld entries; nothing was changed."
                              : "The root directory's chain holds %ld clusters, too few for its "
                                "%ld entries; nothing was changed.",
                          long(chain->size()), long(*length));
        return false;
    }
    return true;
}

// Where a new root entry goes: the first slot not in use, else the end.
int32_t free_slot(const std::vector<root_slot> &entries) {
    for (const root_slot &s : entries)
        if (s.index >= 2 && !entry_exists(s.entry)) return s.index;
    return int32_t(entries.size());
}

} // namespace

bool mcfs_root_entries(mcfs_writer *w, std::vector<root_slot> *entries) {
    entries->clear();
    std::vector<int32_t> chain;
    uint32_t length = 0;
    if (!root_chain(w, &chain, &length)) return false;
    for (uint32_t i = 0; i < length; i++) {
        root_slot s{};
        s.index = int32_t(i);
        s.cluster = chain[i / 2];
        if (!entry_get(w, s.cluster, int32_t(i % 2), s.entry)) return false;
        entries->push_back(s);
    }
    return true;
}

int32_t mcfs_find_save(const std::vector<root_slot> &entries, const char *name) {
    for (const root_slot &s : entries) {
        if (s.index < 2 || !entry_exists(s.entry) || !entry_dir(s.entry) || entry_dot(s.entry))
            continue;
        const char *n = reinterpret_cast<const char *>(s.entry + ENTRY_NAME);
        if (strnlen(n, ENTRY_BYTES - ENTRY_NAME) == strlen(name) &&
            memcmp(n, name, strlen(name)) == 0)
            return s.index;
    }
    return -1;
}

bool mcfs_free_clusters(mcfs_writer *w, int32_t *free_clusters, int32_t enough) {
    int32_t count = 0;
    for (int32_t n = 0; n < w->usable_end && (enough < 0 || count < enough); n++) {
        if (w->bad_block[block_of(n)]) continue;
        uint32_t v = 0;
        if (!mcfs_table_get(w, n, &v)) return false;
        if (!(v & FAT_IN_USE)) count++;
    }
    *free_clusters = count;
    return true;
}

int32_t mcfs_save_clusters(const save_dir &save) {
    int32_t n = dir_clusters_for(save.files.size());
    for (const save_file &f : save.files) n += clusters_for(uint32_t(f.data.size()));
    return n;
}

bool mcfs_existing_clusters(mcfs_writer *w, const root_slot &slot, int32_t *clusters) {
    save_chains chains;
    if (!collect_save(w, slot, &chains)) return false;
    size_t n = chains.dir.size();
    for (const auto &f : chains.files) n += f.size();
    *clusters = int32_t(n);
    return true;
}

bool mcfs_root_free_slots(mcfs_writer *w, const std::vector<root_slot> &entries, int32_t *slots) {
    std::vector<int32_t> chain;
    uint32_t length = 0;
    if (!root_chain(w, &chain, &length)) return false;
    int32_t n = int32_t(2 * chain.size() - length);
    for (const root_slot &s : entries)
        if (s.index >= 2 && !entry_exists(s.entry)) n++;
    *slots = n;
    return true;
}

namespace {

// The check before a change that touches the save at root_index (-1: none).
mcfs_write_result check_first(mcfs_writer *w, int32_t root_index) {
    mcfs_write_result r = mcfs_writer_check(w);
    if (r != MCFS_WRITE_OK) return r;
    return mcfs_writer_allows(w, root_index);
}

} // namespace

mcfs_write_result mcfs_add_save(mcfs_writer *w, const save_dir &save) {
    mcfs_write_result checked = check_first(w, -1);
    if (checked != MCFS_WRITE_OK) return checked;
    std::vector<root_slot> entries;
    std::vector<int32_t> chain;
    uint32_t length = 0;
    if (!mcfs_root_entries(w, &entries) || !root_chain(w, &chain, &length))
        return MCFS_WRITE_REFUSED;
    const int32_t slot = free_slot(entries);
    const bool new_cluster = size_t(slot / 2) >= chain.size();
    const int32_t root_first = chain[0];

    save_layout layout;
    std::vector<int32_t> extra;
    if (!lay_out(w, save, new_cluster ? 1 : 0, &layout, &extra)) return done(w, MCFS_WRITE_REFUSED);
    uint8_t entry[ENTRY_BYTES];
    root_entry_for(save, layout.clusters[0], entry);

    // 1. The save's clusters, and a new root cluster already holding the
    //    entry: nothing reaches them yet.
    if (!put_save_clusters(w, save, layout, slot, entries[0].entry))
        return done(w, MCFS_WRITE_FAILED);
    if (new_cluster) {
        uint8_t data[MCFS_CLUSTER_BYTES] = {};
        memcpy(data + (slot % 2) * ENTRY_BYTES, entry, ENTRY_BYTES);
        absolute_put(w, extra[0] + MCFS_ALLOC_OFFSET, data);
    }
    mcfs_write_result r = mcfs_write_changes(w);
    if (r != MCFS_WRITE_OK) return done(w, r);

    // 2. The table: the save's chains, the new root cluster at the end of
    //    the root's chain. The link to the new cluster is written only with
    //    or after the new cluster's own entry: in a table block written
    //    before it, a cut would leave the root's chain running into a free
    //    cluster.
    if (!link_save(w, save, layout)) return done(w, MCFS_WRITE_FAILED);
    if (new_cluster && !mcfs_table_set(w, extra[0], FAT_LAST)) return done(w, MCFS_WRITE_FAILED);
    if (new_cluster && table_block_of(chain.back()) != table_block_of(extra[0]) &&
        (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
        return done(w, r);
    if (new_cluster && !mcfs_table_set(w, chain.back(), FAT_IN_USE | uint32_t(extra[0])))
        return done(w, MCFS_WRITE_FAILED);
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 3. The entry in its slot, beyond the root's length or in a slot not in
    //    use; 4. the length grown (a slot at the end) and the root's time.
    const int32_t entry_cluster = new_cluster ? extra[0] : chain[size_t(slot / 2)];
    if (!new_cluster) {
        if (!entry_put(w, entry_cluster, slot % 2, entry)) return done(w, MCFS_WRITE_FAILED);
        // An entry in the block of the root's "." goes with the length in
        // the same journaled write.
        if (block_of(entry_cluster) != block_of(root_first) &&
            (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
            return done(w, r);
    }
    if (!touch_root(w, root_first, slot == int32_t(length) ? int32_t(length) + 1 : -1))
        return done(w, MCFS_WRITE_FAILED);
    return done(w, mcfs_write_changes(w));
}

mcfs_write_result mcfs_replace_save(mcfs_writer *w, const root_slot &slot, const save_dir &save) {
    mcfs_write_result checked = check_first(w, slot.index);
    if (checked != MCFS_WRITE_OK) return checked;
    save_chains old;
    std::vector<int32_t> chain;
    uint32_t length = 0;
    if (!collect_save(w, slot, &old) || !root_chain(w, &chain, &length)) return MCFS_WRITE_REFUSED;
    std::vector<root_slot> entries;
    if (!mcfs_root_entries(w, &entries)) return MCFS_WRITE_REFUSED;
    save_layout layout;
    std::vector<int32_t> extra;
    if (!lay_out(w, save, 0, &layout, &extra)) return done(w, MCFS_WRITE_REFUSED);

    // 1. and 2.: the new save complete under its own clusters.
    if (!put_save_clusters(w, save, layout, slot.index, entries[0].entry))
        return done(w, MCFS_WRITE_FAILED);
    mcfs_write_result r = mcfs_write_changes(w);
    if (r != MCFS_WRITE_OK) return done(w, r);
    if (!link_save(w, save, layout)) return done(w, MCFS_WRITE_FAILED);
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 3. One journaled write switches the entry to the new save (the root's
    //    time goes with it when it lies in the same block).
    uint8_t entry[ENTRY_BYTES];
    root_entry_for(save, layout.clusters[0], entry);
    if (!entry_put(w, slot.cluster, slot.index % 2, entry)) return done(w, MCFS_WRITE_FAILED);
    if (block_of(slot.cluster) != block_of(chain[0]) &&
        (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
        return done(w, r);
    if (!touch_root(w, chain[0], -1)) return done(w, MCFS_WRITE_FAILED);
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 4. The old save's clusters freed.
    if (!free_chains(w, old)) return done(w, MCFS_WRITE_FAILED);
    return done(w, mcfs_write_changes(w));
}

mcfs_write_result mcfs_delete_save(mcfs_writer *w, const root_slot &slot) {
    mcfs_write_result checked = check_first(w, slot.index);
    if (checked != MCFS_WRITE_OK) return checked;
    save_chains chains;
    std::vector<int32_t> chain;
    uint32_t length = 0;
    if (!collect_save(w, slot, &chains) || !root_chain(w, &chain, &length))
        return MCFS_WRITE_REFUSED;
    // The save's clusters are its own from here: once its entry is gone
    // nothing reaches them.
    for (int32_t n : chains.dir) w->own[size_t(n)] = 1;
    for (const auto &f : chains.files)
        for (int32_t n : f) w->own[size_t(n)] = 1;

    // 1. The root entry stops existing (and the root's time).
    uint8_t entry[ENTRY_BYTES];
    memcpy(entry, slot.entry, ENTRY_BYTES);
    put_le16(entry + ENTRY_MODE, uint16_t(le16(entry + ENTRY_MODE) & ~MODE_EXISTS));
    if (!entry_put(w, slot.cluster, slot.index % 2, entry)) return done(w, MCFS_WRITE_FAILED);
    mcfs_write_result r;
    if (block_of(slot.cluster) != block_of(chain[0]) &&
        (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
        return done(w, r);
    if (!touch_root(w, chain[0], -1)) return done(w, MCFS_WRITE_FAILED);
    // 2. Its file entries marked deleted: in the same write when they lie
    //    in the block of the root's "." (a journaled write is whole or not
    //    at all, and they are out of reach with the root entry gone),
    //    otherwise after it.
    bool with_root = true;
    for (int32_t index : chains.file_index)
        if (block_of(chains.dir[size_t(index / 2)]) != block_of(chain[0])) with_root = false;
    if (!with_root && (r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);
    for (int32_t index : chains.file_index) {
        uint8_t e[ENTRY_BYTES];
        const int32_t c = chains.dir[size_t(index / 2)];
        if (!entry_get(w, c, index % 2, e)) return done(w, MCFS_WRITE_FAILED);
        put_le16(e + ENTRY_MODE, uint16_t(le16(e + ENTRY_MODE) & ~MODE_EXISTS));
        if (!entry_put(w, c, index % 2, e)) return done(w, MCFS_WRITE_FAILED);
    }
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 3. Every chain of the save freed.
    if (!free_chains(w, chains)) return done(w, MCFS_WRITE_FAILED);
    return done(w, mcfs_write_changes(w));
}

void mcfs_time_now(uint8_t *time_bytes) {
    save_time_field(int64_t(::time(nullptr)), time_bytes);
}

namespace {

bool same_name(const uint8_t *entry, const std::string &name) {
    const char *n = reinterpret_cast<const char *>(entry + ENTRY_NAME);
    return strnlen(n, ENTRY_NAME_BYTES) == name.size() && memcmp(n, name.data(), name.size()) == 0;
}

// The chain of the directory an entry names (walk.h has a type of the name
// the chain-follower has here, which outside this namespace is ambiguous).
bool directory_chain(mcfs_writer *w, const uint8_t *entry, std::vector<int32_t> *chain,
                     const std::string &what) {
    return walk_chain(w, le32(entry + ENTRY_CLUSTER), chain, what.c_str());
}

} // namespace

int8_t mcfs_find_entry(mcfs_writer *w, const std::vector<std::string> &path,
                       mcfs_entry_place *place) {
    if (path.empty()) return 0;
    std::vector<root_slot> root;
    if (!mcfs_root_entries(w, &root)) return -1;
    const int32_t slot = mcfs_find_save(root, path[0].c_str());
    if (slot < 0 || path[0].find('\0') != std::string::npos) return 0;
    place->save_index = slot;
    place->cluster = root[size_t(slot)].cluster;
    place->half = slot % 2;
    memcpy(place->entry, root[size_t(slot)].entry, ENTRY_BYTES);
    std::string what = "the save \"" + path[0] + "\"";
    for (size_t k = 1; k < path.size(); k++) {
        if (!entry_dir(place->entry)) return 0;
        std::vector<int32_t> chain;
        if (!directory_chain(w, place->entry, &chain, what)) return -1;
        const uint32_t count = le32(place->entry + ENTRY_LENGTH);
        if ((uint64_t(count) + 1) / 2 > chain.size()) {
            w->message = "The directory of " + what +
                         " is shorter than its length says; nothing was changed.";
            return -1;
        }
        bool found = false;
        for (uint32_t i = 2; i < count && !found; i++) {
            uint8_t e[ENTRY_BYTES];
            if (!entry_get(w, chain[i / 2], int32_t(i % 2), e)) return -1;
            if (!entry_exists(e) || entry_dot(e) || !same_name(e, path[k])) continue;
            place->cluster = chain[i / 2];
            place->half = int32_t(i % 2);
            memcpy(place->entry, e, ENTRY_BYTES);
            found = true;
        }
        if (!found) return 0;
        what = "\"" + path[0];
        for (size_t j = 1; j <= k; j++) what += "/" + path[j];
        what += "\"";
    }
    return 1;
}

bool mcfs_entry_set(mcfs_writer *w, const mcfs_entry_place &place) {
    return entry_put(w, place.cluster, place.half, place.entry);
}
