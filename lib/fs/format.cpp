#include "format.h"

#include <cstring>
#include <string>

#include "cardwrite.h"
#include "flash.h"
#include "mcfs_write.h"
#include "pageecc.h"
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
    if (n >= MCFS_ALLOC_END) return FAT_LAST; // beyond the allocatable clusters
    if (is_bad(plan, mcfs_cluster_block(n))) return FAT_BAD;
    if (n == int32_t(STD_ROOTDIR_CLUSTER)) return FAT_LAST; // the root's one cluster
    return FAT_FREE_FRESH;
}

// The 1024 data bytes of absolute cluster k after the format; false for a
// cluster that stays erased.
bool cluster_data(const format_plan &plan, int32_t k, uint8_t *d) {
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
    return kept;
}

bool format_add_bad_block(format_plan *plan, int16_t block) {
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

format_result mcfs_format_card(uint16_t base, format_plan *plan, bool verify,
                               const format_events &events, int32_t *where) {
    for (int16_t b = 0; b < int16_t(BLOCK_COUNT); b++) {
        if (card_stop()) return FORMAT_STOPPED;
        if (events.progress) events.progress(b, events.user);
        if (erase_block_tries(base, b)) continue;
        *where = b;
        // Only a block that fails while the card answers is bad.
        if (!card_answers(base)) return FORMAT_CARD_LOST;
        if (events.erase_failed) events.erase_failed(b, events.user);
        if (format_block_is_essential(b)) return FORMAT_ESSENTIAL_BAD;
        if (is_bad(*plan, b)) continue; // listed before, and bad still
        if (!format_add_bad_block(plan, b)) return FORMAT_TOO_MANY_BAD;
        if (events.bad_block) events.bad_block(b, events.user);
    }
    // The erase gave every other block its state after the format.
    static uint8_t pages[BLOCK_SIZE];
    for (int16_t b = 0; b < FORMAT_SYSTEM_BLOCKS; b++) {
        if (card_stop()) return FORMAT_STOPPED;
        if (!format_block_pages(*plan, b, pages)) continue;
        const auto first = uint16_t(b * PAGES_PER_BLOCK);
        for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++) {
            const uint8_t *page = pages + p * PAGE_SIZE;
            if (page_is_erased(page) || program_page_tries(base, page, uint16_t(first + p)))
                continue;
            if (!card_answers(base)) {
                *where = b;
                return FORMAT_CARD_LOST;
            }
            *where = first + p;
            return FORMAT_PROGRAM_FAILED;
        }
        if (verify && !verify_block(base, b, pages)) return FORMAT_VERIFY_FAILED;
    }
    return FORMAT_DONE;
}
