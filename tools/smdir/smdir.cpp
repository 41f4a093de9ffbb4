// smdir: checks that the card holds a memory-card file system and prints
// its volume text and directory tree, to stdout or to the /o file.
#include "adapter.h"
#include "frame.h"
#include "smdir_saves.h"
#include "smdir_walk.h"

namespace {

int16_t undeletable; // /u

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'s', &settings.saves, nullptr, nullptr,
     "Saves only: name, title, size, local time; free space."},
    {'u', &undeletable, nullptr, nullptr,
     "With /s, the deleted saves instead: slot, and whether each can come back."},
    {'o', nullptr, &settings.output_name, "[/o<filename to output>]",
     "Write the listing to the named file instead of standard output."},
    {},
};

int16_t smdir_work(tool_run *run) {
    bool not_memory_card = false;
    FILE *out = run->file ? run->file : stdout;
    const int16_t r = undeletable ? smdir_check_and_list_deleted(run->base, out, &not_memory_card)
                      : settings.saves
                          ? smdir_check_and_list_saves(run->base, out, &not_memory_card)
                          : smdir_check_and_list(run->base, out, &not_memory_card);
    if (not_memory_card) tool_close_adapter(run);
    return r;
}

const tool_def smdir_tool = {
    .options = option_table,
    .forms = nullptr,
    .notes = nullptr,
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
