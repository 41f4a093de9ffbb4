// smdelete: deletes saves from the card's root, or single files and empty
// sub-directories inside saves, in place, as the console does: the entry
// stops existing first (one journaled write), then every entry below it is
// marked deleted and its clusters freed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adapter.h"
#include "frame.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "progress.h"
#include "save.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Delete without asking."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {},
};

const char *const usage_forms[] = {"<save>[/<path>]...", nullptr};

mcfs_writer writer;

// Every line after a write gets a clean line: on a terminal the block
// line is blanked first.
void tell(const std::string &message) {
    progress_end();
    if (!message.empty()) fprintf(stderr, "%s\n", message.c_str());
}

// What a name on the command line deletes: a save, or (SAVE/PATH) one file
// or one empty sub-directory of a save.
struct target {
    const char *name;
    std::vector<std::string> parts;
};
std::vector<target> targets;

// Finds the target on the card as it is now: LOCATED, or NOT_THERE (nothing
// there, a directory that is not empty) or UNREADABLE (the card could not
// be read as far), the line said.
enum locate_result : uint8_t { LOCATED, NOT_THERE, UNREADABLE };
locate_result locate(const target &t, mcfs_place *place) {
    mcfs_place_result found;
    if (!mcfs_find_place(&writer, t.parts, place, &found)) {
        tell(writer.message);
        return UNREADABLE;
    }
    if (found != PLACE_FOUND) {
        if (t.parts.size() == 1)
            tell(std::string("There is no save \"") + t.name + "\" on the card.");
        else
            tell(std::string("There is no file \"") + t.name + "\" on the card.");
        return NOT_THERE;
    }
    if (t.parts.size() == 1) return LOCATED;
    const mcfs_dir &dir = place->dirs.back();
    const root_slot &at = dir.entries[size_t(place->slot)];
    if (!(at.entry[ENTRY_MODE] & MODE_DIRECTORY)) return LOCATED;
    mcfs_dir inside;
    if (!mcfs_open_dir(&writer, dir, place->slot, &inside)) {
        tell(writer.message);
        return UNREADABLE;
    }
    if (mcfs_dir_is_empty(inside)) return LOCATED;
    tell(std::string("The directory \"") + t.name + "\" is not empty; it is not deleted.");
    return NOT_THERE;
}

// The root index of the save a located target is or lies in.
int32_t save_slot(const target &t, const mcfs_place &place) {
    return t.parts.size() == 1 ? place.slot : place.dirs[1].save_index;
}

// Deletes each named save or file; every name is looked up and checked
// before anything is written, and a name the card does not hold or a fault
// that makes a delete unsafe fails the run untouched.
int16_t delete_all() {
    const mcfs_write_result checked = mcfs_writer_check(&writer);
    for (const std::string &note : writer.walk.view.notes) fprintf(stderr, "%s\n", note.c_str());
    if (checked != MCFS_WRITE_OK) {
        if (checked != MCFS_WRITE_INTERRUPTED) tell(writer.message);
        return 1;
    }
    int16_t result = 0;
    for (const target &t : targets) {
        mcfs_place place;
        const locate_result found = locate(t, &place);
        if (found == UNREADABLE) return 1;
        if (found != LOCATED) {
            result = 1;
        } else if (mcfs_writer_allows(&writer, save_slot(t, place)) != MCFS_WRITE_OK) {
            tell(writer.message);
            return 1;
        }
    }
    if (result != 0) return result;
    for (const target &t : targets) {
        if (tool_interrupted()) return 1;
        progress_end();
        if (!settings.force && !ask_yes_no("Delete %s from the card?[y/n]", t.name)) {
            if (tool_interrupted()) return 1;
            result = 1;
            continue;
        }
        // The card is read again: an earlier delete of this run changed it.
        mcfs_place place;
        if (locate(t, &place) != LOCATED) return 1;
        const mcfs_write_result r = mcfs_delete_entry(&writer, place.dirs.back(), place.slot);
        if (r != MCFS_WRITE_OK) {
            if (r != MCFS_WRITE_INTERRUPTED) tell(writer.message);
            // What a failed write leaves: the old state or the new one, once
            // a pending journal is completed.
            if (r == MCFS_WRITE_FAILED)
                fprintf(stderr,
                        "%s is not deleted; after smcheck /r the card holds it as before this "
                        "run or deleted.\n",
                        t.name);
            return 1;
        }
        progress_end();
        printf("%s deleted.\n", t.name);
        fflush(stdout);
    }
    return result;
}

// Every name is split before the card is touched: a path that can not name
// a file of a save is refused with one line.
int16_t smdelete_file_step(tool_run *) {
    targets.clear();
    for (int16_t i = 0; i < settings.name_count; i++) {
        // A name given twice is taken once.
        bool seen = false;
        for (const target &other : targets) seen = seen || strcmp(other.name, settings.names[i]) == 0;
        if (seen) continue;
        target t{settings.names[i], {}};
        std::string why;
        if (strchr(t.name, '/') && !save_path_split(t.name, &t.parts, &why)) {
            fprintf(stderr, "\"%s\" names no file of a save: %s.\n",
                    save_printable(t.name).c_str(), why.c_str());
            return 1;
        }
        if (t.parts.empty()) t.parts.push_back(t.name);
        targets.push_back(std::move(t));
    }
    return 0;
}

int16_t smdelete_work(tool_run *run) {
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
    .file_step = smdelete_file_step,
    .fail_cleanup = nullptr,
    .work = smdelete_work,
    .finish = nullptr,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smdelete_tool, argc, argv);
}
