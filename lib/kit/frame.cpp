#include "frame.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "adapter.h"
#include "flash.h"
#include "keyboard.h"
#include "port.h"
#include "replace.h"
#include "stop.h"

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

bool knows_letter(char c) {
    return c != '\0' && strchr(current_tool->letters, tolower(static_cast<unsigned char>(c)));
}

// Whether scanning this option argument would reach a letter the tool does
// not know (letter o of an output name takes the rest of the argument).
bool reaches_unknown_letter(const char *arg) {
    for (const char *p = arg + 1; *p; p++) {
        if (!knows_letter(*p)) return true;
        if (tolower(static_cast<unsigned char>(*p)) == 'o') return false;
    }
    return false;
}

// A question (or a file step) cut short by a signal: the question's line is
// ended and the user told that the run stopped before changing anything.
void tell_interrupted_question() {
    if (card_stop_requested) fputs("\nInterrupted; nothing was changed.\n", stderr);
}

// Releases the file and gives the port back: the way out before any adapter
// contact, and the last step of every later failure.
int fail_before_connect(tool_run *run) {
    if (run->tool->fail_cleanup) run->tool->fail_cleanup(run);
    port_release();
    return 1;
}

// The one path every failure after the base port was looked up takes.
int fail_after_connect(tool_run *run) {
    adapter_disconnect(run->base);
    return fail_before_connect(run);
}

bool card_is_set(tool_run *run) {
    uint8_t status = tool_card_status(run);
    if (status & STATUS_CARD_SET) return true;
    fprintf(stderr, run->tool->no_card_message, status);
    tool_close_adapter(run);
    return false;
}

// The end of a run whose work ran: the tool's finish, the disconnect and the
// port given back (neither does anything where there was none); the exit
// status.
int end_run(tool_run *run, int16_t r) {
    // The work looks at the interrupt between its steps; when it still ran
    // to its end, the run is complete whenever the signal came.
    int16_t finished = run->tool->finish ? run->tool->finish(run, r) : 0;
    tool_disconnect(run);
    port_release();
    if (card_stop_requested && r != 0)
        fputs(run->tool->steps == STEPS_NO_PORT
                  ? "\nInterrupted: stopped after the current step.\n"
                  : "\nInterrupted: stopped after the current operation, adapter disconnected.\n",
              stderr);
    return (r == 0 && finished == 0) ? 0 : 1;
}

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

bool tool_refuses_port_file(const char *name) {
    return tool_refuses_port_file_shown(name, name);
}

bool tool_refuses_port_file_shown(const char *path, const char *shown) {
    if (!path || !port_holds_file(path)) return false;
    fprintf(stderr, "Can not use file \"%s\": it is the card's own file (SMLINK_PORT).\n", shown);
    return true;
}

int16_t tool_connect(tool_run *run, int16_t byte_mode) {
    if (run->connected) {
        adapter_disconnect(run->base);
        delay_ms(200);
    }
    run->connected = true;
    int16_t r = adapter_connect(run->base, byte_mode);
    if (r < 0) {
        adapter_disconnect(run->base);
        delay_ms(200);
        r = adapter_connect(run->base, byte_mode);
    }
    return r;
}

void tool_disconnect(tool_run *run) {
    if (run->connected) adapter_disconnect(run->base);
    run->connected = false;
}

uint8_t tool_card_status(tool_run *run) {
    uint16_t base = run->base;
    delay_ms(200);
    const bool writes = run->tool->run_writes && run->tool->run_writes();
    adapter_write_byte(base, 1, writes ? ADAPTER_OPEN_WRITE : run->tool->card_control);
    delay_ms(20);
    uint8_t status = 0;
    for (int16_t tries = 100; tries > 0; tries--) {
        status = uint8_t(adapter_read_byte(base, 1));
        if (!(status & STATUS_BUSY)) break;
        flash_reset(base);
        // The card is busy with the reset itself for a few microseconds: on a
        // fast port the next read would come before it is done and see a
        // card that only settled as busy, again and again. At least a
        // millisecond passes first (the clock counts whole ones).
        delay_ms(2);
    }
    return status;
}

void tool_close_adapter(tool_run *run) {
    adapter_write_byte(run->base, 1, ADAPTER_CLOSE);
}

bool tool_interrupted() {
    return card_stop_requested != 0;
}

bool plain_two_names() {
    return settings.output_name != nullptr;
}

void print_usage(const char *argv0) {
    const char *name = program_name(argv0);
    fprintf(stderr, "%s Build:%s. Programmed by Dravelk.\n", name, build_date());
    fprintf(stderr, current_tool->usage, name);
    for (const char *const *line = current_tool->usage_lines; line && *line; line++)
        fputs(*line, stderr);
    exit(1);
}

void scan_options(int argc, char **argv) {
    const tool_def *tool = current_tool;
    static std::vector<const char *> names;
    names.clear();
    bool output_pending = false;
    bool options_ended = false; // after --, every argument is a plain one
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // After a bare /o the next argument is the output name, whatever it
        // begins with (/opt/list.txt, -x).
        if (output_pending) {
            settings.output_name = arg;
            output_pending = false;
            continue;
        }
        // A bare -- ends the options, so that a name beginning with - or /
        // (a save called -x, a file -card.img) can still be given.
        if (!options_ended && strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        bool option = !options_ended && (arg[0] == '/' || arg[0] == '-');
        // An absolute path such as /home/me/card.img is a plain argument when
        // it cannot be read as option letters.
        if (option && arg[0] == '/' && strchr(arg + 1, '/') && reaches_unknown_letter(arg))
            option = false;
        if (option) {
            for (const char *p = arg + 1; *p; p++) {
                if (!knows_letter(*p)) print_usage(argv[0]);
                switch (tolower(static_cast<unsigned char>(*p))) {
                case 'b':
                    settings.bidirectional = 1;
                    break;
                case 'f':
                    settings.force = 1;
                    break;
                case 'c':
                    settings.correct = 1;
                    break;
                case 'v':
                    settings.verify = 1;
                    break;
                case 'a':
                    settings.all = 1;
                    break;
                case 'm':
                    settings.max_format = 1;
                    break;
                case 'r':
                    settings.repair = 1;
                    break;
                case 's':
                    settings.saves = 1;
                    break;
                case 'o':
                    if (p[1] == '\0') {
                        output_pending = true;
                    } else {
                        settings.output_name = p + 1;
                        p += strlen(p) - 1; // the rest of the argument is the name
                    }
                    break;
                }
            }
            continue;
        }
        switch (tool->plain_args) {
        case PLAIN_FILE:
            if (settings.file_name) print_usage(argv[0]);
            settings.file_name = arg;
            break;
        case PLAIN_NAMES:
            if (settings.output_name) print_usage(argv[0]);
            (settings.file_name ? settings.output_name : settings.file_name) = arg;
            break;
        case PLAIN_LIST:
            names.push_back(arg);
            if (!settings.file_name) settings.file_name = arg;
            break;
        case PLAIN_NONE:
        case PLAIN_OUTPUT: // an output name is taken only after a bare /o, above
            print_usage(argv[0]);
        }
    }
    if ((tool->plain_args == PLAIN_FILE || tool->plain_args == PLAIN_LIST) && !settings.file_name)
        print_usage(argv[0]);
    settings.names = names.data();
    settings.name_count = int16_t(names.size());
    if (tool->plain_args == PLAIN_OUTPUT && output_pending && !settings.output_name)
        print_usage(argv[0]);
    if (tool->plain_ok && !tool->plain_ok()) print_usage(argv[0]);
}

int tool_main(const tool_def *tool, int argc, char **argv) {
    open_standard_descriptors();
    current_tool = tool;
    scan_options(argc, argv);
    catch_signals();

    tool_run run{tool, 0, nullptr};
    // A tool without a port has no card file to protect.
    if (tool->steps != STEPS_NO_PORT && (tool_refuses_port_file(settings.file_name) ||
                                         tool_refuses_port_file(settings.output_name)))
        return 1;
    if (tool->file_step && tool->file_step(&run) != 0) {
        tell_interrupted_question();
        return 1;
    }

    if (tool->steps != STEPS_NO_PORT) run.base = lpt_base(1);
    // A tool with its own steps, or without a port, makes them all in its work.
    if (tool->steps != STEPS_FRAME) return end_run(&run, tool->work(&run));

    if (run.base == 0) {
        // No port access at all with a base of 0.
        const char *why = port_error();
        if (why)
            fprintf(stderr, "%s\n", why);
        else
            fputs("No parallel port LPT1 was found. Set SMLINK_PORT to choose one "
                  "(ppdev:/dev/parportN, io:0xBASE, or sim:IMAGE for a simulated card).\n",
                  stderr);
        return fail_before_connect(&run);
    }

    // Byte mode on a port that cannot turn its data lines to input would
    // have the PC and the adapter drive them at once: refused before any
    // adapter contact.
    if (settings.bidirectional && !port_can_read_data()) {
        fputs("LPT1 cannot read its data lines, so byte mode (/b) cannot be used: set the port "
              "to bidirectional, PS/2, EPP or ECP mode in the BIOS setup, or run without /b.\n",
              stderr);
        return fail_before_connect(&run);
    }

    if (tool_connect(&run, settings.bidirectional) < 0) {
        fputs("Can not connect to SmartMedia via LPT1.\n", stderr);
        return fail_after_connect(&run);
    }
    if (!card_is_set(&run)) return fail_after_connect(&run);
    if (tool->confirm && !settings.force && !ask_confirmation(tool->confirm)) {
        tell_interrupted_question();
        return fail_after_connect(&run);
    }
    if (card_stop_requested) {
        fputs("Interrupted; nothing was changed.\n", stderr);
        return fail_after_connect(&run);
    }

    return end_run(&run, tool->work(&run));
}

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
    if (stat(name, &st) != 0 || !S_ISDIR(st.st_mode)) f = fopen(name, mode);
    if (!f) {
        fprintf(stderr, "Can not open file \"%s\".\n", name);
        return 1;
    }
    long length = -1;
    if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
    const bool data_only = data_only_too && length == DATA_IMAGE_SIZE;
    if ((length != IMAGE_SIZE && !data_only) || fseek(f, 0, SEEK_SET) != 0) {
        fputs(data_only_too ? "File size is not valid.(must be 8,650,752 or 8,388,608 bytes)\n"
                            : "File size is not valid.(must be 8,650,752 bytes)\n",
              stderr);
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

int16_t file_step_output(tool_run *run) {
    if (!settings.output_name) return 0;
    run->file = fopen(settings.output_name, "w");
    if (!run->file) {
        fprintf(stderr, "Can not open file \"%s\".\n", settings.output_name);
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

void tool_show_block(int16_t block, const write_progress *, void *) {
    printf("Block#%04d/1024\r", block + 1);
    fflush(stdout);
}
