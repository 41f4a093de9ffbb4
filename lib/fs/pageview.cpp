#include "pageview.h"

#include <cstdio>
#include <cstring>

#include "flash.h"
#include "layout.h"
#include "mcfs_write.h"
#include "pageecc.h"
#include "words.h"

namespace {

// Where page address lies on the card: in the copy block for the journal's
// block, elsewhere at itself.
uint16_t source_of(const page_view *view, uint16_t address) {
    if (view->state != VIEW_JOURNAL_COMMITTED || address / PAGES_PER_BLOCK != view->copied)
        return address;
    return uint16_t(view->journal.copy * PAGES_PER_BLOCK + address % PAGES_PER_BLOCK);
}

// Corrects the page in place; false when its ECC can not.
bool correct(page_view *view, uint8_t *page, uint16_t address) {
    const ecc_page_result r = ecc_classify_page(page, page);
    bool named = false;
    for (uint16_t a : view->noted_pages) named = named || a == address;
    for (int q = 0; q < 4; q++) {
        const ecc_quarter_result &e = r.quarters[q];
        if (e.state == ECC_QUARTER_UNCORRECTABLE) {
            view->bad_quarter = int16_t(q);
            return false;
        }
        if (e.state != ECC_QUARTER_DATA_BIT || named) continue;
        char text[120];
        snprintf(text, sizeof text, "Page %u: bit %u of byte %u was flipped; its ECC corrected it.",
                 unsigned(address), unsigned(e.bit), unsigned(q * 128 + e.byte));
        view->notes.push_back(text);
        view->noted_pages.push_back(address);
        named = true;
    }
    return true;
}

// Reads one run of pages that lie together on the card, in one read.
struct run_state {
    page_view *view;
    uint8_t *data;
    uint16_t address; // the page's address as the file system sees it
    uint16_t source;  // the page's address on the card
    int16_t result;
    uint16_t bad;
    uint16_t erased; // pages that read erased (528 bytes 0xFF)
};

int16_t take_page(uint8_t *page, void *user) {
    auto *r = static_cast<run_state *>(user);
    if (r->view->raw_page) r->view->raw_page(page, r->source, r->view->raw_user);
    r->source++;
    const bool erased = page_is_erased(page);
    if (erased) r->erased++;
    const bool sound = correct(r->view, page, r->address);
    if (!sound && r->result == 0) {
        r->result = VIEW_UNCORRECTABLE;
        r->bad = r->address;
    }
    memcpy(r->data, page, PAGE_DATA_SIZE);
    if (r->view->keep && sound) {
        r->view->kept[r->address].assign(page, page + PAGE_DATA_SIZE);
        r->view->kept_erased[r->address] = erased;
    }
    r->data += PAGE_DATA_SIZE;
    r->address++;
    return 0;
}

int16_t read_run(page_view *view, uint8_t *data, uint16_t first, uint16_t source, int16_t count,
                 uint16_t *bad_page, uint16_t *erased) {
    uint8_t page[PAGE_SIZE];
    run_state r{view, data, first, source, 0, 0, 0};
    if (flash_read_pages(view->base, page, source, count, take_page, &r) != 0)
        return VIEW_NO_ANSWER;
    if (r.result != 0 && bad_page) *bad_page = r.bad;
    if (erased) *erased = uint16_t(*erased + r.erased);
    return r.result;
}

} // namespace

bool view_open(page_view *view, uint16_t base, bool keep) {
    *view = page_view{};
    view->base = base;
    view->keep = keep;
    if (keep) {
        view->kept.assign(PAGE_COUNT, {});
        view->kept_erased.assign(PAGE_COUNT, 0);
    }
    uint8_t page[PAGE_SIZE];
    if (flash_read_pages(base, page, 0, 1, nullptr, nullptr) != 0) return false;
    ecc_classify_page(page, page);
    const uint32_t copy = le32(page + SB_BACKUP_BLOCK1), mark = le32(page + SB_BACKUP_BLOCK2);
    if (copy < BLOCK_COUNT && mark < BLOCK_COUNT && copy != mark)
        view->journal = {int16_t(copy), int16_t(mark)};
    view->probe = journal_probe(base, view->journal);
    if (view->probe.unread) {
        view->state = VIEW_JOURNAL_UNREAD;
        return true;
    }
    if (view->probe.state == JOURNAL_CLEAR) return true;
    if (view->probe.state == JOURNAL_INCOMPLETE) {
        view->state = VIEW_JOURNAL_INCOMPLETE;
        return true;
    }
    const int16_t block = view->probe.block;
    char text[200];
    if (block < 0 || block >= int16_t(BLOCK_COUNT)) {
        snprintf(text, sizeof text,
                 "a pending write of block %d, outside the card; it is not replayed (smcheck /r "
                 "drops it).",
                 int(block));
        view->refusal = text;
        view->state = VIEW_JOURNAL_REFUSED;
        return true;
    }
    if (block == view->journal.copy || block == view->journal.mark) {
        // Recovery drops a mark naming one of the journal's own blocks.
        view->state = VIEW_JOURNAL_INCOMPLETE;
        return true;
    }
    if (block == 0) {
        uint8_t sb[PAGE_SIZE];
        std::string why;
        const bool read = flash_read_pages(base, sb, uint16_t(view->journal.copy * PAGES_PER_BLOCK),
                                           1, nullptr, nullptr) == 0;
        if (read) ecc_classify_page(sb, sb);
        if (!read || memcmp(sb + SB_MAGIC, SB_MAGIC_TEXT, SB_MAGIC_LENGTH) != 0 ||
            !mcfs_layout_is_standard(sb, &why)) {
            view->refusal = "a pending write of block 0 whose copy is no superblock of the "
                            "standard layout; it is not replayed (smcheck /r drops it).";
            view->state = VIEW_JOURNAL_REFUSED;
            return true;
        }
    }
    view->state = VIEW_JOURNAL_COMMITTED;
    view->copied = block;
    return true;
}

int16_t view_read(page_view *view, uint8_t *data, uint16_t first, int16_t count, uint16_t *bad_page,
                  uint16_t *erased) {
    int16_t result = 0;
    if (erased) *erased = 0;
    // Pages kept from an earlier read are not read again.
    if (view->keep && view->serve) {
        bool all = true;
        for (int16_t k = 0; k < count && all; k++) all = !view->kept[uint16_t(first + k)].empty();
        if (all) {
            for (int16_t k = 0; k < count; k++) {
                const auto at = uint16_t(first + k);
                memcpy(data + size_t(k) * PAGE_DATA_SIZE, view->kept[at].data(), PAGE_DATA_SIZE);
                if (erased && view->kept_erased[at]) ++*erased;
            }
            return 0;
        }
    }
    for (int16_t k = 0; k < count;) {
        // A run ends where the source changes: at the edges of the block
        // read from the journal's copy.
        const auto at = uint16_t(first + k);
        int16_t run = int16_t(count - k);
        if (view->state == VIEW_JOURNAL_COMMITTED) {
            const int32_t edge =
                at / PAGES_PER_BLOCK == view->copied  ? (view->copied + 1) * PAGES_PER_BLOCK
                : at < view->copied * PAGES_PER_BLOCK ? view->copied * PAGES_PER_BLOCK
                                                      : PAGE_COUNT;
            if (edge - at < run) run = int16_t(edge - at);
        }
        uint16_t bad = 0;
        const int16_t r = read_run(view, data + size_t(k) * PAGE_DATA_SIZE, at, source_of(view, at),
                                   run, &bad, erased);
        if (r == VIEW_NO_ANSWER) return r;
        if (r == VIEW_UNCORRECTABLE && result == 0) {
            result = r;
            if (bad_page) *bad_page = bad;
        }
        k = int16_t(k + run);
    }
    return result;
}

namespace {
page_view *current = nullptr;
} // namespace

void view_use(page_view *view) {
    current = view;
}

page_view *view_in_use(uint16_t base) {
    return current && current->base == base ? current : nullptr;
}

std::string view_pending_line(const page_view &view) {
    if (view.state == VIEW_JOURNAL_REFUSED) return "The card's journal holds " + view.refusal;
    if (view.state != VIEW_JOURNAL_COMMITTED && view.state != VIEW_JOURNAL_INCOMPLETE) return {};
    // A complete copy names the block it holds, and recovery writes it; an
    // incomplete one names the block its mark names, when the mark can be
    // read, and recovery drops it (the block is still as it was).
    if (view.state == VIEW_JOURNAL_COMMITTED)
        return text_of("The card holds an interrupted write of block %d; smimport, smdelete or "
                       "smcheck /r completes it.",
                       int(view.copied));
    if (view.probe.block < 0)
        return "The card holds an incomplete copy of an interrupted write whose mark can not be "
               "read; smimport, smdelete or smcheck /r drops it.";
    return text_of("The card holds an incomplete copy of block %d from an interrupted write; the "
                   "block is as it was, and smimport, smdelete or smcheck /r drops the copy.",
                   int(view.probe.block));
}
