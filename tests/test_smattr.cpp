// smattr on the simulated card: each change on a save, on a file and on a
// sub-directory changes that entry's mode bits and nothing else on the card
// (not its "." entry, not its parent's time, not the file, directory and
// exists bits); the listing; names after --; refusals that touch nothing;
// one journaled block write per directory cluster; the marks of smdir /s.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "cardbytes.h"
#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

uint16_t mode_of(const std::string &entry) {
    return uint16_t(uint8_t(entry[0]) | uint8_t(entry[1]) << 8);
}
std::string name_in(const std::string &entry) {
    return std::string(entry.c_str() + 0x40);
}

// Every directory entry of the card by path ("/" the root's ".", "/SAVE",
// "/SAVE/." , "/SAVE/data"), read from the image's bytes.
void entries_below(const std::string &image, const std::string &path, uint32_t first,
                   uint32_t count, std::map<std::string, std::string> *all) {
    const std::vector<std::string> entries = entries_in(image, chain_from(image, first), count);
    for (size_t i = 0; i < entries.size(); i++) {
        const std::string &e = entries[i];
        const std::string name = name_in(e);
        const std::string at = path + "/" + (i < 2 ? std::string(i == 0 ? "." : "..") : name);
        (*all)[at] = e;
        if (i >= 2 && (mode_of(e) & 0x8020) == 0x8020)
            entries_below(image, path + "/" + name, le32(e, 0x10), le32(e, 4), all);
    }
}
std::map<std::string, std::string> all_entries(const std::string &image) {
    std::map<std::string, std::string> all;
    entries_below(image, "", 0, le32(cluster_of(image, 0), 4), &all);
    return all;
}

class Smattr : public TestDir {
  protected:
    std::string image = path("card.img");
    std::string stats = path("stats.txt");
    std::string trace = path("trace.txt");

    void SetUp() override {
        card_image card;
        card_init(&card);
        card_node root = card_dir(
            "", {card_dir("SAVE", {card_file("icon.sys", 964), card_file("data", 3000),
                                   card_dir("SUB", {card_file("inner", 100)})}),
                 card_dir("OTHER", {card_file("o", 1500)}), card_dir("-DASH", {card_file("d", 10)}),
                 card_dir("+X", {card_file("x", 10)})});
        card_build(&card, root);
        card_finish(&card);
        ASSERT_TRUE(card_write(&card, image));
    }

    tool_result run(const std::vector<std::string> &args, const std::string &options = "",
                    bool tracing = false) {
        sim_run card = sim_card(image, stats, trace, tracing, options);
        return run_on_sim(card, sim_call(card, "smattr", args, dir));
    }
};

// Each change: the named entry's mode becomes (old | set) & ~clear and every
// other byte of every entry on the card stays as it was.
TEST_F(Smattr, EachChangeOnASaveAFileAndASubDirectory) {
    const struct {
        std::vector<std::string> args;
        const char *entry; // in all_entries
        uint16_t mode;     // the entry's mode after
        const char *out;
    } cases[] = {
        {{"+p", "SAVE"}, "/SAVE", 0x842F, "P-RWX  SAVE\n"},
        {{"+h", "SAVE"}, "/SAVE", 0xA427, "-HRWX  SAVE\n"},
        {{"-r", "SAVE"}, "/SAVE", 0x8426, "---WX  SAVE\n"},
        {{"-w", "SAVE"}, "/SAVE", 0x8425, "--R-X  SAVE\n"},
        {{"-x", "SAVE"}, "/SAVE", 0x8423, "--RW-  SAVE\n"},
        {{"+PH", "-rwx", "SAVE"}, "/SAVE", 0xA428, "PH---  SAVE\n"},
        {{"+ph", "-P", "SAVE"}, "/SAVE", 0xA427, "-HRWX  SAVE\n"},
        {{"+p", "SAVE/data"}, "/SAVE/data", 0x849F, "P-RWX  SAVE/data\n"},
        {{"-w", "+h", "SAVE/data"}, "/SAVE/data", 0xA495, "-HR-X  SAVE/data\n"},
        {{"+h", "SAVE/SUB"}, "/SAVE/SUB", 0xA427, "-HRWX  SAVE/SUB\n"},
        {{"-x", "SAVE/SUB/inner"}, "/SAVE/SUB/inner", 0x8493, "--RW-  SAVE/SUB/inner\n"},
        {{"/b", "+p", "--", "+X"}, "/+X", 0x842F, "P-RWX  +X\n"},
        {{"-p", "--", "-DASH"}, "/-DASH", 0x8427, "--RWX  -DASH\n"},
    };
    const std::string base = read_file(image);
    const std::map<std::string, std::string> before = all_entries(base);
    for (const auto &c : cases) {
        std::string what;
        for (const std::string &a : c.args) what += a + " ";
        SCOPED_TRACE(what);
        write_file(image, base);
        const tool_result r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(report_of(r.out), c.out);
        EXPECT_EQ(r.err, "");
        std::map<std::string, std::string> want = before;
        want[c.entry][0] = char(c.mode);
        want[c.entry][1] = char(c.mode >> 8);
        EXPECT_TRUE(all_entries(read_file(image)) == want);
        sim_run card = sim_card(image, stats);
        const tool_result check = run_on_sim(card, sim_call(card, "smcheck", {}, dir));
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// Without a change the bits are listed and nothing is written (the card is
// read-only for the run).
TEST_F(Smattr, ListsTheBitsWithoutAChange) {
    // Every change applies to every name of the run.
    ASSERT_EQ(run({"+p", "OTHER"}).status, 0);
    ASSERT_EQ(run({"+h", "SAVE/SUB"}).status, 0);
    const tool_result r = run({"SAVE", "OTHER", "SAVE/SUB", "SAVE/data", "--", "+X"}, ",readonly");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "--RWX  SAVE\nP-RWX  OTHER\n-HRWX  SAVE/SUB\n--RWX  SAVE/data\n--RWX  +X\n");
    EXPECT_EQ(r.err, "");

    // A pending journal (a committed copy of block 5) is named, and left as
    // it is: a listing completes nothing.
    constexpr size_t PAGE = 528, BLOCK = 16 * PAGE;
    std::string card = read_file(image);
    card.replace(1023 * BLOCK, BLOCK, card.substr(5 * BLOCK, BLOCK));
    uint8_t mark[PAGE];
    const uint8_t data[512] = {5, 0, 0, 0x80};
    ecc_make_page(mark, data);
    for (size_t p = 0; p < 2; p++)
        card.replace(1022 * BLOCK + p * PAGE, PAGE, reinterpret_cast<const char *>(mark), PAGE);
    write_file(image, card);
    const tool_result pending = run({"SAVE"}, ",readonly");
    EXPECT_EQ(pending.status, 0) << pending.err;
    EXPECT_EQ(pending.out, "--RWX  SAVE\n");
    EXPECT_EQ(pending.err, "The card holds an interrupted write of block 5; smimport, smdelete or "
                           "smcheck /r completes it.\n");
    EXPECT_TRUE(read_file(image) == card);
}

// A bad name or a name the card does not hold fails the run with one line,
// and nothing is written.
TEST_F(Smattr, RefusalsTouchNothing) {
    const std::string base = read_file(image);
    const struct {
        std::vector<std::string> args;
        std::string err; // the whole of stderr, or its start when it does not end a line
    } cases[] = {
        {{"+p", "NONE"}, "There is no \"NONE\" on the card.\n"},
        {{"+p", "SAVE", "NONE"}, "There is no \"NONE\" on the card.\n"},
        {{"+p", "SAVE/none"}, "There is no \"SAVE/none\" on the card.\n"},
        {{"+p", "SAVE/data/x"}, "There is no \"SAVE/data/x\" on the card.\n"},
        {{"+p", "SAVE/."}, "\"SAVE/.\" is no save or path on a card: it holds \".\" or \"..\".\n"},
        {{"+p", "SAVE/../OTHER"},
         "\"SAVE/../OTHER\" is no save or path on a card: it holds \".\" or \"..\".\n"},
        {{"+p", "SAVE//data"},
         "\"SAVE//data\" is no save or path on a card: it holds an empty name.\n"},
        {{"+p", "SAVE/"}, "\"SAVE/\" is no save or path on a card: it holds an empty name.\n"},
        {{"+p", "SAVE/" + std::string(32, 'n')},
         ("\"SAVE/" + std::string(32, 'n') +
          "\" is no save or path on a card: it holds a name longer than 31 bytes.\n")},
        {{"+p"}, "smattr: one save or more expected"},
        {{"+p", "-DASH"}, "smattr: unknown option"},
        {{"+p", "/h", "SAVE"}, "smattr: unknown option"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const tool_result r = run(c.args);
        EXPECT_EQ(r.status, 1);
        const std::string &want = c.err;
        if (want.back() == '\n')
            EXPECT_EQ(r.err, want);
        else
            EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
        EXPECT_TRUE(read_file(image) == base);
    }
}

// The erases of one run, without the journal's backup blocks (1022, 1023).
std::vector<std::string> erased_blocks(const std::string &trace) {
    std::vector<std::string> blocks;
    for (const std::string &n : trace_notes(trace, {"erase block"}))
        if (n != "erase block 1022" && n != "erase block 1023") blocks.push_back(n);
    return blocks;
}

// Entries in one directory cluster go out in one journaled write of its
// block; an entry in another block is a write of its own.
TEST_F(Smattr, OneJournaledWritePerDirectoryCluster) {
    const std::string base = read_file(image);
    // SAVE and OTHER, root entries 2 and 3, share the root's second cluster.
    ASSERT_EQ(run({"+p", "SAVE", "OTHER"}, "", true).status, 0);
    const std::vector<std::string> one = erased_blocks(trace);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FALSE(trace_notes(trace, {"erase block 1023"}).empty()) << "not journaled";
    // A change that changes nothing writes nothing.
    ASSERT_EQ(run({"+p", "SAVE", "OTHER"}, ",readonly").status, 0);
    // SAVE and a file of SAVE: two directory clusters.
    write_file(image, base);
    ASSERT_EQ(run({"+h", "SAVE", "SAVE/SUB/inner"}, "", true).status, 0);
    EXPECT_EQ(erased_blocks(trace).size(), 2u);
}

// smdir /s marks protected saves P and hidden ones H, in a column of their
// own after the time.
TEST_F(Smattr, MarksInTheSavesListing) {
    ASSERT_EQ(run({"+p", "SAVE", "--", "+X"}).status, 0);
    ASSERT_EQ(run({"+h", "OTHER", "--", "+X"}).status, 0);
    sim_run card = sim_card(image, stats);
    const tool_result r = run_on_sim(card, sim_call(card, "smdir", {"/s"}, dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> marks;
    for (const std::string &line : lines_of(r.out)) {
        const size_t time = line.find(':');
        if (time == std::string::npos) continue;
        // The marks follow the time (hh:mm:ss) after two spaces.
        const std::string after = line.substr(time + 6);
        marks[line.substr(0, line.find(' '))] = after;
    }
    EXPECT_EQ(marks["SAVE"], "  P");
    EXPECT_EQ(marks["OTHER"], "   H");
    EXPECT_EQ(marks["+X"], "  PH");
    EXPECT_EQ(marks["-DASH"], "");
}

} // namespace
