// The real-port bindings. The ppdev binding is driven by the real tools with
// a preloaded stand-in for the kernel driver (tests/ppdev_shim) that forwards
// every register access to the simulated adapter and card; the direct I/O
// binding is tested only where no port can be touched: parsing, and the
// kernel refusing access.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <linux/capability.h>
#include <map>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "binding.h"
#include "cardbuild.h"
#include "directio.h"
#include "ppdev.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

#ifndef SMLINK_SHIM
#error "SMLINK_SHIM must name the ppdev stand-in library"
#endif
#ifndef SMLINK_ASAN_RUNTIME
#define SMLINK_ASAN_RUNTIME ""
#endif

namespace {

// ---- parsing the system's reports and SMLINK_PORT values ----

TEST(PpdevBase, ReadsSysctlAndIoports) {
    struct {
        const char *text;
        uint16_t base;
    } sysctl_cases[] = {
        {"888\t1912\n", 0x378}, {"632\t-1\n", 0x278}, {"956\n", 0x3BC}, {"", 0}, {"x\n", 0},
        {"70000\t0\n", 0},
    };
    for (auto &c : sysctl_cases)
        EXPECT_EQ(ppdev_base_from_sysctl(c.text), c.base) << "\"" << c.text << "\"";

    const char *ioports = "0000-0cf7 : PCI Bus 0000:00\n"
                          "  0278-027a : parport1\n"
                          "  0378-037a : parport0\n"
                          "  03bc-03be : parport10\n"
                          "  0000-0000 : parport2\n"
                          "  0778-077a : parport0\n";
    struct {
        const char *name;
        uint16_t base;
    } ioport_cases[] = {
        {"parport0", 0x378},                       // the first range of the port is its base
        {"parport1", 0x278}, {"parport10", 0x3BC}, // no prefix match with parport1
        {"parport2", 0},                           // hidden from unprivileged readers
        {"parport3", 0},                           // not listed
    };
    for (auto &c : ioport_cases)
        EXPECT_EQ(ppdev_base_from_ioports(ioports, c.name), c.base) << c.name;
}

TEST(DirectioBase, ParsesOnlyUsableBases) {
    struct {
        const char *text;
        uint16_t base;
    } cases[] = {
        {"0x378", 0x378}, {"0X3bc", 0x3BC}, {"632", 0x278}, {"0xFFFD", 0xFFFD},
        {"0xFFFE", 0},    {"0", 0},         {"0x", 0},      {"", 0},
        {"-1", 0},        {"0x378x", 0},    {" 0x378", 0},  {"0x10000", 0},
    };
    for (auto &c : cases) EXPECT_EQ(directio_parse_base(c.text), c.base) << "\"" << c.text << "\"";
}

TEST(PortSelect, HardwareFormsWithoutPortsGiveOneLineAndNoBase) {
    std::string dir = make_temp_dir();
    struct {
        std::string setting;
        std::vector<std::string> parts;
    } cases[] = {
        {"ppdev:" + dir + "/parport7",
         {"no parallel port LPT1: ", dir + "/parport7 does not exist", "load parport_pc and ppdev",
          "SMLINK_PORT=ppdev:/dev/parportN, io:0xBASE or sim:IMAGE"}},
        // A file that is no parallel port device.
        {"ppdev:/dev/null", {"/dev/null is not a parallel port device"}},
        {"io:0x37G", {"\"io:0x37G\" names no port base"}},
        {"io:", {"names no port base"}},
        {"lpt1", {"unknown port \"lpt1\"", "ppdev:/dev/parportN, io:0xBASE"}},
        // Control characters in a setting show as '?': the message stays one line.
        {"lp\x1b[2Jt\x7f"
         "1\n",
         {"unknown port \"lp?[2Jt?1?\""}},
        {"ppdev:" + dir + "/par\nport", {dir + "/par?port does not exist"}},
        {"io:0x3\r78", {"\"io:0x3?78\" names no port base"}},
    };
    for (auto &c : cases) {
        port_binding b{};
        binding_select(c.setting.c_str(), &b);
        EXPECT_EQ(b.lpt_table[0], 0) << c.setting;
        EXPECT_EQ(strchr(b.error, '\n'), nullptr) << c.setting;
        for (const std::string &part : c.parts) EXPECT_TRUE(contains(b.error, part)) << b.error;
    }
    remove_tree(dir);
}

TEST(PortSelect, UnsetMeansTheFirstPpdevPort) {
    if (access(PPDEV_DEFAULT_DEVICE, F_OK) == 0) GTEST_SKIP() << "this machine has a port";
    for (const char *setting : {static_cast<const char *>(nullptr), ""}) {
        port_binding b{};
        binding_select(setting, &b);
        EXPECT_EQ(b.lpt_table[0], 0);
        EXPECT_TRUE(contains(b.error, "/dev/parport0 does not exist")) << b.error;
    }
}

// The kernel refusing direct port access. The child gives up CAP_SYS_RAWIO
// first, so the kernel refuses whoever runs the test; opening touches no
// port even when access were granted.
TEST(Directio, RefusedAccessGivesOneLineNamingThePorts) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_CAPBSET_DROP, CAP_SYS_RAWIO, 0, 0, 0);
        __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        if (syscall(SYS_capget, &head, caps) != 0) _exit(2);
        for (auto &c : caps) c.effective = c.permitted = c.inheritable = 0;
        if (syscall(SYS_capset, &head, caps) != 0) _exit(2);
        if (syscall(SYS_capget, &head, caps) != 0 || caps[0].effective & (1u << CAP_SYS_RAWIO))
            _exit(2);
        port_binding b{};
        binding_none(&b);
        if (directio_open("0x378", &b)) {
            b.release(b.state);
            _exit(3);
        }
        ssize_t n = write(fds[1], b.error, strlen(b.error));
        _exit(n >= 0 ? 0 : 2);
    }
    close(fds[1]);
    std::string error;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) error.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up CAP_SYS_RAWIO here";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "direct port access was granted";
    EXPECT_TRUE(contains(error, "no parallel port LPT1: ")) << error;
    EXPECT_TRUE(contains(error, "0x378-0x37A")) << error;
    // EPERM on a kernel with port access, ENOSYS where there is none.
    if (contains(error, "refused"))
        EXPECT_TRUE(contains(error, "root or CAP_SYS_RAWIO")) << error;
    else
        EXPECT_TRUE(contains(error, "not granted")) << error;
}

// ---- the ppdev binding under the tools, through the stand-in driver ----

struct PpdevShim : TestDir {
    std::string image = path("card.img"), device = path("parport0"), log = path("ioctl.log"),
                stats = path("stats");

    // A tool run on the ppdev binding for the stand-in device, whose card is
    // image with sim_options; fail makes a driver step fail (e.g. claim=EBUSY).
    tool_call call(const std::string &tool, std::vector<std::string> args,
                   const std::string &sim_options = "", const std::string &fail = "") {
        tool_call c;
        c.tool = tool;
        c.args = std::move(args);
        c.port = "ppdev:" + device;
        std::string preload = SMLINK_ASAN_RUNTIME;
        if (!preload.empty()) preload += " ";
        preload += SMLINK_SHIM;
        c.env = {"LD_PRELOAD=" + preload, "SMLINK_SHIM_DEVICE=" + device,
                 // The stand-in's card: the port setting without its "sim:".
                 "SMLINK_SHIM_SIM=" +
                     sim_port(sim_card(image, stats, "", false, sim_options)).substr(4),
                 "SMLINK_SHIM_LOG=" + log, "SMLINK_SHIM_FAIL=" + fail};
        return c;
    }

    std::vector<std::string> log_lines() { return lines_of(read_file(log)); }

    // Register ioctl counts from the stand-in's closing log line.
    std::map<std::string, long> counts() {
        std::map<std::string, long> m;
        std::vector<std::string> lines = log_lines();
        if (lines.empty()) return m;
        std::istringstream in(lines.back());
        for (std::string word; in >> word;) {
            size_t eq = word.find('=');
            if (eq != std::string::npos) m[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
        }
        return m;
    }

    // The driver saw exactly: open, exclusive claim, release, close; no
    // misuse in between.
    void expect_claimed_and_released() {
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), 5u) << read_file(log);
        EXPECT_EQ(lines[0], "open " + device);
        EXPECT_EQ(lines[1], "PPEXCL");
        EXPECT_EQ(lines[2], "PPCLAIM");
        EXPECT_EQ(lines[3], "PPRELEASE");
        EXPECT_EQ(lines[4].rfind("close PPWDATA=", 0), 0u) << lines[4];
    }

    void expect_no_violations(const tool_result &r) {
        EXPECT_FALSE(contains(r.err, "sim: protocol")) << r.err;
        EXPECT_EQ(read_sim_stats(stats).violations, 0);
    }
};

// A card whose every page differs, so that a page read from a wrong place
// or a wrong byte shows.
std::string patterned_image() {
    std::string img(IMAGE_BYTES, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < img.size(); i++) {
        x = x * 1103515245u + 12345u;
        img[i] = char(x >> 24);
    }
    return img;
}

TEST_F(PpdevShim, BackupCopiesTheWholeCard) {
    std::string card = patterned_image();
    write_file(image, card);
    std::string out = dir + "/backup.img";
    tool_result r = run_tool(call("smbackup", {out}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Block#1024/1024"));
    EXPECT_TRUE(read_file(out) == card) << "backup differs from the card";
    EXPECT_EQ(read_file(image), card);
    expect_claimed_and_released();
    expect_no_violations(r);
}

// smprobe through ppdev: the port is named by its device, the access time
// is measured on the system clock (a figure, whatever the machine), and
// every step passes, in byte mode too.
TEST_F(PpdevShim, ProbeFindsPortAdapterAndCard) {
    write_file(image, blank_image());
    tool_result r = run_tool(call("smprobe", {"/b"}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Port: ppdev device " + device + ", LPT1 base 0x")) << r.out;
    EXPECT_TRUE(contains(r.out, "Data lines: can be read back")) << r.out;
    EXPECT_TRUE(contains(r.out, "s each (")) << r.out;
    EXPECT_TRUE(contains(r.out, "Byte mode: offered by the adapter (XFlag 1)")) << r.out;
    EXPECT_TRUE(contains(r.out, "Card ID: EC E6 A5")) << r.out;
    expect_claimed_and_released();
    expect_no_violations(r);
}

// Whether the data lines can be read back: the driver's modes first, then
// the lines themselves when the driver claims more than the port does.
TEST_F(PpdevShim, ProbeTellsAPortThatCannotReadItsDataLines) {
    write_file(image, blank_image());
    struct {
        const char *modes;
        const char *finding;
    } cases[] = {
        {"0x1", "Data lines: cannot be read back (the port reports no bidirectional mode"},
        {"0x3", "Data lines: cannot be read back (turned to input they still show the PC's byte"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.modes);
        remove(log.c_str());
        tool_call tc = call("smprobe", {"/b"}, ",spp");
        tc.env.push_back(std::string("SMLINK_SHIM_MODES=") + c.modes);
        tool_result r = run_tool(tc);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, c.finding)) << r.out;
        EXPECT_TRUE(contains(r.out, "Check: set the port to bidirectional")) << r.out;
        expect_claimed_and_released();
        expect_no_violations(r);
    }
}

// Byte mode turns the data lines to input for every byte read, and only
// through PPDATADIR; nibble mode never does. The port is handed over with
// the data lines as output (one PPDATADIR at open), and every turn to input
// is undone (an odd count).
TEST_F(PpdevShim, EraseTurnsTheDataLinesOnlyInByteMode) {
    struct {
        std::vector<std::string> args;
        std::string sim_options;
        bool byte_mode;
    } cases[] = {
        {{"/f"}, "", false},
        {{"/f", "/b"}, "", true},
        {{"/bf"}, ",nobytemode", false}, // the adapter declines byte mode
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args.back() + c.sim_options);
        write_file(image, blank_image(0x00));
        remove(log.c_str());
        tool_result r = run_tool(call("smerase", c.args, c.sim_options));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(image) == blank_image(0xFF)) << "card not erased";
        expect_claimed_and_released();
        expect_no_violations(r);
        std::map<std::string, long> n = counts();
        if (c.byte_mode) {
            EXPECT_GT(n["PPRDATA"], 1000);
            EXPECT_EQ(n["PPDATADIR"], 1 + 2 * n["PPRDATA"]);
        } else {
            EXPECT_EQ(n["PPRDATA"], 0);
            EXPECT_EQ(n["PPDATADIR"], 1);
            EXPECT_GT(n["PPRSTATUS"], 1000);
        }
    }
}

TEST_F(PpdevShim, DirListsTheSameAsOnTheSimulatedPort) {
    card_image card;
    card_init(&card);
    card_node root = card_dir(
        "", {card_dir("BESLES-12345", {card_file("icon.sys", 964), card_file("save.dat", 5000)}),
             card_file("note.txt", 10)});
    card_build(&card, root);
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));

    const sim_run direct = sim_card(image, "", "", false, ",readonly");
    tool_result expected = run_on_sim(direct, sim_call(direct, "smdir", {}));
    ASSERT_EQ(expected.status, 0) << expected.err;
    ASSERT_TRUE(contains(expected.out, "save.dat")) << expected.out;

    for (const char *mode : {"/b", "-B"}) {
        remove(log.c_str());
        tool_result r = run_tool(call("smdir", {mode}, ",readonly"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected.out);
        expect_claimed_and_released();
        expect_no_violations(r);
    }
    tool_result r = run_tool(call("smdir", {}, ",readonly"));
    EXPECT_EQ(r.out, expected.out);
}

// The save exporter's cluster reads and the verifier's whole-card read take
// the same driver path as the lister's: the .psu equals the one written on
// the simulated port in both modes, and the card equals its own image.
TEST_F(PpdevShim, ExportAndVerifyAsOnTheSimulatedPort) {
    card_image card;
    card_init(&card);
    card_node root = card_dir(
        "", {card_dir("BESLES-12345", {card_file("icon.sys", 964), card_file("save.dat", 5000)})});
    card_build(&card, root);
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));
    const std::string copy = dir + "/copy.img";
    write_file(copy, read_file(image));

    const sim_run direct = sim_card(image, "", "", false, ",readonly");
    ASSERT_EQ(
        run_on_sim(direct, sim_call(direct, "smexport", {"BESLES-12345", dir + "/sim.psu"})).status,
        0);
    const std::string expected = read_file(dir + "/sim.psu");

    for (const char *mode : {"/f", "/bf"}) {
        SCOPED_TRACE(mode);
        remove(log.c_str());
        tool_call ex = call("smexport", {mode, "BESLES-12345", "pp.psu"}, ",readonly");
        ex.cwd = dir;
        tool_result r = run_tool(ex);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dir + "/pp.psu") == expected) << "the .psu differs";
        expect_claimed_and_released();
        expect_no_violations(r);
    }
    // The whole-card read in nibble mode is the backup's, above.
    remove(log.c_str());
    tool_result r = run_tool(call("smverify", {"/b", copy}, ",readonly"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "The card equals the image.")) << r.out;
    expect_claimed_and_released();
    expect_no_violations(r);
}

// Every way a run can end after the port was claimed gives the port back.
TEST_F(PpdevShim, EveryFailurePathReleasesThePort) {
    struct {
        const char *what;
        std::string tool;
        std::vector<std::string> args;
        std::string sim_options;
        std::string input;
        const char *message;
        int signal = 0;
    } cases[] = {
        {"no card", "smerase", {"/f"}, ",nocard", "", "SmartMedia is not set."},
        {"no adapter", "smerase", {"/f"}, ",noadapter", "", "Can not connect to SmartMedia"},
        {"declined", "smerase", {}, "", "n", "Continue?[y/n]"},
        {"erase fails", "smerase", {"/f"}, ",erase-fails=3", "", "failed to erase block#3"},
        {"backup read times out", "smbackup", {"x.img"}, ",read-timeout=0", "", ""},
        {"interrupted", "smerase", {"/f"}, "", "", "", SIGINT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(image, blank_image(0x00));
        remove(log.c_str());
        tool_call tc = call(c.tool, c.args, c.sim_options);
        tc.input = c.input;
        tc.cwd = dir;
        if (c.signal) {
            tc.signal_after_stdout = c.signal;
            tc.signal_when = "Block#0003";
        }
        tool_result r = run_tool(tc);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        expect_claimed_and_released();
        expect_no_violations(r);
    }
}

// Each cause of an unusable port has its own one-line message, and whatever
// was taken is given back.
TEST_F(PpdevShim, EachRefusalHasItsOwnLine) {
    std::string missing = dir + "/parport9";
    struct {
        const char *what;
        std::string fail;
        std::string port; // empty: the stand-in device
        std::vector<std::string> parts;
        std::vector<std::string> log;
    } cases[] = {
        {"no permission",
         "open=EACCES",
         "",
         {"permission denied on " + device, "lp group"},
         {"open " + device + " -> EACCES"}},
        {"claimed by another driver",
         "claim=EBUSY",
         "",
         {device + " is busy: another driver holds the port", "lp printer driver"},
         {"open " + device, "PPEXCL", "PPCLAIM -> EBUSY", "close"}},
        // What the kernel answers when an exclusive claim meets a driver that
        // has the port registered.
        {"exclusive claim refused",
         "claim=ENXIO",
         "",
         {device + " is busy", "lp printer driver"},
         {"open " + device, "PPEXCL", "PPCLAIM -> ENXIO", "close"}},
        // A device node whose port driver is not loaded, and one whose port
        // is gone.
        {"no port behind the node (ENXIO)",
         "open=ENXIO",
         "",
         {"no port behind " + device, "load parport_pc"},
         {"open " + device + " -> ENXIO"}},
        {"no port behind the node (ENODEV)",
         "open=ENODEV",
         "",
         {"no port behind " + device, "load parport_pc"},
         {"open " + device + " -> ENODEV"}},
        {"no such device",
         "",
         "ppdev:" + missing,
         {missing + " does not exist", "load parport_pc and ppdev"},
         {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(image, blank_image(0x00));
        remove(log.c_str());
        tool_call tc = call("smerase", {"/f"}, "", c.fail);
        if (!c.port.empty()) tc.port = c.port;
        tool_result r = run_tool(tc);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> err = lines_of(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("no parallel port LPT1: ", 0), 0u) << err[0];
        for (const std::string &part : c.parts) EXPECT_TRUE(contains(err[0], part)) << err[0];
        std::vector<std::string> seen = log_lines();
        ASSERT_EQ(seen.size(), c.log.size()) << read_file(log);
        for (size_t i = 0; i < seen.size(); i++)
            EXPECT_EQ(seen[i].substr(0, c.log[i].size()), c.log[i]);
        EXPECT_TRUE(read_file(image) == blank_image(0x00)) << "card was touched";
    }
}

// A port without bidirectional support (its modes lack TRISTATE): byte mode
// is refused before the adapter is spoken to, and the port is given back;
// nibble mode runs as on any port.
TEST_F(PpdevShim, ByteModeRefusedOnAPortWithoutBidirectionalSupport) {
    write_file(image, blank_image(0x00));
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{"/bf"}, 1}, {{"/f"}, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        remove(log.c_str());
        tool_call tc = call("smerase", c.args, ",spp");
        tc.env.push_back("SMLINK_SHIM_MODES=0x1");
        tool_result r = run_tool(tc);
        EXPECT_EQ(r.status, c.status) << r.err;
        expect_claimed_and_released();
        expect_no_violations(r);
        std::map<std::string, long> n = counts();
        if (c.status == 1) {
            EXPECT_EQ(r.err, "LPT1 cannot read its data lines, so byte mode (/b) cannot be used: "
                             "set the port to bidirectional, PS/2, EPP or ECP mode in the BIOS "
                             "setup, or run without /b.\n");
            EXPECT_EQ(n["PPWDATA"] + n["PPRSTATUS"] + n["PPWCONTROL"], 0);
            EXPECT_TRUE(read_file(image) == blank_image(0x00));
        } else {
            EXPECT_TRUE(read_file(image) == blank_image(0xFF));
        }
    }
}

} // namespace
