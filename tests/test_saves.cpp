// smdir /s, the listing of saves: on the outside tool's cards (sizes and
// free space worked out here from the image bytes) and on built cards whose
// icon.sys carry real titles; what it reads of the card, and how much.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "cardbytes.h"
#include "icontitle.h"
#include "runtool.h"
#include "simrun.h"
#include "smdir_saves.h"
#include "cardtest.h"
#include "testdir.h"

namespace {

// Data byte i of relative cluster n of an image with spare areas.
size_t at_cluster(int32_t n, size_t i) {
    return size_t(2 * (n + 41) + int32_t(i / 512)) * 528 + i % 512;
}
// Clusters of a chain, read from the table in the image.
int32_t chain_length(const std::string &img, uint32_t first) {
    int32_t count = 0;
    for (uint32_t n = first; n < 8151 && count < 8151; count++) {
        const uint32_t v = table_entry(img, int32_t(n));
        if (v == 0xFFFFFFFF) return count + 1;
        n = v & 0x7FFFFFFF;
    }
    return count;
}
std::string entry_of(const std::string &img, int32_t cluster, int j) {
    return img.substr(at_cluster(cluster, 512 * size_t(j)), 512);
}
std::string name_in(const std::string &e) {
    return std::string(e.c_str() + 64);
}
uint16_t mode_of(const std::string &e) {
    return uint16_t(uint8_t(e[0]) | uint8_t(e[1]) << 8);
}
// The entries of a directory, count of them, following its chain.
std::vector<std::string> entries_of(const std::string &img, uint32_t first, uint32_t count) {
    std::vector<std::string> out;
    for (uint32_t n = first; out.size() < count;) {
        for (int j = 0; j < 2 && out.size() < count; j++)
            out.push_back(entry_of(img, int32_t(n), j));
        const uint32_t v = table_entry(img, int32_t(n));
        if (v == 0xFFFFFFFF) break;
        n = v & 0x7FFFFFFF;
    }
    return out;
}

// Free space as the console counts it: of the first 8001 clusters not
// marked bad, those whose entry is not in use.
long console_free_kb(const std::string &img) {
    long good = 0, free_count = 0;
    for (int32_t n = 0; n < 8135 && good < 8001; n++) {
        const uint32_t v = table_entry(img, n);
        if (v == 0xFFFFFFFD) continue;
        good++;
        if (!(v & 0x80000000)) free_count++;
    }
    return free_count;
}

struct save_row {
    std::string name, title;
    long kb;
    std::string time;
};

std::string time_of(const std::string &e) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d",
             int(int16_t(uint8_t(e[30]) | uint8_t(e[31]) << 8)), uint8_t(e[29]), uint8_t(e[28]),
             uint8_t(e[27]), uint8_t(e[26]), uint8_t(e[25]));
    return buf;
}

// The rows a card must list, worked out from its bytes: every directory of
// the root in use but "." and "..", its size its directory's chain and its
// files' chains, sorted by name. Titles: "-" (set by the caller).
std::vector<save_row> rows_of(const std::string &img) {
    const int32_t root = int32_t(le32(img, 52)) - 41;
    const std::string dot = entry_of(img, root, 0);
    std::vector<save_row> rows;
    for (const std::string &e : entries_of(img, uint32_t(root), le32(dot, 4))) {
        const std::string name = name_in(e);
        if (!(mode_of(e) & 0x8000) || !(mode_of(e) & 0x20) || name == "." || name == "..") continue;
        long clusters = chain_length(img, le32(e, 16));
        for (const std::string &f : entries_of(img, le32(e, 16), le32(e, 4))) {
            const std::string fname = name_in(f);
            if (!(mode_of(f) & 0x8000) || fname == "." || fname == "..") continue;
            if (le32(f, 16) != 0xFFFFFFFF) clusters += chain_length(img, le32(f, 16));
        }
        rows.push_back({name, "-", clusters, time_of(e)});
    }
    std::sort(rows.begin(), rows.end(),
              [](const save_row &a, const save_row &b) { return a.name < b.name; });
    return rows;
}

// The listing of rows as smdir /s lays it out: columns as wide as their
// widest entry (in terminal columns), two blanks between them.
std::string listing_of(const std::vector<save_row> &rows, long free_kb) {
    size_t nw = 0, tw = 0;
    for (const save_row &r : rows) {
        nw = std::max(nw, display_width(r.name));
        tw = std::max(tw, display_width(r.title));
    }
    std::string out;
    for (const save_row &r : rows) {
        char size[16];
        snprintf(size, sizeof size, "%5ld KB", r.kb);
        out += r.name + std::string(nw - display_width(r.name), ' ') + "  " + r.title +
               std::string(tw - display_width(r.title), ' ') + "  " + size + "  " + r.time + "\n";
    }
    return out + std::to_string(free_kb) + " KB free\n";
}

// An icon.sys of 964 bytes with the given title bytes and line break.
std::string icon_sys(const std::string &title, uint16_t line_break, const char *magic = "PS2D") {
    std::string b(964, '\0');
    memcpy(&b[0], magic, 4);
    b[6] = char(line_break & 0xFF);
    b[7] = char(line_break >> 8);
    memcpy(&b[0xC0], title.data(), std::min<size_t>(title.size(), 68));
    return b;
}

class Saves : public CardTest {
  protected:
    // The simulated card, read only, with further options.
    sim_run card_run(const std::string &options = "") const {
        return sim_card(image, stats, "", false, ",readonly" + options);
    }
    tool_result smdir(const std::vector<std::string> &args, const std::string &options = "") {
        return run_on_sim(card_run(options), sim_call(card_run(options), "smdir", args, dir));
    }
};

TEST_F(Saves, SharedCardsSizesAndFreeSpace) {
    for (const char *name : {"saves.ps2", "full.ps2"}) {
        SCOPED_TRACE(name);
        if (!unpack_outside_card(name, image))
            GTEST_SKIP() << "shared card " << name << " not found";
        const std::string img = read_file(image);
        const std::vector<save_row> rows = rows_of(img);
        ASSERT_EQ(rows.size(), std::string(name) == "full.ps2" ? 12u : 3u);
        for (const char *mode : {"/s", "/bs"}) {
            tool_result r = smdir({mode});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, listing_of(rows, console_free_kb(img)));
        }
    }
}

// Titles as Shift-JIS decodes them: the line break as a blank, full-width
// ASCII as ASCII, what is not a title as "-".
TEST_F(Saves, TitlesFromIconSys) {
    const struct {
        const char *save;
        std::string icon; // empty: the save has no icon.sys
        std::string title;
    } cases[] = {
        {"ASCII", icon_sys("Racing Champions", 0), "Racing Champions"},
        // Full-width letters and digits, the ideographic space, and the
        // first and last full-width ASCII characters ("!" and "~").
        {"FULLWIDTH",
         icon_sys("\x82\x63\x82\x71\x82\x60\x82\x66\x82\x6E\x82\x6D\x81\x40\x82\x50\x82\x93\x82\x94"
                  "\x81\x49\x81\x60",
                  0),
         "DRAGON 1st!~"},
        // Katakana, the long-vowel mark and a kanji stay as they are.
        {"KANA", icon_sys("\x83\x5A\x81\x5B\x83\x75\x93\xFA", 0), "セーブ日"},
        // The break at byte 10 of two lines in full width.
        {"BREAK",
         icon_sys("\x82\x65\x82\x68\x82\x66\x82\x67\x82\x73\x82\x62\x82\x6B\x82\x74\x82\x61", 10),
         "FIGHT CLUB"},
        // A break in the middle of a two-byte character is no break.
        {"ODDBREAK", icon_sys("\x82\x60\x82\x61", 1), "AB"},
        // Half-width katakana, and 0x5C as the backslash of CP932.
        {"HALFKANA", icon_sys("\xB1\xB2 C:\\", 0), "ｱｲ C:\\"},
        // 68 bytes without a zero byte: all of them, padding blanks dropped.
        {"FULL68", icon_sys(std::string(66, 'x') + "\x81\x40", 0), std::string(66, 'x')},
        {"CONTROL", icon_sys("bell\x07here", 0), "bell?here"},
        {"BADSJIS", icon_sys("ok\x81\x20no", 0), "-"},
        {"NOMAGIC", icon_sys("Title", 0, "PS2X"), "-"},
        {"SHORT", icon_sys("Title", 0).substr(0, 0xC0 + 10), "-"},
        {"NOICON", "", "-"},
        // A title of nothing but blanks is no title either.
        {"BLANK", icon_sys("\x81\x40  ", 0), "-"},
    };
    card_node root = card_dir("");
    for (const auto &c : cases) {
        card_node save = card_dir(c.save, {card_file("data.bin", 3000)});
        if (!c.icon.empty())
            save.children.insert(save.children.begin(), card_file_data("icon.sys", c.icon));
        root.children.push_back(save);
    }
    build(root);
    tool_result r = smdir({"/s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<save_row> rows = rows_of(read_file(image));
    ASSERT_EQ(rows.size(), std::size(cases));
    for (save_row &row : rows)
        for (const auto &c : cases)
            if (row.name == c.save) row.title = c.title;
    EXPECT_EQ(r.out, listing_of(rows, console_free_kb(read_file(image))));
}

// The demo card (mkcard demo), as the manual shows it: an ASCII title, one
// in full width with its line break, one with a line break in ASCII.
TEST_F(Saves, DemoCardAsListed) {
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    ASSERT_TRUE(card_write(&card, image));
    tool_result r = smdir({"/s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "PUZZLE-SAVE    Puzzle World             8 KB  2002-11-30 09:05:41\n"
                     "RACING-SAVE01  RACING Lap Record       20 KB  2001-03-14 20:15:02\n"
                     "RPG-QUEST      RPG Quest Chapter 2     88 KB  2003-07-01 23:59:58\n"
                     "7842 KB free\n");
    // With /o the listing goes to the file, nothing to the standard output.
    r = smdir({"/s", "/o", dir + "/saves.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir + "/saves.txt").substr(0, 11), "PUZZLE-SAVE");
}

// A card keeps Japan time; the listing of saves shows it in the local zone
// (across a day's end too), the raw listing the values as stored.
TEST_F(Saves, TimesInTheLocalZone) {
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    ASSERT_TRUE(card_write(&card, image));
    const struct {
        const char *zone;
        const char *puzzle, *racing, *rpg;
    } rows[] = {
        {"TZ=JST-9", "2002-11-30 09:05:41", "2001-03-14 20:15:02", "2003-07-01 23:59:58"},
        {"TZ=UTC0", "2002-11-30 00:05:41", "2001-03-14 11:15:02", "2003-07-01 14:59:58"},
        {"TZ=EST5", "2002-11-29 19:05:41", "2001-03-14 06:15:02", "2003-07-01 09:59:58"},
        {"TZ=NZST-12", "2002-11-30 12:05:41", "2001-03-14 23:15:02", "2003-07-02 02:59:58"},
    };
    std::string raw;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.zone);
        tool_call c = sim_call(card_run(), "smdir", {"/s"}, dir);
        c.env = {row.zone};
        tool_result r = run_on_sim(card_run(), c);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        EXPECT_EQ(lines[0].substr(lines[0].size() - 19), row.puzzle);
        EXPECT_EQ(lines[1].substr(lines[1].size() - 19), row.racing);
        EXPECT_EQ(lines[2].substr(lines[2].size() - 19), row.rpg);
        c.args = {};
        r = run_on_sim(card_run(), c);
        EXPECT_EQ(r.status, 0) << r.err;
        if (raw.empty()) raw = r.out;
        EXPECT_EQ(r.out, raw);
    }
}

// The title column is padded by terminal columns: two for each wide
// character (the 7 of the first title and its blank take 15).
TEST_F(Saves, WideTitlesArePaddedByColumns) {
    build(card_dir(
        "", {card_dir("P", {card_file_data("icon.sys",
                                           card_icon_sys("\x83\x70\x83\x59\x83\x8B\x81"
                                                         "\x40\x83\x8F\x81\x5B\x83\x8B\x83\x68",
                                                         0))}),
             card_dir("Q", {card_file_data("icon.sys", card_icon_sys("Sixteen columns!", 0))}),
             card_dir("R", {card_file_data("icon.sys", card_icon_sys("\x81\x92"
                                                                     "5",
                                                                     0))})}));
    tool_result r = smdir({"/s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out)[0], "P  パズル ワールド       3 KB  2000-08-05 12:34:56");
    EXPECT_EQ(lines_of(r.out)[1], "Q  Sixteen columns!      3 KB  2000-08-05 12:34:56");
    // A full-width sign (the pound) is wide too.
    EXPECT_EQ(lines_of(r.out)[2], "R  ￡5" + std::string(19, ' ') + "3 KB  2000-08-05 12:34:56");
}

TEST(IconTitle, DecodesInProcess) {
    std::string title;
    const std::string icon = icon_sys("\x82\x60\x82\x61", 2);
    EXPECT_TRUE(
        icon_sys_title(reinterpret_cast<const uint8_t *>(icon.data()), icon.size(), &title));
    EXPECT_EQ(title, "A B");
    // The title's bytes must all be there.
    EXPECT_FALSE(icon_sys_title(reinterpret_cast<const uint8_t *>(icon.data()), 0xC0 + 67, &title));
    EXPECT_EQ(title, "A B");
}

// Sorted by name byte for byte; deleted saves, files of the root and empty
// slots are no saves; sizes count the directory's clusters and every
// file's, an empty file none.
TEST_F(Saves, WhatCountsAsASaveAndItsSize) {
    card_node root =
        card_dir("", {card_dir("b", {card_file("x", 1)}), card_dir("A", {card_file("x", 1025)}),
                      card_dir("a"), card_dir("B10", {card_file("e", 0), card_file("f", 2048)}),
                      card_dir("B2", {card_file("x", 1), card_file("y", 1), card_file("z", 1)}),
                      card_dir("GONE", {card_file("x", 1)}), card_file("rootfile", 10)});
    root = build(root);
    // GONE deleted as the console deletes: its mode loses 0x8000.
    card_node *gone = card_find(root, "GONE");
    card_entry(&card, gone->entry_cluster, gone->entry_index)[1] &= 0x7F;
    // B10's empty file has no cluster (as the builder lays out an empty file).
    card_node *e = card_find(root, "B10/e");
    memset(card_entry(&card, e->entry_cluster, e->entry_index) + 16, 0xFF, 4);
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));
    tool_result r = smdir({"/s"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string t = "2000-08-05 12:34:56";
    // A: 2 directory clusters (".", "..", x) + 2; a: 1; B10: 2 + 0 + 2;
    // B2: 3 + 3; b: 2 + 1. Besides those 18 clusters, the root's 5 (9
    // entries), the deleted GONE's 3 (freed only in a real delete) and
    // rootfile (the fixtures give an empty file no cluster): 8001 - 27 free.
    EXPECT_EQ(r.out, "A    -      4 KB  " + t + "\n" + "B10  -      4 KB  " + t + "\n" +
                         "B2   -      6 KB  " + t + "\n" + "a    -      1 KB  " + t + "\n" +
                         "b    -      3 KB  " + t + "\n" + "7974 KB free\n");
}

// The console's count: the first 8001 clusters that are not bad; a bad
// block's clusters neither count as free nor use up the limit.
TEST_F(Saves, FreeSpaceAsTheConsoleCounts) {
    card_node root = build(card_dir(""));
    tool_result r = smdir({"/s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "8000 KB free\n");

    for (int16_t n = 800; n < 808; n++) card_set_table(&card, n, 0xFFFFFFFD);
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));
    r = smdir({"/s"});
    EXPECT_EQ(r.out, "8000 KB free\n");

    // Free clusters beyond the first 8001 are not the console's to use.
    for (int16_t n = 0; n < 8135; n++)
        if (n != root.first) card_set_table(&card, n, n < 7000 ? 0xFFFFFFFF : 0x7FFFFFFF);
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));
    r = smdir({"/s"});
    EXPECT_EQ(r.out, "1001 KB free\n");
}

// Damage is told on one line and ends the run with status 1; the rest is
// listed: a save with its size unknown, a root cut short after the saves
// read before, a free space that could not be counted.
TEST_F(Saves, DamageIsTold) {
    const std::string t = "2000-08-05 12:34:56";
    const std::string good = "GOOD    -      3 KB  " + t;
    const std::string looped = "LOOPED  -      ? KB  " + t;
    const struct {
        const char *what;
        std::vector<std::string> lines; // of the listing
    } cases[] = {
        {"file loop", {good, looped, "7992 KB free"}},
        {"icon unreadable", {good, looped, "7992 KB free"}},
        {"root outside", {"GOOD  -      3 KB  " + t, "7992 KB free"}},
        {"table unreadable", {good, "LOOPED  -      4 KB  " + t}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_init(&card);
        card_node root = build(
            card_dir("", {card_dir("GOOD", {card_file("x", 10)}),
                          card_dir("LOOPED", {card_file_data("icon.sys", std::string(964, 'i')),
                                              card_file("big", 1000)})}));
        const card_node *icon = card_find(root, "LOOPED/icon.sys");
        const card_node *big = card_find(root, "LOOPED/big");
        std::string options, err;
        const std::string what = c.what;
        if (what == "file loop") {
            card_set_table(&card, big->chain[0], CHAIN_NEXT | uint32_t(big->chain[0]));
            err = "/LOOPED/big: its chain comes back to cluster " + std::to_string(big->chain[0]) +
                  ".\n";
        } else if (what == "icon unreadable") {
            const int page = 2 * icon->first + 82;
            options = ",read-timeout=" + std::to_string(page);
            err = "Save \"LOOPED\": can not read cluster " + std::to_string(icon->first) +
                  " (page " + std::to_string(page) + ") of file \"icon.sys\".\n";
        } else if (what == "root outside") {
            // The root's second cluster holds GOOD and LOOPED; its third, no
            // more: the chain leads off the card from the second.
            card_set_table(&card, root.chain[1], CHAIN_NEXT | 9000u);
            card_node *l = card_find(root, "LOOPED");
            memset(card_entry(&card, l->entry_cluster, l->entry_index), 0, 2); // not in use
            err = "/: its chain leads to cluster 9000, outside the allocatable clusters.\n";
        } else {
            // The last table cluster: read only to count the free space.
            options = ",read-timeout=80";
            err = "Can not read the allocation table entry of cluster 7936 (page 80).\n";
        }
        card_finish(&card);
        ASSERT_TRUE(card_write(&card, image));
        tool_result r = smdir({"/s"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(lines_of(r.out), c.lines);
    }
}

// It reads page 0, the journal's two marks (pages 0 and 1 of backup_block2,
// for a pending write), the root, each save's directory, the first cluster
// of each icon.sys and the allocation table: nothing of any other file.
TEST_F(Saves, ReadsOnlyWhatItNeeds) {
    card_node root = build(card_dir(
        "",
        {card_dir("ONE", {card_file_data("icon.sys", icon_sys("One", 0)), card_file("data", 5000)}),
         card_dir("TWO",
                  {card_file("view.ico", 2000), card_file_data("icon.sys", icon_sys("Two", 0))})}));
    // Page 0, the journal's marks (16352, 16353), the table.
    std::set<int> allowed = {0, 16352};
    for (int t = 0; t < 32; t++) allowed.insert(18 + 2 * t);
    const auto dir_pages = [&](const card_node &d) {
        for (int16_t n : d.chain) allowed.insert(2 * n + 82);
    };
    dir_pages(root);
    dir_pages(*card_find(root, "ONE"));
    dir_pages(*card_find(root, "TWO"));
    allowed.insert(2 * card_find(root, "ONE/icon.sys")->first + 82);
    allowed.insert(2 * card_find(root, "TWO/icon.sys")->first + 82);
    const std::string trace = dir + "/trace";
    tool_result r = smdir({"/s"}, ",trace=" + trace);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out)[0].substr(0, 10), "ONE  One  ");
    std::set<int> read;
    std::istringstream in(read_file(trace));
    for (std::string line; std::getline(in, line);) {
        int page = 0;
        if (sscanf(line.c_str(), "# read from page %d", &page) == 1) read.insert(page);
    }
    for (int page : read) EXPECT_TRUE(allowed.count(page)) << "page " << page;
}

// On the outside tool's full card, a small part of a backup's port accesses.
TEST_F(Saves, PortAccessesOnTheFullCard) {
    if (!unpack_outside_card("full.ps2", image)) GTEST_SKIP() << "shared card full.ps2 not found";
    tool_result r = smdir({"/s"});
    ASSERT_EQ(r.status, 0) << r.err;
    const long listed = read_sim_stats(stats).accesses;
    ASSERT_EQ(
        run_on_sim(card_run(), sim_call(card_run(), "smbackup", {dir + "/backup.img"})).status, 0);
    const long full = read_sim_stats(stats).accesses;
    ASSERT_GT(full, 0);
    RecordProperty("saves_accesses", std::to_string(listed));
    RecordProperty("backup_accesses", std::to_string(full));
    EXPECT_LE(double(listed), 0.03 * double(full)) << listed << " of " << full;
}

} // namespace
