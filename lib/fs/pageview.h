// The card's pages as the file system sees them: every page read through
// its ECC (a data bit the ECC locates is corrected, and named once on one
// line of the view's notes), and, while the backup blocks hold a committed
// journal, the block it names read from the journal's complete copy, so
// that a reader sees the card as the console's recovery will leave it. The
// view only reads; it never completes or drops the journal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardwrite.h"

// What the view makes of the journal in the backup blocks.
enum view_journal : uint8_t {
    VIEW_JOURNAL_NONE,       // nothing pending
    VIEW_JOURNAL_INCOMPLETE, // an incomplete copy: recovery drops it, the card reads as it is
    VIEW_JOURNAL_COMMITTED,  // a complete copy: its block is read from the copy
    VIEW_JOURNAL_REFUSED,    // a mark no recovery may replay (refusal says why)
    VIEW_JOURNAL_UNREAD,     // the mark pages could not be read
};

struct page_view {
    uint16_t base = 0;
    journal_blocks journal{int16_t(1023), int16_t(1022)}; // as the superblock names them
    journal_probe_result probe{JOURNAL_CLEAR, -1, false, false};
    view_journal state = VIEW_JOURNAL_NONE;
    int16_t copied = -1; // VIEW_JOURNAL_COMMITTED: the block read from the copy
    std::string refusal; // VIEW_JOURNAL_REFUSED: what is pending and why it is not replayed
    std::vector<std::string> notes;    // one line per page whose bit was corrected
    std::vector<uint16_t> noted_pages; // pages named in notes
    int16_t bad_quarter = -1;          // of the last page the ECC could not correct
    // With keep: every page read whole (its data corrected) is kept; with
    // serve too, a kept page is not read again, so that a walk and the
    // reader beside it read each page from the card once.
    bool keep = false;
    bool serve = false;                     // kept pages are served instead of read again
    std::vector<std::vector<uint8_t>> kept; // per page address: empty, or its 512 data bytes
    std::vector<uint8_t> kept_erased;       // per page address: 1 when the kept page read erased
    // Called with every page the view reads from the card through
    // view_read, as it came (528 bytes, before any correction), with its
    // address on the card (a journaled block's pages are read at the
    // copy's address); null: none.
    void (*raw_page)(const uint8_t *page, uint16_t card_address, void *user) = nullptr;
    void *raw_user = nullptr;
};

// Results of view_read besides 0.
constexpr int16_t VIEW_NO_ANSWER = -1;     // the card did not answer the read
constexpr int16_t VIEW_UNCORRECTABLE = -2; // a page's ECC can not correct it

// Opens the view: reads page 0 for the backup blocks (the standard blocks
// when it names none on the card) and the journal's marks. A committed
// journal naming a block outside the card, or block 0 whose copy does not
// begin with a superblock of the standard layout, is refused. False when
// the card did not answer (the view then reads the card as it is).
bool view_open(page_view *view, uint16_t base, bool keep = false);

// Reads count pages from first, 512 data bytes each, into data. 0, or
// VIEW_NO_ANSWER, or VIEW_UNCORRECTABLE with *bad_page naming the first
// page the ECC can not correct (its bytes are left as read). *erased, when
// given, counts the pages that read erased (528 bytes 0xFF: never written
// since their block was erased).
int16_t view_read(page_view *view, uint8_t *data, uint16_t first, int16_t count,
                  uint16_t *bad_page = nullptr, uint16_t *erased = nullptr);

// The view the reading tools' file-system reads go through (the reader's
// format check and root sector, its clusters, the allocation-table cache):
// set by a reading tool once per run; null (the default) reads the pages
// as they are, as the writer's own reads do. A view serves only reads of
// its own card (base).
void view_use(page_view *view);
page_view *view_in_use(uint16_t base);

// The line a reader shows while a journal is pending (it writes nothing);
// empty when none is.
std::string view_pending_line(const page_view &view);
