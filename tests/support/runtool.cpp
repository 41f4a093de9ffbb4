#include "runtool.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pageecc.h"

#ifndef SMLINK_BIN_DIR
#error "SMLINK_BIN_DIR must name the build's bin directory"
#endif
#ifndef SMLINK_CARDS_DIR
#error "SMLINK_CARDS_DIR must name the folder of the outside card images"
#endif

std::string tool_path(const std::string &name) {
    const char *other = getenv("SMLINK_TEST_BIN_DIR");
    return std::string(other && *other ? other : SMLINK_BIN_DIR) + "/" + name;
}

bool fast_test_port() {
    const char *ns = getenv("SMLINK_TEST_ACCESS_NS");
    return ns && *ns;
}

// With SMLINK_TEST_ACCESS_NS=100, "sim:card.img" becomes "sim:card.img,access-ns=100". Real ports,
// an empty port and a port that names its own speed come back unchanged.
std::string port_at_test_speed(const std::string &port) {
    const char *ns = getenv("SMLINK_TEST_ACCESS_NS");
    if (!fast_test_port() || port.rfind("sim:", 0) != 0 || contains(port, ",access-ns="))
        return port;
    return port + ",access-ns=" + ns;
}

tool_result run_tool(const tool_call &call) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) abort();
    std::string path = call.tool.find('/') != std::string::npos ? call.tool : tool_path(call.tool);
    const std::string port = port_at_test_speed(call.port);

    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd > 2) close(fd);
        for (int fd : call.closed_fds) close(fd);
        for (int sig : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
        if (port.empty())
            unsetenv("SMLINK_PORT");
        else
            setenv("SMLINK_PORT", port.c_str(), 1);
        // Japan time unless the call says otherwise: a card keeps Japan time,
        // so in it a listing shows the times as they are stored.
        setenv("TZ", "JST-9", 1);
        for (const std::string &e : call.env) putenv(strdup(e.c_str()));
        if (!call.cwd.empty() && chdir(call.cwd.c_str()) != 0) _exit(127);
        if (call.file_size_limit >= 0) {
            rlimit rl{rlim_t(call.file_size_limit), rlim_t(call.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &rl);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (const std::string &a : call.args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A reader gone before the first byte.
    if (call.stdout_reader_stops == 0) close(out_pipe[0]);

    signal(SIGPIPE, SIG_IGN);
    size_t in_done = 0;
    int in_fd = in_pipe[1];
    if (call.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    tool_result r;
    bool signalled = false;
    bool input_held = in_fd >= 0 && !call.input_after.empty();
    int out_fd = call.stdout_reader_stops == 0 ? -1 : out_pipe[0], err_fd = err_pipe[0];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0 && !input_held) fds[n++] = {in_fd, POLLOUT, 0};
        if (poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            abort();
        }
        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, call.input.data() + in_done, call.input.size() - in_done);
                if (w > 0) in_done += size_t(w);
                if (w < 0 || in_done == call.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                close(fds[i].fd);
                if (fds[i].fd == out_fd)
                    out_fd = -1;
                else
                    err_fd = -1;
                continue;
            }
            (fds[i].fd == out_fd ? r.out : r.err).append(buf, size_t(got));
            if (input_held && fds[i].fd == err_fd &&
                r.err.find(call.input_after) != std::string::npos) {
                if (call.before_input) call.before_input();
                input_held = false;
            }
            if (fds[i].fd == out_fd && call.stdout_reader_stops >= 0 &&
                r.out.size() >= size_t(call.stdout_reader_stops)) {
                r.out.resize(size_t(call.stdout_reader_stops));
                close(out_fd);
                out_fd = -1;
                continue;
            }
            if (!signalled && call.signal_after_stdout && fds[i].fd == out_fd &&
                r.out.find(call.signal_when) != std::string::npos) {
                signalled = true;
                kill(pid, call.signal_after_stdout);
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

// mkdtemp writes the chosen name over the X's, so it needs a writable buffer with its own
// terminating zero.
std::string make_temp_dir() {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/smlink-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    return buf.data();
}

void remove_tree(const std::string &dir) {
    // The error_code form does not throw on a file system error, which matters because TestDir
    // calls this from its destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::string &path) {
    // Read in one piece into a string of the file's size: card images are
    // read many times by some tests.
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    if (fseek(f, 0, SEEK_END) == 0) {
        const long size = ftell(f);
        if (size > 0 && fseek(f, 0, SEEK_SET) == 0) {
            bytes.resize(size_t(size));
            // The second resize cuts the string to what was really read, should the file have
            // become shorter.
            bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
        }
    }
    // A pipe or device: whatever it gives.
    if (bytes.empty()) {
        clearerr(f);
        char chunk[65536];
        for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    }
    fclose(f);
    return bytes;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

std::set<std::string> names_in(const std::string &dir) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Only whole groups of 8 are filled: a size of 10 gives 8 random bytes and two zeros.
std::string random_bytes(size_t size, uint64_t seed) {
    std::string s(size, '\0');
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
        uint64_t v = rng();
        memcpy(&s[i], &v, 8);
    }
    return s;
}

std::string blank_image(uint8_t fill) {
    return std::string(IMAGE_BYTES, char(fill));
}

std::string good_image(uint64_t seed) {
    std::string image = random_bytes(IMAGE_BYTES, seed);
    // IMAGE_BYTES is 16384 pages of 528 bytes, so the steps end exactly at the image's end and
    // each page is fixed in place.
    for (size_t at = 0; at < image.size(); at += 528)
        ecc_fix_page(reinterpret_cast<uint8_t *>(&image[at]));
    return image;
}

std::string data_bytes_of(const std::string &image) {
    constexpr size_t page = 528, data = 512;
    std::string bytes;
    bytes.reserve(image.size() / page * data);
    // A last piece shorter than a page is left out: 1000 bytes hold one whole page and give 512.
    for (size_t at = 0; at + page <= image.size(); at += page) bytes.append(image, at, data);
    return bytes;
}

bool unpack_outside_card(const std::string &name, const std::string &target) {
    const std::string packed = std::string(SMLINK_CARDS_DIR) + "/" + name + ".gz";
    if (!file_exists(packed)) return false;
    return system(("gunzip -c '" + packed + "' > '" + target + "'").c_str()) == 0;
}

// Figures whose line is absent stay at -1, so a missing or cut-off file never passes for a count
// of 0.
sim_stats read_sim_stats(const std::string &path) {
    sim_stats s;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        long v = 0;
        if (sscanf(line.c_str(), "port accesses: %ld", &v) == 1)
            s.accesses = v;
        else if (sscanf(line.c_str(), "virtual time: %ld us", &v) == 1)
            s.virtual_us = v;
        else if (sscanf(line.c_str(), "protocol violations: %ld", &v) == 1)
            s.violations = v;
        else if (sscanf(line.c_str(), "erases and programs: %ld", &v) == 1)
            s.operations = v;
    }
    return s;
}

void expect_no_violations(const tool_result &r, const std::string &stats_path) {
    // A missing stats file is no failure, as the card may not have been set up or asked for one;
    // stderr is checked either way.
    if (file_exists(stats_path)) {
        EXPECT_EQ(read_sim_stats(stats_path).violations, 0) << r.err;
    }
    EXPECT_EQ(r.err.find("sim: protocol"), std::string::npos) << r.err;
}

bool sim_untouched(const std::string &stats_path) {
    return !file_exists(stats_path) || read_sim_stats(stats_path).accesses == 0;
}

std::vector<trace_access> read_trace(const std::string &path) {
    std::vector<trace_access> all;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        trace_access a{};
        unsigned value = 0;
        // All four fields must convert: "12 W 2 0e" gives time 12, op W, register 2 and value 14,
        // while a "#" line already fails at the first number.
        if (sscanf(line.c_str(), "%ld %c %d %x", &a.us, &a.op, &a.reg, &value) == 4) {
            a.value = int(value);
            all.push_back(a);
        }
    }
    return all;
}

std::string report_of(const std::string &out) {
    std::string report;
    for (size_t at = 0; at < out.size();) {
        const size_t cr = out.find('\r', at), nl = out.find('\n', at);
        // A piece is dropped only if it starts with "Block#" and its carriage return comes before
        // the next newline. "Block#0001/1024\rDone\n" leaves "Done\n"; other carriage returns stay
        // in the report.
        if (cr != std::string::npos && (nl == std::string::npos || cr < nl) &&
            out.compare(at, 6, "Block#") == 0) {
            at = cr + 1;
            continue;
        }
        const size_t end = nl == std::string::npos ? out.size() : nl + 1;
        report += out.substr(at, end - at);
        at = end;
    }
    return report;
}

// A last line without a newline counts too, and a closing newline adds no empty line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// The immutable flag of a file or folder, set or cleared.
static bool set_immutable(const std::string &path, bool dir, bool on) {
    // Read-only is enough for the flag calls, and an immutable file could not be opened for
    // writing.
    int fd = open(path.c_str(), O_RDONLY | (dir ? O_DIRECTORY : 0));
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // Starts from the flags just read, so the file's other flags are kept.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

bool make_unwritable(const std::string &path, bool on) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    const bool dir = S_ISDIR(st.st_mode);
    const bool root = geteuid() == 0;
    // An immutable file refuses chmod, so the flag goes off before the mode is restored, and in
    // the other direction is set last.
    if (!on && root && !set_immutable(path, dir, false)) return false;
    if (chmod(path.c_str(), on ? (dir ? 0555 : 0444) : (dir ? 0755 : 0644)) != 0) return false;
    return !(on && root) || set_immutable(path, dir, true);
}
