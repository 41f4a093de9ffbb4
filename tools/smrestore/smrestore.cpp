// smrestore: erases the card block by block and programs a card image onto
// it; with /c each page's ECC is brought into line with its data on the way.
// An image without spare areas has each page made from its 512 data bytes.
// The image is opened read-only and never changed.
#include <cerrno>
#include <cstdio>

#include "adapter.h"
#include "flash.h"
#include "cardwrite.h"
#include "frame.h"
#include "savefile.h"
#include "pageecc.h"
#include "progress.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Force restoring."},
    {'c', &settings.correct, nullptr, nullptr, "Correct EDC."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {},
};

const char *const usage_forms[] = {"<filename>", nullptr};

// The next page of the image, in card order: 528 bytes as they are, or made
// from the next 512 data bytes of an image without spare areas (page_size
// 512). False (with the message) when the read comes up short.
bool next_page(FILE *file, uint16_t page_size, uint8_t *page, uint16_t address) {
    if (fread(page, 1, page_size, file) < page_size) {
        const int why = ferror(file) ? errno : 0;
        progress_message_follows();
        fprintf(stderr, "\nCan not read page #%d from the image file.\n", address);
        tell_reason(why, "The file is shorter than when the run began.");
        return false;
    }
    if (page_size == PAGE_DATA_SIZE) ecc_make_page(page, page);
    return true;
}

// Erases each block, then programs its 16 pages read one by one from the
// image; a page of nothing but 0xFF is left as the erase made it. With /v the
// block is read back once its pages are programmed. Stops at the first block
// or page that fails all its attempts, and at a read that comes up short (the
// image's size was checked, so that is an I/O error).
int16_t restore_image(uint16_t base, FILE *file, uint16_t page_size) {
    uint8_t block_pages[BLOCK_SIZE];
    int32_t programmed = 0, programmed_blocks = 0;
    for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
        bool block_programmed = false;
        if (tool_interrupted()) return -1;
        progress_block(int16_t(block + 1), PROGRESS_RETURN_AFTER);
        const uint16_t first = uint16_t(block * PAGES_PER_BLOCK);
        if (!erase_block_attempts(base, block)) {
            tool_tell_write_failure();
            return -1;
        }
        for (int16_t p = 0; p < int16_t(PAGES_PER_BLOCK); p++) {
            if (tool_interrupted()) return -1;
            const uint16_t address = uint16_t(first + p);
            uint8_t *page = block_pages + p * PAGE_SIZE;
            if (!next_page(file, page_size, page, address)) return -1;
            if (settings.correct && ecc_fix_page(page) != 0) {
                progress_message_follows();
                fprintf(stderr, "\nCorrected EDC at block:%d page %d.\n", block + 1, p);
            }
            if (!program_page_unless_erased(base, page, address)) {
                tool_tell_write_failure();
                return -1;
            }
            if (!page_is_erased(page)) {
                programmed++;
                block_programmed = true;
            }
        }
        programmed_blocks += block_programmed ? 1 : 0;
        if (settings.verify && !verify_block(base, block, block_pages)) {
            tool_tell_write_failure();
            return -1;
        }
    }
    tell_programmed(programmed, programmed_blocks, PAGE_COUNT - programmed);
    return 0;
}

int16_t work(tool_run *run) {
    return restore_image(run->base, run->file, run->image_page_size);
}

const tool_def smrestore = {
    .options = option_table,
    .forms = usage_forms,
    .notes = nullptr,
    .plain_args = PLAIN_FILE,
    .card_control = ADAPTER_OPEN_WRITE,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = confirm_all_data_lost,
    .file_step = file_step_image_read_any,
    .fail_cleanup = cleanup_close,
    .work = work,
    .finish = finish_close,
    .refused_image_hint = save_file_hint,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smrestore, argc, argv);
}
