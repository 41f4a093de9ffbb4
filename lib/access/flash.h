// Flash command layer: the card's NAND command set spoken through the
// adapter byte transport.
#pragma once

#include <cstdint>

constexpr int16_t BUSY_POLLS = 10000; // most status reads of one busy poll

constexpr uint16_t PAGE_SIZE = 528; // 512 data bytes + 16 spare bytes
constexpr uint16_t PAGE_DATA_SIZE = 512;
constexpr uint16_t PAGES_PER_BLOCK = 16;
constexpr uint16_t BLOCK_COUNT = 1024;
constexpr uint16_t PAGE_COUNT = 16384;
constexpr uint16_t BLOCK_SIZE = PAGE_SIZE * PAGES_PER_BLOCK;    // 8448
constexpr int32_t IMAGE_SIZE = int32_t(PAGE_SIZE) * PAGE_COUNT; // 8,650,752
// An image that keeps only the data bytes of each page: 8,388,608 bytes.
constexpr int32_t DATA_IMAGE_SIZE = int32_t(PAGE_DATA_SIZE) * PAGE_COUNT;
constexpr uint16_t CLUSTER_SIZE = 1024;

// Called by flash_read_pages after each page with the page buffer and the
// caller's value; non-zero stops the read.
using page_callback = int16_t (*)(uint8_t *page, void *user);

// Typical busy times of the card, for time estimates.
constexpr int64_t CARD_ERASE_US = 2000;  // one block erase
constexpr int64_t CARD_PROGRAM_US = 300; // one page program

// Port accesses in transfer mode 0 (nibble) or 1 (byte) of reading the whole
// card with one flash_read_pages call (a backup), and of erasing every block
// and programming every page with flash_erase_block and flash_program_page
// (a restore), counting one status read per wait for the card; the time the
// card is busy comes on top (CARD_ERASE_US and CARD_PROGRAM_US).
int64_t flash_card_read_accesses(int16_t mode);
int64_t flash_card_write_accesses(int16_t mode);

void flash_command(uint16_t base, uint8_t command);
int16_t flash_read_id(uint16_t base, uint8_t *buffer);
int16_t flash_read_status(uint16_t base);
int16_t flash_erase_block(uint16_t base, uint16_t page_address);
int16_t flash_erase_blocks(uint16_t base, int16_t count);
int16_t flash_read_pages(uint16_t base, uint8_t *buffer, uint16_t page_address, int16_t count,
                         page_callback callback, void *user);
int16_t flash_read_cluster(uint16_t base, uint8_t *buffer, uint16_t page_address);
int16_t flash_read_pages_ext(uint16_t base, uint8_t *buffer, uint16_t page_address, int16_t count,
                             page_callback callback, void *user);
int16_t flash_program_page(uint16_t base, const uint8_t *data, uint16_t page_address);
