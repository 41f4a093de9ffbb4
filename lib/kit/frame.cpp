// The frame's half without a port: settings, the command line, --help and
// --version, questions, the standard file steps and finishes, and the run
// of a tool that works on files alone.
#include "frame.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "flash.h"
#include "frame_parts.h"
#include "keyboard.h"
#include "pageecc.h"
#include "replace.h"
#include "stop.h"
#include "words.h"

tool_settings settings{};

namespace {

const tool_def *current_tool = nullptr;

void on_signal(int) {
    card_stop_requested = 1;
}

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a waiting read or poll returns at once
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
    // A reader that went away or a file-size limit makes the write fail
    // (EPIPE, EFBIG) instead of killing the run halfway through the card:
    // the failure takes the write's own path, and progress lines that reach
    // no one do not stop the work.
    sa.sa_handler = SIG_IGN;
    for (int sig : {SIGPIPE, SIGXFSZ}) sigaction(sig, &sa, nullptr);
}

// Opens every closed one of descriptors 0, 1 and 2 on /dev/null, so that no
// file of the run can take its place: a stream opened later would otherwise
// get the number and receive the progress lines, or be read as the keyboard.
void open_standard_descriptors() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is the closed one, since those below it
        // are open by now.
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got != fd) {
            // Without /dev/null the run cannot be made safe.
            _exit(1);
        }
    }
}

// The build date ("Aug  9 2000") with the day written in two digits
// ("Aug 09 2000"): the compiler's, or the one the build was given for a
// reproducible build (SOURCE_DATE_EPOCH).
#ifndef SMLINK_BUILD_DATE
#define SMLINK_BUILD_DATE __DATE__
#endif
#ifndef SMLINK_VERSION
#error "SMLINK_VERSION must be the project's version"
#endif
const char *build_date() {
    static char date[] = SMLINK_BUILD_DATE;
    if (date[4] == ' ') date[4] = '0';
    return date;
}

// The program's name as the banner shows it: the text after the last '/',
// then after the last backslash or, failing that, the last ':'.
const char *program_name(const char *argv0) {
    const char *name = argv0 ? argv0 : "";
    if (const char *slash = strrchr(name, '/')) name = slash + 1;
    if (const char *bs = strrchr(name, '\\')) return bs + 1;
    if (const char *colon = strrchr(name, ':')) return colon + 1;
    return name;
}

const tool_option *option_of(char c) {
    const char lower = char(tolower(static_cast<unsigned char>(c)));
    for (const tool_option *o = current_tool->options; o && o->letter; o++)
        if (o->letter == lower) return o;
    return nullptr;
}

bool knows_letter(char c) {
    return c != '\0' && option_of(c) != nullptr;
}

// Whether scanning this option argument would reach a letter the tool does
// not know (a letter taking a name takes the rest of the argument).
bool reaches_unknown_letter(const char *arg) {
    for (const char *p = arg + 1; *p; p++) {
        if (!knows_letter(*p)) return true;
        if (option_of(*p)->name) return false;
    }
    return false;
}

// The usage lines: for each form, the program name, every option the forms
// do not show themselves, then the form. "Usage: " opens the first line;
// the others are indented under it.
void print_usage_lines(FILE *to, const char *name) {
    static const char *const no_forms[] = {"", nullptr};
    const tool_def *tool = current_tool;
    const char *const *forms = tool->forms ? tool->forms : no_forms;
    for (const char *const *form = forms; *form; form++) {
        fprintf(to, "%s%s", form == forms ? "Usage: " : "       ", name);
        for (const tool_option *o = tool->options; o && o->letter; o++) {
            if (!o->usage)
                fprintf(to, " [/%c]", o->letter);
            else if (*o->usage)
                fprintf(to, " %s", o->usage);
        }
        fprintf(to, "%s%s\n", **form ? " " : "", *form);
    }
    for (const tool_option *o = tool->options; o && o->letter; o++)
        fprintf(to, "/%c : %s\n", o->letter, o->text);
    for (const char *const *line = tool->notes; line && *line; line++) fputs(*line, to);
}

// The last line of the usage: where the card comes from and where the
// whole story is.
void print_last_line(FILE *to) {
    if (current_tool->steps == STEPS_NO_PORT)
        fputs("Works on files alone (SMLINK_PORT is not read); more in man smlink.\n", to);
    else
        fputs("SMLINK_PORT chooses the port, or sim:IMAGE for a card image; more in man smlink.\n",
              to);
}

void print_banner_and_usage(FILE *to, const char *argv0, bool help) {
    const char *name = program_name(argv0);
    fprintf(to, "%s Build:%s. Programmed by Dravelk.\n", name, build_date());
    print_usage_lines(to, name);
    if (help) fputs("--help, /? : This text.\n--version : The version and the licence.\n", to);
    print_last_line(to);
}

// The end of --help and --version: status 0 once the text reached standard
// output, 1 with the reason when it did not.
[[noreturn]] void exit_after_text() {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "Can not write to standard output: %s\n", strerror(errno ? errno : EIO));
        exit(1);
    }
    exit(0);
}

[[noreturn]] void print_help(const char *argv0) {
    print_banner_and_usage(stdout, argv0, true);
    exit_after_text();
}

[[noreturn]] void print_version(const char *argv0) {
    printf("%s (smlink) %s\n", program_name(argv0), SMLINK_VERSION);
    printf("Built %s.\n", build_date());
    printf("Licence: MIT (free to use, change and share; no warranty).\n");
    exit_after_text();
}

const char *names_expected(const tool_def *tool) {
    if (tool->names_expected) return tool->names_expected;
    switch (tool->plain_args) {
    case PLAIN_FILE:
        return "one file name";
    case PLAIN_NAMES:
        return "two file names";
    case PLAIN_LIST:
        return "one or more file names";
    case PLAIN_NONE:
    case PLAIN_OUTPUT:
        break;
    }
    return "no file name";
}

// An option letter the tool does not know, named as it was written: the
// whole argument for a long option (--verbose), else its sign and the letter.
[[noreturn]] void unknown_option(const char *argv0, const char *arg, const char *letter) {
    if (arg[0] == '-' && arg[1] == '-') usage_error(argv0, "unknown option %s", arg);
    usage_error(argv0, "unknown option %c%c", arg[0], *letter);
}

} // namespace

const char *interrupt_line(const char *line) {
    return isatty(STDERR_FILENO) ? line : line + 1;
}

void tell_interrupted_question() {
    if (card_stop_requested) fputs(interrupt_line("\nInterrupted; nothing was changed.\n"), stderr);
}

void frame_begin(const tool_def *tool, int argc, char **argv) {
    open_standard_descriptors();
    current_tool = tool;
    scan_options(argc, argv);
    catch_signals();
}

void tell_reason(int error_number, const char *otherwise) {
    fprintf(stderr, "%s\n", error_number != 0 ? strerror(error_number) : otherwise);
}

bool tool_interrupted() {
    return card_stop_requested != 0;
}

bool plain_two_names() {
    return settings.output_name != nullptr;
}

void print_usage(const char *argv0) {
    print_banner_and_usage(stderr, argv0, false);
    exit(1);
}

void usage_error(const char *argv0, const char *format, ...) {
    fprintf(stderr, "%s: ", program_name(argv0));
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    print_usage(argv0);
}

void scan_options(int argc, char **argv) {
    const tool_def *tool = current_tool;
    static std::vector<const char *> names;
    names.clear();
    const tool_option *pending = nullptr; // a letter still waiting for its name
    bool options_ended = false;           // after --, every argument is a plain one
    int plain_count = 0;                  // plain arguments, counted for the line on a wrong number
    bool names_wrong = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // After a bare /o the next argument is the output name, whatever it
        // begins with (/opt/list.txt, -x).
        if (pending) {
            *pending->name = arg;
            pending = nullptr;
            continue;
        }
        // A bare -- ends the options, so that a name beginning with - or /
        // (a save called -x, a file -card.img) can still be given.
        if (!options_ended && strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        if (!options_ended &&
            (strcmp(arg, "--help") == 0 || strcmp(arg, "/?") == 0 || strcmp(arg, "-?") == 0))
            print_help(argv[0]);
        if (!options_ended && strcmp(arg, "--version") == 0) print_version(argv[0]);
        bool option = !options_ended && (arg[0] == '/' || arg[0] == '-');
        if (option && arg[0] == '-' && tool->plain_word && tool->plain_word(arg)) option = false;
        // An absolute path such as /home/me/card.img is a plain argument when
        // it cannot be read as option letters.
        if (option && arg[0] == '/' && strchr(arg + 1, '/') && reaches_unknown_letter(arg))
            option = false;
        if (option) {
            for (const char *p = arg + 1; *p; p++) {
                const tool_option *o = option_of(*p);
                if (!o) unknown_option(argv[0], arg, p);
                if (o->flag) *o->flag = 1;
                if (!o->name) continue;
                if (p[1] == '\0') {
                    pending = o;
                } else {
                    *o->name = p + 1; // the rest of the argument is the name
                    break;
                }
            }
            continue;
        }
        // A plain argument. One too many is counted with the rest of the
        // line, so that the line before the usage says how many were given.
        plain_count++;
        switch (tool->plain_args) {
        case PLAIN_FILE:
            if (settings.file_name)
                names_wrong = true;
            else
                settings.file_name = arg;
            break;
        case PLAIN_NAMES:
            if (settings.output_name)
                names_wrong = true;
            else
                (settings.file_name ? settings.output_name : settings.file_name) = arg;
            break;
        case PLAIN_LIST:
            if (!options_ended) settings.names_before_dashes = int16_t(names.size() + 1);
            names.push_back(arg);
            if (!settings.file_name) settings.file_name = arg;
            break;
        case PLAIN_NONE:
        case PLAIN_OUTPUT: // an output name is taken only after a bare /o, above
            names_wrong = true;
        }
    }
    if ((tool->plain_args == PLAIN_FILE || tool->plain_args == PLAIN_LIST) && !settings.file_name)
        names_wrong = true;
    settings.names = names.data();
    settings.name_count = int16_t(names.size());
    if (pending && !*pending->name)
        usage_error(argv[0], "/%c needs %s", pending->letter,
                    pending->letter == 'o' ? "the name of the output file" : "a name");
    if (!names_wrong && tool->plain_ok && !tool->plain_ok()) names_wrong = true;
    if (names_wrong) usage_error(argv[0], "%s expected, got %d", names_expected(tool), plain_count);
}

int tool_main_no_port(const tool_def *tool, int argc, char **argv) {
    frame_begin(tool, argc, argv);
    tool_run run{tool, 0, nullptr};
    if (tool->file_step && tool->file_step(&run) != 0) {
        tell_interrupted_question();
        return 1;
    }
    const int16_t r = tool->work(&run);
    const int16_t finished = tool->finish ? tool->finish(&run, r) : 0;
    if (card_stop_requested && r != 0)
        fputs(interrupt_line("\nInterrupted: stopped after the current step.\n"), stderr);
    return (r == 0 && finished == 0) ? 0 : 1;
}

namespace {

// Waits for y or n (the end of input is n); any other key is ignored.
bool wait_for_key() {
    for (;;) {
        while (!key_available(100)) {
            if (card_stop_requested) return false;
        }
        int16_t key = key_read();
        // An interrupt's own line ends the question (tell_interrupted_question).
        if (card_stop_requested) return false;
        // Every answer ends the question's line, so that what comes next (the
        // shell's prompt) starts on a line of its own; so does the end of
        // input, which declines.
        const bool yes = key == 'y' || key == 'Y';
        if (yes || key < 0 || key == 'n' || key == 'N') {
            fputc('\n', stderr);
            return yes;
        }
    }
}

// The answer to a question just printed: shown at once, then the keyboard
// is given back its settings whatever the answer.
bool answer_yes_no() {
    fflush(stderr);
    bool yes = wait_for_key();
    keyboard_restore();
    return yes;
}

} // namespace

const char *const confirm_all_data_lost[] = {
    "Warning:All data in the SmartMedia will be lost.\n",
    "Continue?[y/n]",
    nullptr,
};

bool ask_confirmation(const char *const *texts) {
    keyboard_begin();
    for (const char *const *t = texts; *t; t++) fputs(*t, stderr);
    return answer_yes_no();
}

bool ask_yes_no(const char *format, const char *arg) {
    keyboard_begin();
    fprintf(stderr, format, arg);
    return answer_yes_no();
}

int16_t tool_replace_open(replace_file *r, const char *name) {
    return tool_replace_open_shown(r, name, name);
}

int16_t tool_replace_open_shown(replace_file *r, const char *path, const char *shown) {
    // Only a file's old content is at stake; a device or pipe is not asked
    // about (a folder is refused by the open).
    if (!settings.force && replace_target_is_file(path) &&
        !ask_yes_no("File %s exists. Replace it?[y/n]", shown))
        return 1;
    const int16_t opened = replace_open(r, path);
    if (opened == 0) return 0;
    replace_tell_not_opened(shown, opened);
    return -1;
}

static int16_t open_image(tool_run *run, const char *mode, bool data_only_too) {
    const char *name = settings.file_name;
    struct stat st {};
    FILE *f = nullptr;
    // A directory is never an image, even where the system lets it be opened.
    int why = EISDIR;
    if (stat(name, &st) != 0 || !S_ISDIR(st.st_mode)) {
        f = fopen(name, mode);
        why = errno;
    }
    if (!f) {
        fprintf(stderr, "Can not open file \"%s\".\n", name);
        tell_reason(why, "It can not be opened.");
        return 1;
    }
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    const bool data_only = data_only_too && length == DATA_IMAGE_SIZE;
    if ((length != IMAGE_SIZE && !data_only) || fseek(f, 0, SEEK_SET) != 0) {
        fputs(data_only_too ? "File size is not valid.(must be 8,650,752 or 8,388,608 bytes)\n"
                            : "File size is not valid.(must be 8,650,752 bytes)\n",
              stderr);
        if (length >= 0) {
            char size[28];
            fprintf(stderr, "\"%s\" is %s %s.\n", name, with_commas(size, length),
                    plural(length, "byte", "bytes"));
        }
        if (const char *hint =
                current_tool->refused_image_hint ? current_tool->refused_image_hint(f) : nullptr)
            fprintf(stderr, hint, name);
        fclose(f);
        return 1;
    }
    run->file = f;
    run->image_page_size = data_only ? PAGE_DATA_SIZE : PAGE_SIZE;
    return 0;
}

int16_t file_step_image_update(tool_run *run) {
    return open_image(run, "rb+", false);
}
int16_t file_step_image_read_any(tool_run *run) {
    return open_image(run, "rb", true);
}

void tool_report_quarter(uint32_t page_address, int16_t quarter, const ecc_quarter_result &r,
                         void *) {
    if (r.state == ECC_QUARTER_DATA_BIT)
        fprintf(stderr, "Page #%u quarter %d: corrected data bit %d of byte %d.\n", page_address,
                quarter, r.bit, r.byte);
    else if (r.state == ECC_QUARTER_UNCORRECTABLE)
        fprintf(stderr, "Page #%u quarter %d: uncorrectable, copied as it is.\n", page_address,
                quarter);
}

void tool_tell_uncorrected(uint32_t quarters, const char *name) {
    fprintf(stderr,
            "Not every quarter could be corrected (%u uncorrectable); \"%s\" holds them as they "
            "were.\n",
            quarters, name);
}

int16_t file_step_output(tool_run *run) {
    if (!settings.output_name) return 0;
    run->file = fopen(settings.output_name, "w");
    if (!run->file) {
        const int why = errno;
        fprintf(stderr, "Can not open file \"%s\".\n", settings.output_name);
        tell_reason(why, "It can not be written.");
        return 1;
    }
    return 0;
}

void cleanup_close(tool_run *run) {
    if (run->file) fclose(run->file);
    run->file = nullptr;
}

namespace {

// Flushes and closes out; one line naming it (name, or "standard output"
// when null) and the reason when a write, the flush or the close failed.
int16_t close_output(FILE *out, const char *name) {
    // A write that failed during the work left the stream's error flag and
    // its reason in errno; a flush or close that fails gives its own.
    int why = ferror(out) ? errno : 0;
    if (fflush(out) != 0 && why == 0) why = errno;
    if (ferror(out) && why == 0) why = errno ? errno : EIO;
    if (fclose(out) != 0 && why == 0) why = errno;
    if (why == 0) return 0;
    if (!name)
        fprintf(stderr, "Can not write to standard output: %s\n", strerror(why));
    else
        fprintf(stderr, "Can not write to file \"%s\": %s\n", name, strerror(why));
    return -1;
}

} // namespace

int16_t finish_output(tool_run *run, int16_t) {
    FILE *out = run->file ? run->file : stdout;
    run->file = nullptr;
    return close_output(out, out == stdout ? nullptr : settings.output_name);
}

int16_t finish_report(tool_run *run, int16_t work_result) {
    const int16_t closed = finish_close(run, work_result);
    const int16_t reported = close_output(stdout, nullptr);
    return closed != 0 ? closed : reported;
}

int16_t finish_close(tool_run *run, int16_t) {
    if (!run->file) return 0;
    bool ok = fflush(run->file) == 0;
    ok = fclose(run->file) == 0 && ok;
    run->file = nullptr;
    return ok ? 0 : -1;
}
