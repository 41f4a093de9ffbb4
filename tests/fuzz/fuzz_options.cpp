// Fuzz target: the option scanner, through tool_main, against the rules a
// POSIX user relies on.
//
// Each input is one command line for one of three tool tables: one that
// takes a file (letters b, f, c), one that takes an output name after /o
// (letters b, o) and one that takes no plain argument (letters b, f). The
// run stops in the file step, where the settings are recorded; a usage
// error (which ends the program through exit) is caught and recorded as
// "refused". The properties, each checked by scanning a changed command
// line again:
//   - an argument after a bare /o is the output name whatever it holds: the
//     outcome and the letters do not depend on its content;
//   - an argument that starts with / and holds a further / is a plain
//     argument unless it is an /o form with the name after the o: put in
//     place of a plain name, the outcome and the letters are the same, and
//     an accepted file name is that argument itself;
//   - a name the scan gives out is a whole argument or the rest of an /o
//     argument, never a piece of anything else.
//
// Input: byte 0 picks the table; every further byte is one character from
// a small alphabet, or (the last value) the end of an argument.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "frame.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf usage_exit;
bool scanning = false;

struct scan_result {
    bool accepted = false;
    int16_t bidirectional = 0, force = 0, correct = 0;
    const char *file_name = nullptr;
    const char *output_name = nullptr;
};
scan_result last;

int16_t record(tool_run *) {
    last.accepted = true;
    last.bidirectional = settings.bidirectional;
    last.force = settings.force;
    last.correct = settings.correct;
    last.file_name = settings.file_name;
    last.output_name = settings.output_name;
    return 1; // the run ends here
}

const tool_option file_options[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "b"},
    {'f', &settings.force, nullptr, nullptr, "f"},
    {'c', &settings.correct, nullptr, nullptr, "c"},
    {},
};
const tool_option output_options[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "b"},
    {'o', nullptr, &settings.output_name, nullptr, "o"},
    {},
};
const tool_option plain_options[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "b"},
    {'f', &settings.force, nullptr, nullptr, "f"},
    {},
};

tool_def make_tool(const tool_option *options, tool_plain_args plain) {
    tool_def t{};
    t.options = options;
    t.plain_args = plain;
    t.file_step = record;
    return t;
}

const tool_def tools[] = {
    make_tool(file_options, PLAIN_FILE),
    make_tool(output_options, PLAIN_OUTPUT),
    make_tool(plain_options, PLAIN_NONE),
};

// Scans argv as the program would; the strings stay alive in `args`.
scan_result scan(const tool_def *tool, std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("fuzz"));
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    settings = tool_settings{};
    last = scan_result{};
    scanning = true;
    if (setjmp(usage_exit) == 0) tool_main(tool, int(argv.size() - 1), argv.data());
    scanning = false;
    return last;
}

bool same_outcome(const scan_result &a, const scan_result &b) {
    return a.accepted == b.accepted && a.bidirectional == b.bidirectional && a.force == b.force &&
           a.correct == b.correct;
}

bool is_letter_of(const tool_def *tool, char c) {
    for (const tool_option *o = tool->options; c && o->letter; o++)
        if (o->letter == (c | 0x20)) return true;
    return false;
}

// An option argument whose letters are all the tool's and whose last letter
// is its first o: the output name follows as the next argument.
bool is_bare_o(const tool_def *tool, const std::string &a) {
    if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) return false;
    for (size_t i = 1; i < a.size(); i++) {
        if (!is_letter_of(tool, a[i])) return false;
        if ((a[i] | 0x20) == 'o') return i + 1 == a.size();
    }
    return false;
}

// An argument the scanner must take as a plain argument: a path with a
// further /, not written as an /o form whose name follows the o.
bool is_path(const tool_def *tool, const std::string &a) {
    if (a.size() < 2 || a[0] != '/' || a.find('/', 1) == std::string::npos) return false;
    for (size_t i = 1; i < a.size(); i++) {
        if (!is_letter_of(tool, a[i])) return true;
        if ((a[i] | 0x20) == 'o') return false;
    }
    return true;
}

// Where a given-out name lies: the start of an argument, or just after an o
// of an option argument.
bool is_whole_or_after_o(const std::vector<std::string> &args, const char *name) {
    if (!name) return true;
    for (const std::string &a : args) {
        const char *start = a.data();
        if (name < start || name > start + a.size()) continue;
        if (name == start) return true;
        return (a[0] == '/' || a[0] == '-') && (name[-1] | 0x20) == 'o';
    }
    return false;
}

const char alphabet[] = "/-bfcoBFCOxt.";
constexpr size_t ALPHABET = sizeof alphabet - 1;

} // namespace

// A usage error ends the program with exit(1); during a scan that is taken
// back to the scan's start instead.
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (scanning) {
        scanning = false;
        longjmp(usage_exit, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // No port: the scans end in the file step, before any port is used.
    setenv("SMLINK_PORT", "none", 1);
    // The usage texts go nowhere; the fuzzer keeps the stream it took at
    // start-up for its own report.
    FILE *null = fopen("/dev/null", "w");
    if (!null) abort();
    stderr = null;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const tool_def *tool = &tools[data[0] % 3];
    std::vector<std::string> args(1);
    for (size_t i = 1; i < size && args.size() <= 8; i++) {
        const size_t v = data[i] % (ALPHABET + 1);
        if (v == ALPHABET)
            args.emplace_back();
        else if (args.back().size() < 24)
            args.back() += alphabet[v];
    }
    if (args.back().empty()) args.pop_back();

    const scan_result base = scan(tool, args);
    if (!is_whole_or_after_o(args, base.file_name) || !is_whole_or_after_o(args, base.output_name))
        abort();
    if (tool->plain_args == PLAIN_FILE && base.accepted && !base.file_name) abort();

    for (size_t i = 0; i < args.size(); i++) {
        // The argument after a bare /o is the name, whatever it holds.
        if (tool->plain_args == PLAIN_OUTPUT && i + 1 < args.size() && is_bare_o(tool, args[i])) {
            std::vector<std::string> changed = args;
            changed[i + 1] = "name";
            if (!same_outcome(scan(tool, changed), base)) abort();
            // Nothing after it names another output: it is the output.
            bool later = false;
            for (size_t j = i + 2; j < args.size(); j++)
                later = later || args[j].find_first_of("oO") != std::string::npos;
            if (base.accepted && !later && base.output_name != args[i + 1].data()) abort();
            i++; // the name itself is not scanned as anything else
            continue;
        }
        // A path is a plain argument.
        if (is_path(tool, args[i])) {
            std::vector<std::string> changed = args;
            changed[i] = "plain";
            if (!same_outcome(scan(tool, changed), base)) abort();
            if (tool->plain_args == PLAIN_FILE && base.accepted && base.file_name != args[i].data())
                abort();
        }
    }
    return 0;
}
