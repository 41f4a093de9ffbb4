// smdir: checks that the card holds a memory-card file system and prints
// its volume text and directory tree, to stdout or to the /o file; with /h
// it writes the card's saves as an HTML page instead (and the listing too
// when /o, /s or /u asks for one).
#include <cerrno>
#include <cstring>

#include "adapter.h"
#include "frame.h"
#include "replace.h"
#include "smdir_html.h"
#include "smdir_saves.h"
#include "smdir_walk.h"

namespace {

int16_t undeletable;             // /u
const char *html_name = nullptr; // /h: the file of the page

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'s', &settings.saves, nullptr, nullptr,
     "Saves only: name, title, size, local time; free space."},
    {'u', &undeletable, nullptr, nullptr,
     "With /s, the deleted saves instead: slot, and whether each can come back."},
    {'o', nullptr, &settings.output_name, "[/o<filename to output>]",
     "Write the listing to the named file instead of standard output."},
    {'h', nullptr, &html_name, "[/h<filename of the page>]",
     "Write the saves with their icons as an HTML page into the named file."},
    {},
};

// The page goes into a temporary file beside its name and takes the name
// once it is whole.
replace_file html{};
bool html_written = false;

bool listing_wanted() {
    return !html_name || settings.output_name || settings.saves || undeletable;
}

// One format check and one walk's verdict for the run, whatever it lists:
// each fault is named once.
int16_t smdir_work(tool_run *run) {
    bool not_memory_card = false;
    const bool raw = listing_wanted() && !settings.saves && !undeletable;
    if (smdir_check(run->base, raw, &not_memory_card) < 0) {
        if (not_memory_card) tool_close_adapter(run);
        return 1;
    }
    int16_t r = 0;
    if (listing_wanted()) {
        FILE *out = run->file ? run->file : stdout;
        r = undeletable      ? smdir_list_deleted(run->base, out)
            : settings.saves ? smdir_list_saves(run->base, out)
                             : (list_card(run->base, out) == LIST_DONE ? 0 : 1);
    }
    // The page reads what a listing before it read once more only where
    // the listing could not read it.
    smdir_serve_kept();
    if (html_name && smdir_html_report(run->base, html.file, &html_written) != 0) r = 1;
    // The deleted saves are judged on a walk of their own; the verdict is
    // the listings' and the page's.
    if ((!undeletable || html_name) && smdir_verdict(run->base, WALK_SAVES) != 0) r = 1;
    return r;
}

int16_t smdir_file_step(tool_run *run) {
    if (html_name && settings.output_name && strcmp(html_name, settings.output_name) == 0) {
        fprintf(stderr, "The listing and the page can not both go into \"%s\".\n", html_name);
        return 1;
    }
    if (html_name) {
        if (tool_refuses_port_file(html_name)) return 1;
        const int16_t opened = replace_open(&html, html_name);
        if (opened != 0) {
            replace_tell_not_opened(html_name, opened);
            return 1;
        }
    }
    if (file_step_output(run) != 0) {
        replace_discard(&html);
        return 1;
    }
    return 0;
}

void smdir_fail_cleanup(tool_run *) {
    replace_discard(&html);
}

// The listing's output closed as ever; the page takes its name only once
// it was written (a damaged save still gets its card on it).
int16_t smdir_finish(tool_run *run, int16_t work_result) {
    int16_t r = finish_output(run, work_result);
    if (!html_name) return r;
    if (!html_written) {
        replace_discard(&html);
        return r;
    }
    const int16_t committed = replace_commit(&html);
    if (committed == REPLACE_RENAME_REFUSED) {
        replace_tell_kept(html_name);
        r = 1;
    } else if (committed != 0) {
        fprintf(stderr, "Can not write to file \"%s\": %s\n", html_name, strerror(errno));
        r = 1;
    }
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
    .file_step = smdir_file_step,
    .fail_cleanup = smdir_fail_cleanup,
    .work = smdir_work,
    .finish = smdir_finish,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smdir_tool, argc, argv);
}
