// The tool frame: the one start-up, connect, card check, confirmation and
// clean-up sequence that all the tools run, parameterised by a plain table
// of each tool's letters, texts and steps. A tool that works on files alone
// runs only the command line, file step, work and finish of it, through
// tool_main_no_port, which links no port or adapter code.
//
// Every tool also takes --help or /? (banner and usage on standard output,
// status 0) and --version (name, version, build date and licence).
#pragma once

#include <cstdint>
#include <cstdio>

// Settings of one run, process-wide, set only by scan_options.
struct tool_settings {
    int16_t bidirectional;   // letter b: ask for byte mode
    int16_t force;           // letter f: no confirmation prompt
    int16_t correct;         // letter c: correct ECC while restoring
    int16_t verify;          // letter v: read back every programmed block
    const char *file_name;   // the plain argument itself (not a copy)
    const char *output_name; // letter o (smdir), or the second name (PLAIN_NAMES)
    int16_t all;             // letter a: every item instead of one named
    int16_t max_format;      // letter m: .max save files instead of .psu (smexport)
    int16_t repair;          // letter r: repair what can be repaired safely
    int16_t saves;           // letter s (smdir): a listing of saves instead of the tree
    int16_t quick;           // letter q: only the blocks the file system uses
    // PLAIN_LIST: every plain argument, in order (pointers into argv).
    const char *const *names;
    int16_t name_count;
    // PLAIN_LIST: how many of names came before a bare -- (all of them
    // when there was none).
    int16_t names_before_dashes;
};
extern tool_settings settings;

// How a tool takes its plain command-line arguments.
enum tool_plain_args : uint8_t {
    PLAIN_FILE,   // exactly one: the file name (required)
    PLAIN_NONE,   // none at all
    PLAIN_OUTPUT, // only as the output file name after a pending /o
    PLAIN_NAMES,  // up to two: file_name, then output_name; the tool's plain_ok judges
    PLAIN_LIST,   // one or more, in names (file_name is the first)
};

// Which of the frame's steps a tool runs.
enum tool_steps : uint8_t {
    // Port, connect, card check and confirmation, then the work.
    STEPS_FRAME,
    // The work reports every step itself (smprobe): the frame makes no
    // connect, card check or confirmation and prints no message of its own;
    // it looks up the base port (0: none), runs the work, and afterwards
    // disconnects (when the work connected) and releases the port. The work
    // uses tool_connect and tool_card_status for its steps.
    STEPS_OWN,
    // A tool that works on files alone: no port is looked up or touched; the
    // file step, the work and the finish run, nothing else. Its main calls
    // tool_main_no_port, so that the program links no port code.
    STEPS_NO_PORT,
};

struct tool_run;
struct replace_file;

// One option of a tool: the letter, what it sets, and how the usage text
// shows it. A tool's options are one table (ended by a row with letter 0),
// from which the letters the scan accepts, the usage line and the option
// lines are all made, so that adding an option is adding its row.
struct tool_option {
    char letter;       // in lower case; upper case is accepted as well
    int16_t *flag;     // set to 1 by the letter; null for a letter taking a name
    const char **name; // the letter takes a name: the rest of its argument or the next one
    // How the usage line shows it: null for "[/x]"; "" when the usage
    // forms show it themselves (smexport's "/a [<folder>]").
    const char *usage;
    const char *text; // the option line: "/x : <text>\n"
};

// One tool's part of the frame. Texts are the tool's own, byte for byte.
struct tool_def {
    const tool_option *options; // the table of options
    // What follows the options on each usage line, one line per form
    // ("<filename>", "/a [<folder>]"); null-terminated. Null: one line
    // with the options alone.
    const char *const *forms;
    const char *const *notes; // lines after the option lines, null-terminated; may be null
    tool_plain_args plain_args;
    uint8_t card_control;        // ADAPTER_OPEN_WRITE or ADAPTER_OPEN_READ
    const char *no_card_message; // with %02X for the status byte
    const char *const *confirm;  // confirmation texts, null-terminated; null: no prompt

    // The file step, before any contact with the adapter. Returns 0 to go on;
    // otherwise the run ends with status 1 (the step printed its message and
    // released what it took). Null: the tool has no file.
    int16_t (*file_step)(tool_run *run);
    // Releases the file on a failure path (after the adapter was disconnected).
    void (*fail_cleanup)(tool_run *run);
    // The tool's work; 0 is success.
    int16_t (*work)(tool_run *run);
    // The end of a run whose work ran: closes (and for smbackup keeps or
    // removes) the file. Returns 0, or non-zero when finishing failed, which
    // turns the exit status into 1. Called before the disconnect.
    int16_t (*finish)(tool_run *run, int16_t work_result);
    // Judges the plain arguments once the whole command line is scanned;
    // false is a bad command line (banner and usage). Null: any.
    bool (*plain_ok)() = nullptr;
    tool_steps steps = STEPS_FRAME;
    // For a tool that writes only with some options (smcheck /r): true when
    // this run writes, so the card check opens the card with
    // ADAPTER_OPEN_WRITE whatever card_control says. Null: card_control.
    bool (*run_writes)() = nullptr;
    // What the plain arguments should be, for the line before the usage when
    // they are not ("%s: <this> expected, got 3"). Null: from plain_args
    // ("one file name", "no file name", "two file names").
    const char *names_expected = nullptr;
    // An argument beginning with - that the tool takes as a plain one
    // (smattr's changes, -p): true for such a word. Null: none.
    bool (*plain_word)(const char *arg) = nullptr;
    // For a tool that takes a card image: given a file of another size, the
    // line (%s for its name) that names the tool taking that file, or null
    // (save_file_hint). Null: no such line.
    const char *(*refused_image_hint)(FILE *file) = nullptr;
};

// What main holds for one run.
struct tool_run {
    const tool_def *tool;
    uint16_t base; // LPT1 base port
    FILE *file;    // the tool's file stream, if any
    // Bytes per page in the image file: 528, or 512 for an image without
    // spare areas (accepted by file_step_image_read_any only).
    uint16_t image_page_size = 528;
    // A connect was tried: the adapter is disconnected at the end.
    bool connected = false;
};

// A plain_ok for a tool that takes exactly two names: an input and an output.
bool plain_two_names();

// Prints the banner and usage to stderr and ends the program with status 1.
[[noreturn]] void print_usage(const char *argv0);
// One line "<program>: <reason>" on stderr, then print_usage.
[[noreturn]] void usage_error(const char *argv0, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Scans argv[1..argc-1] into settings; calls usage_error on any error, and
// ends the program after --help or --version.
void scan_options(int argc, char **argv);
// The whole run of one tool; returns the exit status (0 or 1). A tool with
// STEPS_NO_PORT is handed to tool_main_no_port (but links the port code).
int tool_main(const tool_def *tool, int argc, char **argv);
// The run of a tool with STEPS_NO_PORT: the command line, the file step, the
// work and the finish; no port, adapter or card code is linked for it.
int tool_main_no_port(const tool_def *tool, int argc, char **argv);

// The second line under a message about a file: the system's reason for
// the error number (strerror), or for 0 the given text.
void tell_reason(int error_number, const char *otherwise);

// Standard file steps and clean-ups that tools can put in their table.
int16_t file_step_image_update(tool_run *run); // "rb+" + image size check
// "rb" + a size of 8,650,752 bytes or 8,388,608 (data bytes only, no spare
// areas); sets run->image_page_size to 528 or 512. The size message of a
// refused file names both sizes.
int16_t file_step_image_read_any(tool_run *run);
int16_t file_step_output(tool_run *run);                  // "w" when an output name is set
void cleanup_close(tool_run *run);                        // close the file if open
int16_t finish_close(tool_run *run, int16_t work_result); // close; fclose failure is non-zero
// Flushes and closes the output (the file, or standard output when there is
// none); a write, flush or close that failed prints one line naming the file
// or "standard output" and the reason, and gives non-zero.
int16_t finish_output(tool_run *run, int16_t work_result);
// For tools whose report on standard output is their result (smverify,
// smprobe): closes the tool's file as finish_close does, then checks that the
// report reached standard output as finish_output does.
int16_t finish_report(tool_run *run, int16_t work_result);

// The confirmation question: prints the texts to stderr and waits for y/n.
// True for yes (a newline has been printed), false for no, end of input or
// an interrupt.
bool ask_confirmation(const char *const *texts);
// The warning and question of every tool that erases the whole card first
// (smerase, smrestore, smformat).
extern const char *const confirm_all_data_lost[];
bool ask_yes_no(const char *format, const char *arg); // formatted single question

// Opens `name` for a safe replacement (replace_open) after the question
// "File %s exists. Replace it?[y/n]" for an existing entry (a link too,
// also one that leads nowhere), which /f skips. 0: open; 1: the question
// was declined; -1: the file cannot be written (one line, replace_tell_not_opened).
int16_t tool_replace_open(replace_file *r, const char *name);
// The same for a file reached by `path` (a path through a folder held open,
// say) and named `shown` in the question and the line.
int16_t tool_replace_open_shown(replace_file *r, const char *path, const char *shown);

// A file of the tool's that is the very file the port works on (the
// simulated card's image, the port device) would be destroyed or read as
// the card changes under it. True (with one line on stderr) for such a
// file; the frame asks this of the named files before anything is opened,
// a tool of the names it makes itself.
bool tool_refuses_port_file(const char *name);
// The same for a file reached by `path` and named `shown` in the line.
bool tool_refuses_port_file_shown(const char *path, const char *shown);
// The frame's connect: a connect asking for byte mode or not, and once more
// after a disconnect and a pause when it gets no answer. A connection that
// stands is ended first, with the same pause. Returns the XFlag
// (0 or 1) or -1 when the adapter did not answer.
int16_t tool_connect(tool_run *run, int16_t byte_mode);
// Disconnects the adapter when a connect was tried.
void tool_disconnect(tool_run *run);
// The frame's card check after a connect: the tool's card_control byte, then
// the adapter status byte read until the card is not busy (at most 100 times,
// resetting the card between reads). Returns the last status byte read; the
// card is set when it has STATUS_CARD_SET.
uint8_t tool_card_status(tool_run *run);

// Tells the adapter the card will not be used (ADAPTER_CLOSE), as the frame
// does when no card is set; for a work that refuses the card it found. The
// frame's disconnect follows.
void tool_close_adapter(tool_run *run);

// Set when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrived. Work loops check it between
// page or block operations and stop cleanly; the frame then disconnects,
// prints one line and ends with status 1.
bool tool_interrupted();

struct ecc_quarter_result;
// The line of a quarter that a conversion to the data-only layout corrected
// or copied as it is (an ecc_quarter_report for ecc_strip_pages).
void tool_report_quarter(uint32_t page_address, int16_t quarter, const ecc_quarter_result &r,
                         void *user);
// The line after a conversion to the data-only layout that left quarters
// uncorrected: the image `name` holds them as they were.
void tool_tell_uncorrected(uint32_t quarters, const char *name);

// The block writer's last failure (block_write_failure) on its own line,
// the progress line ended first, as the whole-card writers tell it.
void tool_tell_write_failure();

struct write_progress;
// The progress line of a tool that rewrites single blocks (the file-system
// writers), for write_progress.block_written: "Block#NNNN/1024" and a
// carriage return on standard output, as the whole-card tools show theirs.
void tool_show_block(int16_t block, const write_progress *progress, void *user);
