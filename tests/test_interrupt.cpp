// Interrupting the tools (SIGINT, SIGTERM, SIGHUP, SIGQUIT) in the middle of
// their work, on the simulated card: the operation under way is completed,
// the adapter is disconnected, the exit status is 1, and smbackup keeps an
// existing backup and leaves no partial file. A signal after the last card
// operation changes nothing, and the question on a terminal leaves the
// terminal as it found it.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t PAGES = IMAGE_BYTES / PAGE;
constexpr size_t PAGES_PER_BLOCK = 16;

// The run ended with the disconnect sequence: the card reset (adapter bytes
// 0x00 and 0x91, the reset command 0xFF on the card bus, 0x90 and 0x00),
// ADAPTER_CLOSE, and the control register left at 0x0C.
void expect_ends_with_disconnect(const std::string &trace_path) {
    std::vector<trace_access> t = read_trace(trace_path);
    ASSERT_FALSE(t.empty());
    EXPECT_TRUE(t.back().op == 'W' && t.back().reg == 2 && t.back().value == 0x0C)
        << "last access " << t.back().op << " " << t.back().reg << " " << t.back().value;
    std::vector<int> data_writes;
    for (size_t i = t.size(); i-- > 0 && data_writes.size() < 6;)
        if (t[i].op == 'W' && t[i].reg == 0) data_writes.insert(data_writes.begin(), t[i].value);
    EXPECT_EQ(data_writes, (std::vector<int>{0x00, 0x91, 0xFF, 0x90, 0x00, 0x18}));
}

std::string page_of(const std::string &img, size_t p) {
    return img.substr(p * PAGE, PAGE);
}

// A card image whose every page differs from an erased page, from a zeroed
// page and from the other pages.
std::string patterned_image(uint32_t seed) {
    std::string img(IMAGE_BYTES, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < img.size(); i++) {
        x = x * 1103515245u + 12345u;
        img[i] = char(x >> 24);
    }
    return img;
}

// dir holds the tool's own files; card_dir the simulated card, its trace
// and figures.
struct Interrupt : TestDir {
    std::string card_dir = make_temp_dir();
    std::string image = card_dir + "/card.img", trace = card_dir + "/trace",
                stats = card_dir + "/stats";
    ~Interrupt() override { remove_tree(card_dir); }
    // The simulated card, tracing: each run must end with a disconnect.
    sim_run card() const { return sim_card(image, "", trace, true); }
    tool_call call(const std::string &tool, std::vector<std::string> args, int sig) {
        tool_call c = sim_call(card(), tool, std::move(args), dir);
        c.signal_after_stdout = sig;
        c.signal_when = "Block#0003";
        return c;
    }
};

const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The erase stops between blocks: a prefix of the card is erased, the rest
// keeps its data.
TEST_F(Interrupt, EraseStopsAfterTheBlockUnderWay) {
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        write_file(image, blank_image(0x00));
        tool_result r = run_on_sim(card(), call("smerase", {"/f"}, sig));
        EXPECT_EQ(r.status, 1) << r.err;
        std::string card = read_file(image);
        size_t block_bytes = PAGE * PAGES_PER_BLOCK;
        size_t erased = 0;
        while (erased < 1024 && card.compare(erased * block_bytes, block_bytes,
                                             std::string(block_bytes, '\xFF')) == 0)
            erased++;
        EXPECT_GE(erased, 2u);
        EXPECT_LT(erased, 1024u) << "the erase was not interrupted";
        EXPECT_TRUE(card.compare(erased * block_bytes, std::string::npos,
                                 std::string(IMAGE_BYTES - erased * block_bytes, '\0')) == 0)
            << "blocks after block " << erased << " were touched";
        expect_ends_with_disconnect(trace);
    }
}

// The restore stops between pages: every page before the stop holds the
// image's page, the rest of the block under way is erased, and the blocks
// after it are untouched.
TEST_F(Interrupt, RestoreCompletesThePageUnderWay) {
    std::string source = patterned_image(7);
    write_file(dir + "/source.img", source);
    for (int sig : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(sig));
        write_file(image, blank_image(0x00));
        tool_result r = run_on_sim(card(), call("smrestore", {"/f", "source.img"}, sig));
        EXPECT_EQ(r.status, 1) << r.err;
        std::string card = read_file(image);
        size_t p = 0;
        while (p < PAGES && page_of(card, p) == page_of(source, p)) p++;
        EXPECT_GE(p, 2 * PAGES_PER_BLOCK);
        ASSERT_LT(p, PAGES) << "the restore was not interrupted";
        size_t block_end = (p / PAGES_PER_BLOCK + 1) * PAGES_PER_BLOCK;
        // Stopped at a block boundary: that block may be untouched or erased.
        bool untouched_block =
            p % PAGES_PER_BLOCK == 0 && page_of(card, p) == std::string(PAGE, '\0');
        for (size_t q = p; q < block_end && !untouched_block; q++)
            EXPECT_EQ(page_of(card, q), std::string(PAGE, '\xFF')) << "page " << q;
        EXPECT_TRUE(card.compare(block_end * PAGE, std::string::npos,
                                 std::string(IMAGE_BYTES - block_end * PAGE, '\0')) == 0)
            << "blocks after page " << p << " were touched";
        EXPECT_EQ(read_file(dir + "/source.img"), source);
        expect_ends_with_disconnect(trace);
    }
}

// An interrupted backup keeps the old backup as it was and leaves nothing
// else behind; with no old backup it leaves no file at all.
TEST_F(Interrupt, BackupKeepsTheOldFileAndLeavesNoPartialOne) {
    write_file(image, patterned_image(3));
    std::string old = "an older backup";
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        write_file(dir + "/card.img", old);
        tool_call c = call("smbackup", {"card.img"}, sig);
        c.input = "y";
        tool_result r = run_on_sim(card(), c);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(read_file(dir + "/card.img"), old);
        EXPECT_EQ(names_in(dir), std::set<std::string>{"card.img"});
        expect_ends_with_disconnect(trace);
    }
    remove((dir + "/card.img").c_str());
    tool_result r = run_on_sim(card(), call("smbackup", {"card.img"}, SIGINT));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(names_in(dir).empty());
}

// A signal that comes once the last card operation has begun does not undo
// a run that then completes: no "Interrupted" line and status 0.
TEST_F(Interrupt, SignalAfterTheLastOperationChangesNothing) {
    if (fast_test_port())
        GTEST_SKIP() << "traced whole-card erase and update: run at the default speed only";
    for (const char *tool : {"smerase", "smupdate"}) {
        SCOPED_TRACE(tool);
        write_file(image, blank_image(0x00));
        write_file(dir + "/in-order.img", blank_image(0xFF));
        std::vector<std::string> args = {"/f"};
        if (std::string(tool) == "smupdate") args.push_back("in-order.img");
        tool_call c = call(tool, args, SIGINT);
        c.signal_when = "Block#1024/1024";
        tool_result r = run_on_sim(card(), c);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, std::string(tool) == "smupdate"
                             ? "No page needed its ECC repaired; nothing was programmed.\n"
                             : "");
        if (std::string(tool) == "smerase") {
            EXPECT_TRUE(read_file(image) == blank_image(0xFF));
        }
        expect_ends_with_disconnect(trace);
    }
}

// Starts `path argv...` with stderr on a pipe of one page that already holds
// `prefill` bytes, stdin and stdout on /dev/null. The caller reads the pipe.
pid_t spawn_with_small_stderr(const std::string &path, const std::vector<std::string> &args,
                              const std::string &port, const std::string &cwd, size_t prefill,
                              int *err_fd) {
    int p[2];
    if (pipe(p) != 0) abort();
    const long size = fcntl(p[1], F_SETPIPE_SZ, 4096);
    if (size != 4096) abort();
    std::string fill(prefill, '.');
    if (write(p[1], fill.data(), fill.size()) != ssize_t(fill.size())) abort();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(p[1], 2);
        close(p[0]);
        for (int sig : {SIGINT, SIGPIPE}) signal(sig, SIG_DFL);
        setenv("SMLINK_PORT", port.c_str(), 1);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char *> argv = {const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(p[1]);
    *err_fd = p[0];
    return pid;
}

char process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// An interrupt in the middle of a block stops the restore after the page
// under way, not at the end of the block. The run is held at a known page:
// with /c it reports each corrected page on stderr before programming it,
// and a full stderr pipe holds it inside the report of page 5 of block 3.
TEST_F(Interrupt, RestoreStopsInTheMiddleOfABlock) {
    const std::string good = good_image(11);
    std::string source = good;
    const size_t first = 3 * PAGES_PER_BLOCK, held = 5;
    std::string reports;
    for (size_t p = 0; p < PAGES_PER_BLOCK; p++) {
        source[(first + p) * PAGE + 512 + 1] ^= 0x04;
        if (p < held) reports += "\nCorrected EDC at block:4 page " + std::to_string(p) + ".\n";
    }
    write_file(dir + "/source.img", source);
    write_file(image, blank_image(0x00));

    int err_fd = -1;
    pid_t pid = spawn_with_small_stderr(tool_path("smrestore"), {"/f", "/c", "source.img"},
                                        sim_port(sim_card(image, stats)), dir,
                                        4096 - reports.size(), &err_fd);
    // Wait until the pipe is full and the run sleeps in its next report.
    for (int i = 0; i < 20000; i++) {
        int queued = 0;
        ioctl(err_fd, FIONREAD, &queued);
        if (queued == 4096 && process_state(pid) == 'S') break;
        usleep(500);
    }
    kill(pid, SIGINT);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(err_fd, buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
    close(err_fd);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws));
    EXPECT_EQ(WEXITSTATUS(ws), 1);
    EXPECT_NE(err.find("Interrupted"), std::string::npos) << err.substr(err.size() - 200);

    // Pages before block 3 and pages 0 to 5 of it hold the corrected image;
    // the rest of the block stays erased, the blocks after it untouched.
    const std::string card = read_file(image);
    const size_t done = (first + held + 1) * PAGE;
    EXPECT_TRUE(card.compare(0, done, good, 0, done) == 0);
    const size_t block_end = (first + PAGES_PER_BLOCK) * PAGE;
    EXPECT_TRUE(card.compare(done, block_end - done, std::string(block_end - done, '\xFF')) == 0)
        << "the restore went on past page " << first + held;
    EXPECT_TRUE(card.compare(block_end, std::string::npos,
                             std::string(IMAGE_BYTES - block_end, '\0')) == 0);
    EXPECT_EQ(read_sim_stats(stats).violations, 0);
}

// The question on a real terminal: keys are taken without echo and without
// waiting for Enter, and the terminal gets its settings back however the
// question ends: an answer, or SIGQUIT while it waits.
TEST_F(Interrupt, QuestionOnATerminalRestoresIt) {
    write_file(image, blank_image(0x00));
    write_file(dir + "/in-order.img", blank_image(0xFF));
    struct tty_case {
        const char *name;
        int sig;          // sent while the question waits; 0: keys only
        std::string keys; // typed once the question is shown
        int status;
        const char *said; // what follows the question on the terminal, if told
    } cases[] = {
        {"ignored key, then yes", 0, "xy", 0, nullptr},
        {"no", 0, "n", 1, "\r\n"},
        // The question's line is ended and the stop is told.
        {"SIGQUIT", SIGQUIT, "", 1, "\r\nInterrupted; nothing was changed.\r\n"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        // The terminal is opened, and its settings as the shell left them
        // taken, before the program starts: it can not have changed them yet.
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            GTEST_SKIP() << "no terminal can be opened here: " << strerror(errno);
        termios before{};
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_TRUE(before.c_lflag & ECHO);
        ASSERT_TRUE(before.c_lflag & ICANON);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(master);
            if (login_tty(slave) != 0) _exit(127);
            for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
            setenv("SMLINK_PORT", sim_port(sim_card(image, stats)).c_str(), 1);
            if (chdir(dir.c_str()) != 0) _exit(127);
            const std::string path = tool_path("smupdate");
            execl(path.c_str(), path.c_str(), "in-order.img", static_cast<char *>(nullptr));
            _exit(127);
        }
        // The test keeps its own end of the program's side open, so that the
        // terminal and its settings outlast the program.

        const std::string question = "Press y to update.[y/n]";
        std::string seen;
        char buf[4096];
        while (seen.find(question) == std::string::npos) {
            ssize_t n = read(master, buf, sizeof buf);
            ASSERT_GT(n, 0) << seen;
            seen.append(buf, size_t(n));
        }
        // While the question waits the terminal has neither echo nor lines.
        termios waiting{};
        ASSERT_EQ(tcgetattr(slave, &waiting), 0);
        EXPECT_FALSE(waiting.c_lflag & ECHO);
        EXPECT_FALSE(waiting.c_lflag & ICANON);

        if (t.sig) kill(pid, t.sig);
        if (!t.keys.empty()) {
            ASSERT_EQ(write(master, t.keys.data(), t.keys.size()), ssize_t(t.keys.size()));
        }
        // What the program shows is read until it has ended; then its
        // settings are the terminal's.
        int ws = 0;
        for (bool ended = false; !ended;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                const ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) seen.append(buf, size_t(n));
            }
            ended = waitpid(pid, &ws, WNOHANG) == pid;
        }
        fcntl(master, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
        termios after{};
        const bool restored =
            tcgetattr(slave, &after) == 0 && (after.c_lflag & ECHO) && (after.c_lflag & ICANON);
        close(slave);
        close(master);
        EXPECT_TRUE(restored);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(read_sim_stats(stats).violations, 0);
        ASSERT_TRUE(WIFEXITED(ws));
        EXPECT_EQ(WEXITSTATUS(ws), t.status);
        // No key was echoed after the question.
        const std::string rest = seen.substr(seen.find(question) + question.size());
        for (char key : t.keys) EXPECT_EQ(rest.find(key), std::string::npos) << rest.substr(0, 40);
        if (t.said) {
            EXPECT_EQ(rest, t.said);
        }
    }
}

} // namespace
