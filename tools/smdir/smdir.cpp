// smdir: checks that the card holds a memory-card file system and prints
// its volume text and directory tree, to stdout or to the /o file.
#include "adapter.h"
#include "frame.h"
#include "smdir_walk.h"

namespace {

const char *const usage_lines[] = {"/b : Bidirectional mode.\n", nullptr};

int16_t smdir_work(tool_run *run) {
    bool unreadable = false;
    const int16_t version = check_superblock(run->base, &unreadable);
    if (unreadable) return 1;
    if (version < 0) {
        fputs("This can not be a PlayStation2 format.\n", stderr);
        tool_close_adapter(run);
        return 1;
    }
    if (version != KNOWN_VERSION) fprintf(stderr, "Warning:Unknown version: %d\n", version);
    return list_card(run->base, run->file ? run->file : stdout) == LIST_DONE ? 0 : 1;
}

const tool_def smdir_tool = {
    .letters = "bo",
    .usage = "Usage: %s [/b] [/o<filename to output>]\n",
    .usage_lines = usage_lines,
    .plain_args = PLAIN_OUTPUT,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "Make sure SmartMedia is set correctly.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = file_step_output,
    .fail_cleanup = nullptr, // an output file stays open until the program ends
    .work = smdir_work,
    .finish = finish_output,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smdir_tool, argc, argv);
}
