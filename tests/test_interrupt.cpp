// Interrupting the tools (SIGINT, SIGTERM, SIGHUP) in the middle of their
// work, on the simulated card: the operation under way is completed, the
// adapter is disconnected, the exit status is 1, and smbackup keeps an
// existing backup and leaves no partial file.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <dirent.h>

#include "runtool.h"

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

std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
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

struct Interrupt : ::testing::Test {
    std::string dir, card_dir, image, trace;
    void SetUp() override {
        dir = make_temp_dir();      // the tool's own files
        card_dir = make_temp_dir(); // the simulated card and its trace
        image = card_dir + "/card.img";
        trace = card_dir + "/trace";
    }
    void TearDown() override {
        remove_tree(dir);
        remove_tree(card_dir);
    }
    tool_call call(const std::string &tool, std::vector<std::string> args, int sig) {
        tool_call c;
        c.tool = tool;
        c.args = std::move(args);
        c.cwd = dir;
        c.port = "sim:" + image + ",trace=" + trace;
        c.signal_after_stdout = sig;
        c.signal_when = "Block#0003";
        return c;
    }
};

const int signals[] = {SIGINT, SIGTERM, SIGHUP};

// The erase stops between blocks: a prefix of the card is erased, the rest
// keeps its data.
TEST_F(Interrupt, EraseStopsAfterTheBlockUnderWay) {
    for (int sig : signals) {
        SCOPED_TRACE(strsignal(sig));
        write_file(image, blank_image(0x00));
        tool_result r = run_tool(call("smerase", {"/f"}, sig));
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
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        write_file(image, blank_image(0x00));
        tool_result r = run_tool(call("smrestore", {"/f", "source.img"}, sig));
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
        tool_result r = run_tool(c);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(read_file(dir + "/card.img"), old);
        EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"card.img"});
        expect_ends_with_disconnect(trace);
    }
    remove((dir + "/card.img").c_str());
    tool_result r = run_tool(call("smbackup", {"card.img"}, SIGINT));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{});
}

} // namespace
