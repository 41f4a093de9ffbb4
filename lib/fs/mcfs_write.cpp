#include "mcfs_write.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "flash.h"
#include "stop.h"

// A save the codecs accept fits the clusters this layout allocates.
static_assert(SAVE_MAX_DATA_BYTES == uint64_t(MCFS_ALLOC_END - 1) * MCFS_CLUSTER_BYTES);

namespace {

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
void put_le16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The format may use at most two conversions, both for long (%ld), because a and b are passed as
// long whatever the caller had. Text beyond 255 characters is cut off.
std::string line(const char *format, long a = 0, long b = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b);
    return text;
}

// Creates a block's image at its first use and stores it through the reference into w->blocks. The
// writer owns it from then on and mcfs_writer_close deletes it, so callers must not keep the
// pointer past that.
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
// A cluster is two pages, so the index within the block is doubled. With eight clusters to a
// block, absolute cluster 21 lies in block 2 (21 / 8) and starts at page 10 (5 * 2).
cluster_place place_of(int32_t absolute) {
    return {absolute / MCFS_CLUSTERS_PER_BLOCK, int16_t((absolute % MCFS_CLUSTERS_PER_BLOCK) * 2)};
}

bool absolute_get(mcfs_writer *w, int32_t absolute, uint8_t *data) {
    const cluster_place at = place_of(absolute);
    block_image *image = image_of(w, at.block);
    // The mask asks for just the cluster's two pages: for first page 10 it is 3 << 10, bits 10 and
    // 11. The rest of the block need not be read for this.
    if (!block_image_hold(w->base, image, uint16_t(3u << at.page))) {
        w->message = line("SmartMedia did not answer the read of cluster %ld.", absolute);
        return false;
    }
    for (int k = 0; k < 2; k++)
        memcpy(data + k * PAGE_DATA_SIZE, image->pages + (at.page + k) * PAGE_SIZE, PAGE_DATA_SIZE);
    return true;
}

// Replaces the whole cluster in memory, so its old content is not read first. The card itself
// changes at the next mcfs_write_changes.
void absolute_put(mcfs_writer *w, int32_t absolute, const uint8_t *data) {
    const cluster_place at = place_of(absolute);
    block_image *image = image_of(w, at.block);
    for (int k = 0; k < 2; k++)
        memcpy(block_image_change(image, int16_t(at.page + k)), data + k * PAGE_DATA_SIZE,
               PAGE_DATA_SIZE);
}

// Takes the number unsigned so that one comparison covers both ends: a relative cluster of -1
// arrives as 0xFFFFFFFF and is refused.
bool on_card(uint32_t n) {
    return n < uint32_t(MCFS_CLUSTERS_ON_CARD);
}

int32_t block_of(int32_t relative) {
    return mcfs_cluster_block(relative);
}

// The block of the table cluster that holds entry n.
int32_t table_block_of(int32_t n) {
    return (MCFS_FIRST_TABLE_CLUSTER + (n >> 8)) / MCFS_CLUSTERS_PER_BLOCK;
}

// The refusal of a write for a fault of the walk: its line, as smcheck
// gives it. A journal the start completed or dropped was written all the
// same, and the line says so.
std::string fault_message(const mcfs_writer *w, const std::string &fault) {
    return "The card has a fault (smcheck lists them): " + fault +
           (w->recovered ? " Nothing else was changed." : " Nothing was changed.");
}

// The walk of the card as it stands, made when nothing walked it since the
// writer opened it or last wrote it: every chain the writer follows is
// taken from it. False when a stop request ended it (no message).
bool writer_walk(mcfs_writer *w) {
    if (w->walked) return true;
    walk_card(w->base, WALK_CARD, nullptr, &w->walk);
    w->walked = !w->walk.interrupted;
    if (!w->walked) w->message.clear();
    return w->walked;
}

// Chain c of the walk as the writer takes it: whole, and for a directory
// (length: its entries) holding every entry of its length. False with the
// walk's line of its fault otherwise.
bool sound_chain(mcfs_writer *w, int32_t c, bool directory) {
    if (c < 0) {
        w->message = fault_message(w, "The walk followed no chain for the entry.");
        return false;
    }
    const walk_chain &chain = w->walk.chains[size_t(c)];
    const uint64_t needed = (uint64_t(chain.length) + 1) / 2;
    if (chain.whole && (!directory || (chain.length >= 2 && needed <= chain.clusters.size())))
        return true;
    const walk_fault *f = walk_fault_of(w->walk, chain.path);
    w->message = fault_message(w, f ? f->text : chain.path + ": its chain is damaged.");
    return false;
}

// The chain of the directory at slots (the entry index of each directory
// on the way from the root; none: the root) in the writer's walk, or -1.
int32_t dir_chain_at(const mcfs_writer *w, const std::vector<int32_t> &slots) {
    int32_t c = w->walk.chains.empty() ? -1 : 0;
    for (size_t k = 0; k < slots.size() && c >= 0; k++) c = walk_entry_chain(w->walk, c, slots[k]);
    return c;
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

// half is 0 or 1: a cluster holds two entries, and callers pass the entry index modulo 2.
bool entry_get(mcfs_writer *w, int32_t cluster, int32_t half, uint8_t *entry) {
    uint8_t data[MCFS_CLUSTER_BYTES];
    if (!absolute_get(w, cluster + MCFS_ALLOC_OFFSET, data)) return false;
    memcpy(entry, data + half * ENTRY_BYTES, ENTRY_BYTES);
    return true;
}

// Reads the cluster, replaces one half and puts the whole back, because absolute_put works on full
// clusters and the neighbouring entry has to survive.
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
        // own is checked as well as the table: a cluster handed out earlier in the same change
        // still reads as free until its chain is linked.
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
    // Marked only once the full count is found, so a refusal leaves own as it was. The table is
    // not touched here; link_chain does that after the data has been written.
    for (int32_t n : *out) w->own[size_t(n)] = 1;
    return true;
}

// Links count clusters starting at position from of the list. For clusters 5, 6 and 9, entry 5
// points to 6, entry 6 points to 9, and entry 9 gets FAT_LAST. The list need not be contiguous on
// the card.
bool link_chain(mcfs_writer *w, const std::vector<int32_t> &chain, size_t from, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const uint32_t next = i + 1 < count ? FAT_IN_USE | uint32_t(chain[from + i + 1]) : FAT_LAST;
        if (!mcfs_table_set(w, chain[from + i], next)) return false;
    }
    return true;
}

int32_t clusters_for(uint64_t bytes) {
    return int32_t((bytes + MCFS_CLUSTER_BYTES - 1) / MCFS_CLUSTER_BYTES);
}

// Two is added for "." and "..", one for rounding up to whole clusters. Three files make five
// entries and so three clusters, the last one half used.
int32_t dir_clusters_for(size_t files) {
    return int32_t((files + 2 + 1) / 2);
}

// A file or directory to put on the card: its entry, and a file's data or a
// directory's entries.
struct node_ref {
    const uint8_t *entry;
    const std::vector<save_file> *files; // a directory's; null for a file
    const std::vector<uint8_t> *data;    // a file's; null for a directory
};
node_ref ref_of(const save_file &f) {
    if (save_file_is_directory(f)) return {f.entry, &f.files, nullptr};
    return {f.entry, nullptr, &f.data};
}
node_ref ref_of(const save_dir &s) {
    return {s.entry, &s.files, nullptr};
}

int32_t node_clusters(const node_ref &n) {
    if (!n.files) return clusters_for(n.data->size());
    int32_t c = dir_clusters_for(n.files->size());
    for (const save_file &f : *n.files) c += node_clusters(ref_of(f));
    return c;
}

// A node laid out on the clusters the console would give it: it creates an
// entry (taking the next cluster of the parent directory when the entry
// needs one), then the entry's data: a file's clusters, or a directory's
// first cluster and then each of its entries in turn, so directory clusters
// and file data interleave. First-fit from the lowest free cluster: the
// clusters are taken at once, lowest first, and handed out in that order.
struct laid_dir {
    std::vector<int32_t> clusters;
    std::vector<uint8_t> entries; // ".", "..", then the entries, 512 bytes each
};
struct laid_file {
    const std::vector<uint8_t> *data;
    std::vector<int32_t> clusters;
};
struct node_layout {
    std::vector<int32_t> all;
    size_t next = 0;
    int32_t dir_cluster = -1;   // a new cluster of the parent, holding the entry
    uint8_t entry[ENTRY_BYTES]; // the node's entry in its parent
    std::vector<laid_dir> dirs;
    std::vector<laid_file> files;
};

int32_t take(node_layout *l) {
    return l->all[l->next++];
}

void put_dot(uint8_t *e, const uint8_t *self, const char *name, uint32_t cluster,
             uint32_t index) {
    put_le16(e + ENTRY_MODE, MODE_NEW_DIRECTORY);
    memcpy(e + ENTRY_CREATED, self + ENTRY_CREATED, ENTRY_TIME_BYTES);
    memcpy(e + ENTRY_MODIFIED, self + ENTRY_MODIFIED, ENTRY_TIME_BYTES);
    put_le32(e + ENTRY_CLUSTER, cluster);
    put_le32(e + ENTRY_DIR_ENTRY, index);
    memcpy(e + ENTRY_NAME, name, strlen(name));
}

// Lays out node n as entry `index` of the directory whose first cluster is
// parent_first and whose "." entry is parent_dot; *entry receives the
// node's entry with its length and first cluster. A directory's "." names
// its parent's first cluster and its own index there; its ".." copies the
// parent's ".".
void lay_node(node_layout *l, const node_ref &n, uint8_t *entry, uint32_t parent_first,
              const uint8_t *parent_dot, uint32_t index) {
    memcpy(entry, n.entry, ENTRY_BYTES);
    if (!n.files) {
        put_le32(entry + ENTRY_LENGTH, uint32_t(n.data->size()));
        put_le32(entry + ENTRY_CLUSTER, EMPTY_FILE_CLUSTER);
        const int32_t count = clusters_for(n.data->size());
        if (count == 0) return;
        laid_file f{n.data, {}};
        for (int32_t k = 0; k < count; k++) f.clusters.push_back(take(l));
        put_le32(entry + ENTRY_CLUSTER, uint32_t(f.clusters[0]));
        l->files.push_back(std::move(f));
        return;
    }
    const int32_t first = take(l);
    put_le16(entry + ENTRY_MODE,
             uint16_t(le16(n.entry + ENTRY_MODE) | MODE_EXISTS | MODE_DIRECTORY));
    put_le32(entry + ENTRY_LENGTH, uint32_t(n.files->size() + 2));
    put_le32(entry + ENTRY_CLUSTER, uint32_t(first));
    const size_t d = l->dirs.size();
    l->dirs.push_back({{first}, std::vector<uint8_t>((n.files->size() + 2) * ENTRY_BYTES, 0)});
    uint8_t dot[ENTRY_BYTES] = {};
    put_dot(dot, n.entry, ".", parent_first, index);
    memcpy(l->dirs[d].entries.data(), dot, ENTRY_BYTES);
    put_dot(l->dirs[d].entries.data() + ENTRY_BYTES, n.entry, "..",
            le32(parent_dot + ENTRY_CLUSTER), le32(parent_dot + ENTRY_DIR_ENTRY));
    for (size_t i = 0; i < n.files->size(); i++) {
        const size_t at = i + 2;
        if (at / 2 >= l->dirs[d].clusters.size()) l->dirs[d].clusters.push_back(take(l));
        uint8_t child[ENTRY_BYTES];
        lay_node(l, ref_of((*n.files)[i]), child, uint32_t(first), dot, uint32_t(at));
        memcpy(l->dirs[d].entries.data() + at * ENTRY_BYTES, child, ENTRY_BYTES);
    }
}

// Takes the clusters for node n as entry `index` of directory `parent`
// (with a new cluster of the parent first when the entry needs one) and
// lays it out.
bool lay_out(mcfs_writer *w, const node_ref &n, const mcfs_dir &parent, int32_t index,
             bool new_dir_cluster, node_layout *l) {
    if (!allocate(w, node_clusters(n) + (new_dir_cluster ? 1 : 0), &l->all)) return false;
    if (new_dir_cluster) l->dir_cluster = take(l);
    lay_node(l, n, l->entry, uint32_t(parent.chain[0]), parent.entries[0].entry, uint32_t(index));
    return true;
}

// Stage one of adding or replacing: the node's data and directory clusters,
// which nothing reaches yet.
void put_layout(mcfs_writer *w, const node_layout &l) {
    uint8_t data[MCFS_CLUSTER_BYTES];
    for (const laid_file &f : l.files)
        for (size_t c = 0; c < f.clusters.size(); c++) {
            const size_t at = c * MCFS_CLUSTER_BYTES;
            const size_t n = std::min(f.data->size() - at, size_t(MCFS_CLUSTER_BYTES));
            memset(data, 0, sizeof data);
            memcpy(data, f.data->data() + at, n);
            absolute_put(w, f.clusters[c] + MCFS_ALLOC_OFFSET, data);
        }
    for (const laid_dir &d : l.dirs)
        for (size_t c = 0; c < d.clusters.size(); c++) {
            const size_t at = c * MCFS_CLUSTER_BYTES;
            const size_t n = std::min(d.entries.size() - at, size_t(MCFS_CLUSTER_BYTES));
            memset(data, 0, sizeof data);
            memcpy(data, d.entries.data() + at, n);
            absolute_put(w, d.clusters[c] + MCFS_ALLOC_OFFSET, data);
        }
}

// Stage two: the node's chains in the table.
bool link_layout(mcfs_writer *w, const node_layout &l) {
    for (const laid_dir &d : l.dirs)
        if (!link_chain(w, d.clusters, 0, d.clusters.size())) return false;
    for (const laid_file &f : l.files)
        if (!link_chain(w, f.clusters, 0, f.clusters.size())) return false;
    return true;
}

// Flags left over from a finished change would let mcfs_write_changes treat a reachable save's
// clusters as the current change's own and rewrite their block without the journal.
void forget_own(mcfs_writer *w) {
    std::fill(w->own.begin(), w->own.end(), 0);
}

// In calls of the form done(w, mcfs_write_changes(w)) the argument is evaluated first, so the last
// write still sees the own flags and they are cleared afterwards.
mcfs_write_result done(mcfs_writer *w, mcfs_write_result r) {
    forget_own(w);
    return r;
}

// Every chain below an existing entry (its own, and for a directory each
// of its entries' at every depth) and the place of every entry in use
// below it ("." and ".." left out). A cluster met twice among them is
// refused: freeing it would free another chain's.
struct node_chains {
    int32_t save = -2; // the save in the writer's check (its walk index), -2: none
    std::vector<std::vector<int32_t>> chains;
    std::vector<std::pair<int32_t, int32_t>> entries; // cluster and half
};

// Collects the chain c of the walk (the chain of entry `entry`) and, for a
// directory, every chain below it: each cluster is the walk's, so no
// cluster is met twice among them.
bool collect_node(mcfs_writer *w, const uint8_t *entry, int32_t c, node_chains *out) {
    const bool directory = entry_dir(entry);
    if (!sound_chain(w, c, directory)) return false;
    const walk_chain &chain = w->walk.chains[size_t(c)];
    out->chains.push_back(chain.clusters);
    if (!directory) return true;
    for (uint32_t i = 2; i < chain.length; i++) {
        const int32_t cluster = chain.clusters[i / 2];
        uint8_t e[ENTRY_BYTES];
        if (!entry_get(w, cluster, int32_t(i % 2), e)) return false;
        // An erased entry ends what a directory holds, as the walk reads it.
        if (le16(e + ENTRY_MODE) == 0xFFFF) break;
        if (!entry_exists(e)) continue;
        out->entries.push_back({cluster, int32_t(i % 2)});
        if (!collect_node(w, e, walk_entry_chain(w->walk, c, int32_t(i)), out)) return false;
    }
    return true;
}

// The root index of the save that an entry in slot of dir lies in or is.
int32_t save_of(const mcfs_dir &dir, int32_t slot) {
    return dir.path.empty() ? slot : dir.save_index;
}

bool collect(mcfs_writer *w, const mcfs_dir &dir, int32_t slot, node_chains *out) {
    const uint8_t *entry = dir.entries[size_t(slot)].entry;
    const int32_t root_index = save_of(dir, slot);
    if (!writer_walk(w)) return false;
    for (size_t k = 0; k < w->walk.saves.size(); k++)
        if (w->walk.saves[k].index == root_index) out->save = int32_t(k);
    const int32_t parent = dir_chain_at(w, dir.slots);
    return collect_node(w, entry, parent < 0 ? -1 : walk_entry_chain(w->walk, parent, slot), out);
}

bool free_chains(mcfs_writer *w, const node_chains &chains) {
    for (const auto &chain : chains.chains)
        for (int32_t n : chain) {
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
    for (const sb_field &f : SB_FIELDS) {
        const uint32_t v = sb_field_value(page0, f);
        if (!f.written || v == f.standard) continue;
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
    w->walked = false;
    memset(w->bad_block, 0, sizeof w->bad_block);
    uint8_t page[PAGE_SIZE];
    if (flash_read_pages(base, page, 0, 1, nullptr, nullptr) != 0) {
        w->message = "Can not read the superblock (page 0) of SmartMedia.";
        return MCFS_WRITE_FAILED;
    }
    std::string why;
    if (!mcfs_layout_is_standard(page, &why)) {
        // A rewrite of block 0 cut after its commit mark leaves page 0 erased
        // or half programmed; the superblock is then the journal's copy,
        // which recovery puts back.
        page_view view;
        if (view_open(&view, base) && view.state == VIEW_JOURNAL_COMMITTED && view.copied == 0)
            view_read(&view, page, 0, 1);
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

// Changes not yet written by mcfs_write_changes are lost here. The pointers are set to null, so a
// second call does nothing.
void mcfs_writer_close(mcfs_writer *w) {
    for (block_image *&image : w->blocks) {
        delete image;
        image = nullptr;
    }
}

journal_recovery mcfs_recover(mcfs_writer *w, int16_t *block) {
    w->walked = false;
    return journal_recover(w->base, w->journal, w->verify, block);
}

void mcfs_writer_begin(mcfs_writer *w, uint16_t base, bool verify, bool writes,
                       mcfs_write_begin *begin) {
    begin->format = mcfs_check_format(base, false, false, &begin->lines);
    begin->opened = MCFS_WRITE_FAILED;
    if (begin->format < 0) return;
    if (!writes) {
        page_view view;
        view_open(&view, base);
        const std::string pending = view_pending_line(view);
        if (!pending.empty()) begin->lines.err += pending + "\n";
        begin->opened = mcfs_writer_open(w, base, verify);
        return;
    }
    std::string note;
    begin->opened = mcfs_writer_start(w, base, verify, &note);
    if (!note.empty()) begin->lines.out += note + "\n";
}

mcfs_write_result mcfs_writer_start(mcfs_writer *w, uint16_t base, bool verify, std::string *note) {
    note->clear();
    w->recovered = false;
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
    w->recovered = true;
    return r;
}

mcfs_write_result mcfs_drop_journal(mcfs_writer *w) {
    w->walked = false;
    if (!erase_block_attempts(w->base, w->journal.mark)) {
        w->message = block_write_failure();
        return MCFS_WRITE_FAILED;
    }
    return MCFS_WRITE_OK;
}

mcfs_write_result mcfs_writer_check(mcfs_writer *w) {
    if (!writer_walk(w)) return MCFS_WRITE_INTERRUPTED;
    return mcfs_writer_allows(w, -1);
}

mcfs_write_result mcfs_writer_allows(mcfs_writer *w, int32_t root_index) {
    int32_t s = -1;
    for (size_t k = 0; k < w->walk.saves.size(); k++)
        if (w->walk.saves[k].index == root_index) s = int32_t(k);
    const walk_fault *f = walk_blocking_fault(w->walk, s);
    if (!f) return MCFS_WRITE_OK;
    w->message = fault_message(w, f->text);
    return MCFS_WRITE_REFUSED;
}

// A table cluster holds 256 four-byte entries, and the table's clusters are taken as one
// consecutive run. Entry 1000 is in the fourth (1000 >> 8 is 3) at byte 4 * 232 = 928, which is
// byte 416 of its second 512-byte page.
bool mcfs_table_get(mcfs_writer *w, int32_t n, uint32_t *value) {
    const int32_t absolute = MCFS_FIRST_TABLE_CLUSTER + (n >> 8);
    const cluster_place at = place_of(absolute);
    const int32_t byte = 4 * (n & 0xFF);
    const auto page = int16_t(at.page + byte / PAGE_DATA_SIZE);
    block_image *image = image_of(w, at.block);
    // Asks for the one page that holds the entry, so a scan over the table loads it page by page.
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
    // The read also brings the page into the image, so the other entries on it are present when
    // the page is written back.
    if (!mcfs_table_get(w, n, &old)) return false;
    // Setting an entry to the value it already has does not mark the block changed, which spares
    // an erase and a write.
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
        w->walked = false; // the card changes: the next chain is taken from a new walk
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

// The root's chain and length (from its "." entry), as the walk followed
// them; false (message) when the chain is not sound.
bool root_chain(mcfs_writer *w, std::vector<int32_t> *chain, uint32_t *length) {
    if (!writer_walk(w)) return false;
    if (w->walk.chains.empty()) {
        const walk_fault *f = w->walk.faults.empty() ? nullptr : &w->walk.faults.front();
        w->message = fault_message(w, f ? f->text : "/: the root was not read.");
        return false;
    }
    if (!sound_chain(w, 0, true)) return false;
    *chain = w->walk.chains[0].clusters;
    *length = w->walk.chains[0].length;
    return true;
}

bool read_entries(mcfs_writer *w, const std::vector<int32_t> &chain, uint32_t length,
                  std::vector<root_slot> *entries) {
    entries->clear();
    for (uint32_t i = 0; i < length; i++) {
        root_slot s{};
        s.index = int32_t(i);
        s.cluster = chain[i / 2];
        if (!entry_get(w, s.cluster, int32_t(i % 2), s.entry)) return false;
        entries->push_back(s);
    }
    return true;
}

// Where a new entry goes: the first slot not in use, else the end.
int32_t free_slot(const std::vector<root_slot> &entries) {
    for (const root_slot &s : entries)
        if (s.index >= 2 && !entry_exists(s.entry)) return s.index;
    return int32_t(entries.size());
}

// The directory's own entry (its length; the root's "." entry) gets a new
// length (when length >= 0) and now as its modified time.
bool touch_holder(mcfs_writer *w, const mcfs_dir &dir, int32_t length) {
    uint8_t e[ENTRY_BYTES];
    if (!entry_get(w, dir.holder_cluster, dir.holder_half, e)) return false;
    if (length >= 0) put_le32(e + ENTRY_LENGTH, uint32_t(length));
    mcfs_time_now(e + ENTRY_MODIFIED);
    return entry_put(w, dir.holder_cluster, dir.holder_half, e);
}

// The check before a change that touches the save at root_index (-1: none).
mcfs_write_result check_first(mcfs_writer *w, int32_t root_index) {
    mcfs_write_result r = mcfs_writer_check(w);
    if (r != MCFS_WRITE_OK) return r;
    return mcfs_writer_allows(w, root_index);
}

mcfs_write_result add_node(mcfs_writer *w, const mcfs_dir &dir, const node_ref &n) {
    const mcfs_write_result checked = check_first(w, dir.path.empty() ? -1 : dir.save_index);
    if (checked != MCFS_WRITE_OK) return checked;
    const int32_t slot = free_slot(dir.entries);
    const bool new_cluster = size_t(slot / 2) >= dir.chain.size();
    node_layout l;
    if (!lay_out(w, n, dir, slot, new_cluster, &l)) return done(w, MCFS_WRITE_REFUSED);

    // 1. The node's clusters, and a new cluster of the directory already
    //    holding the entry: nothing reaches them yet.
    put_layout(w, l);
    if (new_cluster) {
        uint8_t data[MCFS_CLUSTER_BYTES] = {};
        memcpy(data + (slot % 2) * ENTRY_BYTES, l.entry, ENTRY_BYTES);
        absolute_put(w, l.dir_cluster + MCFS_ALLOC_OFFSET, data);
    }
    mcfs_write_result r = mcfs_write_changes(w);
    if (r != MCFS_WRITE_OK) return done(w, r);

    // 2. The table: the node's chains, the new cluster at the end of the
    //    directory's chain. The link to the new cluster is written only with
    //    or after the new cluster's own entry: in a table block written
    //    before it, a cut would leave the directory's chain running into a
    //    free cluster.
    if (!link_layout(w, l)) return done(w, MCFS_WRITE_FAILED);
    if (new_cluster && !mcfs_table_set(w, l.dir_cluster, FAT_LAST))
        return done(w, MCFS_WRITE_FAILED);
    if (new_cluster && table_block_of(dir.chain.back()) != table_block_of(l.dir_cluster) &&
        (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
        return done(w, r);
    if (new_cluster && !mcfs_table_set(w, dir.chain.back(), FAT_IN_USE | uint32_t(l.dir_cluster)))
        return done(w, MCFS_WRITE_FAILED);
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 3. The entry in its slot, beyond the directory's length or in a slot
    //    not in use; 4. the length grown (a slot at the end) and the
    //    directory's time.
    const int32_t entry_cluster = new_cluster ? l.dir_cluster : dir.chain[size_t(slot / 2)];
    if (!new_cluster) {
        if (!entry_put(w, entry_cluster, slot % 2, l.entry)) return done(w, MCFS_WRITE_FAILED);
        // An entry in the block of the directory's own entry goes with the
        // length in the same journaled write.
        if (block_of(entry_cluster) != block_of(dir.holder_cluster) &&
            (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
            return done(w, r);
    }
    if (!touch_holder(w, dir, slot == int32_t(dir.entries.size()) ? slot + 1 : -1))
        return done(w, MCFS_WRITE_FAILED);
    return done(w, mcfs_write_changes(w));
}

mcfs_write_result replace_node(mcfs_writer *w, const mcfs_dir &dir, int32_t slot,
                               const node_ref &n) {
    const mcfs_write_result checked = check_first(w, save_of(dir, slot));
    if (checked != MCFS_WRITE_OK) return checked;
    node_chains old;
    if (!collect(w, dir, slot, &old)) return MCFS_WRITE_REFUSED;
    node_layout l;
    if (!lay_out(w, n, dir, slot, false, &l)) return done(w, MCFS_WRITE_REFUSED);

    // 1. and 2.: the new node complete under its own clusters.
    put_layout(w, l);
    mcfs_write_result r = mcfs_write_changes(w);
    if (r != MCFS_WRITE_OK) return done(w, r);
    if (!link_layout(w, l)) return done(w, MCFS_WRITE_FAILED);
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 3. One journaled write switches the entry to the new node (the
    //    directory's time goes with it when it lies in the same block).
    const root_slot &at = dir.entries[size_t(slot)];
    if (!entry_put(w, at.cluster, slot % 2, l.entry)) return done(w, MCFS_WRITE_FAILED);
    if (block_of(at.cluster) != block_of(dir.holder_cluster) &&
        (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
        return done(w, r);
    if (!touch_holder(w, dir, -1)) return done(w, MCFS_WRITE_FAILED);
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 4. The old node's clusters freed.
    if (!free_chains(w, old)) return done(w, MCFS_WRITE_FAILED);
    return done(w, mcfs_write_changes(w));
}

} // namespace

bool mcfs_root_entries(mcfs_writer *w, std::vector<root_slot> *entries) {
    std::vector<int32_t> chain;
    uint32_t length = 0;
    entries->clear();
    return root_chain(w, &chain, &length) && read_entries(w, chain, length, entries);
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

bool mcfs_open_root(mcfs_writer *w, mcfs_dir *dir) {
    uint32_t length = 0;
    dir->path.clear();
    dir->slots.clear();
    if (!root_chain(w, &dir->chain, &length) || !read_entries(w, dir->chain, length, &dir->entries))
        return false;
    dir->holder_cluster = dir->chain[0];
    dir->holder_half = 0;
    return true;
}

bool mcfs_open_dir(mcfs_writer *w, const mcfs_dir &parent, int32_t slot, mcfs_dir *dir) {
    const root_slot &at = parent.entries[size_t(slot)];
    const std::string name = save_entry_name(at.entry);
    dir->path = parent.path.empty() ? name : parent.path + "/" + name;
    dir->save_index = parent.path.empty() ? slot : parent.save_index;
    dir->slots = parent.slots;
    dir->slots.push_back(slot);
    if (!writer_walk(w)) return false;
    const int32_t c = dir_chain_at(w, dir->slots);
    if (!sound_chain(w, c, true)) return false;
    dir->chain = w->walk.chains[size_t(c)].clusters;
    if (!read_entries(w, dir->chain, w->walk.chains[size_t(c)].length, &dir->entries)) return false;
    dir->holder_cluster = at.cluster;
    dir->holder_half = slot % 2;
    return true;
}

int32_t mcfs_find_entry(const mcfs_dir &dir, const std::string &name) {
    for (const root_slot &s : dir.entries)
        if (s.index >= 2 && entry_exists(s.entry) && !entry_dot(s.entry) &&
            save_entry_name(s.entry) == name)
            return s.index;
    return -1;
}

bool mcfs_dir_is_empty(const mcfs_dir &dir) {
    for (const root_slot &s : dir.entries)
        if (s.index >= 2 && entry_exists(s.entry)) return false;
    return true;
}

// Applies the same limit and bad-block test as allocate, so with no change in progress the exact
// count is what allocate can hand out.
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
    return node_clusters(ref_of(save));
}

int32_t mcfs_entry_clusters(const save_file &node) {
    return node_clusters(ref_of(node));
}

bool mcfs_existing_clusters(mcfs_writer *w, const root_slot &slot, int32_t *clusters) {
    node_chains chains;
    if (!writer_walk(w) ||
        !collect_node(w, slot.entry, walk_entry_chain(w->walk, 0, slot.index), &chains))
        return false;
    size_t n = 0;
    for (const auto &c : chains.chains) n += c.size();
    *clusters = int32_t(n);
    return true;
}

bool mcfs_dir_free_slots(const mcfs_dir &dir, int32_t *slots) {
    int32_t n = int32_t(2 * dir.chain.size() - dir.entries.size());
    for (const root_slot &s : dir.entries)
        if (s.index >= 2 && !entry_exists(s.entry)) n++;
    *slots = n;
    return true;
}

bool mcfs_root_free_slots(mcfs_writer *w, const std::vector<root_slot> &entries, int32_t *slots) {
    std::vector<int32_t> chain;
    uint32_t length = 0;
    if (!root_chain(w, &chain, &length)) return false;
    // The room beyond the length comes first: two clusters hold four entries, so a length of 3
    // leaves one. The slots no longer in use within the length are added below.
    int32_t n = int32_t(2 * chain.size() - length);
    for (const root_slot &s : entries)
        if (s.index >= 2 && !entry_exists(s.entry)) n++;
    *slots = n;
    return true;
}


mcfs_write_result mcfs_add_save(mcfs_writer *w, const save_dir &save) {
    mcfs_dir root;
    if (!mcfs_open_root(w, &root)) return MCFS_WRITE_REFUSED;
    return add_node(w, root, ref_of(save));
}

mcfs_write_result mcfs_replace_save(mcfs_writer *w, const root_slot &slot, const save_dir &save) {
    mcfs_dir root;
    if (!mcfs_open_root(w, &root)) return MCFS_WRITE_REFUSED;
    return replace_node(w, root, slot.index, ref_of(save));
}

mcfs_write_result mcfs_add_entry(mcfs_writer *w, const mcfs_dir &dir, const save_file &node) {
    return add_node(w, dir, ref_of(node));
}

mcfs_write_result mcfs_replace_entry(mcfs_writer *w, const mcfs_dir &dir, int32_t slot,
                                     const save_file &node) {
    return replace_node(w, dir, slot, ref_of(node));
}

mcfs_write_result mcfs_delete_entry(mcfs_writer *w, const mcfs_dir &dir, int32_t slot) {
    const mcfs_write_result checked = check_first(w, save_of(dir, slot));
    if (checked != MCFS_WRITE_OK) return checked;
    node_chains below;
    if (!collect(w, dir, slot, &below)) return MCFS_WRITE_REFUSED;
    // The node's clusters are its own from here: once its entry is gone
    // nothing reaches them.
    for (const auto &chain : below.chains)
        for (int32_t n : chain) w->own[size_t(n)] = 1;

    // 1. The entry stops existing (and the directory's time).
    const root_slot &at = dir.entries[size_t(slot)];
    uint8_t entry[ENTRY_BYTES];
    memcpy(entry, at.entry, ENTRY_BYTES);
    put_le16(entry + ENTRY_MODE, uint16_t(le16(entry + ENTRY_MODE) & ~MODE_EXISTS));
    if (!entry_put(w, at.cluster, slot % 2, entry)) return done(w, MCFS_WRITE_FAILED);
    mcfs_write_result r;
    if (block_of(at.cluster) != block_of(dir.holder_cluster) &&
        (r = mcfs_write_changes(w)) != MCFS_WRITE_OK)
        return done(w, r);
    if (!touch_holder(w, dir, -1)) return done(w, MCFS_WRITE_FAILED);
    // 2. The entries below it marked deleted: in the same write when they
    //    lie in the block of the directory's own entry (a journaled write
    //    is whole or not at all, and they are out of reach with the entry
    //    gone), otherwise after it.
    bool with_holder = true;
    for (const auto &e : below.entries)
        if (block_of(e.first) != block_of(dir.holder_cluster)) with_holder = false;
    if (!with_holder && (r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);
    for (const auto &[c, half] : below.entries) {
        uint8_t e[ENTRY_BYTES];
        if (!entry_get(w, c, half, e)) return done(w, MCFS_WRITE_FAILED);
        put_le16(e + ENTRY_MODE, uint16_t(le16(e + ENTRY_MODE) & ~MODE_EXISTS));
        if (!entry_put(w, c, half, e)) return done(w, MCFS_WRITE_FAILED);
    }
    if ((r = mcfs_write_changes(w)) != MCFS_WRITE_OK) return done(w, r);

    // 3. Every chain below it freed.
    if (!free_chains(w, below)) return done(w, MCFS_WRITE_FAILED);
    return done(w, mcfs_write_changes(w));
}

mcfs_write_result mcfs_delete_save(mcfs_writer *w, const root_slot &slot) {
    mcfs_dir root;
    if (!mcfs_open_root(w, &root)) return MCFS_WRITE_REFUSED;
    return mcfs_delete_entry(w, root, slot.index);
}

// time_bytes must have room for the 8-byte stamp. No time-zone shift is made here; the plain
// result of time goes to save_time_field.
void mcfs_time_now(uint8_t *time_bytes) {
    save_time_field(int64_t(::time(nullptr)), time_bytes);
}

bool mcfs_find_place(mcfs_writer *w, const std::vector<std::string> &parts, mcfs_place *place,
                     mcfs_place_result *result) {
    place->dirs.assign(1, mcfs_dir{});
    place->slot = -1;
    place->missing = 0;
    if (!mcfs_open_root(w, &place->dirs[0])) return false;
    for (size_t i = 0; i < parts.size(); i++) {
        const mcfs_dir &dir = place->dirs.back();
        const int32_t slot =
            i == 0 ? mcfs_find_save(dir.entries, parts[0].c_str()) : mcfs_find_entry(dir, parts[i]);
        if (slot < 0) {
            place->missing = i;
            *result = PLACE_MISSING;
            return true;
        }
        if (i + 1 == parts.size()) {
            place->slot = slot;
            *result = PLACE_FOUND;
            return true;
        }
        if (!entry_dir(dir.entries[size_t(slot)].entry)) {
            place->missing = i;
            *result = PLACE_NOT_DIR;
            return true;
        }
        mcfs_dir next;
        if (!mcfs_open_dir(w, dir, slot, &next)) return false;
        place->dirs.push_back(std::move(next));
    }
    *result = PLACE_MISSING;
    return true;
}

namespace {

bool same_name(const uint8_t *entry, const std::string &name) {
    const char *n = reinterpret_cast<const char *>(entry + ENTRY_NAME);
    return strnlen(n, ENTRY_NAME_BYTES) == name.size() && memcmp(n, name.data(), name.size()) == 0;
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
    int32_t c = walk_entry_chain(w->walk, 0, slot);
    for (size_t k = 1; k < path.size(); k++) {
        if (!entry_dir(place->entry)) return 0;
        if (!sound_chain(w, c, true)) return -1;
        const walk_chain &dir = w->walk.chains[size_t(c)];
        int32_t found = -1;
        for (uint32_t i = 2; i < dir.length && found < 0; i++) {
            uint8_t e[ENTRY_BYTES];
            if (!entry_get(w, dir.clusters[i / 2], int32_t(i % 2), e)) return -1;
            if (!entry_exists(e) || entry_dot(e) || !same_name(e, path[k])) continue;
            place->cluster = dir.clusters[i / 2];
            place->half = int32_t(i % 2);
            memcpy(place->entry, e, ENTRY_BYTES);
            found = int32_t(i);
        }
        if (found < 0) return 0;
        c = walk_entry_chain(w->walk, c, found);
    }
    return 1;
}

bool mcfs_entry_set(mcfs_writer *w, const mcfs_entry_place &place) {
    return entry_put(w, place.cluster, place.half, place.entry);
}
