// smprobe on the simulated card, its time estimates against real runs, and
// the simulated card's waveform (vcd=) read back by a logic-analyzer client.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "flash.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

class Probe : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats.txt");

    void SetUp() override { write_file(image, blank_image()); }

    // A run on the simulated card; every run must keep to the protocol.
    tool_result run(const std::string &tool, std::vector<std::string> args,
                    const std::string &options = "") {
        const sim_run card = sim_card(image, stats, "", false, options);
        return run_on_sim(card, sim_call(card, tool, std::move(args)));
    }
};

// Each condition of port, adapter and card gives its own finding; a failed
// step is the last finding, followed by what to check, and ends the run with
// status 1.
TEST_F(Probe, EachConditionGivesItsOwnFinding) {
    struct probe_case {
        const char *options;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> lines; // appear in this order
        const char *absent;             // a finding that must not be reached
    };
    const probe_case cases[] = {
        {"",
         {},
         0,
         {"Port: simulated card image " + image + ", LPT1 base 0x378",
          "Data lines: can be read back (the port is bidirectional; /b can work)",
          "Adapter: answers a nibble-mode connect", "Byte mode: offered by the adapter (XFlag 1)",
          "Card: set (adapter status 04h)",
          "Card ID: EC E6 A5: maker ECh, device E6h = 8 MB SmartMedia (3.3 V)"},
         "Warning"},
        {"", {"/b"}, 0, {"Byte mode: offered by the adapter (XFlag 1)", "Card ID: EC E6 A5"}, ""},
        {",noadapter",
         {},
         1,
         {"Adapter: no answer to a nibble-mode connect", "Check: the adapter is plugged into LPT1"},
         "Byte mode"},
        {",connect-fails=1", {}, 0, {"Adapter: answers a nibble-mode connect"}, "Check"},
        {",spp",
         {},
         0,
         {"Data lines: cannot be read back (the port reports no bidirectional mode; /b will not "
          "work)",
          "Adapter: answers a nibble-mode connect",
          "Byte mode: not asked for (the port cannot read its data lines)", "Card ID"},
         "Check"},
        {",spp",
         {"/b"},
         1,
         {"Data lines: cannot be read back", "Check: set the port to bidirectional, PS/2, EPP or "
                                             "ECP mode in the BIOS set-up, or leave out /b"},
         "Port access"},
        {",nobytemode", {}, 0, {"Byte mode: not offered by the adapter (XFlag 0)", "Card ID"}, ""},
        {",nobytemode",
         {"/b"},
         1,
         {"Byte mode: not offered by the adapter (XFlag 0)",
          "Check: this adapter transfers in nibble mode only: leave out /b"},
         "Card"},
        {",nocard",
         {},
         1,
         {"Card: not set (adapter status 00h)", "Check: a card is in the adapter"},
         "Card ID"},
        {",busy",
         {},
         1,
         {"Card: set, but it stays busy (adapter status 84h)", "Check: take the card out"},
         "Card ID"},
        {",id=98:73",
         {},
         0,
         {"Card ID: 98 73 A5: maker 98h, device 73h = 16 MB SmartMedia (3.3 V)",
          "Warning: a 16 MB card; these tools read and write 8 MB cards only"},
         "Check"},
        {",id=EC:12",
         {"/B"},
         1,
         {"Card ID: EC 12 A5: device code 12h is no known SmartMedia size",
          "Check: the card is seated properly"},
         "Warning"},
    };
    for (const probe_case &c : cases) {
        SCOPED_TRACE(std::string("options \"") + c.options + "\"" + (c.args.empty() ? "" : " /b"));
        tool_result r = run("smprobe", c.args, c.options);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(r.err, "");
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = r.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                                << r.out;
            if (found != std::string::npos) at = found;
        }
        if (*c.absent) {
            EXPECT_FALSE(contains(r.out, c.absent)) << r.out;
        }
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("Check: ", 0) == 0, c.status == 1) << r.out;
        EXPECT_EQ(read_sim_stats(stats).violations, 0);
    }
}

// The card is checked over the connection the tools would use: without /b
// smprobe asks for byte mode only to report it, then connects in nibble
// mode again, so its card check and Read ID read the status lines; with /b
// they read the data lines in byte mode.
TEST_F(Probe, ChecksTheCardOverTheConnectionTheToolsUse) {
    const std::string trace = dir + "/port.trace";
    const std::vector<int> preamble = {0xF0, 0x00, 0x50, 0xA0, 0x50, 0xA0};
    const struct {
        std::vector<std::string> args;
        int connects;
        int request; // of the last connect: 0x00 nibble mode, 0x01 byte mode
        bool data_reads;
    } cases[] = {
        {{}, 3, 0x00, false},
        {{"/b"}, 2, 0x01, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "without /b" : "/b");
        tool_result r = run("smprobe", c.args, ",trace=" + trace);
        ASSERT_EQ(r.status, 0) << r.out;
        const std::vector<trace_access> accesses = read_trace(trace);
        // Where each connect's request byte is written: the data byte after
        // the preamble's.
        std::vector<size_t> data_writes, requests;
        for (size_t i = 0; i < accesses.size(); i++)
            if (accesses[i].op == 'W' && accesses[i].reg == 0) data_writes.push_back(i);
        for (size_t k = 0; k + preamble.size() < data_writes.size(); k++) {
            bool match = true;
            for (size_t j = 0; j < preamble.size() && match; j++)
                match = accesses[data_writes[k + j]].value == preamble[j];
            if (match) requests.push_back(data_writes[k + preamble.size()]);
        }
        ASSERT_EQ(int(requests.size()), c.connects);
        EXPECT_EQ(accesses[requests.back()].value, c.request);
        bool data_reads = false;
        for (size_t i = requests.back(); i < accesses.size(); i++)
            data_reads = data_reads || (accesses[i].op == 'R' && accesses[i].reg == 0);
        EXPECT_EQ(data_reads, c.data_reads);
        EXPECT_TRUE(contains(r.out, "Card ID: EC E6 A5")) << r.out;
    }
}

TEST_F(Probe, NoPortIsAFindingWithWhatToCheck) {
    const std::string modules =
        "Check: the parport_pc and ppdev modules are loaded, your user is in the lp group";
    const std::string setting = "Check: the SMLINK_PORT setting named above";
    const struct {
        std::string port;
        std::string finding; // what the Port line holds
        std::string check;   // how the Check line begins
    } cases[] = {
        {"ppdev:" + dir + "/parport9", "Port: none (no parallel port LPT1: " + dir + "/parport9",
         modules},
        {"sim:" + dir + "/missing.img", "Port: none (SMLINK_PORT: ", setting},
        {"sim:" + image + ",bogus", "Port: none (SMLINK_PORT: ", setting},
        {"lpt1", "Port: none (SMLINK_PORT: unknown port", setting},
    };
    for (const auto &p : cases) {
        SCOPED_TRACE(p.port);
        tool_call c;
        c.tool = "smprobe";
        c.port = p.port;
        tool_result r = run_tool(c);
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0].rfind(p.finding, 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind(p.check, 0), 0u) << lines[1];
    }
}

TEST_F(Probe, KnowsTheSmartMediaSizes) {
    const struct {
        const char *device;
        const char *size;
    } cases[] = {
        {"6E", "1 MB SmartMedia (5 V)"},   {"EA", "2 MB SmartMedia (3.3 V)"},
        {"E3", "4 MB SmartMedia (3.3 V)"}, {"D6", "8 MB SmartMedia (5 V)"},
        {"75", "32 MB SmartMedia"},        {"76", "64 MB SmartMedia"},
        {"79", "128 MB SmartMedia"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device);
        tool_result r = run("smprobe", {}, std::string(",id=EC:") + c.device);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.out, std::string("device ") + c.device + "h = " + c.size)) << r.out;
        EXPECT_EQ(contains(r.out, "Warning: a "), std::string(c.device) != "D6") << r.out;
    }
}

// The cost of one access comes from the port's own clock (here the
// simulated card's virtual one), whatever it is.
TEST_F(Probe, MeasuresTheAccessCost) {
    const struct {
        const char *access_ns;
        double ns;
    } cases[] = {{"250", 250}, {"1000", 1000}, {"7000", 7000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.access_ns);
        tool_result r = run("smprobe", {}, std::string(",access-ns=") + c.access_ns);
        EXPECT_EQ(r.status, 0);
        size_t at = r.out.find("Port access: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        double value = 0;
        char unit[4] = {};
        ASSERT_EQ(sscanf(r.out.c_str() + at, "Port access: %lf %3s each", &value, unit), 2);
        double ns = std::string(unit) == "us" ? value * 1000 : value;
        EXPECT_EQ(std::string(unit), c.ns < 1000 ? "ns" : "us");
        EXPECT_NEAR(ns, c.ns, c.ns * 0.01) << r.out;
    }
}

// The seconds smprobe expects for a run, from its "Full backup: about N s in
// nibble mode, M s in byte mode" line.
double expected_seconds(const std::string &out, const std::string &what, int mode) {
    size_t at = out.find(what + ": about ");
    if (at == std::string::npos) return -1;
    const char *p = out.c_str() + at + what.size() + 8;
    double nibble = 0, byte = 0;
    if (sscanf(p, "%lf s of simulated time in nibble mode, %lf s in byte mode", &nibble, &byte) !=
        2)
        return -1;
    return mode ? byte : nibble;
}

// The expected times come from the measured access cost and the library's
// access counts; whole-card runs on the simulated card (1 us per access)
// must take what they say, and a backup must make the accesses counted.
TEST_F(Probe, ExpectedTimesMatchWholeCardRuns) {
    if (fast_test_port()) GTEST_SKIP() << "times runs at the default port speed";
    tool_result probe = run("smprobe", {});
    ASSERT_EQ(probe.status, 0) << probe.out;
    EXPECT_TRUE(contains(probe.out, "Port access: 1.00")) << probe.out;

    const struct {
        const char *tool;
        std::vector<std::string> args;
        const char *what;
        int mode;
    } runs[] = {
        {"smbackup", {"/b", dir + "/byte.img"}, "Full backup", 1},
        {"smbackup", {dir + "/nibble.img"}, "Full backup", 0},
        // smrestore skips erased pages: every page of this image holds data.
        {"smrestore", {"/f", dir + "/full.img"}, "Full restore", 0},
    };
    write_file(dir + "/full.img", blank_image(0x00));
    for (const auto &c : runs) {
        SCOPED_TRACE(std::string(c.tool) + (c.mode ? " /b" : ""));
        tool_result r = run(c.tool, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        sim_stats s = read_sim_stats(stats);
        EXPECT_EQ(s.violations, 0);
        double expected = expected_seconds(probe.out, c.what, c.mode);
        double actual = double(s.virtual_us) / 1e6;
        EXPECT_NEAR(expected, actual, actual * 0.01) << probe.out;
        if (std::string(c.tool) == "smbackup") {
            // Beyond the read itself: connect, card check and disconnect.
            long counted = long(flash_card_read_accesses(int16_t(c.mode)));
            EXPECT_GE(s.accesses, counted);
            EXPECT_LT(s.accesses - counted, 500);
        }
    }
}

// ---- the waveform ----

// The line levels of a VCD file over time: one entry per time stamp with
// the levels after the changes at that time, by wire name.
struct waveform {
    std::string timescale;
    std::vector<std::pair<long, std::map<std::string, int>>> steps;

    // Levels in force at time t.
    const std::map<std::string, int> &at(long t) const {
        size_t i = 0;
        while (i + 1 < steps.size() && steps[i + 1].first <= t) i++;
        return steps[i].second;
    }
};

waveform read_vcd(const std::string &path) {
    waveform w;
    std::map<std::string, std::string> names; // identifier code -> wire name
    std::map<std::string, int> levels;
    std::istringstream in(read_file(path));
    long time = 0;
    bool started = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "$timescale") {
            std::string n, unit;
            words >> n >> unit;
            w.timescale = n + " " + unit;
        } else if (first == "$var") {
            std::string type, width, code, name;
            words >> type >> width >> code >> name;
            names[code] = name;
        } else if (!first.empty() && first[0] == '#') {
            if (started) w.steps.push_back({time, levels});
            time = std::stol(first.substr(1));
            started = true;
        } else if (!first.empty() && (first[0] == '0' || first[0] == '1') &&
                   names.count(first.substr(1))) {
            levels[names[first.substr(1)]] = first[0] - '0';
        }
    }
    if (started) w.steps.push_back({time, levels});
    return w;
}

// The bytes on the data lines at each rising edge of nStrobe, from the
// register accesses of the trace: nStrobe rises when a control write clears
// bit 0.
std::vector<int> strobed_bytes(const std::vector<trace_access> &accesses) {
    std::vector<int> bytes;
    int control = 0, data = 0;
    for (const trace_access &a : accesses) {
        if (a.op != 'W') continue;
        if (a.reg == 0) data = a.value;
        if (a.reg != 2) continue;
        if ((control & 1) && !(a.value & 1)) bytes.push_back(data);
        control = a.value;
    }
    return bytes;
}

class Waveform : public Probe {
  protected:
    std::string vcd, trace;
    void SetUp() override {
        Probe::SetUp();
        vcd = dir + "/run.vcd";
        trace = dir + "/run.trace";
    }
};

// The run is the same with or without the waveform and the trace.
TEST_F(Waveform, ChangesNoResult) {
    tool_result plain = run("smprobe", {"/b"});
    sim_stats plain_stats = read_sim_stats(stats);
    tool_result watched = run("smprobe", {"/b"}, ",vcd=" + vcd + ",trace=" + trace);
    sim_stats watched_stats = read_sim_stats(stats);
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(watched.status, plain.status);
    EXPECT_EQ(watched.out, plain.out);
    EXPECT_EQ(watched_stats.accesses, plain_stats.accesses);
    EXPECT_EQ(watched_stats.virtual_us, plain_stats.virtual_us);
    EXPECT_EQ(watched_stats.violations, 0);
}

// Every register access of the trace, replayed against the waveform at its
// time: what the host wrote to the control register and read from the
// status and data registers is on the lines, the inverted bits turned into
// levels.
TEST_F(Waveform, LinesFollowTheRegistersAtTheirTimes) {
    if (fast_test_port()) GTEST_SKIP() << "a waveform at the default port speed";
    ASSERT_EQ(run("smprobe", {"/b"}, ",vcd=" + vcd + ",trace=" + trace).status, 0);
    waveform w = read_vcd(vcd);
    EXPECT_EQ(w.timescale, "1 us");
    ASSERT_FALSE(w.steps.empty());
    EXPECT_EQ(w.steps[0].first, 0);
    EXPECT_EQ(w.steps[0].second.size(), 18u);

    struct line_bit {
        const char *name;
        int reg; // 2 control (written), 1 status (read)
        int bit;
        bool inverted;
    };
    const line_bit lines[] = {
        {"nStrobe", 2, 0, true},   {"nAutoFd", 2, 1, true},    {"nInit", 2, 2, false},
        {"nSelectIn", 2, 3, true}, {"DataInput", 2, 5, false}, {"nFault", 1, 3, false},
        {"Select", 1, 4, false},   {"PError", 1, 5, false},    {"nAck", 1, 6, false},
        {"Busy", 1, 7, true},
    };
    int checked_reads = 0, data_in_reads = 0;
    bool input = false;
    for (const trace_access &a : read_trace(trace)) {
        const std::map<std::string, int> &level = w.at(a.us);
        bool compare = (a.op == 'W' && a.reg == 2) || (a.op == 'R' && a.reg == 1);
        if (a.op == 'W' && a.reg == 2) input = a.value & 0x20;
        for (const line_bit &l : lines) {
            if (!compare || l.reg != a.reg) continue;
            int expect = ((a.value >> l.bit) & 1) ^ (l.inverted ? 1 : 0);
            ASSERT_EQ(level.at(l.name), expect) << l.name << " at " << a.us << " us";
        }
        // Data lines: the host's byte as written, the adapter's as read.
        if ((a.op == 'W' && a.reg == 0 && !input) || (a.op == 'R' && a.reg == 0 && input)) {
            int byte = 0;
            for (int i = 0; i < 8; i++) byte |= level.at("D" + std::to_string(i)) << i;
            ASSERT_EQ(byte, a.value) << "data lines at " << a.us << " us";
            if (a.op == 'R') data_in_reads++;
        }
        if (a.op == 'R') checked_reads++;
    }
    EXPECT_GT(checked_reads, 1000);
    EXPECT_GT(data_in_reads, 0); // byte-mode reads: the adapter drives the lines
}

// What sigrok-cli prints, whatever its exit status.
std::string run_shell(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

// sigrok-cli reads the file, and its parallel decoder, clocked on the rising
// edge of nStrobe with D0-D7 as data, gives the bytes the library strobed
// (negotiation request, adapter control bytes and card-bus bytes) as the
// trace of the same run shows them. The decoder reports a word only at the
// next clock edge, so the run's last strobed byte (the ADAPTER_CLOSE of the
// disconnect) is never reported: it is left out of the comparison, and the
// file is not given a clock edge the host never made. On Debian 12
// sigrok-cli may abort in its Python runtime at exit after printing all its
// output, so its exit status is not judged, only the decoded words.
TEST_F(Waveform, LogicAnalyzerDecodesTheStrobedBytes) {
    if (fast_test_port()) GTEST_SKIP() << "a waveform at the default port speed";
    ASSERT_EQ(system("command -v sigrok-cli >/dev/null 2>&1"), 0)
        << "sigrok-cli is not installed (scripts/test installs it)";
    ASSERT_EQ(run("smprobe", {"/b"}, ",vcd=" + vcd + ",trace=" + trace).status, 0);
    std::vector<int> expected = strobed_bytes(read_trace(trace));
    ASSERT_GT(expected.size(), 20u);
    EXPECT_EQ(expected.back(), 0x18);
    expected.pop_back();

    std::string decoder = "parallel:clk=nStrobe:clock_edge=rising";
    for (int i = 0; i < 8; i++) decoder += ":d" + std::to_string(i) + "=D" + std::to_string(i);
    std::string out = run_shell("sigrok-cli -I vcd -i '" + vcd + "' -P " + decoder +
                                " -A parallel=items 2>/dev/null");
    std::vector<int> decoded;
    for (const std::string &line : lines_of(out)) {
        size_t colon = line.rfind(": ");
        if (line.rfind("parallel-1: ", 0) != 0 || colon == std::string::npos) continue;
        decoded.push_back(int(strtol(line.c_str() + colon + 2, nullptr, 16)));
    }
    EXPECT_EQ(decoded, expected) << out;
}

} // namespace
