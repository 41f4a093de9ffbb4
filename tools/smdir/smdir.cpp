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
        adapter_write_byte(run->base, 1, ADAPTER_CLOSE);
        return 1;
    }
    if (version != KNOWN_VERSION) fprintf(stderr, "Warning:Unknown version: %d\n", version);
    return list_card(run->base, run->file ? run->file : stdout) == LIST_DONE ? 0 : 1;
}

const tool_def smdir_tool = {
    "bo",
    "Usage: %s [/b] [/o<filename to output>]\n",
    usage_lines,
    PLAIN_OUTPUT,
    ADAPTER_OPEN_READ,
    "Make sure SmartMedia is set correctly.(%02Xh)\n",
    nullptr,
    file_step_output,
    nullptr, // an output file stays open until the program ends
    smdir_work,
    finish_close,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smdir_tool, argc, argv);
}
