// smimport with every save-file format: the shared cards' saves exported as
// .psu and .max and imported onto an empty card come back as they were;
// .cbs and .xps files made here import with their own times and modes; a
// damaged or unknown file is one line, status 1, and the card untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "runtool.h"
#include "savedecode.h"
#include "testdir.h"

namespace {

const char *const KNOWN_VOLUME = "Sony PS2 Memory Card Format 1.1.0.0";

// The name field starts at byte 64 and is 32 bytes long. strnlen stops at the first NUL, or after
// 32 bytes when a full-length name has none, so an entry must hold at least 96 bytes.
std::string name_of_entry(const std::string &entry) {
    return std::string(entry.c_str() + 64, strnlen(entry.c_str() + 64, 32));
}
// Little-endian: the bytes 0x27 0x84 give 0x8427. Without the casts a low byte of 0x80 or more,
// such as the 0x97 of 0x8497, could be a negative char and set every bit above it.
uint16_t mode_of(const std::string &entry) {
    return uint16_t(uint8_t(entry[0]) | uint8_t(entry[1]) << 8);
}

// A time field read back into seconds since 1970 (it holds Japan time).
int64_t seconds_of(const std::string &entry, size_t at) {
    // The byte at the offset itself is passed over; second, minute, hour, day, month and a
    // two-byte little-endian year follow. struct tm counts months from 0 and years from 1900,
    // hence the two corrections.
    struct tm tm {};
    tm.tm_sec = uint8_t(entry[at + 1]);
    tm.tm_min = uint8_t(entry[at + 2]);
    tm.tm_hour = uint8_t(entry[at + 3]);
    tm.tm_mday = uint8_t(entry[at + 4]);
    tm.tm_mon = uint8_t(entry[at + 5]) - 1;
    tm.tm_year = (uint8_t(entry[at + 6]) | uint8_t(entry[at + 7]) << 8) - 1900;
    // timegm takes the fields as UTC whatever the machine's time zone, and Japan is nine hours
    // ahead of it: 09:00:00 on 1 January 1970 gives 0.
    return int64_t(timegm(&tm)) - 9 * 3600;
}

// A .psu file with every entry's first-cluster field cleared: what two
// cards holding the same save in other places have in common.
std::string without_clusters(std::string psu) {
    // The file entries start after three leading entries of 512 bytes, so shorter content has none
    // to walk and comes back unchanged.
    if (psu.size() < 1536) return psu;
    // Of the three leading entries only the first is cleared; the other two are still compared
    // byte for byte. Four bytes are swapped for four NULs, so no later offset moves.
    psu.replace(0x10, 4, 4, '\0');
    size_t at = 1536;
    // A tail shorter than one entry is left alone. Each turn moves on by at least 512 bytes, so
    // the loop ends whatever lengths it reads.
    while (at + 512 <= psu.size()) {
        psu.replace(at + 0x10, 4, 4, '\0');
        const uint32_t length =
            uint32_t(uint8_t(psu[at + 4])) | uint32_t(uint8_t(psu[at + 5])) << 8 |
            uint32_t(uint8_t(psu[at + 6])) << 16 | uint32_t(uint8_t(psu[at + 7])) << 24;
        // File data is padded to a multiple of 1024: a length of 964 puts the next entry 512 +
        // 1024 = 1536 bytes on, a length of 0 only 512. Widening to size_t before adding 1023
        // keeps a length near the 32-bit limit from wrapping.
        at += 512 + (size_t(length) + 1023) / 1024 * 1024;
    }
    return psu;
}

class ImportFormats : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats");

    // Overwrites the image, so whatever a test still needs from the card must be exported first.
    // It returns void because ASSERT_TRUE returns from the function it stands in; a failure ends
    // this helper, not the test that called it.
    void empty_card() {
        card_image card;
        card_node root;
        ASSERT_TRUE(card_preset("empty", &card, &root));
        card_superblock(&card, KNOWN_VOLUME, uint32_t(root.first + 41));
        card_finish(&card);
        ASSERT_TRUE(card_write(&card, image));
    }
    // Every tool runs against the same image through the simulated port, and each run, also one
    // meant to fail, is checked for violations. The working directory defaults to the test's own,
    // which lets tests pass bare file names and find those same names in the messages.
    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &cwd = "") {
        tool_call call;
        call.tool = tool;
        call.args = args;
        call.port = "sim:" + image + ",stats=" + stats;
        call.cwd = cwd.empty() ? dir : cwd;
        remove_tree(stats); // each run's own figures
        tool_result r = run_tool(call);
        expect_no_violations(r, stats);
        return r;
    }
    // Exports every save of the card into a fresh folder (with /m: .max).
    std::string export_all(const std::string &name, bool max) {
        // The folder is made anew on each call, so a later export under the same name, as with
        // "back", holds only the saves of that run. The checks are EXPECT because an ASSERT can
        // not stand in a function that returns a value.
        const std::string folder = dir + "/" + name;
        remove_tree(folder);
        EXPECT_EQ(system(("mkdir " + folder).c_str()), 0);
        std::vector<std::string> args{"/a", folder};
        if (max) args.insert(args.begin(), "/m");
        const tool_result r = run("smexport", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return folder;
    }
    // Sorted by path, so that two folders holding the same save names can be compared index by
    // index.
    std::vector<std::string> files_in(const std::string &folder) {
        std::vector<std::string> files;
        for (const std::string &n : names_in(folder)) files.push_back(folder + "/" + n);
        std::sort(files.begin(), files.end());
        return files;
    }
};

// Every save of the shared cards through .psu and .max onto an empty card
// and out again: the same files; a .psu keeps every entry (only the
// first-cluster fields differ), a .max gets the console's modes and the
// import time.
TEST_F(ImportFormats, SharedSavesThroughEachFormatAndBack) {
    for (const char *card : {"saves.ps2", "full.ps2"}) {
        SCOPED_TRACE(card);
        // The skip returns from the whole test, so a missing first card also leaves the second
        // untried.
        if (!unpack_outside_card(card, image)) GTEST_SKIP() << "shared card " << card;
        // Both exports must come before empty_card replaces the image with the bare card.
        const std::string psu_dir = export_all("psu", false);
        const std::string max_dir = export_all("max", true);
        const std::vector<std::string> originals = files_in(psu_dir);
        ASSERT_FALSE(originals.empty());
        for (const std::string &folder : {psu_dir, max_dir}) {
            SCOPED_TRACE(folder);
            empty_card();
            std::vector<std::string> args = files_in(folder);
            // Taken just before and after the import. The card's time fields hold whole seconds
            // too, so the limits below include both ends.
            const int64_t before = int64_t(time(nullptr));
            tool_result r = run("smimport", args);
            const int64_t after = int64_t(time(nullptr));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(lines_of(r.out).size(), originals.size());
            const std::vector<std::string> back = files_in(export_all("back", false));
            // The loop pairs the two lists by index, so a difference in size has to end the test
            // here.
            ASSERT_EQ(back.size(), originals.size());
            for (size_t i = 0; i < back.size(); i++) {
                SCOPED_TRACE(originals[i]);
                const std::string want = read_file(originals[i]), got = read_file(back[i]);
                // Whole files are compared inside EXPECT_TRUE, which keeps their binary content
                // out of a failure message.
                if (folder == psu_dir) {
                    EXPECT_TRUE(without_clusters(got) == without_clusters(want));
                    continue;
                }
                // The .psu original is the reference for the .max round as well. Its modes and
                // times are not expected back there, only its names, data and order of files.
                const decoded_save w = decode_save_bytes(want, 0), g = decode_save_bytes(got, 0);
                ASSERT_EQ(g.status, 0) << g.reason;
                EXPECT_EQ(name_of_entry(g.entry), name_of_entry(w.entry));
                EXPECT_EQ(mode_of(g.entry), 0x8427);
                ASSERT_EQ(g.files.size(), w.files.size());
                for (size_t k = 0; k < w.files.size(); k++) {
                    const std::string &e = g.files[k].entry;
                    EXPECT_EQ(name_of_entry(e), name_of_entry(w.files[k].entry));
                    EXPECT_TRUE(g.files[k].data == w.files[k].data);
                    EXPECT_EQ(mode_of(e), 0x8497);
                    // The two time fields of an entry, at 0x08 and 0x18; both must fall within the
                    // import.
                    for (size_t at : {size_t(0x08), size_t(0x18)}) {
                        EXPECT_GE(seconds_of(e, at), before);
                        EXPECT_LE(seconds_of(e, at), after);
                    }
                }
            }
        }
    }
}

// The outside tool's .max files, imported, give the saves of saves.ps2.
TEST_F(ImportFormats, OutsideMaxFiles) {
    if (!unpack_outside_card("saves.ps2", image)) GTEST_SKIP() << "shared card saves.ps2";
    const std::string psu_dir = export_all("psu", false);
    empty_card();
    std::vector<std::string> args;
    // The report below lists the saves in the order of these arguments.
    for (const char *save : {"BASLUS-21005QUEST", "BESLES-52021RACE", "BISLPM-65100PUZ"})
        args.push_back(std::string(SMLINK_CARDS_DIR) + "/" + save + ".max");
    tool_result r = run("smimport", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "BASLUS-21005QUEST: 4 files, 139076 bytes imported.\n"
                                "BESLES-52021RACE: 3 files, 59228 bytes imported.\n"
                                "BISLPM-65100PUZ: 3 files, 6260 bytes imported.\n");
    const std::string back_dir = export_all("back", false);
    for (const std::string &psu : files_in(psu_dir)) {
        SCOPED_TRACE(psu);
        const decoded_save w = decode_save_bytes(read_file(psu), 0);
        // The file of the same name in the other folder: the part from the last slash on is
        // appended to back_dir.
        const decoded_save g =
            decode_save_bytes(read_file(back_dir + psu.substr(psu.rfind('/'))), 0);
        ASSERT_EQ(g.files.size(), w.files.size());
        for (size_t k = 0; k < w.files.size(); k++) {
            EXPECT_EQ(name_of_entry(g.files[k].entry), name_of_entry(w.files[k].entry));
            EXPECT_TRUE(g.files[k].data == w.files[k].data);
        }
    }
}

// A save with its own times and modes.
decoded_save timed_save() {
    decoded_save s;
    s.entry.assign(512, '\0');
    const auto put_entry = [](std::string *e, uint16_t mode, uint32_t length, uint8_t second,
                              const std::string &name) {
        e->assign(512, '\0');
        (*e)[0] = char(mode);
        (*e)[1] = char(mode >> 8);
        // Little-endian, lowest byte first: 20000 is 0x4E20 and is stored as 20 4E 00 00.
        for (int i = 0; i < 4; i++) (*e)[size_t(4 + i)] = char(length >> (8 * i));
        // With second 10 this is 02:01:10 on 3 April 2002, and the modified time below is 06:05:11
        // on 7 August 2024. The two differ in every field that is set, so swapped times would
        // show.
        const char created[8] = {0, char(second), 1, 2, 3, 4, char(0xD2), 0x07};
        const char modified[8] = {0, char(second + 1), 5, 6, 7, 8, char(0xE8), 0x07};
        // The count of 8 is needed: the arrays start with a 0 byte, and without it they would be
        // read as empty strings and shorten the entry.
        e->replace(0x08, 8, created, 8);
        e->replace(0x18, 8, modified, 8);
        e->replace(0x40, name.size(), name);
    };
    put_entry(&s.entry, 0x8427, 4, 10, "BASLUS-99999TIMED");
    const struct {
        const char *name;
        uint16_t mode;
        std::string data;
    } files[] = {{"icon.sys", 0x8497, random_bytes(968, 4).substr(0, 964)},
                 {"SLOT", 0x8417, random_bytes(20000, 5)}};
    // Each entry uses two seconds, its own and the next, hence the step of 2: the files get 20/21
    // and 22/23, the folder has 10/11. A time taken from the wrong entry is noticed.
    uint8_t second = 20;
    for (const auto &f : files) {
        decoded_file file;
        put_entry(&file.entry, f.mode, uint32_t(f.data.size()), second, f.name);
        second = uint8_t(second + 2);
        file.data = f.data;
        s.files.push_back(file);
    }
    return s;
}

TEST_F(ImportFormats, CbsXpsAndPsvKeepTheirTimesAndModes) {
    const decoded_save want = timed_save();
    // Named against their format: the content decides.
    const struct {
        const char *file;
        std::string bytes;
    } cases[] = {{"save.cbs", cbs_file_of(want)},
                 {"save.xps", xps_file_of(want)},
                 {"save.psv", psv_file_of(want)},
                 {"really-a-cbs.psu", cbs_file_of(want)}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        empty_card();
        write_file(dir + "/" + c.file, c.bytes);
        tool_result r = run("smimport", {c.file});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(report_of(r.out), "BASLUS-99999TIMED: 2 files, 20964 bytes imported.\n");
        const std::string back = export_all("back", false);
        const decoded_save got = decode_save_bytes(read_file(back + "/BASLUS-99999TIMED.psu"), 0);
        ASSERT_EQ(got.status, 0) << got.reason;
        EXPECT_EQ(got.entry.substr(0, 2), want.entry.substr(0, 2));
        EXPECT_EQ(got.entry.substr(0x08, 8), want.entry.substr(0x08, 8));
        ASSERT_EQ(got.files.size(), want.files.size());
        for (size_t k = 0; k < want.files.size(); k++) {
            const std::string &g = got.files[k].entry, &w = want.files[k].entry;
            EXPECT_EQ(mode_of(g), mode_of(w));
            EXPECT_EQ(g.substr(0x08, 8), w.substr(0x08, 8));
            EXPECT_EQ(g.substr(0x18, 8), w.substr(0x18, 8));
            EXPECT_EQ(name_of_entry(g), name_of_entry(w));
            EXPECT_TRUE(got.files[k].data == want.files[k].data);
        }
    }
}

// n must not be larger than the string: the subtraction would wrap round and substr return
// everything uncut.
std::string cut(std::string s, size_t n) {
    return s.substr(0, s.size() - n);
}

TEST_F(ImportFormats, DamagedAndUnknownFilesTouchNothing) {
    if (!unpack_outside_card("saves.ps2", image)) GTEST_SKIP() << "shared card saves.ps2";
    const std::string max_dir = export_all("max", true);
    const std::string max = read_file(max_dir + "/BISLPM-65100PUZ.max");
    std::string wrong_crc = max;
    wrong_crc[0x30] ^= 1; // the title: only the CRC32 notices
    const std::string crc_line_start = "Can not import wrong-crc.max: its CRC32 is 0x";
    std::string sub = xps_file_of(timed_save());
    sub[168 + 0x4F] = 0x27; // icon.sys becomes a directory
    std::string psv_sub = psv_file_of(timed_save());
    psv_sub[0xA0 + 0x14] = 0x27; // so here
    const struct {
        const char *file;
        std::string bytes;
        std::string err; // the whole line, or its start when it ends in "0x"
    } cases[] = {
        {"notes.txt", "just some text\n",
         "notes.txt is not a save file this program knows (.psu, .max, .cbs, .xps, .sps, .psv).\n"},
        {"empty.psu", "",
         "empty.psu is not a save file this program knows (.psu, .max, .cbs, .xps, .sps, .psv).\n"},
        {"cut.max", cut(max, 10),
         "Can not import cut.max: its header gives " + std::to_string(max.size() - 0x58) +
             " compressed bytes, but " + std::to_string(max.size() - 0x58 - 10) + " follow.\n"},
        {"wrong-crc.max", wrong_crc, crc_line_start},
        {"cut.cbs", cut(cbs_file_of(timed_save()), 100),
         "Can not import cut.cbs: its header gives "},
        {"sub.xps", sub,
         "Can not import sub.xps: it holds the sub-directory \"icon.sys\", which a save of this "
         "program can not hold.\n"},
        {"older.psv", psv_file_of(timed_save(), 1),
         "Can not import older.psv: it holds a save of the older console (type 1), which this "
         "card can not hold.\n"},
        {"sub.psv", psv_sub,
         "Can not import sub.psv: it holds the sub-directory \"icon.sys\", which a .psv file "
         "does not carry.\n"},
    };
    empty_card();
    const std::string card_before = read_file(image);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        write_file(dir + "/" + c.file, c.bytes);
        tool_result r = run("smimport", {c.file});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.err.back() == '\n')
            EXPECT_EQ(r.err, c.err);
        else
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(read_file(image) == card_before);
        EXPECT_TRUE(sim_untouched(stats));
    }
    // The wrong CRC's line says how to import it all the same; /f does.
    tool_result r = run("smimport", {"wrong-crc.max"});
    EXPECT_NE(r.err.find(" (/f imports it all the same).\n"), std::string::npos) << r.err;
    r = run("smimport", {"/f", "wrong-crc.max"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("Warning: wrong-crc.max: its CRC32 is 0x", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; imported all the same (/f).\n"), std::string::npos) << r.err;
    EXPECT_EQ(report_of(r.out), "BISLPM-65100PUZ: 3 files, 6260 bytes imported.\n");
}

} // namespace
