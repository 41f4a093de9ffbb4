// smformat: erases every block of the card and writes a fresh memory-card
// file system, as a console's format leaves it. A block that fails all its
// erase attempts goes into the bad-block list and the format goes on.
#include <cstdio>
#include <ctime>

#include "adapter.h"
#include "cardwrite.h"
#include "flash.h"
#include "format.h"
#include "frame.h"

namespace {

const char *const usage_lines[] = {
    "/b : Bidirectional mode.\n",
    "/f : Force formatting.\n",
    "/v : Verify each block after writing.\n",
    nullptr,
};

// Erases every block in turn; a block that fails every attempt is entered
// in the plan's bad-block list, unless the file system needs it or the list
// is full.
int16_t erase_all(uint16_t base, format_plan *plan) {
    for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
        if (tool_interrupted()) return -1;
        printf("Block#%04d/1024\r", block + 1);
        fflush(stdout);
        if (erase_block_attempts(base, block)) continue;
        if (format_block_is_essential(block)) {
            fprintf(stderr,
                    "Block#%d holds the file system's own structures, so the card can "
                    "not be formatted.\n",
                    block);
            return -1;
        }
        if (!format_add_bad_block(plan, block)) {
            fprintf(stderr,
                    "More than %d blocks failed to erase, so the card can not be "
                    "formatted.\n",
                    FORMAT_MAX_BAD_BLOCKS);
            return -1;
        }
        fprintf(stderr, "Block#%d goes into the bad-block list; the format goes on.\n", block);
    }
    return 0;
}

// Programs the blocks that hold the new file system (the erase made the
// rest); with /v each is read back.
int16_t program_system(uint16_t base, const format_plan &plan) {
    static uint8_t pages[BLOCK_SIZE];
    for (int16_t block = 0; block < FORMAT_SYSTEM_BLOCKS; block++) {
        if (tool_interrupted()) return -1;
        if (!format_block_pages(plan, block, pages)) continue;
        const auto first = uint16_t(block * PAGES_PER_BLOCK);
        for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++)
            if (!program_page_unless_erased(base, pages + p * PAGE_SIZE, uint16_t(first + p)))
                return -1;
        if (settings.verify && !verify_block(base, block, pages)) return -1;
    }
    return 0;
}

int16_t work(tool_run *run) {
    format_plan plan;
    format_plan_init(&plan, time(nullptr));
    if (erase_all(run->base, &plan) != 0) return -1;
    return program_system(run->base, plan);
}

const tool_def smformat = {
    .letters = "bfv",
    .usage = "Usage: %s [/b] [/f] [/v]\n",
    .usage_lines = usage_lines,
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
