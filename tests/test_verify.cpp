// Checking what is on the card: smverify's report, the read-back of /v in
// smrestore and smupdate against a weak cell of the simulated card, the
// backup's own ECC check, and the pages that need no programming. The card
// is the demo card (a formatted card, almost every page erased, every ECC in
// order) unless a case damages it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cardbuild.h"
#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t PAGES = IMAGE_BYTES / PAGE;

std::string demo_card() {
    card_image card;
    card_node root;
    if (!card_preset("demo", &card, &root)) return {};
    return std::string(card.bytes.begin(), card.bytes.end());
}

bool erased(const std::string &image, size_t page) {
    return std::string_view(image).substr(page * PAGE, PAGE).find_first_not_of('\xFF') ==
           std::string_view::npos;
}

// The n-th page (from 0) of the image that holds data.
size_t data_page(const std::string &image, int n) {
    for (size_t p = 0; p < PAGES; p++)
        if (!erased(image, p) && n-- == 0) return p;
    return PAGES;
}

void flip(std::string &image, size_t page, size_t byte, int bit) {
    image[page * PAGE + byte] = char(image[page * PAGE + byte] ^ (1 << bit));
}

// A data bit of the page that is 0, so that a weak cell there shows.
size_t zero_bit_byte(const std::string &image, size_t page, int bit) {
    for (size_t i = 0; i < 512; i++)
        if (!(image[page * PAGE + i] >> bit & 1)) return i;
    return 512;
}

bool has_line(const std::string &text, const std::string &line) {
    for (const auto &l : lines_of(text))
        if (l == line) return true;
    return false;
}

// smverify's block map: the column ruler after the legend, then 32 rows,
// each labelled with its first block's number; the rows' marks joined.
std::string block_map(const std::string &out) {
    const auto lines = lines_of(out);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("Block map (", 0) != 0) continue;
        EXPECT_EQ(lines.at(i + 1), "      0   4   8   12  16  20  24  28");
        std::string map;
        for (size_t r = 0; r < 32 && i + 2 + r < lines.size(); r++) {
            const std::string &row = lines[i + 2 + r];
            char label[8];
            snprintf(label, sizeof label, "%4zu  ", r * 32);
            EXPECT_EQ(row.size(), 38u) << row;
            EXPECT_EQ(row.substr(0, 6), label) << row;
            map += row.substr(6);
        }
        return map;
    }
    return {};
}

class Verify : public TestDir {
  protected:
    std::string card = path("card.img"), image = path("image.img"), stats = path("stats.txt"),
                trace = path("port.trace");
    std::string demo = demo_card();

    void SetUp() override { ASSERT_EQ(demo.size(), IMAGE_BYTES); }

    // One run on the simulated card; every run must keep to the protocol.
    // With a signal, it is sent once the progress shows block 3.
    tool_result run(const std::string &tool, std::vector<std::string> args,
                    const std::string &options = "", bool with_trace = false, int signal = 0) {
        tool_call c =
            sim_call({card, stats, trace, with_trace, options}, tool, std::move(args), dir);
        c.signal_after_stdout = signal;
        c.signal_when = "Block#0003/1024\r";
        SCOPED_TRACE(tool);
        return run_on_sim(sim_card(card, stats, trace), c);
    }
    // The "# erase block N" and "# program page N" notes of the trace.
    std::vector<std::string> card_writes() const {
        return trace_notes(trace, {"erase", "program"});
    }
};

// --- smverify ---

struct verify_case {
    const char *name;
    std::function<void(std::string &card, std::string &image)> change;
    bool data_only_image;
    int status;
    std::vector<std::string> lines;             // lines the report must hold
    std::vector<std::pair<size_t, char>> marks; // block map: everything else '.'
    std::vector<std::string> absent = {};       // no line of the report begins so
};

TEST_F(Verify, ReportsHowTheCardStandsAgainstTheImage) {
    size_t erased_pages = 0;
    for (size_t p = 0; p < PAGES; p++) erased_pages += erased(demo, p);
    const std::string sound_health = "ECC: " + std::to_string(erased_pages) + " pages erased, " +
                                     std::to_string(PAGES - erased_pages) +
                                     " sound, 0 with correctable data-bit errors, 0 with "
                                     "ECC-bit errors; 0 uncorrectable quarters.";
    const size_t p0 = data_page(demo, 0), p1 = data_page(demo, 40);
    ASSERT_LT(p1, PAGES);
    ASSERT_NE(p0 / 16, p1 / 16);
    const std::string at1 = "page #" + std::to_string(p1) + " (block " + std::to_string(p1 / 16) +
                            ", page " + std::to_string(p1 % 16) + ")";
    const std::string at0 = "page #" + std::to_string(p0) + " (block " + std::to_string(p0 / 16) +
                            ", page " + std::to_string(p0 % 16) + ")";
    // An erased page in block 700 of the image gets one differing byte.
    const size_t e = 700 * 16 + 5;
    ASSERT_TRUE(erased(demo, e));

    std::vector<std::pair<size_t, char>> all_x;
    for (size_t b = 0; b < 1024; b++) all_x.push_back({b, 'X'});

    const verify_case cases[] = {
        {"equal",
         [](std::string &, std::string &) {},
         false,
         0,
         {sound_health, "The card equals the image."},
         {}},
        {"one byte of an erased page differs",
         [&](std::string &, std::string &img) { img[e * PAGE + 300] = 0x7F; },
         false,
         1,
         {"Page #11205 (block 700, page 5): 1 byte differs, the first at offset 300.", sound_health,
          "The card differs from the image in 1 page."},
         {{700, 'D'}}},
        {"bytes of a data page differ, the spare area included",
         [&](std::string &, std::string &img) {
             for (size_t i : {size_t(17), size_t(18), size_t(520)}) flip(img, p1, i, 0);
         },
         false,
         1,
         {"P" + at1.substr(1) + ": 3 bytes differ, the first at offset 17."},
         {{p1 / 16, 'D'}}},
        {"a flipped data bit on the card, taken into its backup",
         [&](std::string &c, std::string &img) {
             flip(c, p1, 128 + 2, 3);
             img = c;
         },
         false,
         0,
         {"Data bit: " + at1 + ", quarter 1, byte 2, bit 3.",
          "ECC: " + std::to_string(erased_pages) + " pages erased, " +
              std::to_string(PAGES - erased_pages - 1) +
              " sound, 1 with correctable data-bit errors, 0 with ECC-bit errors; 0 "
              "uncorrectable quarters.",
          "The card equals the image."},
         {{p1 / 16, 'c'}}},
        {"a flipped stored ECC bit and an uncorrectable quarter elsewhere",
         [&](std::string &c, std::string &img) {
             flip(c, p1, 512 + 3 * 2 + 1, 4);
             flip(c, p0, 5, 0);
             flip(c, p0, 6, 0);
             img = c;
         },
         false,
         0,
         {"ECC: " + std::to_string(erased_pages) + " pages erased, " +
              std::to_string(PAGES - erased_pages - 2) +
              " sound, 0 with correctable data-bit errors, 1 with ECC-bit errors; 1 "
              "uncorrectable quarter.",
          // The uncorrectable quarter gets its own line, as a data bit does.
          "Uncorrectable: " + at0 + ", quarter 0."},
         {{p1 / 16, 'c'}, {p0 / 16, 'X'}}},
        {"an uncorrectable block that also differs shows X",
         [&](std::string &c, std::string &) {
             flip(c, p0, 5, 0);
             flip(c, p0, 6, 0);
         },
         false,
         1,
         {},
         {{p0 / 16, 'X'}}},
        {"a card of zeros: every quarter's ECC is off in every bit",
         [](std::string &c, std::string &img) { c = img = std::string(IMAGE_BYTES, '\0'); },
         false,
         0,
         {"ECC: 0 pages erased, 0 sound, 0 with correctable data-bit errors, 0 with ECC-bit "
          "errors; 65536 uncorrectable quarters."},
         all_x},
        {"an image without spare areas, the card's spare bytes changed",
         [&](std::string &c, std::string &) { c[p1 * PAGE + 526] = 0x12; },
         true,
         0,
         {"The card's data bytes equal the image."},
         {}},
        {"an image without spare areas, one data byte differs",
         [&](std::string &, std::string &img) { img[p1 * PAGE + 5] = char(~img[p1 * PAGE + 5]); },
         true,
         1,
         {"P" + at1.substr(1) + ": 1 byte differs, the first at offset 5."},
         {{p1 / 16, 'D'}}},
        {"seventeen pages differ: sixteen are named",
         [&](std::string &, std::string &img) {
             for (size_t p = 0; p < 17; p++) img[(800 * 16 + p) * PAGE] = 0;
         },
         false,
         1,
         {"Page #12815 (block 800, page 15): 1 byte differs, the first at offset 0.",
          "\xE2\x80\xA6 and 1 more page", "The card differs from the image in 17 pages."},
         {{800, 'D'}, {801, 'D'}}},
        {"sixteen pages differ: all are named, and no more",
         [&](std::string &, std::string &img) {
             for (size_t p = 0; p < 16; p++) img[(800 * 16 + p) * PAGE] = 0;
         },
         false,
         1,
         {"Page #12815 (block 800, page 15): 1 byte differs, the first at offset 0.",
          "The card differs from the image in 16 pages."},
         {{800, 'D'}},
         {"\xE2\x80\xA6"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string on_card = demo, img = demo;
        c.change(on_card, img);
        write_file(card, on_card);
        write_file(image, c.data_only_image ? data_bytes_of(img) : img);
        // Byte mode: half the port accesses of nibble mode.
        tool_result r = run("smverify", {"/b", "image.img"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, "");
        // The progress of a full read, then the report on lines of its own.
        const std::string last_progress = "Block#1024/1024\r\n";
        const size_t report_at = r.out.find(last_progress);
        ASSERT_NE(report_at, std::string::npos);
        const std::string report = r.out.substr(report_at + last_progress.size());
        for (const auto &line : c.lines)
            EXPECT_TRUE(has_line(report, line)) << line << "\n" << report;
        for (const auto &line : lines_of(report))
            for (const auto &start : c.absent) EXPECT_NE(line.rfind(start, 0), 0u) << line;
        std::string want_map(1024, '.');
        for (auto [block, mark] : c.marks) want_map[block] = mark;
        EXPECT_EQ(block_map(report), want_map);
        EXPECT_EQ(lines_of(report).back().rfind("The card", 0), 0u);
        // The card is only read.
        EXPECT_TRUE(read_file(card) == on_card);
    }
}

TEST_F(Verify, SmverifyFailuresHaveTheirOwnLines) {
    write_file(card, demo);
    for (size_t size : {IMAGE_BYTES - 1, size_t(8388608 + 16), size_t(0)}) {
        SCOPED_TRACE(size);
        write_file(image, std::string(size, '\xFF'));
        tool_result r = run("smverify", {"image.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            r.err,
            "File size is not valid.(must be 8,650,752 or 8,388,608 bytes)\n\"image.img\" is " +
                std::string(size == 0        ? "0"
                            : size < 8650751 ? "8,388,624"
                                             : "8,650,751") +
                " bytes.\n");
        EXPECT_TRUE(sim_untouched(stats));
    }
    write_file(image, demo);
    tool_result r = run("smverify", {"image.img"}, ",read-timeout=0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "SmartMedia did not answer the read command; nothing was compared.\n");
    EXPECT_EQ(r.out, "");

    // An interrupt stops the read: no report, and no verdict of equality.
    r = run("smverify", {"image.img"}, "", false, SIGINT);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("The card"), std::string::npos);
    EXPECT_NE(r.err.find("Interrupted"), std::string::npos) << r.err;
}

// --- /v against a weak cell ---

struct weak_case {
    const char *name;
    const char *letters;
    const char *times; // ":N" of the weak bit; "" for ever
    int status;
    int erases_of_block; // erases of the weak block
    bool card_equals;
};

TEST_F(Verify, ReadBackCatchesAWeakCellAndRecoversWhenItHolds) {
    // The weak cell lies in the first data page past block 1 with a 0 in bit
    // 6 of some byte, where smupdate also has work: one of the page's ECC
    // groups in the image is spoiled.
    std::string file = demo;
    size_t page = 0;
    for (int n = 0; page < 32 || zero_bit_byte(file, page, 6) == 512; n++)
        page = data_page(file, n);
    const size_t block = page / 16, first = block * 16;
    ASSERT_LT(block, 64u);
    const size_t byte = zero_bit_byte(file, page, 6);
    ASSERT_LT(byte, 512u);
    const std::string weak =
        ",weak-bit=" + std::to_string(page) + ":" + std::to_string(byte) + ":6";
    file[page * PAGE + 513] = 0;
    std::string fixed = file;
    ecc_fix_page(reinterpret_cast<uint8_t *>(&fixed[page * PAGE]));
    const std::string failed = "\nVerify failed: block#" + std::to_string(block) +
                               " reads back different at page #" + std::to_string(page) + ".\n";
    // smupdate has already written the block back into the image, so it says
    // that the card's block is left incomplete.
    const std::string incomplete =
        "Block #" + std::to_string(block) +
        " of the card is incomplete; the image already holds its corrected form, and smrestore "
        "of the image programs the whole card.\n";

    const weak_case cases[] = {
        {"weak for ever", "/fv", "", 1, 3, false},
        {"holds after one more program", "/fv", ":1", 0, 2, true},
        {"without /v nobody notices", "/f", "", 0, 1, false},
    };
    for (const char *tool : {"smrestore", "smupdate"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(tool) + ": " + c.name);
            write_file(card, std::string(IMAGE_BYTES, '\0'));
            write_file(image, file);
            const bool restore = std::string(tool) == "smrestore";
            // smrestore copies the file as it is; smupdate corrects it first.
            const std::string want = restore ? file : fixed;
            // smrestore's whole-card run is too long to trace but for an
            // early stop.
            const bool traced = !restore || c.status != 0;
            tool_result r = run(tool, {c.letters, "image.img"}, weak + c.times, traced);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_EQ(r.err, c.status ? failed + (restore ? "" : incomplete) : "");
            std::string got = read_file(card);
            if (c.card_equals) {
                EXPECT_TRUE(got.compare(first * PAGE, 16 * PAGE, want, first * PAGE, 16 * PAGE) ==
                            0);
            } else {
                // The one weak bit is all that differs in the block.
                EXPECT_EQ(got[page * PAGE + byte], char(want[page * PAGE + byte] | 0x40));
                got[page * PAGE + byte] = want[page * PAGE + byte];
                EXPECT_TRUE(got.compare(first * PAGE, 16 * PAGE, want, first * PAGE, 16 * PAGE) ==
                            0);
            }
            if (traced) {
                int erases = 0;
                bool later_block = false;
                for (const auto &w : card_writes()) {
                    erases += w == "erase block " + std::to_string(block);
                    later_block = later_block || w == "erase block " + std::to_string(block + 1);
                }
                EXPECT_EQ(erases, c.erases_of_block);
                // A failed block stops the run.
                if (c.status) {
                    EXPECT_FALSE(later_block);
                }
            }
        }
    }

    // The read-back compares the whole page, spare bytes too: a weak bit in
    // byte 524 (past the ECC groups, 0 in every sound page) is caught.
    ASSERT_EQ(file[page * PAGE + 524] & 0x01, 0);
    for (const char *tool : {"smrestore", "smupdate"}) {
        SCOPED_TRACE(std::string(tool) + ": weak spare bit");
        write_file(card, std::string(IMAGE_BYTES, '\0'));
        write_file(image, file);
        tool_result r =
            run(tool, {"/fv", "image.img"}, ",weak-bit=" + std::to_string(page) + ":524:0");
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, failed + (std::string(tool) == "smupdate" ? incomplete : ""));
    }

    // A read-back the card does not answer stops the run with its own line.
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    write_file(image, file);
    tool_result r = run("smupdate", {"/fv", "image.img"}, ",read-timeout=" + std::to_string(first));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\nSmartMedia did not answer the read-back of block#" + std::to_string(block) +
                         ".\n" + incomplete);
}

// --- smbackup's own check ---

TEST_F(Verify, BackupWarnsOfECCErrorsOnlyWhenThereAreAny) {
    const size_t p0 = data_page(demo, 0), p1 = data_page(demo, 40);
    const std::string hint = "Run \"smverify image.img\": errors on the same pages again mean a "
                             "failing card, on other pages an unreliable connection.\n";
    struct backup_case {
        const char *name;
        std::function<void(std::string &)> damage;
        std::string err;
    } cases[] = {
        {"sound card", [](std::string &) {}, ""},
        {"one flipped data bit", [&](std::string &c) { flip(c, p1, 300, 1); },
         "Warning: 1 page read with correctable ECC errors, 0 with uncorrectable ones. " + hint},
        {"a flipped ECC bit, and two bits of one quarter",
         [&](std::string &c) {
             flip(c, p1, 512, 0);
             flip(c, p0, 1, 1);
             flip(c, p0, 2, 2);
         },
         "Warning: 1 page read with correctable ECC errors, 1 with uncorrectable ones. " + hint},
    };
    long sound_accesses = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string on_card = demo;
        c.damage(on_card);
        write_file(card, on_card);
        remove(image.c_str());
        tool_result r = run("smbackup", {"image.img"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(image) == on_card);
        // One read of the card, nothing more: as many accesses as a sound card.
        if (sound_accesses < 0) sound_accesses = read_sim_stats(stats).accesses;
        EXPECT_EQ(read_sim_stats(stats).accesses, sound_accesses);
    }
}

// --- pages of nothing but 0xFF ---

TEST_F(Verify, ErasedPagesAreNotProgrammed) {
    // smupdate on block 7: page 3 needs its ECC rewritten, pages 10 to 15
    // are erased, and page 9 holds 0xFF data under ECC bytes 0x00, which the
    // correction turns into the ECC of 0xFF data, 0x77 0x7F 0x7F: not an
    // erased page, so it is programmed.
    std::string file = demo;
    for (size_t p = 112; p < 128; p++) file.replace(p * PAGE, PAGE, PAGE, char(p));
    for (size_t p = 122; p < 128; p++) file.replace(p * PAGE, PAGE, PAGE, '\xFF');
    file.replace(121 * PAGE, PAGE, PAGE, '\xFF');
    file.replace(121 * PAGE + 512, 12, 12, '\0');
    for (size_t p = 112; p < 121; p++) ecc_fix_page(reinterpret_cast<uint8_t *>(&file[p * PAGE]));
    file[115 * PAGE + 513] = 0;
    std::string fixed = file;
    for (size_t p = 112; p < 128; p++) ecc_fix_page(reinterpret_cast<uint8_t *>(&fixed[p * PAGE]));
    ASSERT_FALSE(erased(fixed, 121));

    for (const char *letters : {"/f", "/fv"}) {
        SCOPED_TRACE(letters);
        write_file(card, std::string(IMAGE_BYTES, '\0'));
        write_file(image, file);
        tool_result r = run("smupdate", {letters, "image.img"}, "", true);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> want = {"erase block 7"};
        for (int p = 112; p < 122; p++) want.push_back("program page " + std::to_string(p));
        EXPECT_EQ(card_writes(), want);
        const std::string got = read_file(card);
        EXPECT_TRUE(got.compare(112 * PAGE, 16 * PAGE, fixed, 112 * PAGE, 16 * PAGE) == 0);
        // /v reads the erased pages back as well: one read of the block.
        const bool read_back = read_file(trace).find("# read from page 112") != std::string::npos;
        EXPECT_EQ(read_back, std::string(letters) == "/fv");
    }

    // smrestore of the whole file, with /c: a program of any erased page
    // would fail for good on these pages.
    std::string faults;
    for (size_t p = 122; p < 128; p++) faults += ",program-fails=" + std::to_string(p);
    for (size_t p = 0, n = 0; p < PAGES && n < 20; p++)
        if (erased(file, p) && p > 200) faults += ",program-fails=" + std::to_string(p), n++;
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    write_file(image, file);
    tool_result r = run("smrestore", {"/fc", "image.img"}, faults);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(card) == fixed);
}

} // namespace
