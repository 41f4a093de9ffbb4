// The block writer: erasing and programming the card's blocks with the
// retries every writing tool makes, and the read-back of /v.
#pragma once

#include <cstdint>

#include "flash.h"

// Attempts per block erase and per page program, with no pause between
// attempts.
constexpr int16_t ERASE_ATTEMPTS = 4;
constexpr int16_t PROGRAM_ATTEMPTS = 3;

// The line of the block writer's last failure, without a newline: an erase
// or a program that failed every attempt ("Sorry, failed to erase block#%d"
// with the zero-based block, "Sorry, failed to write page #%d" with the page
// address), a read-back that differs or was not answered, a read that was
// not answered, a changed page its ECC can not correct. The block writer
// prints nothing: the tool says it, with what the failure means for its run.
const char *block_write_failure();
// What that last failure was, for a caller that words it itself: an erase
// or a page program that failed every attempt (where: the block, or the
// page address), or anything else (a read-back, a read).
enum block_failure_kind : uint8_t {
    BLOCK_FAILED_ERASE,
    BLOCK_FAILED_PROGRAM,
    BLOCK_FAILED_OTHER,
};
struct block_failure {
    block_failure_kind kind;
    int32_t where;
};
block_failure block_write_failure_kind();

// Each retries up to its attempt limit with no pause; on the last failure
// block_write_failure names it.
bool erase_block_attempts(uint16_t base, int16_t block);
bool program_page_attempts(uint16_t base, const uint8_t *page, uint16_t page_address);
// The same retries without a message, for a caller that tells a failure
// from a card that stopped answering (card_answers) and words it itself.
bool erase_block_tries(uint16_t base, int16_t block);
bool program_page_tries(uint16_t base, const uint8_t *page, uint16_t page_address);
// Whether the card still answers after a failure: a reset and its ID read
// come back (a card pulled or without power leaves the card's lines busy).
bool card_answers(uint16_t base);

// True when all 528 bytes of the page are 0xFF: what an erased page already
// holds, so programming it would change nothing.
bool page_is_erased(const uint8_t *page);
// program_page_attempts for a page that is not erased; an erased one costs
// no card traffic.
bool program_page_unless_erased(uint16_t base, const uint8_t *page, uint16_t page_address);
// Erases the block and programs its 16 pages (528 bytes each, at pages),
// leaving out those the erase already gave. False after the first erase or
// page that failed all its attempts (block_write_failure).
bool write_block(uint16_t base, int16_t block, const uint8_t *pages);
// The read-back of /v: reads the just programmed block (16 pages at pages,
// 528 bytes each) in one sequential read and compares it. A block that reads
// back different is erased and programmed again, at most twice more. True
// when it reads back as meant; otherwise one line names the block and its
// first differing page (or the read that was not answered).
bool verify_block(uint16_t base, int16_t block, const uint8_t *pages);

// --- Rewriting one block in place ---
//
// A block being rewritten is held in memory: the pages read from the card
// (only those not yet held), merged with the pages the caller changes. A
// changed page gets its ECC made from its data when the block is written
// (all 0xFF data is an erased page); a page read from the card is kept as it
// was read, with any single data bit its ECC locates corrected.
struct block_image {
    int16_t block;
    uint16_t held;    // bit p: page p is in pages
    uint16_t changed; // bit p: page p's data was changed since the block was last written
    uint16_t damaged; // bit p: page p read with an error its ECC cannot correct
    uint8_t pages[BLOCK_SIZE];
};

// An image of block with no page held.
void block_image_begin(block_image *image, int16_t block);
// Reads the pages of mask that are not held yet, in runs of consecutive
// pages. False when a read was not answered (nothing of that run is held).
bool block_image_hold(uint16_t base, block_image *image, uint16_t mask);
// The 512 data bytes of page p (0-15); the page must be held or about to be
// replaced whole. Marks the page changed and held.
uint8_t *block_image_change(block_image *image, int16_t p);

// The two blocks the console's journal uses, as the file system's superblock
// names them: backup_block1 takes the copy of the block being rewritten,
// backup_block2 the pending mark (page 0) and the commit mark (page 1).
struct journal_blocks {
    int16_t copy; // backup_block1
    int16_t mark; // backup_block2
};

// Whom the writing steps below tell of each block they rewrote.
struct write_progress {
    // Called after each block rewrite with the block and this record; null: none.
    void (*block_written)(int16_t block, const write_progress *progress, void *user);
    void *user;
};

// How one block is rewritten.
enum rewrite_kind : uint8_t {
    // Erased and programmed directly: for a block whose clusters are all free
    // or belong to what is being written or removed, so that a cut can damage
    // nothing that is reachable.
    REWRITE_PLAIN,
    // Through the console's journal (erase the copy block, pending mark, the
    // copy, commit mark, the block itself, erase the mark block), so that a
    // cut at any point leaves the old or the new block once recovered.
    REWRITE_JOURNALED,
};

// Writes image's new content: reads the pages not held first, makes the
// changed pages, then erases and programs the block (programming only pages
// that are not erased), by the journal when kind says so. With verify the
// block is read back (and the copy, before the commit mark) and programmed
// again when it differs, as verify_block does. A changed page that read
// with an uncorrectable error is refused before anything is written (one
// line). False after a failure (block_write_failure); the journal is left so
// that recovery completes or drops it.
bool block_rewrite(uint16_t base, block_image *image, rewrite_kind kind,
                   const journal_blocks &journal, bool verify, write_progress *progress);

// --- The journal on the card ---
enum journal_state : uint8_t {
    JOURNAL_CLEAR,      // both marks erased: nothing to do
    JOURNAL_INCOMPLETE, // the pending mark without a readable commit mark: the copy is incomplete
    JOURNAL_COMMITTED,  // both marks: the block is to be programmed from the copy
};
struct journal_probe_result {
    journal_state state;
    int16_t block;  // the block the marks name (for INCOMPLETE, -1 when unreadable)
    bool unread;    // the mark pages could not be read (state CLEAR then means nothing)
    bool leftovers; // CLEAR, but the mark pages are not wholly erased
};
// Reads pages 0 and 1 of the mark block (only reads).
journal_probe_result journal_probe(uint16_t base, const journal_blocks &journal);

enum journal_recovery : int8_t {
    RECOVERY_NOTHING = 0,   // no journal was pending
    RECOVERY_COMPLETED = 1, // the block was programmed from the copy
    RECOVERY_DROPPED = 2,   // an incomplete copy was dropped (the block was never touched)
    RECOVERY_FAILED = -1,   // a read, erase or program failed (block_write_failure)
};
// The console's recovery: an incomplete copy is dropped (the mark block
// erased), a committed one is programmed onto its block from the copy
// block, then the mark block is erased. A pending mark naming a block
// outside the card or one of the journal's own blocks is dropped as well.
// *block receives the block named.
journal_recovery journal_recover(uint16_t base, const journal_blocks &journal, bool verify,
                                 int16_t *block);
