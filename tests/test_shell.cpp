// Everyday use from a shell: --help and --version, the progress line on a
// terminal and on a pipe, the summary lines, the lines that say why, and
// smupdate's own reports. Every program runs as a child process, on the
// simulated card where it needs one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "pageecc.h"
#include "runtool.h"
#include "testdir.h"

#ifndef SMLINK_PROGRAMS
#error "SMLINK_PROGRAMS must list the built programs"
#endif
#ifndef SMLINK_VERSION
#error "SMLINK_VERSION must be the project's version"
#endif

namespace {

constexpr size_t PAGE = 528, BLOCK = 16 * PAGE;

std::vector<std::string> programs() {
    std::vector<std::string> names;
    std::stringstream list(SMLINK_PROGRAMS);
    for (std::string name; std::getline(list, name, ',');)
        if (!name.empty()) names.push_back(name);
    return names;
}

// run_tool with standard output on a terminal (a pty in raw mode, so its
// bytes arrive as written) and standard error on a pipe, or with
// stderr_too on the same terminal (both then in out); stdin is empty.
tool_result run_on_terminal(const tool_call &call, bool stderr_too = false) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) abort();
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    int err_pipe[2];
    if (pipe(err_pipe) != 0) abort();
    const std::string path = tool_path(call.tool);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, 0);
        dup2(slave, 1);
        dup2(stderr_too ? slave : err_pipe[1], 2);
        for (int fd : {null_in, slave, master, err_pipe[0], err_pipe[1]})
            if (fd > 2) close(fd);
        setenv("SMLINK_PORT", call.port.c_str(), 1);
        if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0) _exit(127);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : call.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    close(err_pipe[1]);
    tool_result r;
    int fds_open[2] = {master, err_pipe[0]};
    while (fds_open[0] >= 0 || fds_open[1] >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        for (int fd : fds_open)
            if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
        if (poll(fds, n, -1) < 0) continue;
        for (nfds_t i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            const bool is_out = fds[i].fd == master;
            if (got <= 0) { // EIO on the master once the child's side is closed
                close(fds[i].fd);
                fds_open[is_out ? 0 : 1] = -1;
                continue;
            }
            (is_out ? r.out : r.err).append(buf, size_t(got));
        }
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

class Shell : public TestDir {
  protected:
    std::string card = path("card.img"), stats = path("stats.txt");
    void SetUp() override { write_file(card, blank_image(0x00)); }

    tool_call call(const std::string &tool, std::vector<std::string> args,
                   const std::string &options = "") const {
        tool_call c;
        c.tool = tool;
        c.args = std::move(args);
        c.port = "sim:" + card + ",stats=" + stats + options;
        c.cwd = dir;
        return c;
    }
    tool_result run(const tool_call &c, bool terminal = false) {
        remove(stats.c_str());
        tool_result r = terminal ? run_on_terminal(c) : run_tool(c);
        expect_no_violations(r, stats);
        return r;
    }
};

std::string banner_pattern(const std::string &tool) {
    return "^" + tool + " Build:[A-Z][a-z]{2} [0-9]{2} [0-9]{4}\\. Programmed by Dravelk\\.\n";
}

// --help (or /?, as DOS programs take it) and --version answer on standard
// output with status 0, before anything else happens, wherever they stand
// among the options. The help shows every option in the usage line and on
// a line of its own, and ends naming SMLINK_PORT and man smlink.
TEST_F(Shell, HelpAndVersionOnStandardOutput) {
    const std::vector<std::string> names = programs();
    ASSERT_GE(names.size(), 9u);
    for (const std::string &name : names) {
        std::string help;
        for (const std::vector<std::string> &args : {std::vector<std::string>{"--help"},
                                                     {"name", "--help", "/x"},
                                                     {"/?"},
                                                     {"-?"},
                                                     {"name", "/?"}}) {
            SCOPED_TRACE(name + " " + args[0]);
            tool_result r = run(call(name, args));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(std::regex_search(r.out, std::regex(banner_pattern(name)))) << r.out;
            EXPECT_NE(r.out.find("Usage: " + name + " "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("--version"), std::string::npos) << r.out;
            EXPECT_TRUE(sim_untouched(stats));
            if (help.empty()) help = r.out;
            EXPECT_EQ(r.out, help);
        }
        // The usage lines run up to the first option line.
        const size_t usage_at = help.find("Usage: "), lines_at = help.find("\n/");
        ASSERT_NE(lines_at, std::string::npos) << help;
        const std::string usage = help.substr(usage_at, lines_at - usage_at);
        const std::regex option_line("\n/([a-z]) : [^\n]+");
        int options = 0;
        for (std::sregex_iterator i(help.begin(), help.end(), option_line), end; i != end; ++i) {
            const std::string letter = "/" + (*i)[1].str();
            EXPECT_TRUE(std::regex_search(usage, std::regex("[[ ]" + letter + "[\\] <]")))
                << letter << " in " << usage;
            options++;
        }
        EXPECT_GE(options, 1) << help;
        const std::regex in_usage("[[ ]/([a-z])");
        for (std::sregex_iterator i(usage.begin(), usage.end(), in_usage), end; i != end; ++i)
            EXPECT_NE(help.find("\n/" + (*i)[1].str() + " : "), std::string::npos)
                << (*i)[1] << " has no line";
        const std::vector<std::string> help_lines = lines_of(help);
        ASSERT_FALSE(help_lines.empty());
        EXPECT_NE(help_lines.back().find("SMLINK_PORT"), std::string::npos) << help_lines.back();
        EXPECT_NE(help_lines.back().find("man smlink"), std::string::npos) << help_lines.back();
        SCOPED_TRACE(name + " --version");
        tool_result r = run(call(name, {"--version"}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 3u) << r.out;
        EXPECT_EQ(lines[0], name + " (smlink) " + SMLINK_VERSION);
        EXPECT_TRUE(
            std::regex_match(lines[1], std::regex("Built [A-Z][a-z]{2} [0-9]{2} [0-9]{4}\\.")))
            << lines[1];
        EXPECT_EQ(lines[2].rfind("Licence: MIT", 0), 0u) << lines[2];
        EXPECT_TRUE(sim_untouched(stats));
    }
    // A version that cannot be written is a failure.
    const std::string command = "'" + tool_path("smerase") + "' --version >/dev/full 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(system(command.c_str())), 1);
}

// The progress line: on a terminal with percent and times, ended with a
// newline whether the run succeeds or fails, and one summary line on
// stderr; on a pipe the fixed bytes alone.
TEST_F(Shell, ProgressOnATerminalAndOnAPipe) {
    std::string image = good_image(3);
    image.replace(100 * BLOCK, 300 * BLOCK, 300 * BLOCK, '\xFF'); // 300 erased blocks
    write_file(dir + "/image.img", image);
    std::string spoiled = image;
    spoiled[7 * BLOCK + 512 + 1] ^= 0x04; // one stored ECC bit of block 7
    write_file(dir + "/spoiled.img", spoiled);
    write_file(dir + "/old.img", "old");
    struct progress_case {
        const char *name;
        tool_call c;
        int status;
        std::string summary; // regex of stderr on a terminal
        std::string at_half; // the line that shows half the card done
    } cases[] = {
        {"smerase", call("smerase", {"/f"}), 0,
         "Erased 1024 blocks in [0-9]+ s of simulated time\\.\n", "\rBlock#0513/1024  50%  "},
        {"smbackup /f over an old file", call("smbackup", {"/f", "old.img"}), 0,
         "Backed up 1024 blocks in [0-9]+ s of simulated time\\.\n", "\rBlock#0513/1024  50%  "},
        {"smrestore", call("smrestore", {"/f", "image.img"}), 0,
         "Programmed 11,584 pages in 724 blocks, 4,800 erased pages skipped\\.\n",
         "\rBlock#0513/1024  50%  "},
        {"smupdate", call("smupdate", {"/f", "spoiled.img"}), 0,
         "Programmed 16 pages in 1 block, 0 erased pages skipped\\.\n", "\rBlock#0513/1024  50%  "},
        {"smformat", call("smformat", {"/f"}), 0,
         "Formatted the card in [0-9]+ s of simulated time\\.\n", "\rBlock#0513/1024  50%  "},
        {"smerase failing", call("smerase", {"/f"}, ",erase-fails=600"), 1,
         "\nSorry, failed to erase block#600\n", "\rBlock#0513/1024  50%  "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(card, blank_image(0xFF)); // sound: the backup has nothing to warn of
        tool_result r = run(c.c, true);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.summary))) << r.err;
        EXPECT_NE(r.out.find(c.at_half), std::string::npos);
        EXPECT_NE(r.out.find("\rBlock#0001/1024   0%  0:00 / -:-- "), std::string::npos);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.out.find("\n\n"), std::string::npos) << "an empty line";
        // Elapsed and remaining times on the port's clock: m:ss / m:ss.
        EXPECT_TRUE(
            std::regex_search(r.out, std::regex("\rBlock#0200/1024  19%  [0-9]+:[0-5][0-9] / "
                                                "[0-9]+:[0-5][0-9] ")))
            << r.out.substr(0, 400);
    }
    // With standard error on the same terminal, a failure's message (which
    // begins with a newline) ends the progress line: no empty line follows.
    write_file(card, blank_image(0xFF));
    tool_result shared = run_on_terminal(call("smerase", {"/f"}, ",erase-fails=600"), true);
    EXPECT_EQ(shared.status, 1);
    const std::string failed = " \nSorry, failed to erase block#600\n";
    ASSERT_GE(shared.out.size(), failed.size());
    EXPECT_EQ(shared.out.substr(shared.out.size() - failed.size()), failed);

    // smverify's report starts on the line below the progress, with no
    // empty line between or after.
    write_file(card, image);
    tool_result verified = run(call("smverify", {"image.img"}), true);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out.find("\n\n"), std::string::npos);
    EXPECT_NE(verified.out.find("/ 0:00 \nECC: "), std::string::npos)
        << verified.out.substr(0, 300);
    EXPECT_EQ(verified.out.substr(verified.out.size() - 28), "\nThe card equals the image.\n");

    // On a pipe: the fixed progress bytes, no newline after the last, no
    // summary.
    write_file(card, blank_image(0x00));
    tool_result r = run(call("smerase", {"/f"}));
    EXPECT_EQ(r.status, 0);
    std::string want;
    char line[32];
    for (int b = 1; b <= 1024; b++) {
        snprintf(line, sizeof line, "Block#%04d/1024\r", b);
        want += line;
    }
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
}

// The lines added under a failure, each telling the user why or where to
// look next.
TEST_F(Shell, WhyLines) {
    const std::string smprobe =
        "Run smprobe to check the port, the adapter and the card step by step.\n";
    write_file(dir + "/short.img", std::string(1000, '\xFF'));
    mkdir((dir + "/folder").c_str(), 0755);
    struct why_case {
        const char *name;
        tool_call c;
        int status;
        std::string err;
    } cases[] = {
        {"a file that is not there", call("smrestore", {"/f", "missing.img"}), 1,
         "Can not open file \"missing.img\".\nNo such file or directory\n"},
        {"a folder for an image", call("smverify", {"folder"}), 1,
         "Can not open file \"folder\".\nIs a directory\n"},
        {"a save file that is not there", call("smimport", {"/f", "missing.psu"}), 1,
         "Can not open file \"missing.psu\".\nNo such file or directory\n"},
        {"a backup into a folder that is not there", call("smbackup", {"no/such.img"}), 1,
         "Can not open file \"no/such.img\".\nNo such file or directory\n"},
        {"a listing into a folder that is not there", call("smdir", {"/ono/list.txt"}), 1,
         "Can not open file \"no/list.txt\".\nNo such file or directory\n"},
        {"the size of a short image", call("smrestore", {"/f", "short.img"}), 1,
         "File size is not valid.(must be 8,650,752 or 8,388,608 bytes)\n"
         "\"short.img\" is 1,000 bytes.\n"},
        {"no adapter", call("smerase", {"/f"}, ",noadapter"), 1,
         "Can not connect to SmartMedia via LPT1.\n" + smprobe},
        {"no card", call("smdir", {}, ",nocard"), 1,
         "Make sure SmartMedia is set correctly.(00h)\n" + smprobe},
        {"/b answered in nibble mode", call("smerase", {"/b", "/f"}, ",nobytemode"), 0,
         "The adapter does not offer byte mode (/b); working in nibble mode.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        tool_result r = run(c.c);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    // Byte mode granted: no such line.
    tool_result r = run(call("smerase", {"/b", "/f"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// smupdate on an image a save manager edited (its ECC in order): it says
// that nothing needed repair. Where a page's stored ECC points at one
// flipped data bit, the data is kept as the image holds it, the ECC is
// rewritten to match, and one line says so.
TEST_F(Shell, UpdateSaysWhatItDidWithTheData) {
    const std::string sound = good_image(21);
    write_file(dir + "/image.img", sound);
    tool_result r = run(call("smupdate", {"/f", "image.img"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "No page needed its ECC repaired; nothing was programmed.\n");
    EXPECT_TRUE(read_file(card) == blank_image(0x00));

    // Page 1234 (block 77, page 2), quarter 2, byte 77 of the quarter, bit 5.
    std::string flipped = sound;
    const size_t at = 1234 * PAGE + 2 * 128 + 77;
    flipped[at] = char(flipped[at] ^ 0x20);
    write_file(dir + "/image.img", flipped);
    r = run(call("smupdate", {"/f", "image.img"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Page #1234 quarter 2: its ECC points at data bit 5 of byte 77; the data is "
                     "kept and its new ECC makes that bit permanent.\n");
    // The file keeps the flipped bit with an ECC that now matches it, and
    // the card's block 77 got that page.
    std::string after = read_file(dir + "/image.img");
    EXPECT_EQ(after.substr(at, 1), flipped.substr(at, 1));
    EXPECT_EQ(ecc_fix_page(reinterpret_cast<uint8_t *>(&after[1234 * PAGE])), 0);
    EXPECT_TRUE(read_file(card).compare(77 * BLOCK, BLOCK, after, 77 * BLOCK, BLOCK) == 0);
    EXPECT_EQ(after.substr(0, 77 * BLOCK), sound.substr(0, 77 * BLOCK));
}

// smbackup /f replaces an existing file without the question, as /f does
// elsewhere; without /f the question stays (and the end of input declines).
TEST_F(Shell, BackupForceReplacesWithoutTheQuestion) {
    const std::string content = good_image(5);
    write_file(card, content);
    write_file(dir + "/old.img", "old backup");
    tool_result r = run(call("smbackup", {"old.img"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("File old.img exists. Back up anyway?[y/n]", 0), 0u) << r.err;
    EXPECT_EQ(read_file(dir + "/old.img"), "old backup");
    r = run(call("smbackup", {"/f", "old.img"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(dir + "/old.img") == content);
}

// The program that never uses a port links no port, adapter or card code.
TEST_F(Shell, ConverterLinksNoPortCode) {
    auto symbols = [](const std::string &program) {
        std::string out;
        FILE *p = popen(("nm -C '" + tool_path(program) + "' 2>/dev/null").c_str(), "r");
        if (!p) return out;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        return out;
    };
    const std::regex port_code("\\b(port_in|port_out|now_ms|lpt_base|adapter_connect|flash_reset|"
                               "sim_[a-z_]+)\\(");
    const std::string converter = symbols("smconvert");
    ASSERT_NE(converter.find("main"), std::string::npos) << "nm gave no symbols";
    std::smatch m;
    EXPECT_FALSE(std::regex_search(converter, m, port_code)) << m.str();
    // The same look finds them in a program that does use the port.
    EXPECT_TRUE(std::regex_search(symbols("smerase"), port_code));
}

// A file-system writer's block line on a terminal is blanked before the
// line that follows it, so a short line does not land on the block number;
// on a pipe the block bytes stay as they are.
TEST_F(Shell, WritersBlankTheirBlockLineOnATerminal) {
    tool_call make;
    make.tool = "mkcard";
    make.args = {"demo", card};
    ASSERT_EQ(run_tool(make).status, 0);
    const std::string image = read_file(card);
    tool_result r = run_on_terminal(call("smdelete", {"/f", "PUZZLE-SAVE"}), true);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("(\rBlock#[0-9]{4}/1024)+\r {15}\rPUZZLE-SAVE deleted\\.\n")))
        << r.out;
    write_file(card, image);
    r = run(call("smdelete", {"/f", "PUZZLE-SAVE"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        std::regex_match(r.out, std::regex("(Block#[0-9]{4}/1024\r)+PUZZLE-SAVE deleted\\.\n")))
        << r.out;
    // The root's block, block 5, counted from 1 as the whole-card tools count.
    EXPECT_NE(r.out.find("Block#0006/1024\r"), std::string::npos) << r.out;
}

} // namespace
