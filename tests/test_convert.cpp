// Images without spare areas: smconvert both ways, smrestore programming
// such an image, smupdate refusing one, on mkcard cards and on card images
// made by an outside memory-card tool (SMLINK_CARDS_DIR).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t DATA = 512;
constexpr size_t PAGES = 16384;
constexpr size_t DATA_BYTES = PAGES * DATA; // 8,388,608

const std::string SIZE_MESSAGE = "File size is not valid.(must be 8,650,752 or 8,388,608 bytes)\n";

std::string summary_without_spare(int erased, int corrected, int damaged, int uncorrectable) {
    // One of each is named in the singular.
    return "Converted 16384 pages into an image without spare areas: " + std::to_string(erased) +
           " erased, " + std::to_string(corrected) +
           (corrected == 1 ? " data bit corrected, " : " data bits corrected, ") +
           std::to_string(damaged) +
           (damaged == 1 ? " ECC group damaged, " : " ECC groups damaged, ") +
           std::to_string(uncorrectable) +
           (uncorrectable == 1 ? " quarter uncorrectable.\n" : " quarters uncorrectable.\n");
}
std::string summary_with_spare(int erased) {
    return "Converted 16384 pages into an image with spare areas: " + std::to_string(erased) +
           " erased.\n";
}

bool all_ff(const std::string &s, size_t at, size_t n) {
    for (size_t i = at; i < at + n; i++)
        if (s[i] != '\xFF') return false;
    return true;
}

// Random data pages, some of them all 0xFF and some all 0x00.
std::string random_data(uint64_t seed) {
    std::string s = random_bytes(DATA_BYTES, seed);
    for (size_t p = 0; p < PAGES; p += 7) s.replace(p * DATA, DATA, DATA, '\xFF');
    for (size_t p = 3; p < PAGES; p += 11) s.replace(p * DATA, DATA, DATA, '\0');
    return s;
}

class Convert : public TestDir {
  protected:
    std::string card = path("card.img"), stats = path("stats.txt");

    // smconvert with a simulated card named in SMLINK_PORT: it must never
    // open it (the simulation writes its figures only once it is used).
    tool_result convert(std::vector<std::string> args, const std::string &keys = "",
                        long file_size_limit = -1) {
        tool_call c = sim_call(sim_card(card, stats), "smconvert", std::move(args), dir);
        c.input = keys;
        c.file_size_limit = file_size_limit;
        tool_result r = run_on_sim(sim_card(card, stats), c);
        EXPECT_FALSE(file_exists(stats)) << "smconvert touched the port";
        return r;
    }
    // A tool on the simulated card; no protocol violation allowed.
    tool_result on_card(const std::string &tool, std::vector<std::string> args) {
        SCOPED_TRACE(tool);
        return run_on_sim(sim_card(card, stats),
                          sim_call(sim_card(card, stats), tool, std::move(args), dir));
    }

    // An outside card image unpacked into the test's folder.
    std::string unpack(const std::string &name) {
        const std::string target = path(name);
        EXPECT_TRUE(unpack_outside_card(name, target)) << name;
        return target;
    }
    bool have_outside_cards() const {
        return file_exists(std::string(SMLINK_CARDS_DIR) + "/saves.ps2.gz");
    }
};

// --- the outside cards ---

// One outside card, by name (saves, full), in both layouts.
class OutsideCard : public Convert, public ::testing::WithParamInterface<const char *> {};

TEST_P(OutsideCard, BothWaysAndRestoredFromDataOnly) {
    if (!have_outside_cards()) GTEST_SKIP() << "no outside card images in " << SMLINK_CARDS_DIR;
    const std::string base = GetParam();
    const std::string ps2 = read_file(unpack(base + ".ps2"));
    const std::string mc2 = read_file(unpack(base + ".mc2"));
    ASSERT_EQ(ps2.size(), PAGES * PAGE);
    ASSERT_EQ(mc2.size(), DATA_BYTES);

    // With spare areas to without: exactly the outside tool's file. The
    // tool keeps one block erased, and its pages are all sound.
    tool_result r = convert({base + ".ps2", "out.mc2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, summary_without_spare(16, 0, 0, 0));
    EXPECT_TRUE(read_file(path("out.mc2")) == mc2);

    // Without to with: data bytes equal everywhere, spare areas equal on
    // every page the outside tool wrote with data other than 0xFF.
    r = convert({base + ".mc2", "out.ps2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, summary_with_spare(17));
    const std::string made = read_file(path("out.ps2"));
    ASSERT_EQ(made.size(), ps2.size());
    size_t ff_pages_with_groups = 0;
    for (size_t p = 0; p < PAGES; p++) {
        const size_t at = p * PAGE;
        ASSERT_EQ(made.compare(at, DATA, ps2, at, DATA), 0) << "page " << p;
        if (all_ff(ps2, at, DATA) && !all_ff(ps2, at + DATA, PAGE - DATA)) {
            // The outside tool wrote this page: 0xFF data under ECC
            // groups and a zero tail. Made from its data alone it can
            // only be an erased page, which reads back the same.
            ff_pages_with_groups++;
            EXPECT_TRUE(all_ff(made, at, PAGE)) << "page " << p;
            continue;
        }
        ASSERT_EQ(made.compare(at + DATA, PAGE - DATA, ps2, at + DATA, PAGE - DATA), 0)
            << "page " << p;
    }
    EXPECT_EQ(ff_pages_with_groups, 1u);

    // The data-only file programmed onto a card gives the card the
    // converted file holds, and the lister reads it as it reads the
    // outside tool's own card.
    write_file(card, std::string(PAGES * PAGE, '\0'));
    r = on_card("smrestore", {"/f", base + ".mc2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = on_card("smbackup", {"backup.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("backup.img")) == made);
    const tool_result restored = on_card("smdir", {});
    write_file(card, ps2);
    const tool_result original = on_card("smdir", {});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.err, "");
    EXPECT_EQ(restored.out, original.out);
    EXPECT_EQ(restored.out.rfind("Volume is \"Sony PS2 Memory Card Format 1.2.0.0\".\n", 0), 0u);
    EXPECT_NE(restored.out.find("icon.sys\n"), std::string::npos);
}
INSTANTIATE_TEST_SUITE_P(Cards, OutsideCard, ::testing::Values("saves", "full"),
                         [](const auto &card) { return std::string(card.param); });

// mkcard's superblock is a formatted card's: page 0 (data, groups and tail)
// and the data of cluster 8, the list of table clusters, equal the outside
// tool's.
TEST_F(Convert, MkcardSuperblockIsAFormattedCards) {
    if (!have_outside_cards()) GTEST_SKIP() << "no outside card images in " << SMLINK_CARDS_DIR;
    const std::string ps2 = read_file(unpack("saves.ps2"));
    tool_call make;
    make.tool = "mkcard";
    make.args = {"demo", path("demo.img")};
    ASSERT_EQ(run_tool(make).status, 0);
    const std::string demo = read_file(path("demo.img"));
    ASSERT_EQ(demo.size(), ps2.size());
    EXPECT_EQ(demo.substr(0, PAGE), ps2.substr(0, PAGE));
    EXPECT_EQ(data_bytes_of(demo).substr(8 * 1024, 1024),
              data_bytes_of(ps2).substr(8 * 1024, 1024));
}

// --- mkcard cards ---

TEST_F(Convert, MkcardCardsGoThereAndBack) {
    for (const char *preset : {"demo", "sound"}) {
        SCOPED_TRACE(preset);
        remove(path("card.mc2").c_str());
        tool_call make;
        make.tool = "mkcard";
        make.args = {preset, path("card.ps2")};
        ASSERT_EQ(run_tool(make).status, 0);
        const std::string image = read_file(path("card.ps2"));
        tool_result r = convert({"card.ps2", "card.mc2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("card.mc2")) == data_bytes_of(image));
        // /f: the earlier output is replaced without a question.
        write_file(path("back.ps2"), "old");
        r = convert({"/f", "card.mc2", "back.ps2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The pages a format programs blank (0xFF data under ECC groups)
        // come back erased, as their data alone can only give; all else
        // comes back as it was.
        std::string want = image;
        size_t blank_programmed = 0;
        for (size_t p = 0; p < PAGES; p++)
            if (all_ff(image, p * PAGE, DATA) && !all_ff(image, p * PAGE, PAGE)) {
                want.replace(p * PAGE, PAGE, PAGE, '\xFF');
                blank_programmed++;
            }
        // The demo card is formatted as the console does: pages 2-15 and 17.
        EXPECT_EQ(blank_programmed, std::string(preset) == "demo" ? 15u : 0u);
        EXPECT_TRUE(read_file(path("back.ps2")) == want);
    }
}

// --- damage found on the way to 512-byte pages ---

struct damage_case {
    const char *name;
    std::vector<std::pair<size_t, uint8_t>> flips; // image offset, XOR mask
    int status;
    std::string err;
    std::string summary;
    bool data_as_damaged; // the output holds the damaged data, not the original
};

TEST_F(Convert, DamageIsCorrectedCountedOrReported) {
    const std::string data = random_data(1);
    write_file(path("data.mc2"), data);
    ASSERT_EQ(convert({"data.mc2", "good.ps2"}).status, 0);
    const std::string good = read_file(path("good.ps2"));
    int erased = 0;
    for (size_t p = 0; p < PAGES; p++) erased += all_ff(data, p * DATA, DATA);
    const size_t page_1234 = 1234 * PAGE;
    const damage_case cases[] = {
        {"one data bit: page 1234, quarter 2, byte 77, bit 5",
         {{page_1234 + 2 * 128 + 77, 0x20}},
         0,
         "Page #1234 quarter 2: corrected data bit 5 of byte 77.\n",
         summary_without_spare(erased, 1, 0, 0),
         false},
        {"one data bit in the very last byte of the card",
         {{(PAGES - 1) * PAGE + 511, 0x01}},
         0,
         "Page #16383 quarter 3: corrected data bit 0 of byte 127.\n",
         summary_without_spare(erased, 1, 0, 0),
         false},
        {"one stored ECC bit",
         {{page_1234 + DATA + 3 * 1 + 2, 0x08}},
         0,
         "",
         summary_without_spare(erased, 0, 1, 0),
         false},
        {"two data bits in one quarter",
         {{page_1234 + 10, 0x01}, {page_1234 + 100, 0x40}},
         1,
         "Page #1234 quarter 0: uncorrectable, copied as it is.\n"
         "Not every quarter could be corrected (1 uncorrectable); \"out.mc2\" holds them as "
         "they were.\n",
         summary_without_spare(erased, 0, 0, 1),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = good;
        std::string want = data;
        for (auto [at, mask] : c.flips) {
            damaged[at] = char(damaged[at] ^ mask);
            if (c.data_as_damaged && at % PAGE < DATA)
                want[at / PAGE * DATA + at % PAGE] =
                    char(want[at / PAGE * DATA + at % PAGE] ^ mask);
        }
        write_file(path("damaged.ps2"), damaged);
        remove(path("out.mc2").c_str());
        tool_result r = convert({"damaged.ps2", "out.mc2"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.summary);
        EXPECT_TRUE(read_file(path("out.mc2")) == want);
        EXPECT_TRUE(read_file(path("damaged.ps2")) == damaged);
        // A backup to a data-only name makes the same file from the card.
        write_file(card, damaged);
        r = on_card("smbackup", {"/f", "backup.mc2"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(read_file(path("backup.mc2")) == want);
        std::string lines = c.err;
        if (size_t at = lines.find("\"out.mc2\""); at != std::string::npos)
            lines.replace(at, 9, "\"backup.mc2\"");
        const std::string data_only = "\"backup.mc2\" holds the data bytes alone (8,388,608 "
                                      "bytes, no spare areas), as its name promises.\n";
        const size_t last = lines.rfind("Not every");
        EXPECT_TRUE(contains(r.err, lines.substr(0, last))) << r.err;
        EXPECT_TRUE(
            contains(r.err, data_only + (last == std::string::npos ? "" : lines.substr(last))))
            << r.err;
    }
}

// smbackup writes the layout the file's name promises, in any case of its
// ending: the data bytes alone for .mc2, .vmc, .bin and .mcd, whole pages
// for .ps2 and any other name. smconvert warns when the name it is given
// promises the other layout than the one it writes.
TEST_F(Convert, NamesPromiseALayout) {
    const std::string data = random_data(2);
    write_file(path("data.mc2"), data);
    ASSERT_EQ(convert({"data.mc2", "whole.img"}).status, 0);
    const std::string whole = read_file(path("whole.img"));
    write_file(card, whole);
    const char *const data_only_names[] = {"a.mc2", "a.VMC", "a.Bin", "a.mcd"};
    const char *const whole_names[] = {"a.ps2", "a.PS2", "a.img", "a.mc2.old"};
    for (const char *name : data_only_names) {
        SCOPED_TRACE(name);
        tool_result r = on_card("smbackup", {name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "\"" + std::string(name) +
                             "\" holds the data bytes alone (8,388,608 bytes, no spare areas), "
                             "as its name promises.\n");
        EXPECT_TRUE(read_file(path(name)) == data);
    }
    for (const char *name : whole_names) {
        SCOPED_TRACE(name);
        tool_result r = on_card("smbackup", {name});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(path(name)) == whole);
    }
    const struct {
        const char *in, *out, *warning;
    } converts[] = {
        {"whole.img", "d.mc2", ""},
        {"whole.img", "d.raw", ""},
        {"whole.img", "d.PS2",
         "Warning: \"d.PS2\" gets the data-only layout, but its name (.ps2) promises spare "
         "areas.\n"},
        {"data.mc2", "w.ps2", ""},
        {"data.mc2", "w.Vmc",
         "Warning: \"w.Vmc\" gets the layout with spare areas, but its name promises data only "
         "(.mc2, .vmc, .bin, .mcd).\n"},
    };
    for (const auto &c : converts) {
        SCOPED_TRACE(c.out);
        tool_result r = convert({c.in, c.out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.warning);
    }
}

// --- what is refused, and what is kept ---

TEST_F(Convert, WrongSizesAndTheSameFileAreRefused) {
    write_file(path("in.mc2"), random_data(2));
    symlink("in.mc2", path("link.mc2").c_str());
    link(path("in.mc2").c_str(), path("hard.mc2").c_str());
    mkdir(path("folder").c_str(), 0755);
    for (size_t size : {size_t(0), DATA_BYTES - 1, DATA_BYTES + 1, PAGES * PAGE + 1}) {
        SCOPED_TRACE(size);
        write_file(path("odd.img"), std::string(size, '\xFF'));
        tool_result r = convert({"odd.img", "out.img"});
        EXPECT_EQ(r.status, 1);
        // The fixed line, then the file's actual size.
        ASSERT_EQ(r.err.substr(0, SIZE_MESSAGE.size()), SIZE_MESSAGE);
        EXPECT_NE(r.err.find("\"odd.img\" is "), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    const struct {
        std::vector<std::string> args;
        std::string err;
    } refusals[] = {
        {{"in.mc2", "in.mc2"}, "\"in.mc2\" and \"in.mc2\" are the same file.\n"},
        {{"in.mc2", "./in.mc2"}, "\"in.mc2\" and \"./in.mc2\" are the same file.\n"},
        {{"in.mc2", "link.mc2"}, "\"in.mc2\" and \"link.mc2\" are the same file.\n"},
        {{"/f", "hard.mc2", "in.mc2"}, "\"hard.mc2\" and \"in.mc2\" are the same file.\n"},
        {{"missing.img", "out.img"},
         "Can not open file \"missing.img\".\nNo such file or directory\n"},
        {{"folder", "out.img"}, "Can not open file \"folder\".\nIs a directory\n"},
        // A folder is no file to replace: refused without a question.
        {{"in.mc2", "folder"}, "Can not open file \"folder\".\nIs a directory\n"},
        {{"in.mc2", "no/such/place.img"},
         "Can not open file \"no/such/place.img\".\nNo such file or directory\n"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.args.back());
        tool_result r = convert(c.args, "y");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(read_file(path("in.mc2")) == random_data(2));

    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"in.mc2", "link.mc2", "hard.mc2", "folder", "odd.img"}));
}

TEST_F(Convert, ExistingOutputIsReplacedOnlyWhenTheUserSaysSo) {
    const std::string data = random_data(3);
    write_file(path("in.mc2"), data);
    const std::string question = "File out.ps2 exists. Replace it?[y/n]";
    for (const char *keys : {"n", "xN", ""}) {
        SCOPED_TRACE(keys);
        write_file(path("out.ps2"), "old output");
        tool_result r = convert({"in.mc2", "out.ps2"}, keys);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, question + "\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path("out.ps2")), "old output");
    }
    // Yes, and absolute paths for both names.
    tool_result r = convert({path("in.mc2"), path("out.ps2")}, "y");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "File " + path("out.ps2") + " exists. Replace it?[y/n]\n");
    EXPECT_EQ(read_file(path("out.ps2")).size(), PAGES * PAGE);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"in.mc2", "out.ps2"}));

    // A dangling link replaces nothing: no question, and the output becomes
    // the file the link names.
    symlink("made.ps2", path("dangling.ps2").c_str());
    r = convert({"in.mc2", "dangling.ps2"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(path("made.ps2")).size(), PAGES * PAGE);
}

// A pipe has no old content to keep: it is written in place, without a
// question, also when it is reached through /dev/stdout, whose link leads to
// no path; the summary then goes to stderr.
TEST_F(Convert, PipeOutputIsWrittenInPlace) {
    write_file(path("in.mc2"), random_data(6));
    ASSERT_EQ(convert({"in.mc2", "want.ps2"}).status, 0);
    const std::string want = read_file(path("want.ps2"));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"/f", "in.mc2", "/dev/stdout"}, {"in.mc2", "/dev/stdout"}}) {
        SCOPED_TRACE(args.size());
        tool_result r = convert(args, "n");
        EXPECT_EQ(r.status, 0) << r.err;
        // The summary goes to stderr, so the pipe carries the image alone.
        EXPECT_EQ(r.err.rfind("Converted 16384 pages into an image with spare areas: ", 0), 0u)
            << r.err;
        EXPECT_TRUE(r.out == want) << r.out.size() << " bytes on stdout";
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"in.mc2", "want.ps2"}));
    }
}

TEST_F(Convert, FullDiskKeepsTheOldOutput) {
    write_file(path("in.mc2"), random_data(4));
    const struct {
        const char *name;
        long limit;
    } cases[] = {{"early", 100000}, {"at the last byte", long(PAGES * PAGE) - 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.ps2"), "old output");
        tool_result r = convert({"-f", "in.mc2", "out.ps2"}, "", c.limit);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Can not write file \"out.ps2\".\nFile too large\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(path("out.ps2")), "old output");
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"in.mc2", "out.ps2"}));
    }
    remove(path("out.ps2").c_str());
    tool_result r = convert({"in.mc2", "new.ps2"}, "", 100000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"in.mc2"}));
}

// --- smrestore and smupdate with an image without spare areas ---

TEST_F(Convert, RestoreFromDataOnlyEqualsRestoringItsConvertedForm) {
    write_file(path("data.mc2"), random_data(5));
    ASSERT_EQ(convert({"data.mc2", "data.ps2"}).status, 0);
    write_file(card, std::string(PAGES * PAGE, '\0'));
    ASSERT_EQ(on_card("smrestore", {"/f", "data.ps2"}).status, 0);
    const std::string restored_converted = read_file(card);
    EXPECT_TRUE(restored_converted == read_file(path("data.ps2")));
    // /c has nothing to correct in pages made from their data.
    for (const char *options : {"/f", "/fc"}) {
        SCOPED_TRACE(options);
        write_file(card, std::string(PAGES * PAGE, '\0'));
        tool_result r = on_card("smrestore", {options, "data.mc2"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(card) == restored_converted);
    }
    EXPECT_TRUE(read_file(path("data.mc2")) == random_data(5));
}

TEST_F(Convert, UpdateRefusesADataOnlyImageBeforeTheAdapter) {
    const std::string data = random_data(6);
    write_file(path("data.mc2"), data);
    write_file(card, std::string(PAGES * PAGE, '\0'));
    tool_result r = on_card("smupdate", {"/f", "data.mc2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "This image has no spare areas, so it has no ECC to repair; use smrestore "
                     "to program it.\n");
    EXPECT_TRUE(sim_untouched(stats));
    EXPECT_TRUE(read_file(path("data.mc2")) == data);
    EXPECT_TRUE(read_file(card) == std::string(PAGES * PAGE, '\0'));
}

} // namespace
