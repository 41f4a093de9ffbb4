// smupdate: repairs the ECC inside a card image file and carries the repair
// onto the card, erasing and programming only the blocks that changed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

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
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {},
};

const char *const usage_forms[] = {"<filename>", nullptr};

const char *const usage_notes[] = {
    "This program will program blocks that have corrupted page(s) in the file.\n",
    "These EDC in the file would be corrected before writing into SmartMedia.\n",
    nullptr,
};

const char *const confirm_texts[] = {
    "Press y to update.[y/n]",
    nullptr,
};

// An image without spare areas holds no ECC to repair: refused by its size,
// before the adapter is touched. Everything else goes to the usual checks.
int16_t update_file_step(tool_run *run) {
    struct stat st {};
    if (stat(settings.file_name, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == DATA_IMAGE_SIZE) {
        fputs("This image has no spare areas, so it has no ECC to repair; use smrestore to "
              "program it.\n",
              stderr);
        return 1;
    }
    return file_step_image_update(run);
}

// The quarters of a block whose stored ECC points at one flipped data bit.
// smupdate keeps the data as the image holds it and rewrites the ECC, which
// makes the flipped bit the page's content for good; each is told on one
// line once the block's progress line is complete.
struct data_bit_note {
    uint16_t page_address;
    uint8_t quarter, byte, bit;
};
struct block_notes {
    data_bit_note notes[PAGES_PER_BLOCK * 4];
    int16_t count;
};

void note_data_bits(block_notes *n, const uint8_t *page, uint16_t page_address) {
    const ecc_page_result r = ecc_classify_page(page, nullptr);
    for (uint8_t q = 0; q < 4; q++)
        if (r.quarters[q].state == ECC_QUARTER_DATA_BIT)
            n->notes[n->count++] = {page_address, q, r.quarters[q].byte, r.quarters[q].bit};
}

void tell_data_bits(const block_notes &n) {
    for (int16_t i = 0; i < n.count; i++) {
        const data_bit_note &d = n.notes[i];
        fprintf(stderr,
                "Page #%d quarter %d: its ECC points at data bit %d of byte %d; the data is kept "
                "and its new ECC makes that bit permanent.\n",
                d.page_address, d.quarter, d.bit, d.byte);
    }
}

// Writes the corrected block back at its place in the image, flushed so
// that a failure shows here and names this block.
bool write_back(FILE *file, const uint8_t *block_buffer, int32_t offset) {
    if (fseek(file, offset, SEEK_SET) != 0) return false;
    if (fwrite(block_buffer, PAGE_SIZE, PAGES_PER_BLOCK, file) < PAGES_PER_BLOCK) return false;
    return fflush(file) == 0;
}

// Checks every block of the image; a block with a rewritten ECC group is
// written back into the file (before the erase, so a later run finds it in
// order) and then erased and programmed on the card. Blocks already in order
// cost no card traffic.
int16_t update_image(uint16_t base, FILE *file) {
    uint8_t *buffer = static_cast<uint8_t *>(malloc(BLOCK_SIZE));
    if (!buffer) {
        fprintf(stderr, "malloc(%d) failed.\n", BLOCK_SIZE);
        return -1;
    }
    int16_t result = 0;
    int32_t updated_blocks = 0, pages_programmed = 0;
    for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
        if (tool_interrupted()) {
            result = -1;
            break;
        }
        progress_block(int16_t(block + 1), PROGRESS_RETURN_BEFORE);
        const int32_t offset = int32_t(block) * BLOCK_SIZE;
        // The image's size was checked, so a short read is an I/O error.
        if (fseek(file, offset, SEEK_SET) != 0 ||
            fread(buffer, PAGE_SIZE, PAGES_PER_BLOCK, file) < PAGES_PER_BLOCK) {
            const int why = ferror(file) ? errno : 0;
            progress_message_follows();
            fprintf(stderr, "\nCan not read block #%d from the image file.\n", block);
            tell_reason(why, "The file is shorter than when the run began.");
            result = -1;
            break;
        }
        int16_t fixed = 0;
        block_notes notes{};
        for (int16_t p = 0; p < int16_t(PAGES_PER_BLOCK); p++) {
            uint8_t *page = buffer + p * PAGE_SIZE;
            note_data_bits(&notes, page, uint16_t(block * PAGES_PER_BLOCK + p));
            fixed = int16_t(fixed + ecc_fix_page(page));
        }
        if (fixed == 0) continue;

        progress_text(" Update!\n");
        tell_data_bits(notes);
        updated_blocks++;
        for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++)
            pages_programmed += page_is_erased(buffer + p * PAGE_SIZE) ? 0 : 1;
        const bool written_back = write_back(file, buffer, offset);
        if (!written_back) {
            // The card still gets the corrected block; the run fails.
            const int why = errno;
            progress_message_follows();
            fprintf(stderr, "\nCan not write block #%d back into the image file.\n", block);
            tell_reason(why, "The file could not be written.");
            result = -1;
        }
        const bool programmed = write_block(base, block, buffer) &&
                                (!settings.verify || verify_block(base, block, buffer));
        if (!programmed) {
            tool_tell_write_failure();
            // The image already shows this block in order, so a later run
            // would not program it again: say what the card is left with.
            if (written_back)
                fprintf(stderr,
                        "Block #%d of the card is incomplete; the image already holds its "
                        "corrected form, and smrestore of the image programs the whole card.\n",
                        block);
            result = -1;
            break;
        }
    }
    free(buffer);
    if (result != 0) return result;
    if (updated_blocks == 0) {
        progress_end();
        fputs("No page needed its ECC repaired; nothing was programmed.\n", stderr);
    } else {
        tell_programmed(pages_programmed, updated_blocks,
                        updated_blocks * int32_t(PAGES_PER_BLOCK) - pages_programmed);
    }
    return 0;
}

int16_t work(tool_run *run) {
    return update_image(run->base, run->file);
}

const tool_def smupdate = {
    .options = option_table,
    .forms = usage_forms,
    .notes = usage_notes,
    .plain_args = PLAIN_FILE,
    .card_control = ADAPTER_OPEN_WRITE,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = confirm_texts,
    .file_step = update_file_step,
    .fail_cleanup = cleanup_close,
    .work = work,
    .finish = finish_close,
    .refused_image_hint = save_file_hint,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smupdate, argc, argv);
}
