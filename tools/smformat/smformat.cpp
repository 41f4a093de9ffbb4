// smformat: erases every block of the card and writes a fresh memory-card
// file system, as a console's format leaves it, in an order that a cut at
// any moment leaves the old file system or one smcheck /r makes the new
// one. A block that fails all its erase attempts goes into the bad-block
// list and the format goes on; a card that stops answering ends the run
// without blaming any block.
#include <cstdio>

#include "adapter.h"
#include "flash.h"
#include "format.h"
#include "frame.h"
#include "progress.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Force formatting."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {},
};

void progress(int16_t step, void *) {
    progress_block(int16_t(step + 1), PROGRESS_RETURN_AFTER);
}

void erase_failed(int16_t block, void *) {
    progress_message_follows();
    fprintf(stderr, "\nSorry, failed to erase block#%d\n", block);
}

void bad_block(int16_t block, void *) {
    progress_end(); // on a terminal the line is ended first
    fprintf(stderr, "Block#%d goes into the bad-block list; the format goes on.\n", block);
}

int16_t work(tool_run *run) {
    format_plan plan;
    format_plan_init(&plan);
    // A pending journal is settled first; the bad blocks of the format
    // before stay bad (a page 0 that can not be read gives none).
    std::string note;
    int16_t kept = 0;
    int32_t where = 0;
    format_result r =
        format_read_card(run->base, &plan, settings.verify != 0, &note, &kept, &where);
    if (!note.empty()) printf("%s\n", note.c_str());
    if (kept < 0)
        fputs("The card's superblock is not of the standard layout, so its bad-block list "
              "is not kept.\n",
              stderr);
    for (int16_t i = 0; i < kept; i++)
        fprintf(stderr, "Block#%lu stays in the bad-block list.\n",
                (unsigned long)plan.bad_blocks[i]);
    if (r == FORMAT_DONE)
        r = mcfs_format_card(run->base, &plan, settings.verify != 0,
                             {progress, erase_failed, bad_block, nullptr}, &where);
    const int block = int(where);
    if (r == FORMAT_CARD_LOST) {
        progress_message_follows();
        fprintf(stderr,
                "\nSmartMedia stopped answering at block#%d, so the format is not complete.\n",
                block);
    }
    if (r == FORMAT_PROGRAM_FAILED) {
        progress_message_follows();
        fprintf(stderr, "\nSorry, failed to write page #%d\n", block);
    }
    if (r == FORMAT_VERIFY_FAILED) tool_tell_write_failure();
    if (r == FORMAT_ESSENTIAL_BAD)
        fprintf(stderr,
                "Block#%d holds the file system's own structures, so the card can not be "
                "formatted.\n",
                block);
    if (r == FORMAT_TOO_MANY_BAD)
        fprintf(stderr, "More than %d blocks failed to erase, so the card can not be formatted.\n",
                FORMAT_MAX_BAD_BLOCKS);
    char elapsed[40];
    if (r == FORMAT_DONE) progress_summary("Formatted the card in %s.", progress_elapsed(elapsed));
    return r == FORMAT_DONE ? 0 : -1;
}

const tool_def smformat = {
    .options = option_table,
    .forms = nullptr,
    .notes = nullptr,
    .plain_args = PLAIN_NONE,
    .card_control = ADAPTER_OPEN_WRITE,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = confirm_all_data_lost,
    .file_step = nullptr,
    .fail_cleanup = nullptr,
    .work = work,
    .finish = nullptr,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smformat, argc, argv);
}
