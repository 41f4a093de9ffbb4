// smverify: compares the card with a card image and reports the card's ECC
// health. Each page is compared and classified as it arrives from one
// sequential read of the card, so one page of the card and one of the image
// are all it holds. An image without spare areas (8,388,608 bytes) is
// compared on the data bytes only. With /q only the blocks the card's file
// system uses are read and compared; every other block must be free in the
// file system the image holds. Exit status 0 when the card equals the
// image.
#include <cerrno>
#include <cstdio>

#include "adapter.h"
#include "cardread.h"
#include "flash.h"
#include "frame.h"
#include "savefile.h"
#include "pageecc.h"
#include "progress.h"
#include "quick.h"
#include "words.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'q', &settings.quick, nullptr, nullptr,
     "Quick: compare only the blocks the file system uses; the others must be free in the image."},
    {},
};

const char *const usage_forms[] = {"<filename>", nullptr};

constexpr int16_t LISTED = 16; // differing pages and data bits listed by name

struct differing_page {
    uint16_t address;
    uint16_t bytes;  // differing bytes
    uint16_t offset; // first differing offset within the page
};

struct data_bit {
    uint16_t address;
    uint8_t quarter, byte, bit;
};

struct bad_quarter {
    uint16_t address;
    uint8_t quarter;
};

struct verify_state {
    FILE *file;
    uint16_t image_page_size; // bytes compared per page: 528, or 512 without spare areas
    uint8_t image_page[PAGE_SIZE];

    // Counts: a card holds 16384 pages of four quarters each.
    int32_t differing;
    differing_page differ[LISTED];
    int32_t erased, sound, data_bit_pages, ecc_bit_pages, uncorrectable_quarters;
    int32_t data_bits;
    data_bit bits[LISTED];
    bad_quarter bad[LISTED]; // the first uncorrectable quarters

    uint8_t block_mark; // the worst mark of the current block so far
    char map[BLOCK_COUNT];

    // With /q: the blocks read, and the blocks the image's file system uses.
    bool quick;
    quick_plan plan;
    uint8_t image_in_use[BLOCK_COUNT];
    int32_t unread_in_use; // blocks not read that the image's file system uses
};
verify_state state;

// Marks of the block map, in order of seriousness: a block shows the worst
// of its pages.
enum : uint8_t { MARK_SOUND, MARK_CORRECTABLE, MARK_DIFFERS, MARK_UNCORRECTABLE };
constexpr char MARK_CHARS[] = ".cDX";

void mark(verify_state *s, uint8_t m) {
    if (m > s->block_mark) s->block_mark = m;
}

// Compares one card page with the image's and classifies it.
int16_t verify_page(const uint8_t *page, uint16_t address, void *user) {
    auto *s = static_cast<verify_state *>(user);
    if (fread(s->image_page, 1, s->image_page_size, s->file) < s->image_page_size) {
        const int why = ferror(s->file) ? errno : 0;
        progress_message_follows();
        fprintf(stderr, "\nCan not read page #%d from the image file.\n", address);
        tell_reason(why, "The file is shorter than when the run began.");
        return -1;
    }
    if (s->quick && !s->plan.read[address / PAGES_PER_BLOCK]) {
        if (address % PAGES_PER_BLOCK == PAGES_PER_BLOCK - 1)
            s->map[address / PAGES_PER_BLOCK] = '-';
        return 0;
    }
    if (address % PAGES_PER_BLOCK == 0) s->block_mark = MARK_SOUND;

    uint16_t bytes = 0, offset = 0;
    for (uint16_t i = 0; i < s->image_page_size; i++) {
        if (page[i] == s->image_page[i]) continue;
        if (bytes++ == 0) offset = i;
    }
    if (bytes != 0) {
        if (s->differing < LISTED) s->differ[s->differing] = {address, bytes, offset};
        s->differing++;
        mark(s, MARK_DIFFERS);
    }

    const ecc_page_result ecc = ecc_classify_page(page, nullptr);
    const ecc_quarter_state worst = ecc_page_worst(ecc);
    bool data_bits = false, ecc_bits = false;
    for (uint8_t q = 0; q < 4; q++) {
        const ecc_quarter_result &r = ecc.quarters[q];
        if (r.state == ECC_QUARTER_DATA_BIT) {
            if (s->data_bits < LISTED) s->bits[s->data_bits] = {address, q, r.byte, r.bit};
            s->data_bits++;
            data_bits = true;
        }
        ecc_bits = ecc_bits || r.state == ECC_QUARTER_ECC_BIT;
        if (r.state == ECC_QUARTER_UNCORRECTABLE) {
            if (s->uncorrectable_quarters < LISTED)
                s->bad[s->uncorrectable_quarters] = {address, q};
            s->uncorrectable_quarters++;
        }
    }
    if (ecc.erased) s->erased++;
    if (!ecc.erased && worst == ECC_QUARTER_OK) s->sound++;
    if (data_bits) s->data_bit_pages++;
    if (ecc_bits) s->ecc_bit_pages++;
    if (worst == ECC_QUARTER_UNCORRECTABLE)
        mark(s, MARK_UNCORRECTABLE);
    else if (worst != ECC_QUARTER_OK)
        mark(s, MARK_CORRECTABLE);

    if (address % PAGES_PER_BLOCK == PAGES_PER_BLOCK - 1)
        s->map[address / PAGES_PER_BLOCK] = MARK_CHARS[s->block_mark];
    return 0;
}

// With /q: the blocks left out that the image's file system uses, listed
// and counted into s->unread_in_use.
void report_unread_in_use(verify_state *s) {
    int32_t &in_use = s->unread_in_use;
    for (uint16_t b = 0; b < BLOCK_COUNT; b++) {
        if (s->plan.read[b] || !s->image_in_use[b]) continue;
        if (in_use++ < LISTED)
            printf("Block %d: free on the card, but the image's file system uses it.\n", b);
    }
    if (in_use > LISTED)
        printf("\xE2\x80\xA6 and %d more %s\n", in_use - LISTED,
               plural(in_use - LISTED, "block", "blocks"));
    const int32_t left = BLOCK_COUNT - s->plan.blocks;
    printf("Quick: %d %s compared; the other %d %s not read", s->plan.blocks,
           plural(s->plan.blocks, "block", "blocks"), left, left == 1 ? "was" : "were");
    if (in_use == 0)
        printf(" and %s free in the image's file system too.\n", left == 1 ? "is" : "are");
    else
        printf(", and %d of them the image's file system uses.\n", in_use);
}

void print_report(verify_state &s) {
    // The report starts below the progress line: on a terminal the line is
    // ended for it, elsewhere the report's first newline ends it.
    if (progress_on_terminal())
        progress_end();
    else
        printf("\n");
    for (int32_t i = 0; i < s.differing && i < LISTED; i++) {
        const differing_page &d = s.differ[i];
        printf("Page #%d (block %d, page %d): %d %s, the first at offset %d.\n", d.address,
               d.address / PAGES_PER_BLOCK, d.address % PAGES_PER_BLOCK, d.bytes,
               d.bytes == 1 ? "byte differs" : "bytes differ", d.offset);
    }
    if (s.differing > LISTED)
        printf("\xE2\x80\xA6 and %d more %s\n", s.differing - LISTED,
               plural(s.differing - LISTED, "page", "pages"));

    printf("ECC: %d %s erased, %d sound, %d with correctable data-bit errors, %d with "
           "ECC-bit errors; %d uncorrectable %s.\n",
           s.erased, plural(s.erased, "page", "pages"), s.sound, s.data_bit_pages, s.ecc_bit_pages,
           s.uncorrectable_quarters, plural(s.uncorrectable_quarters, "quarter", "quarters"));
    for (int32_t i = 0; i < s.data_bits && i < LISTED; i++) {
        const data_bit &b = s.bits[i];
        printf("Data bit: page #%d (block %d, page %d), quarter %d, byte %d, bit %d.\n", b.address,
               b.address / PAGES_PER_BLOCK, b.address % PAGES_PER_BLOCK, b.quarter, b.byte, b.bit);
    }
    if (s.data_bits > LISTED)
        printf("\xE2\x80\xA6 and %d more data %s\n", s.data_bits - LISTED,
               plural(s.data_bits - LISTED, "bit", "bits"));
    for (int32_t i = 0; i < s.uncorrectable_quarters && i < LISTED; i++) {
        const bad_quarter &b = s.bad[i];
        printf("Uncorrectable: page #%d (block %d, page %d), quarter %d.\n", b.address,
               b.address / PAGES_PER_BLOCK, b.address % PAGES_PER_BLOCK, b.quarter);
    }
    if (s.uncorrectable_quarters > LISTED)
        printf("\xE2\x80\xA6 and %d more uncorrectable %s\n", s.uncorrectable_quarters - LISTED,
               plural(s.uncorrectable_quarters - LISTED, "quarter", "quarters"));

    printf("Block map (. equal and sound, c equal but with correctable ECC errors, "
           "D differs from the image, X holds an uncorrectable quarter%s):\n",
           s.quick ? ", - free, not read" : "");
    // Each row of 32 blocks is labelled with its first block's number, under
    // a ruler of the block numbers within the row.
    printf("      0   4   8   12  16  20  24  28\n");
    for (uint16_t row = 0; row < BLOCK_COUNT; row += 32) printf("%4d  %.32s\n", row, s.map + row);

    if (s.quick) report_unread_in_use(&s);
    const bool data_only = s.image_page_size != PAGE_SIZE;
    if (s.unread_in_use != 0)
        printf("The card differs from the image in %d %s and %d free %s the image uses.\n",
               s.differing, s.differing == 1 ? "page" : "pages", s.unread_in_use,
               s.unread_in_use == 1 ? "block" : "blocks");
    else if (s.differing == 0)
        printf(data_only ? "The card's data bytes equal the image.\n"
                         : "The card equals the image.\n");
    else
        printf("The card differs from the image in %d %s.\n", s.differing,
               s.differing == 1 ? "page" : "pages");
}

// With /q: which blocks to compare, from the card's file system, and which
// blocks the image's file system uses. A card or image whose file system
// can not tell is compared whole, and a line says why.
void plan_quick(verify_state *s, uint16_t base) {
    const char *whole = mcfs_quick_plan_card(base, &s->plan);
    if (s->plan.whole != QUICK_NOT_WHOLE) {
        if (whole) fprintf(stderr, "%s\n", whole);
        s->quick = false;
        return;
    }
    std::string why;
    const bool known = mcfs_image_blocks_in_use(s->file, s->image_page_size, s->image_in_use, &why);
    rewind(s->file);
    if (!known) {
        fprintf(stderr, "The image's file system can not be read (%s): the whole card is read.\n",
                why.c_str());
        s->quick = false;
    }
}

int16_t work(tool_run *run) {
    state = verify_state{};
    state.file = run->file;
    state.image_page_size = run->image_page_size;
    state.quick = settings.quick != 0;
    if (state.quick) plan_quick(&state, run->base);
    const int16_t r = state.quick
                          ? card_read_blocks(run->base, state.plan.read, &state.plan.known,
                                             verify_page, &state, progress_read_block)
                          : card_read_all(run->base, verify_page, &state, progress_read_block);
    if (r == -1) {
        fputs("SmartMedia did not answer the read command; nothing was compared.\n", stderr);
        return -1;
    }
    if (r != 0) return -1; // an interrupt or the image file failed
    print_report(state);
    return state.differing == 0 && state.unread_in_use == 0 ? 0 : -1;
}

const tool_def smverify = {
    .options = option_table,
    .forms = usage_forms,
    .notes = nullptr,
    .plain_args = PLAIN_FILE,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = file_step_image_read_any,
    .fail_cleanup = cleanup_close,
    .work = work,
    .finish = finish_report,
    .refused_image_hint = save_file_hint,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smverify, argc, argv);
}
