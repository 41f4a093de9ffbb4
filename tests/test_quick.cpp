// The quick backup and verify (/q) on the simulated card: only the blocks
// the file system uses are read; the image restored from a quick backup
// gives every save back as the card held it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <set>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "cardbytes.h"
#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t BLOCK = 16 * PAGE;
constexpr int BLOCKS = 1024;
const std::string WHOLE_FOR_FAULTS =
    "The card's file system has faults (smcheck lists them): the whole card is read.\n";

// The blocks a quick backup leaves out of a card: the allocatable blocks
// (after the superblock's and the tables', before the journal's) whose
// clusters are all free in the table, and the journal's blocks while no
// journal is pending.
std::set<int> free_blocks(const std::string &card, bool journal_pending) {
    std::set<int> blocks;
    for (int b = 6; b < 1022; b++) {
        bool all_free = true;
        for (int c = 0; c < 8; c++) all_free = all_free && !(table_entry(card, b * 8 + c - 41) >> 31);
        if (all_free) blocks.insert(b);
    }
    if (!journal_pending) blocks.insert({1022, 1023});
    return blocks;
}

// saves.ps2 with a committed journal of the block holding cluster 211 (a
// save's data): the copy holds the block, the block itself is erased, as a
// cut right after its erase leaves it.
void commit_journal(std::string &card) {
    const size_t block = (211 + 41) / 8;
    card.replace(1023 * BLOCK, BLOCK, card.substr(block * BLOCK, BLOCK));
    card.replace(block * BLOCK, BLOCK, std::string(BLOCK, '\xFF'));
    for (size_t page : {size_t(1022 * 16), size_t(1022 * 16 + 1)}) {
        std::string data(512, '\xFF');
        const uint32_t word = 0x80000000u | uint32_t(block);
        for (int i = 0; i < 4; i++) data[size_t(i)] = char(word >> (8 * i));
        data.resize(PAGE, '\xFF');
        auto *p = reinterpret_cast<uint8_t *>(data.data());
        ecc_make_page(p, p);
        card.replace(page * PAGE, PAGE, data);
    }
}

// Block b in the superblock's bad-block list and its clusters marked bad in
// the table, as a format leaves a card with one bad block.
void list_bad_block(std::string &card, uint32_t b) {
    auto *page0 = reinterpret_cast<uint8_t *>(&card[0]);
    for (int i = 0; i < 4; i++) page0[0xD0 + i] = uint8_t(b >> (8 * i));
    ecc_make_page(page0, page0);
    for (int c = 0; c < 8; c++) set_table_entry(card, int32_t(b) * 8 + c - 41, 0xFFFFFFFD);
}

class Quick : public TestDir {
  protected:
    std::string card = path("card.img"), stats = path("stats.txt");

    tool_result run(const std::string &image, const std::string &tool,
                    std::vector<std::string> args, const std::string &options = "") {
        const sim_run c = sim_card(image, stats, "", false, options);
        return run_on_sim(c, sim_call(c, tool, std::move(args), dir));
    }
    // Every save of the card exported into folder: the files' names and bytes.
    std::vector<std::string> exported(const std::string &image, const std::string &folder,
                                      int *status) {
        remove_tree(path(folder));
        mkdir(path(folder).c_str(), 0755);
        const tool_result r = run(image, "smexport", {"/a", folder}, ",readonly");
        *status = r.status;
        std::vector<std::string> files;
        for (const std::string &name : names_in(path(folder)))
            files.push_back(name + "\n" + read_file(path(folder) + "/" + name));
        return files;
    }
    bool make_card(const std::string &name) {
        if (name == "demo" || name == "empty") {
            card_image img;
            card_node root;
            return card_preset(name, &img, &root) && card_write(&img, card);
        }
        const bool journal = name == "journal", bad_block = name == "bad block";
        if (!unpack_outside_card(journal || bad_block ? "saves.ps2" : name, card)) return false;
        std::string bytes = read_file(card);
        if (journal) commit_journal(bytes);
        if (bad_block) list_bad_block(bytes, 600);
        write_file(card, bytes);
        return true;
    }
};

TEST_F(Quick, BackupRestoresEverySaveAndVerifies) {
    for (const char *name : {"demo", "empty", "saves.ps2", "full.ps2", "nested.ps2", "journal", "bad block"}) {
        SCOPED_TRACE(name);
        if (!make_card(name)) {
            GTEST_SKIP() << "outside card " << name << " not found";
        }
        const std::string original = read_file(card);
        const bool journal = std::string(name) == "journal";

        const tool_result backup = run(card, "smbackup", {"/f", "/q", "quick.img"}, ",readonly");
        ASSERT_EQ(backup.status, 0) << backup.err;
        const std::string image = read_file(path("quick.img"));
        ASSERT_EQ(image.size(), IMAGE_BYTES);

        // Left out: exactly the free blocks, erased; everything else as read.
        const std::set<int> left_out = free_blocks(original, journal);
        for (int b = 0; b < BLOCKS; b++) {
            const std::string expected = left_out.count(b) ? std::string(BLOCK, '\xFF')
                                                           : original.substr(size_t(b) * BLOCK, BLOCK);
            ASSERT_TRUE(image.compare(size_t(b) * BLOCK, BLOCK, expected) == 0)
                << "block " << b << (left_out.count(b) ? " left out" : " read") << backup.err;
        }
        const int read = BLOCKS - int(left_out.size());
        EXPECT_TRUE(contains(backup.err, "Backed up " + std::to_string(read) + " of 1024 blocks in "))
            << backup.err;
        EXPECT_TRUE(contains(backup.err, "the " + std::to_string(left_out.size()) +
                                             " free blocks were not read and are erased in the image"))
            << backup.err;

        const tool_result verify = run(card, "smverify", {"/q", "quick.img"}, ",readonly");
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        EXPECT_TRUE(contains(verify.out, "Quick: " + std::to_string(read) + " blocks compared; the other " +
                                             std::to_string(left_out.size()) +
                                             " were not read and are free in the image's file "
                                             "system too.\nThe card equals the image.\n"))
            << verify.out;

        // The image restored onto an erased card gives the same saves.
        const std::string restored = path("restored.img");
        write_file(restored, blank_image());
        const tool_result restore = run(restored, "smrestore", {"/f", "quick.img"});
        ASSERT_EQ(restore.status, 0) << restore.err;
        int from_card = 0, from_restored = 0;
        const std::vector<std::string> a = exported(card, "from-card", &from_card);
        const std::vector<std::string> b = exported(restored, "from-restored", &from_restored);
        EXPECT_EQ(a.empty(), std::string(name) == "empty");
        // (The saves with sub-directories of the demo and nested cards are
        // no .psu files: those two exports end with status 1 either way.)
        const bool nested = std::string(name) == "demo" || std::string(name) == "nested.ps2";
        if (!nested) {
            EXPECT_EQ(from_card, 0);
        }
        EXPECT_EQ(from_card, from_restored);
        EXPECT_TRUE(a == b);
        EXPECT_TRUE(read_file(card) == original);
    }
}

// A card whose table can not be trusted is backed up whole, and says so.
TEST_F(Quick, DamagedCardIsReadWhole) {
    const struct {
        const char *what;
        void (*damage)(std::string &);
    } cases[] = {
        // The last cluster of a save's data leads into another save's chain.
        {"cross-link", [](std::string &c) { set_table_entry(c, 212, 0x80000000u | 205); }},
        {"table entry off the card", [](std::string &c) { set_table_entry(c, 212, 0x80000000u | 9000); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (!unpack_outside_card("saves.ps2", card)) GTEST_SKIP() << "outside card saves.ps2";
        std::string bytes = read_file(card);
        c.damage(bytes);
        write_file(card, bytes);
        const tool_result r = run(card, "smbackup", {"/f", "/q", "quick.img"}, ",readonly");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, WHOLE_FOR_FAULTS)) << r.err;
        EXPECT_FALSE(contains(r.err, " free blocks were not read")) << r.err;
        EXPECT_TRUE(read_file(path("quick.img")) == bytes);
        const tool_result v = run(card, "smverify", {"/q", "quick.img"}, ",readonly");
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_TRUE(contains(v.err, WHOLE_FOR_FAULTS)) << v.err;
        EXPECT_FALSE(contains(v.out, "Quick:")) << v.out;
    }
}

// A name that promises the data-only layout gets the same quick image
// without its spare areas, and verifies against the card.
TEST_F(Quick, DataOnlyName) {
    ASSERT_TRUE(make_card("demo"));
    ASSERT_EQ(run(card, "smbackup", {"/f", "/q", "quick.img"}, ",readonly").status, 0);
    const tool_result r = run(card, "smbackup", {"/f", "/q", "quick.mc2"}, ",readonly");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, " free blocks were not read and are erased in the image")) << r.err;
    EXPECT_TRUE(read_file(path("quick.mc2")) == data_bytes_of(read_file(path("quick.img"))));
    const tool_result v = run(card, "smverify", {"/q", "quick.mc2"}, ",readonly");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "were not read and are free in the image's file system too.\n"
                                "The card's data bytes equal the image.\n"))
        << v.out;
}

// A block free on the card that the image's file system uses is a
// difference: the card has lost a save the image holds.
TEST_F(Quick, VerifyFindsABlockOnlyTheImageUses) {
    ASSERT_TRUE(make_card("demo"));
    ASSERT_EQ(run(card, "smbackup", {"/f", "/q", "quick.img"}, ",readonly").status, 0);
    const std::string before = read_file(card);
    const tool_result deleted = run(card, "smdelete", {"/f", "RACING-SAVE01"});
    ASSERT_EQ(deleted.status, 0) << deleted.out << deleted.err;
    const std::set<int> freed = [&] {
        std::set<int> now = free_blocks(read_file(card), false), was = free_blocks(before, false);
        std::set<int> d;
        for (int b : now)
            if (!was.count(b)) d.insert(b);
        return d;
    }();
    ASSERT_FALSE(freed.empty());
    const tool_result v = run(card, "smverify", {"/q", "quick.img"}, ",readonly");
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    for (int b : freed)
        EXPECT_TRUE(contains(v.out, "Block " + std::to_string(b) +
                                        ": free on the card, but the image's file system uses it.\n"))
            << v.out;
    EXPECT_TRUE(contains(v.out, " free blocks the image uses.\n")) << v.out;
}

// A cut (the process killed, as when the computer loses power) or Ctrl-C
// during a quick backup leaves the old backup as it was; Ctrl-C also leaves
// nothing else behind.
TEST_F(Quick, StoppedBackupKeepsTheOldFile) {
    ASSERT_TRUE(make_card("demo"));
    const std::string old = "an older backup";
    for (int sig : {SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        write_file(path("quick.img"), old);
        const sim_run c = sim_card(card, stats, "", false, ",readonly");
        tool_call call = sim_call(c, "smbackup", {"/f", "/q", "quick.img"}, dir);
        call.signal_after_stdout = sig;
        call.signal_when = "Block#0300/1024";
        sim_run unchecked = c;
        unchecked.kept_to_protocol = sig != SIGKILL; // killed in the middle of a read
        const tool_result r = run_on_sim(unchecked, call);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("quick.img")) == old);
        if (sig == SIGINT) {
            std::set<std::string> names = names_in(dir);
            names.erase("stats.txt");
            EXPECT_EQ(names, (std::set<std::string>{"card.img", "quick.img"}));
        }
    }
}

} // namespace
