#include "cardwrite.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "flash.h"
#include "pageecc.h"
#include "stop.h"

namespace {

char failure_line[200];
block_failure failure_kind{BLOCK_FAILED_OTHER, 0};

void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(failure_line, sizeof failure_line, format, args);
    va_end(args);
    failure_kind = {BLOCK_FAILED_OTHER, 0};
}

} // namespace

const char *block_write_failure() {
    return failure_line;
}

block_failure block_write_failure_kind() {
    return failure_kind;
}

bool erase_block_tries(uint16_t base, int16_t block) {
    auto first = uint16_t(block * PAGES_PER_BLOCK);
    for (int16_t attempt = 0; attempt < ERASE_ATTEMPTS; attempt++)
        if (flash_erase_block(base, first) == 0) return true;
    return false;
}

bool program_page_tries(uint16_t base, const uint8_t *page, uint16_t page_address) {
    for (int16_t attempt = 0; attempt < PROGRAM_ATTEMPTS; attempt++)
        if (flash_program_page(base, page, page_address) == 0) return true;
    return false;
}

bool card_answers(uint16_t base) {
    uint8_t id[3];
    return flash_read_id(base, id) == 0 && !(id[0] == 0xFF && id[1] == 0xFF);
}

bool erase_block_attempts(uint16_t base, int16_t block) {
    if (erase_block_tries(base, block)) return true;
    fail("Sorry, failed to erase block#%d", block);
    failure_kind = {BLOCK_FAILED_ERASE, block};
    return false;
}

bool program_page_attempts(uint16_t base, const uint8_t *page, uint16_t page_address) {
    if (program_page_tries(base, page, page_address)) return true;
    fail("Sorry, failed to write page #%d", page_address);
    failure_kind = {BLOCK_FAILED_PROGRAM, page_address};
    return false;
}

bool page_is_erased(const uint8_t *page) {
    for (uint16_t i = 0; i < PAGE_SIZE; i++)
        if (page[i] != 0xFF) return false;
    return true;
}

// Right only when the target page has been erased beforehand: skipping an all-0xFF page leaves on
// the card whatever it held.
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

// Returns 0 even after a mismatch, so the sequential read runs to the end of the block; later
// pages are counted but no longer compared, which keeps the first difference.
int16_t compare_readback(uint8_t *page, void *user) {
    auto *r = static_cast<readback *>(user);
    if (r->first_differ < 0 && memcmp(page, r->expected + r->page * PAGE_SIZE, PAGE_SIZE) != 0)
        r->first_differ = r->page;
    r->page++;
    return 0;
}

// Reads the block back and programs it again (at most twice more) while it
// differs. `stoppable`: an interrupt ends the run before a new program (the
// whole-card tools); a journaled rewrite finishes its block instead.
bool verify_rounds(uint16_t base, int16_t block, const uint8_t *pages, bool stoppable) {
    const auto first = uint16_t(block * PAGES_PER_BLOCK);
    uint8_t page[PAGE_SIZE];
    for (int16_t round = 0;; round++) {
        readback r{pages, 0, -1};
        if (flash_read_pages(base, page, first, int16_t(PAGES_PER_BLOCK), compare_readback, &r) !=
            0) {
            fail("SmartMedia did not answer the read-back of block#%d.", block);
            return false;
        }
        if (r.first_differ < 0) return true;
        if (round == 2) {
            fail("Verify failed: block#%d reads back different at page #%d.", block,
                    first + r.first_differ);
            return false;
        }
        if ((stoppable && card_stop()) || !write_block(base, block, pages)) return false;
    }
}

} // namespace

bool verify_block(uint16_t base, int16_t block, const uint8_t *pages) {
    return verify_rounds(base, block, pages, true);
}

// --- Rewriting one block in place ---

namespace {

// Passes false for stoppable because by now the block's old content is erased; stopping halfway
// would leave it partly written.
bool put_block(uint16_t base, int16_t block, const uint8_t *pages, bool verify) {
    return write_block(base, block, pages) && (!verify || verify_rounds(base, block, pages, false));
}

// The page of a journal mark: the word at data offset 0, zero data after
// it, with its ECC.
void make_mark_page(uint8_t *page, int16_t block) {
    uint8_t data[PAGE_DATA_SIZE] = {};
    // Bit 31 tells a set mark from a zero word. Block 5 gives 0x80000005, stored low byte first as
    // 05 00 00 80; read_mark assembles it in the same order.
    const uint32_t word = uint32_t(block) | 0x80000000u;
    for (int i = 0; i < 4; i++) data[i] = uint8_t(word >> (8 * i));
    ecc_make_page(page, data);
}

void tell_written(int16_t block, write_progress *progress) {
    if (progress && progress->block_written)
        progress->block_written(block, progress, progress->user);
}

} // namespace

void block_image_begin(block_image *image, int16_t block) {
    image->block = block;
    image->held = 0;
    image->changed = 0;
    image->damaged = 0;
    // A page that is neither held nor changed reads as erased until block_image_hold fills it.
    memset(image->pages, 0xFF, sizeof image->pages);
}

// Pages already held are skipped, so changes made in memory are not overwritten by the card's
// content. With mask 0x00F7 and page 4 held, it reads two runs: pages 0-2 and 5-7.
bool block_image_hold(uint16_t base, block_image *image, uint16_t mask) {
    const auto first = uint16_t(image->block * PAGES_PER_BLOCK);
    for (int16_t p = 0; p < int16_t(PAGES_PER_BLOCK);) {
        const auto bit = uint16_t(1u << p);
        if (!(mask & bit) || (image->held & bit)) {
            p++;
            continue;
        }
        int16_t run = 1;
        while (p + run < int16_t(PAGES_PER_BLOCK) && (mask & (1u << (p + run))) &&
               !(image->held & (1u << (p + run))))
            run++;
        uint8_t *at = image->pages + p * PAGE_SIZE;
        if (flash_read_pages(base, at, uint16_t(first + p), run, nullptr, nullptr) != 0)
            return false;
        for (int16_t k = 0; k < run; k++) {
            uint8_t *page = at + k * PAGE_SIZE;
            // Source and destination are the same page, so a correctable data bit is repaired in
            // the image itself.
            const ecc_page_result r = ecc_classify_page(page, page);
            const auto b = uint16_t(1u << (p + k));
            image->held |= b;
            if (ecc_page_worst(r) == ECC_QUARTER_UNCORRECTABLE) image->damaged |= b;
        }
        p = int16_t(p + run);
    }
    return true;
}

// A page marked held here before it was read is not fetched later, so its damaged bit stays 0 and
// block_rewrite accepts it. That is why such a page must be replaced whole: its other bytes are
// still 0xFF.
uint8_t *block_image_change(block_image *image, int16_t p) {
    const auto bit = uint16_t(1u << p);
    image->held |= bit;
    image->changed |= bit;
    return image->pages + p * PAGE_SIZE;
}

bool block_rewrite(uint16_t base, block_image *image, rewrite_kind kind,
                   const journal_blocks &journal, bool verify, write_progress *progress) {
    const int16_t block = image->block;
    if (!block_image_hold(base, image, 0xFFFF)) {
        fail("SmartMedia did not answer the read of block#%d.", block);
        return false;
    }
    if (image->changed & image->damaged) {
        fail("Block#%d holds a page with an error its ECC can not correct; it is not rewritten.",
             block);
        return false;
    }
    for (int16_t p = 0; p < int16_t(PAGES_PER_BLOCK); p++)
        if (image->changed & (1u << p)) {
            uint8_t *page = image->pages + p * PAGE_SIZE;
            ecc_make_page(page, page);
        }
    const uint8_t *pages = image->pages;
    if (kind == REWRITE_PLAIN) {
        if (!put_block(base, block, pages, verify)) return false;
    } else {
        uint8_t mark[PAGE_SIZE];
        make_mark_page(mark, block);
        const auto mark_page = uint16_t(journal.mark * PAGES_PER_BLOCK);
        // The copy first, then the commit mark; only then is the block
        // itself touched, and the mark block erased once it is in place.
        if (!erase_block_attempts(base, journal.copy) ||
            !program_page_attempts(base, mark, mark_page))
            return false;
        const auto copy_first = uint16_t(journal.copy * PAGES_PER_BLOCK);
        for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++)
            if (!program_page_unless_erased(base, pages + p * PAGE_SIZE, uint16_t(copy_first + p)))
                return false;
        if (verify && !verify_rounds(base, journal.copy, pages, false)) return false;
        if (!program_page_attempts(base, mark, uint16_t(mark_page + 1))) return false;
        if (!put_block(base, block, pages, verify)) return false;
        if (!erase_block_attempts(base, journal.mark)) return false;
    }
    image->changed = 0;
    tell_written(block, progress);
    return true;
}

// --- The journal on the card ---

namespace {

// One mark page: erased (word 0xFFFFFFFF), set (bit 31 and a block), or
// unreadable (its ECC cannot correct it, the word has no bit 31, or the
// program was cut before it reached the ECC bytes: their 0xFF would let
// the ECC "correct" a bit of the word into another block's).
enum mark_state : uint8_t { MARK_ERASED, MARK_SET, MARK_UNREADABLE };

mark_state read_mark(uint8_t *page, int16_t *block) {
    bool ecc_programmed = false;
    for (uint16_t i = PAGE_DATA_SIZE; i < PAGE_DATA_SIZE + 12; i++)
        ecc_programmed = ecc_programmed || page[i] != 0xFF;
    const ecc_page_result r = ecc_classify_page(page, page);
    if (r.erased) return MARK_ERASED;
    if (!ecc_programmed || ecc_page_worst(r) == ECC_QUARTER_UNCORRECTABLE) return MARK_UNREADABLE;
    const uint32_t word = uint32_t(page[0]) | uint32_t(page[1]) << 8 | uint32_t(page[2]) << 16 |
                          uint32_t(page[3]) << 24;
    if (word == 0xFFFFFFFFu) return MARK_ERASED;
    if (!(word & 0x80000000u)) return MARK_UNREADABLE;
    *block = int16_t((word & 0x7FFFFFFFu) > 0x7FFF ? 0x7FFF : (word & 0x7FFFFFFFu));
    return MARK_SET;
}

} // namespace

journal_probe_result journal_probe(uint16_t base, const journal_blocks &journal) {
    journal_probe_result result{JOURNAL_CLEAR, -1, false, false};
    uint8_t pages[2 * PAGE_SIZE];
    if (flash_read_pages(base, pages, uint16_t(journal.mark * PAGES_PER_BLOCK), 2, nullptr,
                         nullptr) != 0) {
        result.unread = true;
        return result;
    }
    // Has to be taken before read_mark, whose in-place correction could make a page with a stray
    // bit look wholly erased.
    const bool whole_erased = page_is_erased(pages) && page_is_erased(pages + PAGE_SIZE);
    int16_t pending = -1, commit = -1;
    const mark_state m0 = read_mark(pages, &pending);
    const mark_state m1 = read_mark(pages + PAGE_SIZE, &commit);
    if (m0 == MARK_ERASED && m1 == MARK_ERASED) {
        result.leftovers = !whole_erased;
        return result;
    }
    result.block = m0 == MARK_SET ? pending : -1;
    // Both marks must name the same block: pending 7 with commit 9 is incomplete, and reports
    // block 7.
    result.state = m0 == MARK_SET && m1 == MARK_SET && pending == commit ? JOURNAL_COMMITTED
                                                                         : JOURNAL_INCOMPLETE;
    return result;
}

journal_recovery journal_recover(uint16_t base, const journal_blocks &journal, bool verify,
                                 int16_t *block) {
    const journal_probe_result probe = journal_probe(base, journal);
    *block = probe.block;
    if (probe.unread) {
        fail("SmartMedia did not answer the read of the journal's blocks.");
        return RECOVERY_FAILED;
    }
    if (probe.state == JOURNAL_CLEAR) {
        // Mark pages that are not wholly erased could not take the next
        // marks: the mark block is made erased again.
        if (probe.leftovers && !erase_block_attempts(base, journal.mark)) return RECOVERY_FAILED;
        return RECOVERY_NOTHING;
    }
    const int16_t target = probe.block;
    const bool sane = target >= 0 && target < int16_t(BLOCK_COUNT) && target != journal.copy &&
                      target != journal.mark;
    if (probe.state == JOURNAL_COMMITTED && sane) {
        static uint8_t copy[BLOCK_SIZE];
        if (flash_read_pages(base, copy, uint16_t(journal.copy * PAGES_PER_BLOCK),
                             int16_t(PAGES_PER_BLOCK), nullptr, nullptr) != 0) {
            fail("SmartMedia did not answer the read of the journal's copy.");
            return RECOVERY_FAILED;
        }
        if (!put_block(base, target, copy, verify)) return RECOVERY_FAILED;
    }
    if (!erase_block_attempts(base, journal.mark)) return RECOVERY_FAILED;
    return probe.state == JOURNAL_COMMITTED && sane ? RECOVERY_COMPLETED : RECOVERY_DROPPED;
}
