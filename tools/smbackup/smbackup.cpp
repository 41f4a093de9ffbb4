// smbackup: copies the whole card into a card image file.
//
// The copy goes into a new temporary file next to the target and replaces the
// target only once every page is written and on disk, so a backup that fails
// at any point leaves an existing image exactly as it was.
#include <cstdio>
#include <sys/stat.h>

#include "adapter.h"
#include "flash.h"
#include "frame.h"
#include "replace.h"

namespace {

const char *const usage_lines[] = {
    "/b : Bidirectional mode.\n",
    nullptr,
};

replace_file target;

// State of one backup loop, handed to backup_page through flash_read_pages.
struct backup_state {
    FILE *file;
    int16_t pages;    // pages written so far
    int16_t failures; // -1 after the write that stopped the copy
};

// Existence test and overwrite question, then the file the copy goes to.
// Nothing here touches the adapter.
int16_t backup_file_step(tool_run *run) {
    const char *name = settings.file_name;
    struct stat st {};
    bool exists = lstat(name, &st) == 0;
    if (exists && !ask_yes_no("File %s exists. Back up anyway?[y/n]", name)) return 1;
    if (replace_open(&target, name) != 0) {
        fprintf(stderr, "Can not open file \"%s\".\n", name);
        return 1;
    }
    run->file = target.file;
    run->extra = &target;
    return 0;
}

void discard(tool_run *run) {
    replace_discard(&target);
    run->file = nullptr;
}

// The end of a run whose work ran: a complete copy takes the target's place;
// anything else is thrown away.
int16_t backup_finish(tool_run *run, int16_t work_result) {
    if (work_result != 0) {
        discard(run);
        return 0;
    }
    run->file = nullptr;
    if (replace_commit(&target) != 0) {
        printf("\nWrite failed.\n");
        return -1;
    }
    return 0;
}

// Called by flash_read_pages after each page; non-zero stops the read.
int16_t backup_page(uint8_t *page, void *user) {
    backup_state *state = static_cast<backup_state *>(user);
    if (tool_interrupted()) return -1;
    if (state->pages % PAGES_PER_BLOCK == 0) {
        printf("Block#%04d/1024\r", state->pages / PAGES_PER_BLOCK + 1);
        fflush(stdout);
    }
    if (fwrite(page, 1, PAGE_SIZE, state->file) < PAGE_SIZE) {
        printf("\nWrite failed.\n");
        state->failures--;
        return -1;
    }
    state->pages++;
    return 0;
}

// Reads all pages with one read command, each handed to the file at once.
int16_t backup_image(uint16_t base, FILE *file) {
    uint8_t page[PAGE_SIZE];
    backup_state state{file, 0, 0};
    if (flash_read_pages(base, page, 0, int16_t(PAGE_COUNT), backup_page, &state) != 0) {
        fputs("SmartMedia did not answer the read command; no backup was written.\n", stderr);
        return -1;
    }
    if (state.failures != 0) return state.failures;
    // Fewer pages than the card holds only after an interrupt.
    return state.pages == int16_t(PAGE_COUNT) ? 0 : -1;
}

int16_t work(tool_run *run) {
    return backup_image(run->base, run->file);
}

const tool_def smbackup = {
    .letters = "b",
    .usage = "Usage: %s [/b] <filename>\n",
    .usage_lines = usage_lines,
    .plain_args = PLAIN_FILE,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = backup_file_step,
    .fail_cleanup = discard,
    .work = work,
    .finish = backup_finish,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smbackup, argc, argv);
}
