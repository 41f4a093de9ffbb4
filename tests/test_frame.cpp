// The tool frame as a user meets it: the built programs run as child
// processes on the simulated card, with keys on stdin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

const std::map<std::string, std::string> usage_texts = {
    {"smupdate", "Usage: smupdate [/b] [/f] [/v] <filename>\n/b : Bidirectional mode.\n"
                 "/f : Force restoring.\n/v : Verify each block after writing.\n"
                 "This program will program blocks that have corrupted page(s) in the file.\n"
                 "These EDC in the file would be corrected before writing into SmartMedia.\n"},
    {"smrestore", "Usage: smrestore [/b] [/f] [/c] [/v] <filename>\n/b : Bidirectional mode.\n"
                  "/f : Force restoring.\n/c : Correct EDC.\n"
                  "/v : Verify each block after writing.\n"},
    {"smverify", "Usage: smverify [/b] [/q] <filename>\n/b : Bidirectional mode.\n"
                 "/q : Quick: compare only the blocks the file system uses; the others must be "
                 "free in the image.\n"},
    {"smdir", "Usage: smdir [/b] [/s] [/u] [/o<filename to output>] [/h<filename of the page>]\n"
              "/b : Bidirectional mode.\n"
              "/s : Saves only: name, title, size, local time; free space.\n"
              "/u : With /s, the deleted saves instead: slot, and whether each can come back.\n"
              "/o : Write the listing to the named file instead of standard output.\n"
              "/h : Write the saves with their icons as an HTML page into the named file.\n"},
    {"smbackup", "Usage: smbackup [/b] [/f] [/q] <filename>\n/b : Bidirectional mode.\n"
                 "/f : Replace an existing file without asking.\n"
                 "/q : Quick: read only the blocks the file system uses; free blocks are written "
                 "erased.\n"},
    {"smerase", "Usage: smerase [/b] [/f]\n/b : Bidirectional mode.\n/f : Force restoring.\n"},
    {"smprobe", "Usage: smprobe [/b]\n/b : Bidirectional mode.\n"},
    {"smformat", "Usage: smformat [/b] [/f] [/v]\n/b : Bidirectional mode.\n"
                 "/f : Force formatting.\n/v : Verify each block after writing.\n"},
    {"smcheck", "Usage: smcheck [/b] [/r]\n/b : Bidirectional mode.\n"
                "/r : Repair what is safe: complete a pending journal, cut long directory chains, "
                "free lost clusters.\n"},
    {"smimport", "Usage: smimport [/b] [/f] [/v] [/i] <file>...\n/b : Bidirectional mode.\n"
                 "/f : Replace a save of the same name; import a .max whose CRC32 is wrong.\n"
                 "/v : Verify each block after writing.\n"
                 "/i : Skip each save the card holds already (one line each), import the rest.\n"},
    {"smdelete", "Usage: smdelete [/b] [/f] [/v] <save>...\n/b : Bidirectional mode.\n"
                 "/f : Delete without asking.\n/v : Verify each block after writing.\n"},
    {"smconvert",
     "Usage: smconvert [/f] <in> <out>\n/f : Replace an existing output file without asking.\n"
     "An image of 8,650,752 bytes (with spare areas) becomes one of 8,388,608 bytes\n"
     "(data only), and one of 8,388,608 bytes becomes one with spare areas.\n"},
};

// The line after a failed connect or card check.
const char *const smprobe_hint =
    "Run smprobe to check the port, the adapter and the card step by step.\n";

const char *const erase_question =
    "Warning:All data in the SmartMedia will be lost.\nContinue?[y/n]";

std::string progress_lines(int blocks) {
    std::string s;
    char line[32];
    for (int b = 1; b <= blocks; b++) {
        snprintf(line, sizeof line, "Block#%04d/1024\r", b);
        s += line;
    }
    return s;
}

class Frame : public TestDir {
  protected:
    std::string image = path("card.img"), trace = path("port.trace"), stats = path("stats.txt");

    void SetUp() override { write_file(image, blank_image(0x00)); }

    // Whether runs write the port trace (it is large for a whole-card run).
    bool tracing = true;

    // Runs on the simulated card with its stats, its trace (when tracing)
    // and the options; every run must keep to the protocol.
    tool_result run(const std::string &tool, std::vector<std::string> args,
                    const std::string &options = "", const std::string &input = "") {
        tool_call c;
        c.tool = tool;
        c.args = std::move(args);
        c.input = input;
        c.cwd = dir;
        return run_on_sim(sim_card(image, stats, trace, tracing, options), c);
    }

    bool port_touched() const { return !read_file(trace).empty(); }

    void expect_no_violations() const { EXPECT_EQ(read_sim_stats(stats).violations, 0); }

    // Values written to the data register, in order, as the trace shows them.
    std::vector<int> data_writes() const {
        std::vector<int> v;
        for (const trace_access &a : read_trace(trace))
            if (a.op == 'W' && a.reg == 0) v.push_back(a.value);
        return v;
    }
    // The request byte of the first connect: the seventh data write.
    int request_byte() const {
        auto v = data_writes();
        return v.size() >= 7 ? v[6] : -1;
    }
    int connect_count() const {
        // Every connect presents the preamble's data bytes in this order.
        const std::vector<int> preamble = {0xF0, 0x00, 0x50, 0xA0, 0x50, 0xA0};
        auto v = data_writes();
        int n = 0;
        for (auto it = v.begin();
             (it = std::search(it, v.end(), preamble.begin(), preamble.end())) != v.end(); ++it)
            n++;
        return n;
    }
};

std::string banner_pattern(const std::string &tool) {
    return "^" + tool + " Build:[A-Z][a-z]{2} [0-9]{2} [0-9]{4}\\. Programmed by Dravelk\\.\n";
}

struct usage_case {
    const char *tool;
    std::vector<std::string> args;
    const char *reason; // the line before the banner, after "<tool>: "
};

TEST_F(Frame, BadCommandLinesPrintBannerAndUsageAndTouchNothing) {
    const usage_case cases[] = {
        {"smerase", {"/x"}, "unknown option /x"},
        {"smerase", {"/bx"}, "unknown option /x"},
        {"smerase", {"-bX"}, "unknown option -X"},
        {"smerase", {"--force"}, "unknown option --force"},
        {"smerase", {"card.img"}, "no file name expected, got 1"},
        {"smerase", {"/f", "extra"}, "no file name expected, got 1"},
        {"smupdate", {"/c", "card.img"}, "unknown option /c"},
        {"smupdate", {}, "one file name expected, got 0"},
        {"smupdate", {"card.img", "second.img"}, "one file name expected, got 2"},
        {"smrestore", {}, "one file name expected, got 0"},
        {"smrestore", {"card.img", "second.img"}, "one file name expected, got 2"},
        {"smrestore", {"a.img", "b.img", "c.img"}, "one file name expected, got 3"},
        {"smrestore", {"card.img", "/cfz"}, "unknown option /z"},
        {"smrestore", {"-Q", "card.img"}, "unknown option -Q"},
        // After -- nothing is an option: no image is named, or one too many.
        {"smrestore", {"--"}, "one file name expected, got 0"},
        {"smrestore", {"--", "-f", "card.img"}, "one file name expected, got 2"},
        // --help after -- is a name like any other.
        {"smrestore", {"--", "--help", "card.img"}, "one file name expected, got 2"},
        {"smbackup", {}, "one file name expected, got 0"},
        {"smbackup", {"/c", "new.img"}, "unknown option /c"},
        {"smbackup", {"new.img", "other.img"}, "one file name expected, got 2"},
        {"smdir", {"/o"}, "/o needs the name of the output file"},
        {"smdir", {"/bo"}, "/o needs the name of the output file"},
        {"smdir", {"/b", "/o"}, "/o needs the name of the output file"},
        {"smdir", {"/h"}, "/h needs a name"},
        {"smdir", {"/o", "list.txt", "/sh"}, "/h needs a name"},
        // The argument after a bare /o is the name, so list.txt is one too many.
        {"smdir", {"/o", "/b", "list.txt"}, "no file name expected, got 1"},
        {"smdir", {"plain"}, "no file name expected, got 1"},
        {"smdir", {"/f"}, "unknown option /f"},
        {"smdir", {"--", "/olist.txt"}, "no file name expected, got 1"},
        {"smverify", {}, "one file name expected, got 0"},
        {"smverify", {"/v", "card.img"}, "unknown option /v"},
        {"smverify", {"card.img", "second.img"}, "one file name expected, got 2"},
        {"smprobe", {"/f"}, "unknown option /f"},
        {"smprobe", {"card.img"}, "no file name expected, got 1"},
        {"smconvert", {}, "two file names expected, got 0"},
        {"smconvert", {"card.img"}, "two file names expected, got 1"},
        {"smconvert", {"card.img", "new.img", "third.img"}, "two file names expected, got 3"},
        {"smconvert", {"/b", "card.img", "new.img"}, "unknown option /b"},
        {"smconvert", {"card.img", "/c", "new.img"}, "unknown option /c"},
        {"smformat", {"card.img"}, "no file name expected, got 1"},
        {"smformat", {"/r"}, "unknown option /r"},
        {"smcheck", {"card.img"}, "no file name expected, got 1"},
        {"smcheck", {"/f"}, "unknown option /f"},
        {"smcheck", {"/v"}, "unknown option /v"},
        // Writers of the file system take one or more names, and no other letters.
        {"smimport", {}, "one or more file names expected, got 0"},
        {"smimport", {"/r", "a.psu"}, "unknown option /r"},
        {"smdelete", {}, "one or more file names expected, got 0"},
        {"smdelete", {"/a", "SAVE"}, "unknown option /a"},
    };
    for (const usage_case &c : cases) {
        std::string label = std::string(c.tool);
        for (const auto &a : c.args) label += " " + a;
        SCOPED_TRACE(label);
        tool_result r = run(c.tool, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        const std::string reason = std::string(c.tool) + ": " + c.reason + "\n";
        ASSERT_EQ(r.err.substr(0, reason.size()), reason) << r.err;
        const std::string after = r.err.substr(reason.size());
        EXPECT_TRUE(std::regex_search(after, std::regex(banner_pattern(c.tool)))) << r.err;
        std::string rest = after.substr(after.find('\n') + 1);
        const std::string last_line =
            std::string(c.tool) == "smconvert"
                ? "Works on files alone (SMLINK_PORT is not read); more in man smlink.\n"
                : "SMLINK_PORT chooses the port, or sim:IMAGE for a card image; more in man "
                  "smlink.\n";
        EXPECT_EQ(rest, usage_texts.at(c.tool) + last_line);
        EXPECT_FALSE(port_touched());
        EXPECT_FALSE(file_exists(dir + "/new.img"));
        EXPECT_EQ(read_file(image), blank_image(0x00));
    }
}

TEST_F(Frame, OptionLettersCombineRepeatAndIgnoreCase) {
    struct option_case {
        std::vector<std::string> args;
        const char *input;
        int request; // 1 asks for byte mode
        bool asked;
    };
    const option_case cases[] = {
        {{"/f"}, "", 0x00, false},      {{"-B", "/f"}, "", 0x01, false}, {{"/bf"}, "", 0x01, false},
        {{"-fb"}, "", 0x01, false},     {{"/bb"}, "y", 0x01, true},      {{"/F"}, "", 0x00, false},
        {{"/", "-f"}, "", 0x00, false}, {{}, "y", 0x00, true},
    };
    for (const option_case &c : cases) {
        std::string label;
        for (const auto &a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        // The first block fails, so the run stops right after the question.
        tool_result r = run("smerase", c.args, ",erase-fails=0", c.input);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(request_byte(), c.request);
        EXPECT_EQ(r.err, (c.asked ? std::string(erase_question) + "\n" : "") +
                             "\nSorry, failed to erase block#0\n");
        expect_no_violations();
    }
}

TEST_F(Frame, EraseWholeCard) {
    tracing = false;
    tool_result r = run("smerase", {"/f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, progress_lines(1024));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(image) == blank_image(0xFF));
    expect_no_violations();
}

TEST_F(Frame, EraseRetriesAndFailures) {
    tracing = false;
    // Three failures then success: no message, the run goes on to the end.
    tool_result r = run("smerase", {"/f"}, ",erase-fails=7:3");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(image) == blank_image(0xFF));

    // Four failures at block 7: message with the zero-based block, later
    // blocks untouched.
    write_file(image, blank_image(0x00));
    r = run("smerase", {"/f"}, ",erase-fails=7");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, progress_lines(8));
    EXPECT_EQ(r.err, "\nSorry, failed to erase block#7\n");
    std::string card = read_file(image);
    const size_t block = 8448;
    EXPECT_EQ(card.substr(0, 7 * block), std::string(7 * block, '\xFF'));
    EXPECT_EQ(card.substr(7 * block), std::string(card.size() - 7 * block, '\0'));
    expect_no_violations();
}

TEST_F(Frame, ConfirmationKeys) {
    tracing = false;
    struct key_case {
        const char *input;
        bool erased;
    };
    const key_case cases[] = {
        {"y", true},     {"Y", true}, {"n", false},  {"N", false},  {"x q\ny", true},
        {"abcn", false}, {"", false}, {"xyz", true}, {"zz", false},
    };
    for (const key_case &c : cases) {
        SCOPED_TRACE(std::string("keys: ") + c.input);
        write_file(image, blank_image(0x00));
        tool_result r = run("smerase", {}, "", c.input);
        EXPECT_EQ(r.status, c.erased ? 0 : 1);
        // Every answer ends the question's line, the end of input too.
        EXPECT_EQ(r.err, std::string(erase_question) + "\n");
        EXPECT_EQ(read_file(image) == blank_image(0xFF), c.erased);
        EXPECT_EQ(read_file(image) == blank_image(0x00), !c.erased);
        EXPECT_EQ(r.out, c.erased ? progress_lines(1024) : "");
        expect_no_violations();
    }
}

TEST_F(Frame, ConnectRetriesOnceAfterDisconnect) {
    if (fast_test_port())
        GTEST_SKIP() << "three traced whole-card erases: run at the default speed only";
    tool_result first = run("smerase", {"/f"});
    std::string first_trace = read_file(trace);
    EXPECT_EQ(connect_count(), 1);

    write_file(image, blank_image(0x00));
    tool_result retried = run("smerase", {"/f"}, ",connect-fails=1");
    EXPECT_EQ(retried.status, 0);
    EXPECT_EQ(retried.out, first.out);
    EXPECT_EQ(retried.err, first.err);
    EXPECT_EQ(connect_count(), 2);
    EXPECT_TRUE(read_file(image) == blank_image(0xFF));
    expect_no_violations();

    write_file(image, blank_image(0x00));
    tool_result failed = run("smerase", {"/f"}, ",noadapter");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, std::string("Can not connect to SmartMedia via LPT1.\n") + smprobe_hint);
    EXPECT_EQ(connect_count(), 2);
    // Both failed connects are followed by a disconnect: card reset, close.
    std::string t = read_file(trace);
    EXPECT_NE(t.rfind(" W 2 0c"), std::string::npos);
    EXPECT_TRUE(read_file(image) == blank_image(0x00));
}

TEST_F(Frame, NoCardShowsTheStatusByte) {
    const std::pair<const char *, std::vector<std::string>> runs[] = {
        {"smerase", {"/f"}},
        {"smrestore", {"/f", "file.img"}},
        {"smupdate", {"/f", "file.img"}},
        {"smbackup", {"new.img"}},
        {"smdir", {}},
        {"smverify", {"file.img"}},
    };
    write_file(dir + "/file.img", blank_image(0x00));
    for (const auto &[tool, args] : runs) {
        SCOPED_TRACE(tool);
        tool_result r = run(tool, args, ",nocard");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string text = std::string(tool) == "smdir" ? "Make sure SmartMedia is set correctly."
                                                        : "SmartMedia is not set.";
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.err, m,
                                     std::regex(std::regex_replace(text, std::regex("\\."), "\\.") +
                                                "\\(([0-9A-F]{2})h\\)\n" + smprobe_hint)))
            << r.err;
        EXPECT_EQ(std::stoi(m[1].str(), nullptr, 16) & 0x04, 0);
        EXPECT_FALSE(file_exists(dir + "/new.img"));
        EXPECT_EQ(read_file(image), blank_image(0x00));
        expect_no_violations();
    }
}

TEST_F(Frame, NoParallelPort) {
    tool_call c;
    c.tool = "smerase";
    c.args = {"/f"};
    c.port = "none";
    tool_result r = run_tool(c);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("LPT1"), std::string::npos);
    EXPECT_NE(r.err.find("SMLINK_PORT"), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);

    // A simulated card whose image cannot be used names the file, and the
    // tool ends before any port access.
    write_file(image, blank_image(0x00).substr(1));
    r = run("smerase", {"/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(image), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_FALSE(port_touched());
}

TEST_F(Frame, OutputFileForms) {
    // Each form names list.txt; the file is created before connecting and
    // stays empty when the connection then fails.
    const std::vector<std::string> forms[] = {
        {"/o", "list.txt"}, {"/bo", "list.txt"},           {"/olist.txt"},
        {"/bolist.txt"},    {"/oother.txt", "/olist.txt"}, {"/b", "/o", "list.txt"},
    };
    for (const auto &args : forms) {
        SCOPED_TRACE(args[0]);
        remove((dir + "/list.txt").c_str());
        tool_result r = run("smdir", args, ",noadapter");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Can not connect to SmartMedia via LPT1.\n") + smprobe_hint);
        EXPECT_TRUE(file_exists(dir + "/list.txt"));
        EXPECT_EQ(read_file(dir + "/list.txt"), "");
    }
    // While a name is pending after a bare /o, the next argument is that
    // name whatever it begins with; byte mode stays off.
    for (const char *name : {"-b", "-ob.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        tool_result r = run("smdir", {"/o", name}, ",noadapter");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Can not connect to SmartMedia via LPT1.\n") + smprobe_hint);
        EXPECT_TRUE(file_exists(path));
        EXPECT_EQ(request_byte(), 0x00);
    }
    // An absolute path after /o is still the output file name.
    tool_result r = run("smdir", {"/o" + dir + "/abs.txt"}, ",noadapter");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(file_exists(dir + "/abs.txt"));
    r = run("smdir", {"/o", dir + "/abs2.txt"}, ",noadapter");
    EXPECT_TRUE(file_exists(dir + "/abs2.txt"));
    // An output file that cannot be created.
    r = run("smdir", {"/o" + dir + "/missing/list.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Can not open file \"" + dir + "/missing/list.txt\".\nNo such file or directory\n");
    EXPECT_FALSE(port_touched());
}

TEST_F(Frame, AbsolutePathIsAPlainArgument) {
    // Read as letters, /<dir>/file.img would reach an unknown letter; it
    // names the image instead.
    const std::string file = dir + "/file.img";
    write_file(file, blank_image(0x00));
    tool_result r = run("smrestore", {file}, "", "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(erase_question) + "\n");
    r = run("smupdate", {"/b", file}, "", "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Press y to update.[y/n]\n");
    EXPECT_EQ(request_byte(), 0x01);
    // After -- a name that begins with - is the image too (and /b before it
    // still counts).
    const std::string dashed = dir + "/-b.img";
    write_file(dashed, blank_image(0x00));
    r = run("smrestore", {"/b", "--", "-b.img"}, "", "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(erase_question) + "\n");
    EXPECT_EQ(request_byte(), 0x01);
}

TEST_F(Frame, ImageSizeIsCheckedBeforeTheAdapter) {
    const size_t sizes[] = {IMAGE_BYTES - 1, IMAGE_BYTES + 1, 0};
    // smrestore also takes an image without spare areas, and names both sizes.
    const std::pair<const char *, const char *> tools[] = {
        {"smrestore", "File size is not valid.(must be 8,650,752 or 8,388,608 bytes)\n"},
        {"smupdate", "File size is not valid.(must be 8,650,752 bytes)\n"},
    };
    for (auto [tool, message] : tools) {
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(tool) + " " + std::to_string(size));
            write_file(dir + "/odd.img", std::string(size, '\0'));
            tool_result r = run(tool, {"/f", "odd.img"});
            EXPECT_EQ(r.status, 1);
            // The fixed line, then the file's actual size.
            char actual[64];
            snprintf(actual, sizeof actual, "\"odd.img\" is %s bytes.\n",
                     size == 0            ? "0"
                     : size < IMAGE_BYTES ? "8,650,751"
                                          : "8,650,753");
            EXPECT_EQ(r.err, message + std::string(actual));
            EXPECT_FALSE(port_touched());
        }
        tool_result r = run(tool, {"/f", "absent.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can not open file \"absent.img\".\nNo such file or directory\n");
        EXPECT_FALSE(port_touched());
    }
}

// Each attempt limit, exactly at the limit: an erase is tried four times
// and a page program three times before the tool gives up.
TEST_F(Frame, AttemptLimitsAtTheLimit) {
    tracing = false;
    write_file(dir + "/src.img", blank_image(0x00));
    struct row {
        const char *tool;
        std::string fault;
        int status;
        const char *err;
    } rows[] = {
        {"smerase", ",erase-fails=7:3", 0, ""},
        {"smerase", ",erase-fails=7:4", 1, "\nSorry, failed to erase block#7\n"},
        {"smrestore", ",erase-fails=7:3", 0, ""},
        {"smrestore", ",erase-fails=7:4", 1, "\nSorry, failed to erase block#7\n"},
        {"smrestore", ",program-fails=117:2", 0, ""},
        {"smrestore", ",program-fails=117:3", 1, "\nSorry, failed to write page #117\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.tool) + r.fault);
        write_file(image, blank_image(0x00));
        std::vector<std::string> args = {"/f"};
        if (std::string(r.tool) == "smrestore") args.push_back("src.img");
        tool_result res = run(r.tool, args, r.fault);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.err, r.err);
        expect_no_violations();
    }
}

// The notes of the trace from the adapter's opening up to the first card
// operation that is not a reset: what the card check did.
std::vector<std::string> card_check_notes(const std::string &trace_text) {
    std::vector<std::string> notes;
    std::istringstream in(trace_text);
    bool in_check = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# ", 0) != 0) continue;
        std::string note = line.substr(2);
        if (note.rfind("adapter open", 0) == 0) {
            in_check = true;
        } else if (in_check) {
            if (note != "card reset" && note.rfind("adapter status", 0) != 0) break;
            notes.push_back(note);
        }
    }
    return notes;
}

// The card check reads the adapter status up to 100 times, with a reset
// after each busy one: a card busy for 99 reads is found ready on the
// 100th; one busy for all 100 gets its 100th reset and is taken as it is,
// and the tool's first card command waits that reset out with one more read.
// A pause after each reset lets it take effect, so the counts are the same
// on a fast port.
TEST_F(Frame, CardCheckReadsTheStatusUpTo100Times) {
    struct row {
        int busy_reads;
        int reads, resets;
    } rows[] = {{0, 1, 0}, {1, 2, 1}, {99, 100, 99}, {100, 101, 100}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.busy_reads);
        tool_result res = run("smdir", {}, ",readonly,busy-reads=" + std::to_string(r.busy_reads));
        EXPECT_EQ(res.err, "This can not be a PlayStation2 format.\n");
        int reads = 0, resets = 0;
        for (const std::string &n : card_check_notes(read_file(trace))) {
            if (n == "card reset") {
                resets++;
            } else {
                // Busy on every read but the last of a card that became ready.
                reads++;
                bool ready = reads > r.busy_reads;
                EXPECT_EQ(n, ready ? "adapter status 0x04" : "adapter status 0x84");
                EXPECT_EQ(resets, reads - 1) << "a reset follows each busy read";
            }
        }
        EXPECT_EQ(reads, r.reads);
        EXPECT_EQ(resets, r.resets);
        expect_no_violations();
    }
}

// Both failed connects are followed each by their own disconnect: the card
// reset and the close byte on the data lines, then control 0x0C.
TEST_F(Frame, EachFailedConnectHasItsOwnDisconnect) {
    tool_result r = run("smerase", {"/f"}, ",noadapter");
    EXPECT_EQ(r.status, 1);
    std::vector<trace_access> writes;
    for (const trace_access &a : read_trace(trace))
        if (a.op == 'W' && a.reg != 1) writes.push_back(a);
    // Start of each connect: its first data byte, 0xF0.
    std::vector<size_t> starts;
    for (size_t i = 0; i < writes.size(); i++)
        if (writes[i].reg == 0 && writes[i].value == 0xF0) starts.push_back(i);
    ASSERT_EQ(starts.size(), 2u);
    starts.push_back(writes.size());
    const std::vector<int> disconnect = {0x00, 0x91, 0xFF, 0x90, 0x00, 0x18};
    for (size_t c = 0; c < 2; c++) {
        SCOPED_TRACE(c);
        std::vector<int> data;
        size_t last_data = 0;
        for (size_t i = starts[c]; i < starts[c + 1]; i++) {
            if (writes[i].reg == 0) {
                data.push_back(writes[i].value);
                last_data = i;
            }
        }
        ASSERT_GE(data.size(), disconnect.size());
        EXPECT_TRUE(std::equal(disconnect.begin(), disconnect.end(), data.end() - 6));
        bool closed = false;
        for (size_t i = last_data; i < starts[c + 1]; i++)
            closed = closed || (writes[i].reg == 2 && writes[i].value == 0x0C);
        EXPECT_TRUE(closed);
    }
    expect_no_violations();
}

// Byte mode on a port whose data lines cannot be turned to input: refused
// before any adapter contact; without /b the same port works.
TEST_F(Frame, ByteModeOnAPortThatCannotReadItsDataLines) {
    const std::string refusal =
        "LPT1 cannot read its data lines, so byte mode (/b) cannot be used: set the port to "
        "bidirectional, PS/2, EPP or ECP mode in the BIOS setup, or run without /b.\n";
    const std::vector<std::string> runs[] = {{"smerase", "/bf"},
                                             {"smdir", "/b"},
                                             {"smbackup", "/b", "new.img"},
                                             {"smrestore", "/f", "-b", "src.img"},
                                             {"smupdate", "/fb", "src.img"}};
    write_file(dir + "/src.img", blank_image(0x00));
    for (const auto &run_args : runs) {
        SCOPED_TRACE(run_args[0]);
        tool_result r = run(run_args[0], {run_args.begin() + 1, run_args.end()}, ",spp");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, refusal);
        EXPECT_FALSE(port_touched());
        EXPECT_FALSE(file_exists(dir + "/new.img"));
        EXPECT_TRUE(read_file(image) == blank_image(0x00));
    }
    tracing = false;
    tool_result r = run("smerase", {"/f"}, ",spp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(image) == blank_image(0xFF));
    expect_no_violations();
}

} // namespace
