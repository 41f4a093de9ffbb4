// smupdate: repairs the ECC inside a card image file and carries the repair
// onto the card, erasing and programming only the blocks that changed.
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "adapter.h"
#include "flash.h"
#include "cardwrite.h"
#include "frame.h"
#include "pageecc.h"

namespace {

const char *const usage_lines[] = {
    "/b : Bidirectional mode.\n",
    "/f : Force restoring.\n",
    "/v : Verify each block after writing.\n",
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
    for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
        if (tool_interrupted()) {
            result = -1;
            break;
        }
        printf("\rBlock#%04d/1024", block + 1);
        fflush(stdout);
        const int32_t offset = int32_t(block) * BLOCK_SIZE;
        // The image's size was checked, so a short read is an I/O error.
        if (fseek(file, offset, SEEK_SET) != 0 ||
            fread(buffer, PAGE_SIZE, PAGES_PER_BLOCK, file) < PAGES_PER_BLOCK) {
            fprintf(stderr, "\nCan not read block #%d from the image file.\n", block);
            result = -1;
            break;
        }
        int16_t fixed = 0;
        for (int16_t p = 0; p < int16_t(PAGES_PER_BLOCK); p++)
            fixed = int16_t(fixed + ecc_fix_page(buffer + p * PAGE_SIZE));
        if (fixed == 0) continue;

        printf(" Update!\n");
        fflush(stdout);
        const bool written_back = write_back(file, buffer, offset);
        if (!written_back) {
            // The card still gets the corrected block; the run fails.
            fprintf(stderr, "\nCan not write block #%d back into the image file.\n", block);
            result = -1;
        }
        const bool programmed = write_block(base, block, buffer) &&
                                (!settings.verify || verify_block(base, block, buffer));
        if (!programmed) {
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
    return result;
}

int16_t work(tool_run *run) {
    return update_image(run->base, run->file);
}

const tool_def smupdate = {
    .letters = "bfv",
    .usage = "Usage: %s [/b] [/f] [/v] <filename>\n",
    .usage_lines = usage_lines,
    .plain_args = PLAIN_FILE,
    .card_control = ADAPTER_OPEN_WRITE,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = confirm_texts,
    .file_step = update_file_step,
    .fail_cleanup = cleanup_close,
    .work = work,
    .finish = finish_close,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smupdate, argc, argv);
}
