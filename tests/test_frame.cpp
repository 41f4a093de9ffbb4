// The tool frame as a user meets it: the built programs run as child
// processes on the simulated card, with keys on stdin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "runtool.h"

namespace {

const std::map<std::string, std::string> usage_texts = {
    {"smupdate", "Usage: smupdate [/b] [/f] [/v] <filename>\n/b : Bidirectional mode.\n"
                 "/f : Force restoring.\n/v : Verify each block after writing.\n"
                 "This program will program blocks that have corrupted page(s) in the file.\n"
                 "These EDC in the file would be corrected before writing into SmartMedia.\n"},
    {"smrestore", "Usage: smrestore [/b] [/f] [/c] [/v] <filename>\n/b : Bidirectional mode.\n"
                  "/f : Force restoring.\n/c : Correct EDC.\n"
                  "/v : Verify each block after writing.\n"},
    {"smverify", "Usage: smverify [/b] <filename>\n/b : Bidirectional mode.\n"},
    {"smdir", "Usage: smdir [/b] [/o<filename to output>]\n/b : Bidirectional mode.\n"},
    {"smbackup", "Usage: smbackup [/b] <filename>\n/b : Bidirectional mode.\n"},
    {"smerase", "Usage: smerase [/b] [/f]\n/b : Bidirectional mode.\n/f : Force restoring.\n"},
    {"smconvert",
     "Usage: smconvert [/f] <in> <out>\n/f : Replace an existing output file without asking.\n"
     "An image of 8,650,752 bytes (with spare areas) becomes one of 8,388,608 bytes\n"
     "(data only), and one of 8,388,608 bytes becomes one with spare areas.\n"},
};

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

class Frame : public ::testing::Test {
  protected:
    std::string dir, image, trace, stats;

    void SetUp() override {
        dir = make_temp_dir();
        image = dir + "/card.img";
        trace = dir + "/port.trace";
        stats = dir + "/stats.txt";
        write_file(image, blank_image(0x00));
    }
    void TearDown() override { remove_tree(dir); }

    // Whether runs write the port trace (it is large for a whole-card run).
    bool tracing = true;

    // SMLINK_PORT for the simulated card with its stats, trace and options.
    std::string sim(const std::string &options = "") const {
        return "sim:" + image + ",stats=" + stats + (tracing ? ",trace=" + trace : "") + options;
    }

    tool_result run(const std::string &tool, std::vector<std::string> args,
                    const std::string &options = "", const std::string &input = "") {
        remove(trace.c_str());
        remove(stats.c_str());
        tool_call c;
        c.tool = tool;
        c.args = std::move(args);
        c.port = sim(options);
        c.input = input;
        c.cwd = dir;
        return run_tool(c);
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
};

TEST_F(Frame, BadCommandLinesPrintBannerAndUsageAndTouchNothing) {
    const usage_case cases[] = {
        {"smerase", {"/x"}},
        {"smerase", {"/bx"}},
        {"smerase", {"card.img"}},
        {"smerase", {"/f", "extra"}},
        {"smupdate", {"/c", "card.img"}},
        {"smupdate", {}},
        {"smupdate", {"card.img", "second.img"}},
        {"smrestore", {}},
        {"smrestore", {"card.img", "second.img"}},
        {"smrestore", {"card.img", "/cfz"}},
        {"smrestore", {"-Q", "card.img"}},
        {"smbackup", {}},
        {"smbackup", {"/f", "new.img"}},
        {"smbackup", {"new.img", "other.img"}},
        {"smdir", {"/o"}},
        {"smdir", {"/bo"}},
        {"smdir", {"/b", "/o"}},
        // The argument after a bare /o is the name, so list.txt is one too many.
        {"smdir", {"/o", "/b", "list.txt"}},
        {"smdir", {"plain"}},
        {"smdir", {"/f"}},
        {"smverify", {}},
        {"smverify", {"/v", "card.img"}},
        {"smverify", {"card.img", "second.img"}},
        {"smconvert", {}},
        {"smconvert", {"card.img"}},
        {"smconvert", {"card.img", "new.img", "third.img"}},
        {"smconvert", {"/b", "card.img", "new.img"}},
        {"smconvert", {"card.img", "/c", "new.img"}},
    };
    for (const usage_case &c : cases) {
        std::string label = std::string(c.tool);
        for (const auto &a : c.args) label += " " + a;
        SCOPED_TRACE(label);
        tool_result r = run(c.tool, c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_search(r.err, std::regex(banner_pattern(c.tool)))) << r.err;
        std::string rest = r.err.substr(r.err.find('\n') + 1);
        EXPECT_EQ(rest, usage_texts.at(c.tool));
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
        // Declining leaves the question without a newline.
        EXPECT_EQ(r.err, std::string(erase_question) + (c.erased ? "\n" : ""));
        EXPECT_EQ(read_file(image) == blank_image(0xFF), c.erased);
        EXPECT_EQ(read_file(image) == blank_image(0x00), !c.erased);
        EXPECT_EQ(r.out, c.erased ? progress_lines(1024) : "");
        expect_no_violations();
    }
}

TEST_F(Frame, ConnectRetriesOnceAfterDisconnect) {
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
    EXPECT_EQ(failed.err, "Can not connect to SmartMedia via LPT1.\n");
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
                                                "\\(([0-9A-F]{2})h\\)\n")))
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
        EXPECT_EQ(r.err, "Can not connect to SmartMedia via LPT1.\n");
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
        EXPECT_EQ(r.err, "Can not connect to SmartMedia via LPT1.\n");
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
    EXPECT_EQ(r.err, "Can not open file \"" + dir + "/missing/list.txt\".\n");
    EXPECT_FALSE(port_touched());
}

TEST_F(Frame, AbsolutePathIsAPlainArgument) {
    // Read as letters, /<dir>/file.img would reach an unknown letter; it
    // names the image instead.
    const std::string file = dir + "/file.img";
    write_file(file, blank_image(0x00));
    tool_result r = run("smrestore", {file}, "", "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, erase_question);
    r = run("smupdate", {"/b", file}, "", "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Press y to update.[y/n]");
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
            EXPECT_EQ(r.err, message);
            EXPECT_FALSE(port_touched());
        }
        tool_result r = run(tool, {"/f", "absent.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can not open file \"absent.img\".\n");
        EXPECT_FALSE(port_touched());
    }
}

} // namespace
