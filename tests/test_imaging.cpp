// smbackup, smrestore and smupdate as a user meets them: the built programs
// run as child processes on the simulated card, with keys on stdin.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t BLOCK = 16 * PAGE;
constexpr size_t PAGES = IMAGE_BYTES / PAGE;

std::string random_image(uint64_t seed) {
    return random_bytes(IMAGE_BYTES, seed);
}

// Flips one significant bit of a page's stored ECC group.
void spoil_group(std::string &image, size_t page_address, int quarter) {
    image[page_address * PAGE + 512 + 3 * size_t(quarter) + 1] ^= 0x04;
}

std::string progress(const char *format, int blocks) {
    std::string s;
    char line[32];
    for (int b = 1; b <= blocks; b++) {
        snprintf(line, sizeof line, format, b);
        s += line;
    }
    return s;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Runs a tool that is stopped (SIGSTOP) when its stdout shows `when`; while it
// stands still the file at `path` is cut to `size` bytes, then it goes on.
tool_result run_truncating(tool_call call, const std::string &when, const std::string &path,
                           off_t size) {
    call.signal_after_stdout = SIGSTOP;
    call.signal_when = when;
    bool done = false;
    std::thread cutter([&] {
        const std::string me = std::to_string(getpid());
        while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE)) {
            if (DIR *d = opendir("/proc")) {
                while (dirent *e = readdir(d)) {
                    std::string stat_text = read_file(std::string("/proc/") + e->d_name + "/stat");
                    size_t close_paren = stat_text.rfind(')');
                    if (close_paren == std::string::npos) continue;
                    char state = 0;
                    long ppid = 0;
                    if (sscanf(stat_text.c_str() + close_paren + 1, " %c %ld", &state, &ppid) != 2)
                        continue;
                    if (std::to_string(ppid) != me || state != 'T') continue;
                    truncate(path.c_str(), size);
                    kill(pid_t(atol(e->d_name)), SIGCONT);
                    closedir(d);
                    return;
                }
                closedir(d);
            }
            usleep(1000);
        }
    });
    tool_result r = run_tool(call);
    __atomic_store_n(&done, true, __ATOMIC_RELEASE);
    cutter.join();
    return r;
}

class Imaging : public TestDir {
  protected:
    std::string card = path("card.img"), image = path("image.img"), stats = path("stats.txt"),
                trace = path("port.trace");
    std::vector<std::string> locked;

    void TearDown() override {
        for (const auto &p : locked) make_unwritable(p, false);
    }
    bool lock_path(const std::string &path) {
        locked.push_back(path);
        return make_unwritable(path, true);
    }

    // A call on the simulated card; a trace only where the run is short.
    tool_call call(const std::string &tool, std::vector<std::string> args,
                   const std::string &options = "", bool with_trace = false) const {
        return sim_call(sim_card(card, stats, trace, with_trace, options), tool, std::move(args),
                        dir);
    }
    tool_result run(const tool_call &c) { return run_on_sim(sim_card(card, stats, trace), c); }
    void check_no_violations(const tool_result &r) const { expect_no_violations(r, stats); }
    // No port access at all: the simulation was never set up or never used.
    bool adapter_untouched() const { return sim_untouched(stats); }
    // The "# erase block N" / "# program page N" / "# read ..." notes of the trace.
    std::vector<std::string> card_writes() const {
        return trace_notes(trace, {"erase", "program", "read"});
    }
};

// --- smbackup ---

TEST_F(Imaging, BackupCopiesTheCardByteForByteInBothModes) {
    // A sound card: the backup's own ECC check has nothing to report.
    const std::string content = good_image(1);
    write_file(card, content);
    const mode_t mask = umask(022);
    umask(mask);
    for (const char *mode : {"", "/b"}) {
        SCOPED_TRACE(mode);
        remove(image.c_str());
        std::vector<std::string> args = {"image.img"};
        if (*mode) args.insert(args.begin(), mode);
        tool_result r = run(call("smbackup", args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, progress("Block#%04d/1024\r", 1024));
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(image) == content);
        struct stat st {};
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"card.img", "image.img", "stats.txt"}));
    }
}

TEST_F(Imaging, BackupOverAnExistingFileAsksFirst) {
    const std::string content = good_image(2);
    write_file(card, content);
    write_file(image, "old backup");
    chmod(image.c_str(), 0604);
    const std::string question = "File image.img exists. Back up anyway?[y/n]";

    // Declined (also by the end of input): the old file stays, the adapter
    // is never contacted.
    for (const char *keys : {"n", "xN", ""}) {
        tool_call c = call("smbackup", {"image.img"});
        c.input = keys;
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, question + "\n");
        EXPECT_EQ(read_file(image), "old backup");
        EXPECT_TRUE(adapter_untouched());
    }

    tool_call c = call("smbackup", {"image.img"});
    c.input = "qy";
    tool_result r = run(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, question + "\n");
    EXPECT_TRUE(read_file(image) == content);
    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u); // an existing image keeps its mode
}

struct backup_failure {
    const char *name;
    std::string options;
    long file_size_limit;
    int signal; // sent once stdout shows block 3
    const char *out_has;
    const char *err_has;
};

// However a backup fails, the old image survives untouched and no partial
// copy is left behind.
TEST_F(Imaging, FailedBackupKeepsTheOldImage) {
    write_file(card, random_image(3));
    const backup_failure cases[] = {
        {"no adapter", ",noadapter", -1, 0, "", "Can not connect to SmartMedia via LPT1.\n"},
        {"no card", ",nocard", -1, 0, "", "SmartMedia is not set.("},
        // The fixed line on standard output, the system's reason on stderr.
        {"disk fills up early", "", 100000, 0, "\nWrite failed.\n", "File too large\n"},
        {"disk full at the last bytes, found by the final flush", "", long(IMAGE_BYTES) - 1, 0,
         "\nWrite failed.\n", "File too large\n"},
        {"read time-out", ",read-timeout=0", -1, 0, "", "SmartMedia did not answer"},
        {"interrupt", "", -1, SIGINT, "Block#0003/1024\r", "Interrupted"},
    };
    for (const auto &f : cases) {
        SCOPED_TRACE(f.name);
        write_file(image, "old backup");
        tool_call c = call("smbackup", {"image.img"}, f.options);
        c.input = "y";
        c.file_size_limit = f.file_size_limit;
        c.signal_after_stdout = f.signal;
        c.signal_when = "Block#0003/1024\r";
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(f.out_has), std::string::npos) << r.out.substr(0, 200);
        EXPECT_NE(r.err.find(f.err_has), std::string::npos) << r.err;
        EXPECT_EQ(read_file(image), "old backup");
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"card.img", "image.img", "stats.txt"}));
    }
}

TEST_F(Imaging, FailedBackupToANewNameLeavesNoFile) {
    write_file(card, random_image(4));
    tool_call c = call("smbackup", {"image.img"});
    c.file_size_limit = 100000;
    tool_result r = run(c);
    EXPECT_EQ(r.status, 1);
    // The write that fails is the one that reaches past the limit, in the
    // block of byte 100,000 (block 12) or, with the stream's buffering, the
    // next one.
    const size_t shown = count(r.out, "Block#");
    EXPECT_TRUE(shown == 12 || shown == 13) << shown;
    EXPECT_EQ(r.out, progress("Block#%04d/1024\r", int(shown)) + "\nWrite failed.\n");
    EXPECT_EQ(r.err, "File too large\n");
    EXPECT_FALSE(file_exists(image));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"card.img", "stats.txt"}));
}

// Targets that cannot be written are refused in the file step, before any
// contact with the adapter.
TEST_F(Imaging, UnwritableTargetsAreRefusedBeforeTheAdapter) {
    write_file(card, random_image(5));
    mkdir((dir + "/folder").c_str(), 0755);
    write_file(dir + "/locked.img", "old backup");
    mkdir((dir + "/shut").c_str(), 0755);
    if (!lock_path(dir + "/locked.img") || !lock_path(dir + "/shut"))
        GTEST_SKIP() << "files cannot be made unwritable here";

    struct target_case {
        const char *name;
        bool exists;
    } cases[] = {{"folder", true}, {"locked.img", true}, {"shut/image.img", false}};
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        tool_call c = call("smbackup", {t.name});
        c.input = "y";
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        std::string want = std::string("Can not open file \"") + t.name + "\".\n";
        if (t.exists)
            want = std::string("File ") + t.name + " exists. Back up anyway?[y/n]\n" + want;
        // The fixed line, then one line with the system's reason.
        ASSERT_EQ(r.err.substr(0, want.size()), want);
        const std::string reason = r.err.substr(want.size());
        EXPECT_EQ(std::count(reason.begin(), reason.end(), '\n'), 1) << reason;
        EXPECT_GT(reason.size(), 1u);
        if (std::string(t.name) == "folder") {
            EXPECT_EQ(reason, "Is a directory\n");
        }
        EXPECT_TRUE(adapter_untouched());
    }
    EXPECT_EQ(read_file(dir + "/locked.img"), "old backup");
    EXPECT_TRUE(names_in(dir + "/shut").empty());
}

// --- smrestore ---

TEST_F(Imaging, RestoreProgramsTheFileAsItIsAndBackupGivesItBack) {
    // Random pages: their ECC is wrong, and without /c it reaches the card so.
    // One erase that succeeds at the fourth attempt and one program at the
    // third are not reported.
    const std::string content = random_image(6);
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    write_file(image, content);
    tool_result r =
        run(call("smrestore", {"/bf", "image.img"}, ",erase-fails=9:3,program-fails=300:2"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, progress("Block#%04d/1024\r", 1024));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(card) == content);

    remove(image.c_str());
    r = run(call("smbackup", {"image.img"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(image) == content);
}

TEST_F(Imaging, RestoreWithCorrectionFixesTheCardNotTheFile) {
    const std::string good = good_image(7);
    std::string file = good;
    spoil_group(file, 0, 1);                                      // block 1 page 0, one group
    for (int q = 0; q < 4; q++) spoil_group(file, 5 * 16 + 2, q); // block 6 page 2, all four
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    write_file(image, file);

    tool_call c = call("smrestore", {"/c", "image.img"});
    c.input = "y";
    tool_result r = run(c);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning:All data in the SmartMedia will be lost.\nContinue?[y/n]\n"
                     "\nCorrected EDC at block:1 page 0.\n"
                     "\nCorrected EDC at block:6 page 2.\n");
    // The card holds the file's data with corrected groups.
    EXPECT_TRUE(read_file(card) == good);
    EXPECT_TRUE(read_file(image) == file);
}

struct restore_failure {
    const char *name;
    std::string options;
    const char *message;
    int blocks_shown;
    size_t pages_programmed; // from page 0
};

TEST_F(Imaging, RestoreStopsAtTheFirstBlockOrPageThatFailsForGood) {
    const std::string content = random_image(8);
    const std::string before(IMAGE_BYTES, '\0');
    const restore_failure cases[] = {
        {"erase of block 0", ",erase-fails=0", "\nSorry, failed to erase block#0\n", 1, 0},
        {"page 5 of block 3", ",program-fails=53", "\nSorry, failed to write page #53\n", 4, 53},
    };
    write_file(image, content);
    for (const auto &f : cases) {
        SCOPED_TRACE(f.name);
        write_file(card, before);
        tool_result r = run(call("smrestore", {"/f", "image.img"}, f.options));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, progress("Block#%04d/1024\r", f.blocks_shown));
        EXPECT_EQ(r.err, f.message);
        // Programmed pages, then the rest of the failing block erased (or,
        // where the erase failed, left alone), then the card as it was.
        const std::string got = read_file(card);
        const size_t done = f.pages_programmed * PAGE;
        const size_t erased_end = f.pages_programmed ? size_t(f.blocks_shown) * BLOCK : 0;
        EXPECT_TRUE(got.compare(0, done, content, 0, done) == 0);
        EXPECT_EQ(got.find_first_not_of('\xFF', done), erased_end == 0 ? 0 : erased_end);
        EXPECT_TRUE(got.compare(erased_end, std::string::npos, before, erased_end) == 0);
    }
}

// The image's size was checked, so an image that comes up short later is an
// I/O error that stops the run.
TEST_F(Imaging, ImageThatShrinksDuringTheRunIsAnError) {
    // Every block needs an update, so smupdate, like smrestore, works on the
    // card for each block; the cut at block 100 then lies well ahead of
    // where the tool is stopped.
    std::string file = good_image(9);
    for (size_t b = 0; b < 1024; b++) spoil_group(file, b * 16, 0);
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    struct shrink_case {
        const char *tool;
        const char *when;
        const char *message;
        const char *last_progress;
    } cases[] = {
        {"smrestore", "Block#0002/1024\r",
         "\nCan not read page #1600 from the image file.\n"
         "The file is shorter than when the run began.\n",
         "Block#0101/1024\r"},
        {"smupdate", "\rBlock#0002/1024",
         "\nCan not read block #100 from the image file.\n"
         "The file is shorter than when the run began.\n",
         "\rBlock#0101/1024"},
    };
    for (const auto &s : cases) {
        SCOPED_TRACE(s.tool);
        write_file(image, file);
        remove(stats.c_str());
        tool_result r =
            run_truncating(call(s.tool, {"/f", "image.img"}), s.when, image, off_t(100 * BLOCK));
        check_no_violations(r);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, s.message);
        const std::string tail = s.last_progress;
        EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail);
    }
}

// --- the image size check of smrestore and smupdate ---

TEST_F(Imaging, WrongImageSizesAreRefusedBeforeTheAdapter) {
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    for (size_t size : {IMAGE_BYTES - 1, IMAGE_BYTES + 1, size_t(0)}) {
        write_file(image, std::string(size, '\xFF'));
        const std::pair<const char *, const char *> tools[] = {
            {"smrestore", "File size is not valid.(must be 8,650,752 or 8,388,608 bytes)\n"},
            {"smupdate", "File size is not valid.(must be 8,650,752 bytes)\n"},
        };
        for (auto [tool, message] : tools) {
            SCOPED_TRACE(std::string(tool) + " " + std::to_string(size));
            tool_result r = run(call(tool, {"/f", "image.img"}, "", true));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, message + std::string("\"image.img\" is ") +
                                 (size == 0            ? "0"
                                  : size < IMAGE_BYTES ? "8,650,751"
                                                       : "8,650,753") +
                                 " bytes.\n");
            EXPECT_TRUE(adapter_untouched());
            EXPECT_TRUE(read_file(trace).empty());
        }
    }
    EXPECT_TRUE(read_file(card) == std::string(IMAGE_BYTES, '\0'));
}

// --- smupdate ---

struct update_case {
    const char *name;
    std::vector<size_t> spoiled_pages; // of block 7, one group each
};

TEST_F(Imaging, UpdateReprogramsOnlyTheBlockThatChanged) {
    const std::string good = good_image(10);
    // Page 15 is the block's last: a loop that stops one page short misses it.
    const update_case cases[] = {{"page 3", {3}}, {"pages 3 and 9", {3, 9}}, {"page 15", {15}}};
    for (const auto &u : cases) {
        SCOPED_TRACE(u.name);
        std::string file = good;
        for (size_t p : u.spoiled_pages) spoil_group(file, 7 * 16 + p, 2);
        write_file(image, file);
        write_file(card, std::string(IMAGE_BYTES, '\0'));

        tool_call c = call("smupdate", {"image.img"}, "", true);
        c.input = "y";
        tool_result r = run(c);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "Press y to update.[y/n]\n");
        EXPECT_EQ(r.out, progress("\rBlock#%04d/1024", 8) + " Update!\n" +
                             progress("\rBlock#%04d/1024", 1024).substr(8 * 16));
        // The file holds the corrected groups at the right offsets and is
        // otherwise as it was: exactly the good image.
        std::string fixed = read_file(image);
        EXPECT_TRUE(fixed == good);
        for (size_t p : u.spoiled_pages) {
            size_t at = 7 * BLOCK + p * PAGE + 512 + 6;
            EXPECT_NE(fixed.compare(at, 3, file, at, 3), 0);
        }
        // Block 7 erased and its 16 pages programmed, nothing else.
        std::vector<std::string> want = {"erase block 7"};
        for (int p = 112; p < 128; p++) want.push_back("program page " + std::to_string(p));
        EXPECT_EQ(card_writes(), want);
        std::string on_card = read_file(card);
        EXPECT_TRUE(on_card.compare(7 * BLOCK, BLOCK, good, 7 * BLOCK, BLOCK) == 0);
        on_card.replace(7 * BLOCK, BLOCK, BLOCK, '\0');
        EXPECT_TRUE(on_card == std::string(IMAGE_BYTES, '\0'));

        // After the repair a second run finds nothing to do: no block
        // updated, the file and the card left as they are.
        const std::string repaired = read_file(card);
        tool_result again = run(call("smupdate", {"/f", "image.img"}, "", true));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, progress("\rBlock#%04d/1024", 1024));
        EXPECT_TRUE(card_writes().empty());
        EXPECT_TRUE(read_file(image) == good);
        EXPECT_TRUE(read_file(card) == repaired);
    }
}

TEST_F(Imaging, UpdateOfAnImageInOrderLeavesFileAndCardAlone) {
    // Erased pages carry matching groups as well.
    std::string file = good_image(11);
    file.replace(20 * BLOCK, BLOCK, BLOCK, '\xFF');
    write_file(image, file);
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    tool_result r = run(call("smupdate", {"/f", "image.img"}, "", true));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, progress("\rBlock#%04d/1024", 1024));
    EXPECT_EQ(r.err, "No page needed its ECC repaired; nothing was programmed.\n");
    EXPECT_TRUE(read_file(image) == file);
    EXPECT_TRUE(card_writes().empty());
    EXPECT_TRUE(read_file(card) == std::string(IMAGE_BYTES, '\0'));
    // Connect, card check and disconnect only.
    EXPECT_LT(read_sim_stats(stats).accesses, 2000);
}

TEST_F(Imaging, UpdateReportsAFailedWriteBackAndStillProgramsTheBlock) {
    const std::string good = good_image(12);
    std::string file = good;
    spoil_group(file, 7 * 16 + 3, 0);
    // Writes that reach past the limit fail. Early in block 7 the write
    // itself fails; in its last bytes only the flush of the block's tail,
    // which the stream still held, does.
    // (No trace here: its file would hit the same limit.)
    const std::pair<const char *, long> limits[] = {
        {"in the write", long(7 * BLOCK + 100)},
        {"in the flush of the tail", long(8 * BLOCK - 100)},
    };
    for (const auto &[name, limit] : limits) {
        SCOPED_TRACE(name);
        write_file(image, file);
        write_file(card, std::string(IMAGE_BYTES, '\0'));
        tool_call c = call("smupdate", {"/f", "image.img"});
        c.file_size_limit = limit;
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "\nCan not write block #7 back into the image file.\nFile too large\n");
        EXPECT_EQ(count(r.out, " Update!"), 1u);
        // The work went on to the last block.
        EXPECT_NE(r.out.find("Block#1024/1024"), std::string::npos);
        std::string on_card = read_file(card);
        EXPECT_TRUE(on_card.compare(7 * BLOCK, BLOCK, good, 7 * BLOCK, BLOCK) == 0);
        on_card.replace(7 * BLOCK, BLOCK, BLOCK, '\0');
        EXPECT_TRUE(on_card == std::string(IMAGE_BYTES, '\0'));
    }
}

TEST_F(Imaging, UpdateStopsWhenTheCardFails) {
    std::string file = good_image(13);
    spoil_group(file, 7 * 16, 0);
    const std::string incomplete = "Block #7 of the card is incomplete; the image already holds "
                                   "its corrected form, and smrestore of the image programs the "
                                   "whole card.\n";
    const std::string not_written =
        "\nCan not write block #7 back into the image file.\nFile too large\n";
    struct card_failure {
        std::string options;
        long file_size_limit;
        std::string err;
    } cases[] = {
        {",erase-fails=7", -1, "\nSorry, failed to erase block#7\n" + incomplete},
        {",program-fails=114", -1, "\nSorry, failed to write page #114\n" + incomplete},
        {",program-fails=127", -1, "\nSorry, failed to write page #127\n" + incomplete},
        // The image does not hold the correction either: a later run finds
        // the block again, so there is nothing more to say.
        {",erase-fails=7", long(7 * BLOCK + 100),
         not_written + "\nSorry, failed to erase block#7\n"},
    };
    for (const auto &f : cases) {
        SCOPED_TRACE(f.err);
        write_file(image, file);
        write_file(card, std::string(IMAGE_BYTES, '\0'));
        tool_call c = call("smupdate", {"/f", "image.img"}, f.options);
        c.file_size_limit = f.file_size_limit;
        tool_result r = run(c);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, f.err);
        EXPECT_EQ(r.out, progress("\rBlock#%04d/1024", 8) + " Update!\n");
        // The write-back came first: the file is corrected for block 7
        // unless the write-back failed.
        std::string fixed = read_file(image);
        EXPECT_EQ(ecc_fix_page(reinterpret_cast<uint8_t *>(&fixed[7 * BLOCK])),
                  f.file_size_limit < 0 ? 0 : 1);
    }
}

TEST_F(Imaging, UpdateRefusesAReadOnlyImage) {
    write_file(card, std::string(IMAGE_BYTES, '\0'));
    write_file(image, good_image(14));
    if (!lock_path(image)) GTEST_SKIP() << "files cannot be made unwritable here";
    tool_result r = run(call("smupdate", {"/f", "image.img"}, "", true));
    EXPECT_EQ(r.status, 1);
    // The fixed line, then the system's reason.
    ASSERT_EQ(r.err.substr(0, 31), "Can not open file \"image.img\".\n");
    EXPECT_EQ(std::count(r.err.begin() + 31, r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(adapter_untouched());
}

} // namespace
