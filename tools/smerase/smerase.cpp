// smerase: erases every block of the card.
#include <cstdio>

#include "adapter.h"
#include "flash.h"
#include "cardwrite.h"
#include "frame.h"
#include "progress.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Force restoring."},
    {},
};

// Erases blocks 0 to 1023 in turn, each up to ERASE_ATTEMPTS times; stops at
// the first block that fails them all.
int16_t erase_card(uint16_t base) {
    for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
        if (tool_interrupted()) return -1;
        progress_block(int16_t(block + 1), PROGRESS_RETURN_AFTER);
        if (!erase_block_attempts(base, block)) {
            tool_tell_write_failure();
            return -1;
        }
    }
    char elapsed[40];
    progress_summary("Erased %d blocks in %s.", BLOCK_COUNT, progress_elapsed(elapsed));
    return 0;
}

int16_t work(tool_run *run) {
    return erase_card(run->base);
}

const tool_def smerase = {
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
    return tool_main(&smerase, argc, argv);
}
