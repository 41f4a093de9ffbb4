#include "format.h"

#include <cstring>
#include <string>

#include "cardwrite.h"
#include "flash.h"
#include "mcfs_write.h"
#include "pageecc.h"
#include "pageview.h"
#include "stop.h"

namespace {

void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

bool is_bad(const format_plan &plan, int32_t block) {
    for (int16_t i = 0; i < plan.bad_count; i++)
        if (plan.bad_blocks[i] == uint32_t(block)) return true;
    return false;
}

void superblock(const format_plan &plan, uint8_t *d) {
    // The zeros also pad the version text and fill the indirect list after its one entry.
    memset(d, 0, PAGE_DATA_SIZE);
    memcpy(d + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH);
    memcpy(d + SB_VERSION, SB_VERSION_TEXT, sizeof SB_VERSION_TEXT - 1);
    put16(d + SB_PAGE_LEN, STD_PAGE_LEN);
    put16(d + SB_PAGES_PER_CLUSTER, STD_PAGES_PER_CLUSTER);
    put16(d + SB_PAGES_PER_BLOCK, STD_PAGES_PER_BLOCK);
    put16(d + SB_UNUSED, STD_UNUSED);
    put32(d + SB_CLUSTERS_PER_CARD, STD_CLUSTERS_PER_CARD);
    put32(d + SB_ALLOC_OFFSET, STD_ALLOC_OFFSET);
    put32(d + SB_ALLOC_END, STD_ALLOC_END);
    put32(d + SB_ROOTDIR_CLUSTER, STD_ROOTDIR_CLUSTER);
    put32(d + SB_BACKUP_BLOCK1, STD_BACKUP_BLOCK1);
    put32(d + SB_BACKUP_BLOCK2, STD_BACKUP_BLOCK2);
    put32(d + SB_IFC_LIST, STD_IFC_CLUSTER);
    for (uint16_t i = 0; i < SB_LIST_LENGTH; i++)
        put32(d + SB_BAD_BLOCK_LIST + 4 * i,
              i < plan.bad_count ? plan.bad_blocks[i] : NO_BAD_BLOCK);
    d[SB_CARD_TYPE] = STD_CARD_TYPE;
    d[SB_CARD_FLAGS] = STD_CARD_FLAGS;
}

// Entry n of the allocation table after the format.
uint32_t table_entry(const format_plan &plan, int32_t n) {
    // Tested first, so the backup blocks' clusters never count as bad: entry 8135 is absolute
    // cluster 8176, the first of block 1022. The table has room for 8192 entries, so 8135 to 8191
    // end here.
    if (n >= MCFS_ALLOC_END) return FAT_LAST; // beyond the allocatable clusters
    // One bad block marks eight entries: block 6 is absolute clusters 48 to 55, so entries 7 to
    // 14.
    if (is_bad(plan, mcfs_cluster_block(n))) return FAT_BAD;
    if (n == int32_t(STD_ROOTDIR_CLUSTER)) return FAT_LAST; // the root's one cluster
    return FAT_FREE_FRESH;
}

// The 1024 data bytes of absolute cluster k after the format; false for a
// cluster that stays erased.
bool cluster_data(const format_plan &plan, int32_t k, uint8_t *d) {
    // The indirect table fills only 128 bytes of its cluster; the rest keeps this 0xFF.
    memset(d, 0xFF, MCFS_CLUSTER_BYTES);
    if (k == 0) {
        // The superblock, then a page of zero bytes.
        superblock(plan, d);
        memset(d + PAGE_DATA_SIZE, 0, PAGE_DATA_SIZE);
        return true;
    }
    if (k == int32_t(STD_IFC_CLUSTER)) {
        for (int32_t i = 0; i < MCFS_TABLE_CLUSTERS; i++)
            put32(d + 4 * i, uint32_t(MCFS_FIRST_TABLE_CLUSTER + i));
        return true;
    }
    const int32_t t = k - MCFS_FIRST_TABLE_CLUSTER;
    if (t >= 0 && t < MCFS_TABLE_CLUSTERS) {
        for (int32_t i = 0; i < MCFS_ENTRIES_PER_TABLE_CLUSTER; i++)
            put32(d + 4 * i, table_entry(plan, t * MCFS_ENTRIES_PER_TABLE_CLUSTER + i));
        return true;
    }
    if (k == MCFS_ALLOC_OFFSET + int32_t(STD_ROOTDIR_CLUSTER)) {
        // The root: "." with the root's entry count, and "..".
        memset(d, 0, MCFS_CLUSTER_BYTES);
        for (int j = 0; j < 2; j++) {
            uint8_t *e = d + j * ENTRY_BYTES;
            put16(e + ENTRY_MODE, j == 0 ? MODE_NEW_DIRECTORY : MODE_ROOT_DOTDOT);
            put32(e + ENTRY_LENGTH, j == 0 ? 2 : 0);
            memcpy(e + ENTRY_CREATED, plan.now, ENTRY_TIME_BYTES);
            put32(e + ENTRY_CLUSTER, STD_ROOTDIR_CLUSTER);
            put32(e + ENTRY_DIR_ENTRY, 0);
            memcpy(e + ENTRY_MODIFIED, plan.now, ENTRY_TIME_BYTES);
            // Copies one dot for the first entry and two for the second; the zeroed cluster
            // supplies the terminator.
            memcpy(e + ENTRY_NAME, "..", size_t(j + 1));
        }
        return true;
    }
    return false;
}

} // namespace

void format_plan_init(format_plan *plan) {
    memset(plan, 0, sizeof *plan);
    mcfs_time_now(plan->now);
}

bool format_block_is_essential(int16_t block) {
    return block < FORMAT_SYSTEM_BLOCKS || block == int16_t(STD_BACKUP_BLOCK1) ||
           block == int16_t(STD_BACKUP_BLOCK2);
}

int16_t format_keep_bad_blocks(format_plan *plan, const uint8_t *page0) {
    if (memcmp(page0 + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) != 0) return 0;
    std::string why;
    if (!mcfs_layout_is_standard(page0, &why)) return -1;
    int16_t kept = 0;
    for (uint16_t i = 0; i < SB_LIST_LENGTH; i++) {
        const uint8_t *p = page0 + SB_BAD_BLOCK_LIST + 4 * i;
        const uint32_t v =
            uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (v == NO_BAD_BLOCK || is_bad(*plan, int32_t(v))) continue;
        if (!format_add_bad_block(plan, int16_t(v))) break;
        kept++;
    }
    plan->listed = plan->bad_count;
    return kept;
}

bool format_add_bad_block(format_plan *plan, int16_t block) {
    // A block already listed succeeds even when the list is full, and takes no second place.
    if (is_bad(*plan, block)) return true;
    if (plan->bad_count >= FORMAT_MAX_BAD_BLOCKS) return false;
    plan->bad_blocks[plan->bad_count++] = uint32_t(block);
    return true;
}

bool format_block_pages(const format_plan &plan, int16_t block, uint8_t *pages) {
    bool any = false;
    uint8_t data[MCFS_CLUSTER_BYTES];
    for (int32_t c = 0; c < MCFS_CLUSTERS_PER_BLOCK; c++) {
        const int32_t k = block * MCFS_CLUSTERS_PER_BLOCK + c;
        const bool held = cluster_data(plan, k, data);
        any = any || held;
        for (int half = 0; half < 2; half++) {
            uint8_t *page = pages + (2 * c + half) * PAGE_SIZE;
            const int32_t address = 2 * k + half;
            // The console's format programs these pages blank, ECC and all.
            const bool blank_programmed = (address >= 2 && address < int32_t(PAGES_PER_BLOCK)) ||
                                          address == 2 * int32_t(STD_IFC_CLUSTER) + 1;
            if (blank_programmed)
                ecc_make_programmed_page(page, data + half * PAGE_DATA_SIZE);
            else if (held)
                ecc_make_page(page, data + half * PAGE_DATA_SIZE);
            else
                memset(page, 0xFF, PAGE_SIZE);
        }
    }
    return any;
}

namespace {

// The journal of a standard-layout card.
constexpr journal_blocks STANDARD_JOURNAL{int16_t(STD_BACKUP_BLOCK1), int16_t(STD_BACKUP_BLOCK2)};

// The block whose cluster holds the root, and the root's first page in it.
constexpr int16_t ROOT_BLOCK =
    int16_t((MCFS_ALLOC_OFFSET + STD_ROOTDIR_CLUSTER) / MCFS_CLUSTERS_PER_BLOCK);
constexpr int16_t ROOT_PAGE =
    int16_t((MCFS_ALLOC_OFFSET + STD_ROOTDIR_CLUSTER) % MCFS_CLUSTERS_PER_BLOCK * 2);

// What a failed erase, program or read-back of the format's own blocks
// means for the run: the card lost (*where: the block being written), a
// block the structures need that fails its erase, a page that fails every
// program, or a read-back (block_write_failure).
format_result failed(uint16_t base, int16_t block, const format_events &events, int32_t *where) {
    if (!card_answers(base)) {
        *where = block;
        return FORMAT_CARD_LOST;
    }
    const block_failure f = block_write_failure_kind();
    if (f.kind == BLOCK_FAILED_ERASE) {
        *where = f.where;
        if (events.erase_failed) events.erase_failed(int16_t(f.where), events.user);
        return FORMAT_ESSENTIAL_BAD;
    }
    if (f.kind == BLOCK_FAILED_PROGRAM) {
        *where = f.where;
        return FORMAT_PROGRAM_FAILED;
    }
    return FORMAT_VERIFY_FAILED;
}

// Erases block b as its test: DONE when it erased, or when it failed while
// the card answers and goes (or stays) into the bad-block list.
format_result erase_tested(uint16_t base, format_plan *plan, int16_t b, const format_events &events,
                           int32_t *where) {
    if (erase_block_tries(base, b)) return FORMAT_DONE;
    *where = b;
    // Only a block that fails while the card answers is bad.
    if (!card_answers(base)) return FORMAT_CARD_LOST;
    if (events.erase_failed) events.erase_failed(b, events.user);
    if (format_block_is_essential(b)) return FORMAT_ESSENTIAL_BAD;
    if (is_bad(*plan, b)) return FORMAT_DONE; // listed before, and bad still
    if (!format_add_bad_block(plan, b)) return FORMAT_TOO_MANY_BAD;
    if (events.bad_block) events.bad_block(b, events.user);
    return FORMAT_DONE;
}

// Programs the new content of block b, erased before.
format_result program_erased_block(uint16_t base, const format_plan &plan, int16_t b, bool verify,
                                   const format_events &events, int32_t *where) {
    static uint8_t pages[BLOCK_SIZE];
    if (!format_block_pages(plan, b, pages)) return FORMAT_DONE;
    const auto first = uint16_t(b * PAGES_PER_BLOCK);
    for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++)
        if (!program_page_unless_erased(base, pages + p * PAGE_SIZE, uint16_t(first + p)))
            return failed(base, b, events, where);
    if (verify && !verify_block(base, b, pages))
        return card_stop() ? FORMAT_STOPPED : failed(base, b, events, where);
    return FORMAT_DONE;
}

// Rewrites block b with pages (16 whole pages, ECC made) through the
// journal: a cut leaves the old block or the new one once recovered.
format_result journal_block(uint16_t base, int16_t b, const uint8_t *pages, bool verify,
                            const format_events &events, int32_t *where) {
    static block_image image;
    block_image_begin(&image, b);
    memcpy(image.pages, pages, BLOCK_SIZE);
    image.held = 0xFFFF; // written as given: no page is read, no ECC made again
    if (!block_rewrite(base, &image, REWRITE_JOURNALED, STANDARD_JOURNAL, verify, nullptr))
        return failed(base, b, events, where);
    return FORMAT_DONE;
}

// The plain order, for a card without a standard file system: every block
// erased, then the structures programmed, the superblock's block last.
format_result format_plain(uint16_t base, format_plan *plan, bool verify,
                           const format_events &events, int32_t *where) {
    for (int16_t b = 0; b < int16_t(BLOCK_COUNT); b++) {
        if (card_stop()) return FORMAT_STOPPED;
        if (events.progress) events.progress(b, events.user);
        const format_result r = erase_tested(base, plan, b, events, where);
        if (r != FORMAT_DONE) return r;
    }
    for (int16_t k = 1; k <= FORMAT_SYSTEM_BLOCKS; k++) {
        if (card_stop()) return FORMAT_STOPPED;
        const format_result r = program_erased_block(base, *plan, int16_t(k % FORMAT_SYSTEM_BLOCKS),
                                                     verify, events, where);
        if (r != FORMAT_DONE) return r;
    }
    return FORMAT_DONE;
}

// Block 0 of a journaled format: left as it is when its superblock already
// reads as the new one in every field up to card_flags (what a console
// reads; the bytes after them are leftovers a console's own format leaves
// too), its erased pages then programmed in place; otherwise rewritten
// through the journal.
format_result write_superblock_block(uint16_t base, const format_plan &plan, bool verify,
                                     const format_events &events, int32_t *where) {
    static uint8_t pages[BLOCK_SIZE], old[BLOCK_SIZE];
    format_block_pages(plan, 0, pages);
    if (flash_read_pages(base, old, 0, int16_t(PAGES_PER_BLOCK), nullptr, nullptr) != 0) {
        *where = 0;
        return FORMAT_CARD_LOST;
    }
    uint8_t page0[PAGE_SIZE];
    memcpy(page0, old, PAGE_SIZE);
    const ecc_page_result read = ecc_classify_page(page0, page0);
    const bool same = ecc_page_worst(read) != ECC_QUARTER_UNCORRECTABLE &&
                      memcmp(page0, pages, SB_CARD_FLAGS + 1) == 0;
    if (!same) return journal_block(base, 0, pages, verify, events, where);
    uint16_t programmed = 0;
    for (uint16_t p = 1; p < PAGES_PER_BLOCK; p++) {
        const uint8_t *page = pages + p * PAGE_SIZE;
        if (!page_is_erased(old + p * PAGE_SIZE) || page_is_erased(page)) continue;
        if (!program_page_attempts(base, page, p)) return failed(base, 0, events, where);
        programmed = uint16_t(programmed | 1u << p);
    }
    if (!verify || !programmed) return FORMAT_DONE;
    // A page programmed in place can not be programmed again without an
    // erase: one that reads back different has the whole block rewritten
    // through the journal.
    if (flash_read_pages(base, old, 0, int16_t(PAGES_PER_BLOCK), nullptr, nullptr) != 0) {
        *where = 0;
        return FORMAT_CARD_LOST;
    }
    for (uint16_t p = 1; p < PAGES_PER_BLOCK; p++)
        if ((programmed & (1u << p)) &&
            memcmp(old + p * PAGE_SIZE, pages + p * PAGE_SIZE, PAGE_SIZE) != 0)
            return journal_block(base, 0, pages, verify, events, where);
    return FORMAT_DONE;
}

// The journaled order (mcfs_format_card).
format_result format_journaled(uint16_t base, format_plan *plan, bool verify,
                               const format_events &events, int32_t *where) {
    static uint8_t pages[BLOCK_SIZE], before_pages[BLOCK_SIZE];
    int16_t step = 0;
    auto next_step = [&]() {
        if (card_stop()) return false;
        if (events.progress) events.progress(step, events.user);
        step++;
        return true;
    };
    // The new root in place of the old one, the rest of its block as it is:
    // every old save is now lost clusters, the root's chain perhaps longer
    // than its two entries need.
    if (!next_step()) return FORMAT_STOPPED;
    static block_image root;
    block_image_begin(&root, ROOT_BLOCK);
    if (!block_image_hold(base, &root, 0xFFFF)) {
        *where = ROOT_BLOCK;
        return FORMAT_CARD_LOST;
    }
    format_block_pages(*plan, ROOT_BLOCK, pages);
    memcpy(root.pages + ROOT_PAGE * PAGE_SIZE, pages + ROOT_PAGE * PAGE_SIZE, 2 * PAGE_SIZE);
    root.changed = 0; // the pages are whole, ECC made
    if (!block_rewrite(base, &root, REWRITE_JOURNALED, STANDARD_JOURNAL, verify, nullptr))
        return failed(base, ROOT_BLOCK, events, where);
    // Every block outside the structures and the journal, erased as its test.
    for (int16_t b = FORMAT_SYSTEM_BLOCKS; b < int16_t(STD_BACKUP_BLOCK2); b++) {
        if (!next_step()) return FORMAT_STOPPED;
        const format_result r = erase_tested(base, plan, b, events, where);
        if (r != FORMAT_DONE) return r;
    }
    // The tables with the bad blocks the superblock lists now: the blocks
    // found bad by this format are marked once the superblock lists them.
    format_plan before = *plan;
    before.bad_count = plan->listed;
    for (int16_t b = 1; b < FORMAT_SYSTEM_BLOCKS; b++) {
        if (!next_step()) return FORMAT_STOPPED;
        format_block_pages(before, b, pages);
        const format_result r = journal_block(base, b, pages, verify, events, where);
        if (r != FORMAT_DONE) return r;
    }
    if (!next_step()) return FORMAT_STOPPED;
    format_result r = write_superblock_block(base, *plan, verify, events, where);
    if (r != FORMAT_DONE) return r;
    for (int16_t b = 1; b < FORMAT_SYSTEM_BLOCKS && plan->bad_count > plan->listed; b++) {
        format_block_pages(before, b, before_pages);
        format_block_pages(*plan, b, pages);
        if (memcmp(pages, before_pages, BLOCK_SIZE) == 0) continue;
        if (card_stop()) return FORMAT_STOPPED;
        r = journal_block(base, b, pages, verify, events, where);
        if (r != FORMAT_DONE) return r;
    }
    // The journal's copy block erased, as a format leaves the backup blocks.
    if (!next_step()) return FORMAT_STOPPED;
    if (!erase_block_attempts(base, STANDARD_JOURNAL.copy))
        return failed(base, STANDARD_JOURNAL.copy, events, where);
    return FORMAT_DONE;
}

} // namespace

namespace {

// Page 0's data as the journal's recovery leaves it (from the copy while a
// committed rewrite of block 0 is pending); false when the card did not
// answer.
bool read_page0(uint16_t base, uint8_t *data, page_view *view) {
    *view = page_view{};
    return view_open(view, base) && view_read(view, data, 0, 1) != VIEW_NO_ANSWER;
}

} // namespace

format_result format_read_card(uint16_t base, format_plan *plan, bool verify, std::string *note,
                               int16_t *kept, int32_t *where) {
    note->clear();
    *kept = 0;
    uint8_t page0[PAGE_DATA_SIZE];
    page_view view;
    if (!read_page0(base, page0, &view)) {
        if (card_answers(base)) return FORMAT_DONE; // no list to keep
        *where = 0;
        return FORMAT_CARD_LOST;
    }
    std::string why;
    if (memcmp(page0 + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) == 0 &&
        mcfs_layout_is_standard(page0, &why)) {
        mcfs_writer w{};
        mcfs_write_result r;
        if (view.state == VIEW_JOURNAL_REFUSED) {
            // A journal no recovery may replay is dropped: it holds nothing
            // the new file system needs.
            r = mcfs_writer_open(&w, base, verify);
            if (r == MCFS_WRITE_OK) r = mcfs_drop_journal(&w);
            if (r == MCFS_WRITE_OK)
                *note = "Dropped " + view.refusal.substr(0, view.refusal.find(';')) + ".";
        } else {
            r = mcfs_writer_start(&w, base, verify, note);
        }
        mcfs_writer_close(&w);
        if (r == MCFS_WRITE_OK) {
            plan->journaled = true;
            if (!read_page0(base, page0, &view)) {
                *where = 0;
                return FORMAT_CARD_LOST;
            }
        } else if (!card_answers(base)) {
            *where = 0;
            return FORMAT_CARD_LOST;
        } else {
            // The journal could not be completed: the card is formatted as
            // one without a file system to keep.
            *note = std::string(block_write_failure()) +
                    "; the card's interrupted write can not be completed, so the format "
                    "erases every block first.";
        }
    }
    *kept = format_keep_bad_blocks(plan, page0);
    return FORMAT_DONE;
}

format_result mcfs_format_card(uint16_t base, format_plan *plan, bool verify,
                               const format_events &events, int32_t *where) {
    return plan->journaled ? format_journaled(base, plan, verify, events, where)
                           : format_plain(base, plan, verify, events, where);
}
