// Running the built programs as a user would: a child process with
// arguments, an environment (SMLINK_PORT above all), bytes on stdin, and its
// exit status, stdout and stderr collected.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct tool_call {
    std::string tool;              // program name in the build's bin/ ("smerase"), or a path
    std::vector<std::string> args; // argv[1..]
    std::string port;              // SMLINK_PORT value; empty: unset
    std::string input;             // written to stdin, then stdin ends
    // When set, input is held back until stderr shows this text (a question
    // the program waits on: a state it can not leave without the input);
    // then before_input runs, and only then is the input written.
    std::string input_after;
    std::function<void()> before_input;
    std::vector<std::string> env;  // further NAME=VALUE entries
    std::string cwd;               // working directory; empty: the test's own
    long file_size_limit = -1;     // RLIMIT_FSIZE in bytes for the child; -1: none
    int signal_after_stdout = 0;   // send this signal once stdout has shown...
    std::string signal_when;       // ...this text (0: never)
    std::vector<int> closed_fds;   // of 0, 1, 2: closed in the child before it starts
    long stdout_reader_stops = -1; // stdout's reader goes away after this many bytes
};

struct tool_result {
    int status = -1; // exit status; 128 + signal number if killed
    std::string out;
    std::string err;
};

// The child starts with every signal at its default action (SIGPIPE and
// SIGXFSZ included), whatever the test process does with them. A simulated
// card's port gets port_at_test_speed.
tool_result run_tool(const tool_call &call);

// The tool tests run twice: at the simulated card's default port speed, and
// with SMLINK_TEST_ACCESS_NS=N in the environment, where every simulated
// card's port that does not set its own speed gets ",access-ns=N" (a fast
// add-in port card). A test that depends on the default port timing, or one
// that traces whole-card erases (ten times the busy polls at 100 ns), skips
// the fast run (fast_test_port).
std::string port_at_test_speed(const std::string &port);
bool fast_test_port();

// Path of a built program: in bin/ of the build directory, or of the folder
// SMLINK_TEST_BIN_DIR names.
std::string tool_path(const std::string &name);

// A fresh, empty directory for one test, removed by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string &dir);

// Whole-file helpers.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// A writer's standard output without its progress lines ("Block#NNNN/1024"
// and a carriage return for each block written).
std::string report_of(const std::string &out);
// The lines of a program's output, without their newlines.
std::vector<std::string> lines_of(const std::string &text);
bool contains(const std::string &text, const std::string &part);

// The names in a folder, "." and ".." left out.
std::set<std::string> names_in(const std::string &dir);

// `size` random bytes (a multiple of 8), the same for the same seed.
std::string random_bytes(size_t size, uint64_t seed);

// A card image of 8,650,752 bytes, every byte `fill` (0xFF: an erased card).
std::string blank_image(uint8_t fill = 0xFF);
constexpr size_t IMAGE_BYTES = 8650752;
// A card image of random bytes (random_bytes with seed) with every page's
// ECC groups in order, as a sound card holds them.
std::string good_image(uint64_t seed);
// The 512 data bytes of every page of a card image: the image without its
// spare areas (8,388,608 bytes).
std::string data_bytes_of(const std::string &image);

// Makes a file or folder unwritable, for root as well (which ignores modes)
// through the immutable flag, or undoes that. False when it is not possible
// here.
bool make_unwritable(const std::string &path, bool on);

// Unpacks the outside card image `name` (name.gz in SMLINK_CARDS_DIR, the
// folder of card images made by an outside memory-card tool) into target;
// false when there is no such image.
bool unpack_outside_card(const std::string &name, const std::string &target);

// The simulated card's end-of-run figures (its stats=FILE option).
struct sim_stats {
    long accesses = -1;
    long virtual_us = -1;
    long violations = -1;
    long operations = -1; // erases and programs begun (what power-cut=N counts)
};
sim_stats read_sim_stats(const std::string &path);
// A run on the simulated card kept to the protocol: where its stats file
// was written, it counts no violation, and stderr shows none.
void expect_no_violations(const tool_result &r, const std::string &stats_path);
// No port access at all: the simulated card was never set up or never used.
bool sim_untouched(const std::string &stats_path);

// One port access of the simulated card's trace=FILE ("<us> <R|W> <reg> <hex>").
struct trace_access {
    long us;
    char op;
    int reg;
    int value;
};
// The accesses of a trace file, in order; note lines ("# ...") are skipped.
std::vector<trace_access> read_trace(const std::string &path);
