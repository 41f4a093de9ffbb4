// The block writer: erasing and programming the card's blocks with the
// retries every writing tool makes, and the read-back of /v.
#pragma once

#include <cstdint>

// Attempts per block erase and per page program, with no pause between
// attempts.
constexpr int16_t ERASE_ATTEMPTS = 4;
constexpr int16_t PROGRAM_ATTEMPTS = 3;

// Each retries up to its attempt limit with no pause, and on the last
// failure prints the tool's message ("\nSorry, failed to erase block#%d\n" with the zero-based block,
// "\nSorry, failed to write page #%d\n" with the page address).
bool erase_block_attempts(uint16_t base, int16_t block);
bool program_page_attempts(uint16_t base, const uint8_t *page, uint16_t page_address);

// True when all 528 bytes of the page are 0xFF: what an erased page already
// holds, so programming it would change nothing.
bool page_is_erased(const uint8_t *page);
// program_page_attempts for a page that is not erased; an erased one costs
// no card traffic.
bool program_page_unless_erased(uint16_t base, const uint8_t *page, uint16_t page_address);
// Erases the block and programs its 16 pages (528 bytes each, at pages),
// leaving out those the erase already gave. False after the first erase or
// page that failed all its attempts (message printed).
bool write_block(uint16_t base, int16_t block, const uint8_t *pages);
// The read-back of /v: reads the just programmed block (16 pages at pages,
// 528 bytes each) in one sequential read and compares it. A block that reads
// back different is erased and programmed again, at most twice more. True
// when it reads back as meant; otherwise one line names the block and its
// first differing page (or the read that was not answered).
bool verify_block(uint16_t base, int16_t block, const uint8_t *pages);

