// smundelete: brings back deleted saves, and files or directories deleted
// inside a save, while every cluster they held is still free. Everything
// named is judged together before anything is written; then each one that
// can come back is written in the order that a cut can not turn into half a
// save: the table, the entries inside, the entry itself.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter.h"
#include "frame.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "progress.h"
#include "undelete.h"

namespace {

const char *slot_text; // /n<slot>
int32_t slot = -1;

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {'n', nullptr, &slot_text, "[/n<slot>]",
     "The deleted entry in that slot of its directory (smdir /s /u shows it)."},
    {},
};

const char *const usage_forms[] = {"<save>[/<path>]...", nullptr};

mcfs_writer writer;

void tell(const std::string &message) {
    progress_end();
    if (!message.empty()) fprintf(stderr, "%s\n", message.c_str());
}

int16_t undelete_all() {
    // The check before writing: the walk of the whole card, on which every
    // name is judged.
    const mcfs_write_result checked = mcfs_writer_check(&writer);
    if (checked != MCFS_WRITE_OK) {
        if (checked != MCFS_WRITE_INTERRUPTED) tell(writer.message);
        return 1;
    }
    int16_t result = 0;
    std::vector<undelete_plan> plans;
    for (int16_t i = 0; i < settings.name_count; i++) {
        undelete_plan plan;
        std::string refusal;
        int32_t save = WALK_NO_SAVE;
        switch (undelete_find(&writer.walk, settings.names[i], slot, &plan, &save, &refusal)) {
        case UNDELETE_FAILED:
            tell(refusal);
            return 1;
        case UNDELETE_REFUSED:
            tell(refusal);
            result = 1;
            continue;
        case UNDELETE_FOUND:
            break;
        }
        // A fault in the save a file comes back to refuses the run.
        const int32_t root_index =
            save == WALK_NO_SAVE ? -1 : writer.walk.saves[size_t(save)].index;
        if (mcfs_writer_allows(&writer, root_index) != MCFS_WRITE_OK) {
            tell(writer.message);
            return 1;
        }
        // The same entry named twice comes back once.
        bool again = false;
        for (const undelete_plan &p : plans)
            again = again || (p.cluster == plan.cluster && p.index == plan.index);
        if (!again) plans.push_back(plan);
    }
    undelete_check_together(&plans);
    for (const undelete_plan &plan : plans) {
        if (tool_interrupted()) return 1;
        if (!plan.recoverable) {
            tell("\"" + plan.shown + "\" can not come back: " + plan.reason + ".");
            result = 1;
            continue;
        }
        const mcfs_write_result r = mcfs_undelete(&writer, plan);
        if (r != MCFS_WRITE_OK) {
            if (r != MCFS_WRITE_INTERRUPTED) tell(writer.message);
            return 1;
        }
        progress_end();
        printf("%s: %ld %s, %" PRIu64 " %s recovered.\n", plan.shown.c_str(), long(plan.files),
               plan.files == 1 ? "file" : "files", plan.bytes, plan.bytes == 1 ? "byte" : "bytes");
        fflush(stdout);
    }
    return result;
}

int16_t smundelete_work(tool_run *run) {
    mcfs_write_begin begin;
    mcfs_writer_begin(&writer, run->base, settings.verify != 0, true, &begin);
    fputs(begin.lines.out.c_str(), stdout);
    fputs(begin.lines.err.c_str(), stderr);
    fflush(stdout);
    if (begin.format == MCFS_NOT_FORMAT) tool_close_adapter(run);
    if (begin.format < 0) return 1;
    writer.progress.block_written = tool_show_block;
    int16_t result = 1;
    if (begin.opened == MCFS_WRITE_OK)
        result = undelete_all();
    else
        tell(writer.message);
    mcfs_writer_close(&writer);
    return result;
}

// /n names one slot, so it goes with one name.
bool slot_with_one_name() {
    if (!slot_text) return true;
    char *end = nullptr;
    const long n = slot_text[0] >= '0' && slot_text[0] <= '9' ? strtol(slot_text, &end, 10) : -1;
    if (n < 0 || n > 0x7FFFFFFF || *end != '\0')
        usage_error("smundelete", "/n needs a slot number, as in /n5");
    slot = int32_t(n);
    return settings.name_count == 1;
}

const tool_def smundelete_tool = {
    .options = option_table,
    .forms = usage_forms,
    .notes = nullptr,
    .plain_args = PLAIN_LIST,
    .card_control = ADAPTER_OPEN_WRITE,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = nullptr,
    .fail_cleanup = nullptr,
    .work = smundelete_work,
    .finish = nullptr,
    .plain_ok = slot_with_one_name,
    .names_expected = "saves (one with /n)",
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smundelete_tool, argc, argv);
}
