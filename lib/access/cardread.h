// Reading the whole card: one sequential read of all its pages, each handed
// to the caller as it arrives, so a tool needs one page buffer however much
// it does with the pages.
#pragma once

#include <cstdint>
#include <vector>

// Called for every page in card order with the page (528 bytes) and its page
// address; non-zero stops the read.
using card_page_callback = int16_t (*)(const uint8_t *page, uint16_t address, void *user);
// Called at the start of every block, before its first page is handed
// over, with the block counted from 1: where a tool shows its progress.
using card_block_callback = void (*)(int16_t block);

// Reads pages 0 to 16383 with one read command, block_started (when given)
// called at the start of every block. An interrupt stops the read between
// pages. Returns 0 when every page was read and taken, -1 when the card did
// not answer the read command, -2 when the callback or an interrupt
// stopped it.
int16_t card_read_all(uint16_t base, card_page_callback callback, void *user,
                      card_block_callback block_started);

// Reads the blocks marked in wanted (BLOCK_COUNT bytes, non-zero: read) and
// hands every page of the card to the callback in card order, as
// card_read_all does: the pages of a block read as they arrive, those of
// every other block as erased pages (528 bytes 0xFF), without touching the
// card. known, when given, holds pages read from the card already (per
// page address: empty, or the page's 528 bytes as read): such a page of a
// wanted block is handed over from there instead of being read again.
// Each run of pages to read is one read command; block_started as for
// card_read_all. Returns as card_read_all.
int16_t card_read_blocks(uint16_t base, const uint8_t *wanted,
                         const std::vector<std::vector<uint8_t>> *known,
                         card_page_callback callback, void *user,
                         card_block_callback block_started);
