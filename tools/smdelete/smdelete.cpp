// smdelete: deletes saves from the card's root in place, as the console
// does: the save's entry stops existing first (one journaled write), then
// its file entries are marked deleted and its clusters freed.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "adapter.h"
#include "frame.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "progress.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Delete without asking."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {},
};

const char *const usage_forms[] = {"<save>...", nullptr};

mcfs_writer writer;

// Every line after a write gets a clean line: on a terminal the block
// line is blanked first.
void tell(const std::string &message) {
    progress_end();
    if (!message.empty()) fprintf(stderr, "%s\n", message.c_str());
}

// The names to delete, each once, in the order first given.
std::vector<std::string> distinct_names() {
    std::vector<std::string> names;
    for (int16_t i = 0; i < settings.name_count; i++) {
        bool seen = false;
        for (const std::string &n : names) seen = seen || n == settings.names[i];
        if (!seen) names.push_back(settings.names[i]);
    }
    return names;
}

// Deletes each named save; every name is looked up and checked before
// anything is written, and a name the root does not hold or a fault that
// makes a delete unsafe fails the run untouched.
int16_t delete_all() {
    std::vector<root_slot> root;
    const std::vector<std::string> names = distinct_names();
    const mcfs_write_result checked = mcfs_writer_check(&writer);
    for (const std::string &note : writer.walk.view.notes) fprintf(stderr, "%s\n", note.c_str());
    if (checked != MCFS_WRITE_OK) {
        if (checked != MCFS_WRITE_INTERRUPTED) tell(writer.message);
        return 1;
    }
    if (!mcfs_root_entries(&writer, &root)) {
        tell(writer.message);
        return 1;
    }
    int16_t result = 0;
    for (const std::string &name : names) {
        const int32_t slot = mcfs_find_save(root, name.c_str());
        if (slot < 0) {
            fprintf(stderr, "There is no save \"%s\" on the card.\n", name.c_str());
            result = 1;
        } else if (mcfs_writer_allows(&writer, slot) != MCFS_WRITE_OK) {
            tell(writer.message);
            return 1;
        }
    }
    if (result != 0) return result;
    for (const std::string &name_text : names) {
        const char *name = name_text.c_str();
        if (tool_interrupted()) return 1;
        progress_end();
        if (!settings.force && !ask_yes_no("Delete %s from the card?[y/n]", name)) {
            if (tool_interrupted()) return 1;
            result = 1;
            continue;
        }
        // The root is read again: an earlier delete of this run changed it.
        const int32_t slot = mcfs_root_entries(&writer, &root) ? mcfs_find_save(root, name) : -1;
        if (slot < 0) {
            if (!writer.message.empty())
                tell(writer.message);
            else
                tell(std::string("There is no save \"") + name + "\" on the card.");
            return 1;
        }
        const mcfs_write_result r = mcfs_delete_save(&writer, root[size_t(slot)]);
        if (r != MCFS_WRITE_OK) {
            if (r != MCFS_WRITE_INTERRUPTED) tell(writer.message);
            // What a failed write leaves: the old state or the new one, once
            // a pending journal is completed.
            if (r == MCFS_WRITE_FAILED)
                fprintf(stderr,
                        "%s is not deleted; after smcheck /r the card holds it as before this "
                        "run or deleted.\n",
                        name);
            return 1;
        }
        progress_end();
        printf("%s deleted.\n", name);
        fflush(stdout);
    }
    return result;
}

int16_t smdelete_work(tool_run *run) {
    mcfs_format_lines format_lines;
    const int16_t format = mcfs_check_format(run->base, false, false, &format_lines);
    fputs(format_lines.out.c_str(), stdout);
    fputs(format_lines.err.c_str(), stderr);
    if (format == MCFS_NOT_FORMAT) tool_close_adapter(run);
    if (format < 0) return 1;
    std::string note;
    const mcfs_write_result opened =
        mcfs_writer_start(&writer, run->base, settings.verify != 0, &note);
    writer.progress.block_written = tool_show_block;
    if (!note.empty()) printf("%s\n", note.c_str());
    fflush(stdout);
    int16_t result = 1;
    if (opened == MCFS_WRITE_OK)
        result = delete_all();
    else
        tell(writer.message);
    mcfs_writer_close(&writer);
    return result;
}

const tool_def smdelete_tool = {
    .options = option_table,
    .forms = usage_forms,
    .notes = nullptr,
    .plain_args = PLAIN_LIST,
    .card_control = ADAPTER_OPEN_WRITE,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = nullptr,
    .fail_cleanup = nullptr,
    .work = smdelete_work,
    .finish = nullptr,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smdelete_tool, argc, argv);
}
