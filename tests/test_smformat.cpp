// smformat on the simulated card: the fresh file system is the one an
// outside tool's formatted card carries (superblock, page 1, indirect and
// allocation tables), smcheck finds it clean and smdir lists it; blocks that
// fail to erase go into the bad-block list; the question, /v and failures.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "cardbytes.h"
#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;

std::string page_of(const std::string &img, size_t p) {
    return img.substr(p * PAGE, PAGE);
}

// A page of these 512 data bytes with its ECC.
std::string sealed_page(const std::string &data) {
    std::string page(PAGE, '\xFF');
    ecc_make_page(reinterpret_cast<uint8_t *>(&page[0]),
                  reinterpret_cast<const uint8_t *>(data.data()));
    return page;
}

class Smformat : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats");
    void SetUp() override {
        // A card full of other data: every page programmed.
        write_file(image, good_image(17));
    }
    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &options = "", const std::string &input = "") {
        const sim_run card = sim_card(image, stats, "", false, options);
        tool_call call = sim_call(card, tool, args);
        call.input = input;
        return run_on_sim(card, call);
    }
    void expect_clean() {
        const tool_result r = run("smcheck", {});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "No faults found.\n");
    }
};

TEST_F(Smformat, FreshFileSystemAsAFormattedCardCarriesIt) {
    std::string outside;
    ASSERT_TRUE(unpack_outside_card("saves.ps2", dir + "/saves.ps2"));
    outside = read_file(dir + "/saves.ps2");
    const time_t before = time(nullptr);
    const tool_result r = run("smformat", {"/f"});
    const time_t after = time(nullptr);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Block#1024/1024\r")) << r.out;
    const std::string img = read_file(image);

    // Superblock and the page of zero bytes after it, and the indirect
    // table, byte for byte (ECC included) as on the outside tool's card.
    // (The outside tool gives the indirect table's second page, all 0xFF,
    // ECC groups too: only its data bytes compare.)
    for (size_t p : {0, 1, 16}) EXPECT_EQ(page_of(img, p), page_of(outside, p)) << p;
    EXPECT_EQ(page_of(img, 17).substr(0, 512), page_of(outside, 17).substr(0, 512));
    EXPECT_EQ(page_of(img, 1), std::string(512, '\0') +
                                   "\x77\x7f\x7f\x77\x7f\x7f\x77\x7f\x7f\x77\x7f\x7f" +
                                   std::string(4, '\0'));
    for (int32_t n = 0; n < 8192; n++) {
        const uint32_t want = n == 0 || n >= 8135 ? 0xFFFFFFFF : 0x7FFFFFFF;
        ASSERT_EQ(table_entry(img, n), want) << n;
    }
    // The root at relative cluster 0 (pages 82, 83): "." and "..".
    const std::string dot = page_of(img, 82), dotdot = page_of(img, 83);
    EXPECT_EQ(le32(dot, 0) & 0xFFFF, 0x8427u);
    EXPECT_EQ(le32(dot, 4), 2u);
    EXPECT_EQ(le32(dot, 0x10), 0u);
    EXPECT_EQ(dot.substr(64, 2), std::string(".\0", 2));
    EXPECT_EQ(le32(dotdot, 0) & 0xFFFF, 0xA426u);
    EXPECT_EQ(dotdot.substr(64, 3), std::string("..\0", 3));
    // Its time is now in Japan time: second, minute, hour, day, month, year.
    bool in_time = false;
    for (time_t t = before; t <= after; t++) {
        const time_t japan = t + 9 * 3600;
        struct tm tm {};
        gmtime_r(&japan, &tm);
        const std::string field = {0,
                                   char(tm.tm_sec),
                                   char(tm.tm_min),
                                   char(tm.tm_hour),
                                   char(tm.tm_mday),
                                   char(tm.tm_mon + 1),
                                   char((tm.tm_year + 1900) & 0xFF),
                                   char((tm.tm_year + 1900) >> 8)};
        in_time = in_time || (dot.substr(8, 8) == field && dot.substr(0x18, 8) == field);
    }
    EXPECT_TRUE(in_time);
    // As the console's format: the rest of block 0 and the indirect table's
    // second page (no entries) are programmed with 0xFF data and its ECC;
    // every other page is erased: the rest of blocks 1 to 5 and every block
    // after them, the backup blocks among them.
    const std::string erased(PAGE, '\xFF');
    const std::string blank = std::string(512, '\xFF') +
                              "\x77\x7f\x7f\x77\x7f\x7f\x77\x7f\x7f\x77\x7f\x7f" +
                              std::string(4, '\0');
    for (size_t p = 0; p < 16384; p++) {
        const bool blank_programmed = (p >= 2 && p <= 15) || p == 17;
        const bool programmed = p == 0 || p == 1 || p == 16 || (p >= 18 && p <= 83);
        if (blank_programmed) {
            ASSERT_EQ(page_of(img, p), blank) << p;
        } else if (!programmed) {
            ASSERT_EQ(page_of(img, p), erased) << p;
        }
    }

    expect_clean();
    const tool_result listing = run("smdir", {});
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(lines_of(listing.out).size(), 4u) << listing.out; // volume, blank, ".", ".."
}

// On a data-only image the card is the same: the page after the superblock
// is 512 zero bytes, by which programs that guess an image's layout from the
// bytes after page 0 know the data-only form.
TEST_F(Smformat, DataOnlyImage) {
    write_file(image, random_bytes(8388608, 3));
    const tool_result r = run("smformat", {"/f"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string img = read_file(image);
    ASSERT_EQ(img.size(), 8388608u);
    EXPECT_EQ(img.substr(0, 28), "Sony PS2 Memory Card Format ");
    EXPECT_EQ(img.substr(512, 512), std::string(512, '\0'));
    EXPECT_EQ(img.substr(2 * 512, 14 * 512), std::string(14 * 512, '\xFF'));
    expect_clean();
}

struct bad_case {
    const char *what;
    std::vector<int> failing; // blocks whose every erase fails
    int status;
    const char *message;
    const char *fault = "erase-fails"; // how: a failed status or an erase that never ends
};

TEST_F(Smformat, BlocksThatFailToErase) {
    std::vector<int> sixteen, seventeen;
    for (int b = 0; b < 17; b++) (b < 16 ? sixteen : seventeen).push_back(100 + 7 * b);
    seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
    const std::vector<bad_case> cases = {
        {"two", {600, 700}, 0, "Block#600 goes into the bad-block list; the format goes on.\n"},
        {"an erase that never ends while the card answers",
         {600},
         0,
         "Block#600 goes into the bad-block list; the format goes on.\n",
         "erase-timeout"},
        {"sixteen", sixteen, 0, "Block#205 goes into the bad-block list; the format goes on.\n"},
        {"seventeen", seventeen, 1,
         "More than 16 blocks failed to erase, so the card can not be formatted.\n"},
        {"a table block",
         {3},
         1,
         "Block#3 holds the file system's own structures, so the card can not be formatted.\n"},
        {"a backup block",
         {1022},
         1,
         "Block#1022 holds the file system's own structures, so the card can not be "
         "formatted.\n"},
    };
    // On a card of other data, and on one that holds a file system (which
    // the format replaces through the journal).
    for (const bool formatted : {false, true})
        for (const bad_case &c : cases) {
            SCOPED_TRACE(c.what + std::string(formatted ? ", formatted before" : ""));
            write_file(image, good_image(17));
            if (formatted) {
                ASSERT_EQ(run("smformat", {"/f"}).status, 0);
            }
            std::string options;
            for (int b : c.failing) options += std::string(",") + c.fault + "=" + std::to_string(b);
            const tool_result r = run("smformat", {"/f"}, options);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
            EXPECT_TRUE(contains(r.err, "Sorry, failed to erase block#" +
                                            std::to_string(c.failing.back()) + "\n"))
                << r.err;
            if (c.status != 0) continue;
            const std::string img = read_file(image);
            for (size_t i = 0; i < 32; i++) {
                const uint32_t want = i < c.failing.size() ? uint32_t(c.failing[i]) : 0xFFFFFFFF;
                EXPECT_EQ(le32(img, 0xD0 + 4 * i), want) << i;
            }
            for (int b : c.failing)
                for (int32_t k = 0; k < 8; k++)
                    EXPECT_EQ(table_entry(img, 8 * b + k - 41), 0xFFFFFFFDu);
            EXPECT_EQ(table_entry(img, 8 * c.failing[0] - 42), 0x7FFFFFFFu);
            expect_clean();
        }
}

// The bad blocks of the format before stay in the list, once each, as a
// console keeps them from one format to the next.
TEST_F(Smformat, BadBlocksStayBad) {
    ASSERT_EQ(run("smformat", {"/f"}, ",erase-fails=600").status, 0);
    for (const char *options : {"", ",erase-fails=600"}) {
        SCOPED_TRACE(options);
        const tool_result r = run("smformat", {"/f"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "Block#600 stays in the bad-block list.\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "goes into")) << r.err;
        const std::string img = read_file(image);
        EXPECT_EQ(le32(img, 0xD0), 600u);
        EXPECT_EQ(le32(img, 0xD4), 0xFFFFFFFFu);
        EXPECT_EQ(table_entry(img, 8 * 600 - 41), 0xFFFFFFFDu);
        expect_clean();
    }
}

// The list is kept only from a superblock of the standard layout whose list
// names blocks a format may leave out; anything else gives a fresh list.
TEST_F(Smformat, BadBlockListKeptOnlyFromAStandardSuperblock) {
    struct keep_case {
        const char *what;
        size_t offset; // a 32-bit field of page 0 set to value
        uint32_t value;
        bool kept;
    };
    const std::vector<keep_case> cases = {
        {"standard", 0xD4, 0xFFFFFFFF, true},
        {"alloc_end not standard", 0x38, 8100, false},
        {"backup_block2 not standard", 0x44, 0, false},
        {"a listed block beyond the card", 0xD4, 5000, false},
        {"a listed system block", 0xD4, 3, false},
    };
    for (const keep_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(image, good_image(17));
        ASSERT_EQ(run("smformat", {"/f"}, ",erase-fails=600").status, 0);
        std::string img = read_file(image);
        for (int i = 0; i < 4; i++) img[c.offset + size_t(i)] = char(c.value >> (8 * i));
        write_file(image, img);
        const tool_result r = run("smformat", {"/f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contains(r.err, "Block#600 stays in the bad-block list.\n"), c.kept) << r.err;
        EXPECT_EQ(contains(r.err, "The card's superblock is not of the standard layout, so its "
                                  "bad-block list is not kept.\n"),
                  !c.kept)
            << r.err;
        img = read_file(image);
        EXPECT_EQ(le32(img, 0xD0), c.kept ? 600u : 0xFFFFFFFFu);
        EXPECT_EQ(le32(img, 0xD4), 0xFFFFFFFFu);
        EXPECT_EQ(table_entry(img, 8 * 600 - 41), c.kept ? 0xFFFFFFFDu : 0x7FFFFFFFu);
        expect_clean();
    }
}

// A card that stops answering mid-run (pulled, or its power cut) ends the
// format with one line, whichever erase or program it is lost in; no block
// is blamed and none goes into the bad-block list.
TEST_F(Smformat, CardLostMidRun) {
    struct lost_case {
        bool formatted; // the card holds a file system before
        int cut;        // the erase or program of the run the power is cut in
        int block;
    };
    // Without a file system: erases 1 to 1024 come first, then the 84
    // programs of blocks 1 to 5 and then 0 (16 pages each of blocks 0 to 4,
    // 4 of block 5). With one: the root's block 5 through the journal (the
    // copy block's erase, the pending mark, 4 pages, the commit mark, the
    // block's erase, its 4 pages, the mark block's erase), the erases of
    // blocks 6 to 1021, the tables' blocks 1 to 5 through the journal, and
    // the copy block's erase last, 1,191 in all.
    for (const lost_case &c : std::vector<lost_case>{{false, 1, 0},
                                                     {false, 40, 39},
                                                     {false, 1024, 1023},
                                                     {false, 1025, 1},
                                                     {false, 1050, 2},
                                                     {false, 1090, 5},
                                                     {false, 1100, 0},
                                                     {true, 1, 5},
                                                     {true, 13, 5},
                                                     {true, 14, 6},
                                                     {true, 1029, 1021},
                                                     {true, 1030, 1},
                                                     {true, 1178, 5},
                                                     {true, 1191, 1023}}) {
        SCOPED_TRACE(c.cut);
        write_file(image, good_image(17));
        if (c.formatted) {
            ASSERT_EQ(run("smformat", {"/f"}).status, 0);
        }
        const sim_run card =
            sim_card(image, stats, "", false, ",power-cut=" + std::to_string(c.cut));
        tool_call call = sim_call(card, "smformat", {"/f"});
        const tool_result r = run_on_sim(card, call);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nSmartMedia stopped answering at block#" + std::to_string(c.block) +
                             ", so the format is not complete.\n");
    }
    // The run of a formatted card takes exactly the steps counted above.
    write_file(image, good_image(17));
    ASSERT_EQ(run("smformat", {"/f"}).status, 0);
    ASSERT_EQ(run("smformat", {"/f"}, ",power-cut=1192").status, 0);
}

TEST_F(Smformat, Question) {
    const std::string before = read_file(image);
    tool_result r = run("smformat", {}, "", "n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Warning:All data in the SmartMedia will be lost.\nContinue?[y/n]\n");
    EXPECT_EQ(read_file(image), before);
    r = run("smformat", {}, "", "y");
    EXPECT_EQ(r.status, 0) << r.err;
    expect_clean();
}

TEST_F(Smformat, ReadBackAndProgramFailures) {
    // On a card of other data, and on one that holds a file system.
    for (const bool formatted : {false, true}) {
        SCOPED_TRACE(formatted ? "formatted before" : "other data");
        write_file(image, good_image(17));
        if (formatted) {
            ASSERT_EQ(run("smformat", {"/f"}).status, 0);
        }
        // The indirect table's first page (page 16) reads one bit wrong after
        // its first program: /v programs the block again and the card comes
        // out right.
        tool_result r = run("smformat", {"/f", "/v"}, ",weak-bit=16:100:0:1");
        EXPECT_EQ(r.status, 0) << r.err;
        expect_clean();
        r = run("smformat", {"/f", "/v"}, ",weak-bit=16:100:0");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Verify failed: block#1 reads back different at page #16."))
            << r.err;
        write_file(image, good_image(17));
        if (formatted) {
            ASSERT_EQ(run("smformat", {"/f"}).status, 0);
        }
        r = run("smformat", {"/f"}, ",program-fails=82");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Sorry, failed to write page #82\n")) << r.err;
    }
}

// A formatted card whose superblock stays: the rest of block 0, erased,
// is programmed in place; with /v a page that reads back wrong has the
// whole block rewritten through the journal.
TEST_F(Smformat, SuperblockKeptAndTheRestOfItsBlockProgrammedInPlace) {
    const std::string blank = std::string(512, '\xFF') +
                              "\x77\x7f\x7f\x77\x7f\x7f\x77\x7f\x7f\x77\x7f\x7f" +
                              std::string(4, '\0');
    struct in_place_case {
        const char *what;
        std::vector<std::string> args;
        std::string options;
        bool page_2_right;
    };
    const std::vector<in_place_case> cases = {
        {"programmed in place", {"/f"}, "", true},
        {"a weak page left as it reads without /v", {"/f"}, ",weak-bit=2:512:3:1", false},
        {"a weak page rewritten with /v", {"/f", "/v"}, ",weak-bit=2:512:3:1", true},
    };
    for (const in_place_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(image, good_image(17));
        ASSERT_EQ(run("smformat", {"/f"}).status, 0);
        std::string img = read_file(image);
        // Page 0 with leftovers after its fields, as a console leaves it; the
        // pages after page 1 erased, as some tools leave them.
        img[0x1F0] = '\x5A';
        img.replace(0, PAGE, sealed_page(img.substr(0, 512)));
        img.replace(2 * PAGE, 14 * PAGE, 14 * PAGE, '\xFF');
        write_file(image, img);
        const tool_result r = run("smformat", c.args, c.options);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string after = read_file(image);
        EXPECT_EQ(page_of(after, 2) == blank, c.page_2_right);
        for (size_t p = 3; p < 16; p++) EXPECT_EQ(page_of(after, p), blank) << p;
        // The superblock stays, leftovers and all, unless the block was
        // rewritten.
        EXPECT_EQ(after[0x1F0] == '\x5A', c.args.size() == 1);
        expect_clean();
    }
}

// A journal left pending on the card is settled before the format, with the
// writers' line: completed, dropped as incomplete, or dropped when no
// recovery may replay it.
TEST_F(Smformat, SettlesAPendingJournalFirst) {
    struct journal_case {
        const char *what;
        uint32_t pending, commit; // the mark words (0xFFFFFFFF: erased)
        const char *line;
        bool cut_in_block = false; // the block's first half erased, as a cut erase leaves it
    };
    const std::vector<journal_case> cases = {
        {"committed", 0x80000005, 0x80000005, "Completed an interrupted write of block 5.\n"},
        {"incomplete", 0x80000005, 0xFFFFFFFF, "Dropped an incomplete copy of block 5.\n"},
        {"outside the card", 0x800007D0, 0x800007D0,
         "Dropped a pending write of block 2000, outside the card.\n"},
        {"committed, of block 0 without its superblock", 0x80000000, 0x80000000,
         "Completed an interrupted write of block 0.\n", true},
    };
    for (const journal_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(image, good_image(17));
        ASSERT_EQ(run("smformat", {"/f"}).status, 0);
        std::string img = read_file(image);
        const size_t block = c.pending & 0x7FF;
        if (block < 1024) {
            img.replace(1023 * 16 * PAGE, 16 * PAGE, img, block * 16 * PAGE, 16 * PAGE);
        } else {
            img.replace(1023 * 16 * PAGE, 16 * PAGE, img, 5 * 16 * PAGE, 16 * PAGE);
        }
        if (c.cut_in_block) img.replace(block * 16 * PAGE, 8 * PAGE, 8 * PAGE, '\xFF');
        for (int k = 0; k < 2; k++) {
            const uint32_t word = k == 0 ? c.pending : c.commit;
            if (word == 0xFFFFFFFF) continue;
            std::string data(512, '\0');
            for (int i = 0; i < 4; i++) data[size_t(i)] = char(word >> (8 * i));
            img.replace((1022 * 16 + size_t(k)) * PAGE, PAGE, sealed_page(data));
        }
        write_file(image, img);
        const tool_result r = run("smformat", {"/f"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        expect_clean();
    }
}

// A signal stops the format between blocks: a prefix of the card erased,
// the rest as it was, no file system written (it comes after the erase),
// status 1.
TEST_F(Smformat, SignalStopsBetweenBlocks) {
    const std::string before = read_file(image);
    const sim_run card = sim_card(image, stats);
    tool_call call = sim_call(card, "smformat", {"/f"});
    call.signal_after_stdout = SIGTERM;
    call.signal_when = "Block#0003";
    const tool_result r = run_on_sim(card, call);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Interrupted: stopped after the current operation")) << r.err;
    // Into a pipe the line comes without the empty line a terminal's ^C needs.
    EXPECT_FALSE(contains("\n" + r.err, "\n\nInterrupted")) << r.err;
    const std::string img = read_file(image);
    const size_t block = 16 * PAGE;
    size_t erased = 0;
    while (erased < 1024 && img.compare(erased * block, block, std::string(block, '\xFF')) == 0)
        erased++;
    EXPECT_GE(erased, 3u);
    EXPECT_LT(erased, 1024u);
    EXPECT_TRUE(img.compare(erased * block, std::string::npos, before, erased * block,
                            std::string::npos) == 0);
}

} // namespace
