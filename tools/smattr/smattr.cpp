// smattr: changes mode bits of saves, and of files and sub-directories in
// them, in place, as ATTRIB does on a disk: +p/-p protected (the console's
// browser will not copy a protected save), +h/-h hidden, +r/-r, +w/-w,
// +x/-x. Only the named entry's mode changes; its directory's "." and its
// parent's time stay. With no change it lists the bits of each name.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adapter.h"
#include "frame.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "pageview.h"
#include "progress.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {},
};

const char *const usage_forms[] = {"[+|-][phrwx]... <save>[/<path>]...", nullptr};

const char *const usage_notes[] = {
    "+ sets, - clears: p protected, h hidden, r read, w write, x execute.\n",
    "Without a change the bits of each name are listed. A save whose name\n",
    "begins with + or - is named after --.\n",
    nullptr,
};

// The bits, in the order the listing shows them.
const struct {
    char letter;
    uint16_t bit;
} bits[] = {
    {'p', MODE_PROTECTED}, {'h', MODE_HIDDEN},  {'r', MODE_READ},
    {'w', MODE_WRITE},     {'x', MODE_EXECUTE},
};

uint16_t bit_of(char c) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const auto &b : bits)
        if (b.letter == c) return b.bit;
    return 0;
}

// A change: + or - and one or more of the letters, in any case.
bool is_change(const char *arg) {
    if ((arg[0] != '+' && arg[0] != '-') || arg[1] == '\0') return false;
    for (const char *p = arg + 1; *p; p++)
        if (!bit_of(*p)) return false;
    return true;
}

struct target {
    const char *given;             // as on the command line
    std::vector<std::string> path; // the save, then the components inside it
    mcfs_entry_place place;
};

struct run_state {
    bool sorted = false;
    uint16_t set = 0, clear = 0; // the changes, the last one for a bit winning
    std::vector<target> targets;
};
run_state state;

// Sorts the plain arguments into changes and names, once the command line
// is scanned; a change is one only before a bare --.
void sort_arguments() {
    if (state.sorted) return;
    state.sorted = true;
    for (int16_t i = 0; i < settings.name_count; i++) {
        const char *arg = settings.names[i];
        if (i < settings.names_before_dashes && is_change(arg)) {
            for (const char *p = arg + 1; *p; p++) {
                const uint16_t bit = bit_of(*p);
                if (arg[0] == '+') {
                    state.set = uint16_t(state.set | bit);
                    state.clear = uint16_t(state.clear & ~bit);
                } else {
                    state.clear = uint16_t(state.clear | bit);
                    state.set = uint16_t(state.set & ~bit);
                }
            }
            continue;
        }
        target t{};
        t.given = arg;
        state.targets.push_back(t);
    }
}

bool has_changes() {
    return state.set != 0 || state.clear != 0;
}

bool names_given() {
    sort_arguments();
    return !state.targets.empty();
}

bool writes() {
    sort_arguments();
    return has_changes();
}

// A name for a message: control bytes as '?'.
std::string shown(const char *name) {
    return save_printable(name);
}

// Splits each name at '/' and checks its components, before the card is
// touched.
int16_t check_names(tool_run *) {
    sort_arguments();
    for (target &t : state.targets) {
        const std::string given = t.given;
        size_t from = 0;
        for (;;) {
            const size_t slash = given.find('/', from);
            t.path.push_back(given.substr(from, slash == std::string::npos ? slash : slash - from));
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        for (const std::string &c : t.path) {
            const char *why = c.empty()               ? "an empty name"
                              : c == "." || c == ".." ? "\".\" or \"..\""
                              : c.size() > 31         ? "longer than 31 bytes"
                                                      : nullptr;
            if (why) {
                fprintf(stderr, "\"%s\" is no save or path on a card: it holds %s%s.\n",
                        shown(t.given).c_str(), why[0] == 'l' ? "a name " : "", why);
                return 1;
            }
        }
    }
    return 0;
}

void tell(const std::string &message) {
    progress_end();
    if (!message.empty()) fprintf(stderr, "%s\n", message.c_str());
}

// The listing's line: each bit's letter when set, '-' when clear, then the
// name as given.
void list_line(const target &t) {
    const uint16_t mode = uint16_t(t.place.entry[ENTRY_MODE] | t.place.entry[ENTRY_MODE + 1] << 8);
    char letters[sizeof bits / sizeof bits[0] + 1] = {};
    for (size_t i = 0; i < sizeof bits / sizeof bits[0]; i++)
        letters[i] = mode & bits[i].bit ? char(bits[i].letter - 'a' + 'A') : '-';
    printf("%s  %s\n", letters, shown(t.given).c_str());
}

mcfs_writer writer;

// Each name is looked up, and with changes the card checked (a fault in
// the save a name lies in, or one that makes any write unsafe, refuses the
// run), before anything is written; the changed entries then go out in one
// journaled write per block.
int16_t change_or_list() {
    int16_t result = 0;
    for (target &t : state.targets) {
        const int8_t found = mcfs_find_entry(&writer, t.path, &t.place);
        if (found < 0) {
            tell(writer.message);
            return 1;
        }
        if (found == 0) {
            fprintf(stderr, "There is no \"%s\" on the card.\n", shown(t.given).c_str());
            result = 1;
        }
    }
    if (result != 0) return result;
    if (has_changes()) {
        const mcfs_write_result checked = mcfs_writer_check(&writer);
        if (checked != MCFS_WRITE_OK) {
            if (checked != MCFS_WRITE_INTERRUPTED) tell(writer.message);
            return 1;
        }
        for (target &t : state.targets) {
            // The check read the card afresh: the entry as it reads now.
            if (mcfs_find_entry(&writer, t.path, &t.place) != 1 ||
                mcfs_writer_allows(&writer, t.place.save_index) != MCFS_WRITE_OK) {
                tell(writer.message);
                return 1;
            }
        }
        bool changed = false;
        for (target &t : state.targets) {
            uint8_t *m = t.place.entry + ENTRY_MODE;
            const uint16_t old = uint16_t(m[0] | m[1] << 8);
            const uint16_t mode = uint16_t((old | state.set) & ~state.clear);
            if (mode == old) continue;
            m[0] = uint8_t(mode);
            m[1] = uint8_t(mode >> 8);
            if (!mcfs_entry_set(&writer, t.place)) {
                tell(writer.message);
                return 1;
            }
            changed = true;
        }
        if (changed) {
            const mcfs_write_result r = mcfs_write_changes(&writer);
            if (r != MCFS_WRITE_OK) {
                if (r != MCFS_WRITE_INTERRUPTED) tell(writer.message);
                return 1;
            }
        }
        progress_end();
    }
    for (const target &t : state.targets) list_line(t);
    fflush(stdout);
    return 0;
}

int16_t smattr_work(tool_run *run) {
    // Listing writes nothing: a pending journal is named, not completed.
    const bool writes = has_changes();
    mcfs_write_begin begin;
    mcfs_writer_begin(&writer, run->base, writes && settings.verify != 0, writes, &begin);
    fputs(begin.lines.out.c_str(), stdout);
    fputs(begin.lines.err.c_str(), stderr);
    fflush(stdout);
    if (begin.format == MCFS_NOT_FORMAT) tool_close_adapter(run);
    if (begin.format < 0) return 1;
    writer.progress.block_written = tool_show_block;
    int16_t result = 1;
    if (begin.opened == MCFS_WRITE_OK)
        result = change_or_list();
    else
        tell(writer.message);
    mcfs_writer_close(&writer);
    return result;
}

const tool_def smattr_tool = {
    .options = option_table,
    .forms = usage_forms,
    .notes = usage_notes,
    .plain_args = PLAIN_LIST,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = check_names,
    .fail_cleanup = nullptr,
    .work = smattr_work,
    .finish = nullptr,
    .plain_ok = names_given,
    .steps = STEPS_FRAME,
    .run_writes = writes,
    .names_expected = "one save or more",
    .plain_word = is_change,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smattr_tool, argc, argv);
}
