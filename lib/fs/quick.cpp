#include "quick.h"

#include <cstring>
#include <vector>

#include "check.h"
#include "fatcache.h"
#include "layout.h"
#include "mcfs_write.h"
#include "pageecc.h"
#include "pageview.h"

namespace {

// The blocks of the superblock (block 0) and of the indirect and allocation
// tables (absolute clusters 8 to 40, blocks 1 to 5).
constexpr int32_t LAST_TABLE_BLOCK =
    (MCFS_FIRST_TABLE_CLUSTER + MCFS_TABLE_CLUSTERS - 1) / MCFS_CLUSTERS_PER_BLOCK;

// Marks the superblock's and the tables' blocks and those of the
// allocatable clusters in use. The table's entries past the allocatable
// clusters stand for the journal's blocks, which hold no file data.
void mark_fs_blocks(const uint32_t *table, uint8_t *blocks) {
    for (int32_t b = 0; b <= LAST_TABLE_BLOCK; b++) blocks[b] = 1;
    for (int32_t n = 0; n < MCFS_ALLOC_END; n++)
        if ((table[n] & FAT_IN_USE) && table[n] != FAT_BAD) blocks[mcfs_cluster_block(n)] = 1;
}



// The plan for the card the report was made of.
void plan_from(const check_report &report, quick_plan *plan) {
    plan->whole = QUICK_NOT_WHOLE;
    memset(plan->read, 0, sizeof plan->read);
    bool faults = !report.tables_checked || report.interrupted;
    for (const check_fault &f : report.faults)
        if (f.kind != FAULT_LOST && f.kind != FAULT_JOURNAL) faults = true;
    if (!report.formatted || faults || report.table.size() < size_t(MCFS_CLUSTERS_ON_CARD)) {
        plan->whole = report.formatted ? QUICK_FAULTS : QUICK_NOT_FORMATTED;
        memset(plan->read, 1, sizeof plan->read);
        plan->blocks = int16_t(BLOCK_COUNT);
        return;
    }
    mark_fs_blocks(report.table.data(), plan->read);
    for (uint32_t b : report.bad_blocks)
        if (b < BLOCK_COUNT) plan->read[b] = 1;
    if (report.journal.state != JOURNAL_CLEAR || report.journal.leftovers) {
        plan->read[STD_BACKUP_BLOCK1] = plan->read[STD_BACKUP_BLOCK2] = 1;
        if (report.journal.block >= 0 && report.journal.block < int16_t(BLOCK_COUNT))
            plan->read[report.journal.block] = 1;
    }
    plan->blocks = 0;
    for (uint8_t r : plan->read) plan->blocks = int16_t(plan->blocks + r);
}

void keep_raw_page(const uint8_t *page, uint16_t address, void *user) {
    auto *known = static_cast<std::vector<std::vector<uint8_t>> *>(user);
    (*known)[address].assign(page, page + PAGE_SIZE);
}

} // namespace

const char *mcfs_quick_plan_card(uint16_t base, quick_plan *plan) {
    plan->known.assign(PAGE_COUNT, {});
    // The check reads through a view of this run's own that keeps every
    // page as it came from the card.
    page_view *before = view_in_use(base);
    static page_view view;
    const bool opened = view_open(&view, base);
    if (opened) {
        view.raw_page = keep_raw_page;
        view.raw_user = &plan->known;
        view_use(&view);
    }
    check_report report;
    mcfs_check(base, &report);
    if (opened) view_use(before);
    plan_from(report, plan);
    if (plan->whole == QUICK_NOT_WHOLE || report.interrupted) return nullptr;
    return plan->whole == QUICK_NOT_FORMATTED
               ? "The card is not formatted: the whole card is read."
               : "The card's file system has faults (smcheck lists them): the whole card is read.";
}

bool mcfs_image_blocks_in_use(FILE *image, uint16_t page_size, uint8_t in_use[BLOCK_COUNT],
                              std::string *why) {
    // Pages 0 (the superblock) and 16 to 81 (the indirect table cluster and
    // the 32 table clusters), 512 data bytes each.
    constexpr uint16_t FIRST_TABLE_PAGE = 2 * STD_IFC_CLUSTER;
    constexpr uint16_t TABLE_PAGES = 2 * (1 + MCFS_TABLE_CLUSTERS);
    std::vector<uint8_t> data(size_t(1 + TABLE_PAGES) * PAGE_DATA_SIZE);
    uint8_t page[PAGE_SIZE];
    for (uint16_t i = 0; i <= TABLE_PAGES; i++) {
        const uint16_t address = i == 0 ? 0 : uint16_t(FIRST_TABLE_PAGE + i - 1);
        if (fseek(image, long(address) * page_size, SEEK_SET) != 0 ||
            fread(page, 1, page_size, image) != page_size) {
            *why = "the image file could not be read";
            return false;
        }
        if (page_size == PAGE_SIZE) {
            const ecc_page_result e = ecc_classify_page(page, page);
            if (ecc_page_worst(e) == ECC_QUARTER_UNCORRECTABLE) {
                *why = "page " + std::to_string(address) +
                       " of the image has an uncorrectable ECC error";
                return false;
            }
        }
        memcpy(data.data() + size_t(i) * PAGE_DATA_SIZE, page, PAGE_DATA_SIZE);
    }
    if (!mcfs_layout_is_standard(data.data(), why)) return false;
    // The indirect table must list the table clusters where the standard
    // layout keeps them, or the table read here is not the card's.
    const uint8_t *indirect = data.data() + PAGE_DATA_SIZE;
    for (int32_t i = 0; i < MCFS_TABLE_CLUSTERS; i++)
        if (get_le32(indirect + 4 * i) != uint32_t(MCFS_FIRST_TABLE_CLUSTER + i)) {
            *why = "its indirect table does not list the allocation table's clusters";
            return false;
        }
    std::vector<uint32_t> table(size_t(MCFS_TABLE_CLUSTERS) * MCFS_ENTRIES_PER_TABLE_CLUSTER);
    for (size_t n = 0; n < table.size(); n++)
        table[n] = get_le32(indirect + MCFS_CLUSTER_BYTES + 4 * n);
    memset(in_use, 0, BLOCK_COUNT);
    mark_fs_blocks(table.data(), in_use);
    return true;
}
