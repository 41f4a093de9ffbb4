#include "cardwrite.h"

#include <cstdio>
#include <cstring>

#include "flash.h"
#include "progress.h"
#include "stop.h"

bool erase_block_attempts(uint16_t base, int16_t block) {
    auto first = uint16_t(block * PAGES_PER_BLOCK);
    for (int16_t attempt = 0; attempt < ERASE_ATTEMPTS; attempt++)
        if (flash_erase_block(base, first) == 0) return true;
    progress_message_follows();
    fprintf(stderr, "\nSorry, failed to erase block#%d\n", block);
    return false;
}

bool program_page_attempts(uint16_t base, const uint8_t *page, uint16_t page_address) {
    for (int16_t attempt = 0; attempt < PROGRAM_ATTEMPTS; attempt++)
        if (flash_program_page(base, page, page_address) == 0) return true;
    progress_message_follows();
    fprintf(stderr, "\nSorry, failed to write page #%d\n", page_address);
    return false;
}

bool page_is_erased(const uint8_t *page) {
    for (uint16_t i = 0; i < PAGE_SIZE; i++)
        if (page[i] != 0xFF) return false;
    return true;
}

bool program_page_unless_erased(uint16_t base, const uint8_t *page, uint16_t page_address) {
    return page_is_erased(page) || program_page_attempts(base, page, page_address);
}

bool write_block(uint16_t base, int16_t block, const uint8_t *pages) {
    if (!erase_block_attempts(base, block)) return false;
    const auto first = uint16_t(block * PAGES_PER_BLOCK);
    for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++)
        if (!program_page_unless_erased(base, pages + p * PAGE_SIZE, uint16_t(first + p)))
            return false;
    return true;
}

namespace {

// Compares the pages of one block's read-back with what was meant.
struct readback {
    const uint8_t *expected;
    int16_t page;         // pages compared so far
    int16_t first_differ; // page within the block; -1 while all agree
};

int16_t compare_readback(uint8_t *page, void *user) {
    auto *r = static_cast<readback *>(user);
    if (r->first_differ < 0 && memcmp(page, r->expected + r->page * PAGE_SIZE, PAGE_SIZE) != 0)
        r->first_differ = r->page;
    r->page++;
    return 0;
}

} // namespace

bool verify_block(uint16_t base, int16_t block, const uint8_t *pages) {
    const auto first = uint16_t(block * PAGES_PER_BLOCK);
    uint8_t page[PAGE_SIZE];
    for (int16_t round = 0;; round++) {
        readback r{pages, 0, -1};
        if (flash_read_pages(base, page, first, int16_t(PAGES_PER_BLOCK), compare_readback, &r) !=
            0) {
            progress_message_follows();
            fprintf(stderr, "\nSmartMedia did not answer the read-back of block#%d.\n", block);
            return false;
        }
        if (r.first_differ < 0) return true;
        if (round == 2) {
            progress_message_follows();
            fprintf(stderr, "\nVerify failed: block#%d reads back different at page #%d.\n", block,
                    first + r.first_differ);
            return false;
        }
        if (card_stop() || !write_block(base, block, pages)) return false;
    }
}
