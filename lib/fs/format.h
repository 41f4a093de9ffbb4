// A fresh memory-card file system, as a console's format leaves the card:
// what each block holds once every block has been erased. The format tool
// programs these blocks; the test card maker lays them into an image.
#pragma once

#include <cstdint>
#include <string>

#include "layout.h"

// A format gives up when more blocks than this fail to erase.
constexpr int16_t FORMAT_MAX_BAD_BLOCKS = 16;
// Blocks 0 to 5 hold the superblock, the indirect and allocation tables and
// the root directory.
constexpr int16_t FORMAT_SYSTEM_BLOCKS = 6;

struct format_plan {
    uint32_t bad_blocks[SB_LIST_LENGTH]; // the first bad_count entries
    int16_t bad_count;
    int16_t listed;                // of them, the first `listed` come from the card's own list
    uint8_t now[ENTRY_TIME_BYTES]; // the root's created and modified time
    // The card holds a file system of the standard layout: the format
    // replaces it block by block through the journal (format_read_card).
    bool journaled;
};

// A plan without bad blocks, its time now.
void format_plan_init(format_plan *plan);
// Takes the bad-block list of the superblock a card holds now (page0: its
// 512 data bytes), as a console keeps it from one format to the next: each
// listed block stays bad, whatever its erase gives this time. The list is
// taken only from a superblock of the standard layout whose list names
// blocks a format may leave out; any other page 0 gives a fresh list (-1
// when page 0 carries the magic all the same, so the caller can say so).
// Returns the blocks taken.
int16_t format_keep_bad_blocks(format_plan *plan, const uint8_t *page0);
// True for a block the file system's own structures need (blocks 0-5 and
// the two backup blocks): a format can not leave it out as bad.
bool format_block_is_essential(int16_t block);
// Adds a block that failed to erase to the plan's bad-block list; false
// when the list is already full (FORMAT_MAX_BAD_BLOCKS).
bool format_add_bad_block(format_plan *plan, int16_t block);
// Fills pages (16 × 528 bytes, ECC made) with what block holds after the
// format: as the console's format, the rest of block 0 (pages 2-15) and the
// indirect table's second page (17) are programmed with 0xFF data and their
// ECC. False for a block that stays erased (pages are then all 0xFF).
bool format_block_pages(const format_plan &plan, int16_t block, uint8_t *pages);

// How a format on the card ended.
enum format_result : int16_t {
    FORMAT_DONE = 0,
    FORMAT_PROGRAM_FAILED = -1, // a page failed every program (*where: its page address)
    FORMAT_ESSENTIAL_BAD = -2,  // a block the file system needs failed every erase
    FORMAT_TOO_MANY_BAD = -3,   // more than FORMAT_MAX_BAD_BLOCKS failed every erase
    FORMAT_STOPPED = -4,        // a stop request, between blocks
    FORMAT_CARD_LOST = -5,      // the card stopped answering (*where: the block)
    FORMAT_VERIFY_FAILED = -6,  // a read-back failed (block_write_failure)
};

struct format_events {
    void (*progress)(int16_t step, void *user);      // before each block's turn (0-1023)
    void (*erase_failed)(int16_t block, void *user); // every erase of the block failed
    void (*bad_block)(int16_t block, void *user);    // a block entered as bad
    void *user;
};

// Reads the card before its format. On a card whose superblock (page 0,
// read through its ECC, as the journal's recovery leaves it) has the
// standard layout, a pending journal is first
// completed or dropped as the writers do (one no recovery may replay is
// dropped), and the plan is set to format through the journal; *note
// receives the line that says what was done, or stays empty. Then the
// bad-block list is kept (format_keep_bad_blocks; *kept receives its
// result, 0 when page 0 can not be read). CARD_LOST (*where: block 0) when
// the card stopped answering, DONE otherwise.
format_result format_read_card(uint16_t base, format_plan *plan, bool verify, std::string *note,
                               int16_t *kept, int32_t *where);

// Formats the card. Each block is erased as its test: one that fails all
// its erase attempts while the card still answers goes into the plan's
// bad-block list unless it is there already; a failure after which the
// card no longer answers is CARD_LOST, so that a card pulled or cut off
// mid-run never puts sound blocks into the list.
//
// On a card without a standard file system every block is erased first and
// the new one programmed after, its superblock last: a cut leaves the card
// unformatted or formatted. On a journaled plan the old file system stays
// whole until the new root takes its place, and every state after that is
// one that smcheck /r makes the new, empty file system: the root's block
// first (through the console's journal; the old saves become lost
// clusters), then the erase of every block outside the structures, then
// the tables' blocks through the journal, then the superblock (left as it
// is when it already reads as the new one; pages of its block that are
// erased are programmed in place, and with verify one that reads back
// different has the block rewritten through the journal), and last the
// journal's copy block erased, as a format leaves it.
//
// Each programmed block is read back when verify. *where receives the
// block of an ESSENTIAL_BAD, TOO_MANY_BAD or CARD_LOST result, the page of
// a PROGRAM_FAILED one. A stop request ends the run between blocks.
format_result mcfs_format_card(uint16_t base, format_plan *plan, bool verify,
                               const format_events &events, int32_t *where);
