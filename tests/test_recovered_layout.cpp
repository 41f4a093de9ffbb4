// A writer that completes a pending journal works on the card as the
// journal left it: a committed copy of block 0 whose superblock lists a bad
// block the card's own superblock does not yet list is written first, and
// the import after it counts the card's usable clusters with that list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "cardwalk.h"
#include "pageecc.h"
#include "psubuild.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t BLOCK = 16 * PAGE;
constexpr size_t COPY_BLOCK = 1023, MARK_BLOCK = 1022; // the standard backup blocks
constexpr size_t BAD_BLOCK_LIST = 0xD0;                // in the superblock
constexpr int32_t ALLOC_OFFSET = 41;                   // relative cluster 0 is absolute 41
constexpr int16_t ALLOC_END = 8135;                    // the journal's blocks from here on

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The allocatable clusters the image's allocation table marks in use.
std::vector<int32_t> in_use(const std::string &image) {
    card_image card;
    card.bytes.assign(image.begin(), image.end());
    std::vector<int32_t> used;
    for (int16_t n = 0; n < ALLOC_END; n++)
        if (card_get_table(&card, n) & CHAIN_NEXT) used.push_back(n);
    return used;
}

class RecoveredLayout : public TestDir {
  protected:
    std::string image = path("card.img");
    std::string stats = path("stats.txt");

    tool_result run(const std::string &tool, const std::vector<std::string> &args) {
        sim_run card = sim_card(image, stats, "", false, "");
        return run_on_sim(card, sim_call(card, tool, args, dir));
    }
};

// The console uses the first 8001 clusters that lie in no bad block. The
// card: block 7 (clusters 15 to 22) marked bad in the table, every other
// cluster below 8001 in use; the journal's superblock lists block 7, the
// card's own does not. Read again after the recovery, the superblock leaves
// clusters 8001 to 8008 usable and the import fits; read only before it,
// the card is full.
TEST_F(RecoveredLayout, AnImportAfterARecoveredSuperblockCountsItsBadBlocks) {
    constexpr uint32_t BAD = 7, TABLE_BAD = 0xFFFFFFFD;
    constexpr int32_t USABLE = 8001;
    card_image card;
    card_init(&card);
    for (int32_t n = 8 * int32_t(BAD) - ALLOC_OFFSET; n < 8 * int32_t(BAD + 1) - ALLOC_OFFSET; n++)
        card.used[size_t(n)] = 1; // handed out to nobody
    // The root's 2 clusters, A's 2 and its file's 1, F's 2 and the rest for
    // its file: 8001 - 8 clusters.
    const int32_t fill = USABLE - 8 - 7;
    card_node root = card_dir("", {card_dir("A", {card_file("x", 100)}),
                                   card_dir("F", {card_file("fill", fill * 1024)})});
    card_build(&card, root);
    for (int32_t n = 8 * int32_t(BAD) - ALLOC_OFFSET; n < 8 * int32_t(BAD + 1) - ALLOC_OFFSET; n++)
        card_set_table(&card, int16_t(n), TABLE_BAD);
    card_finish(&card);
    std::string bytes(card.bytes.begin(), card.bytes.end());
    const std::vector<int32_t> before = in_use(bytes);
    ASSERT_EQ(before.size(), size_t(USABLE));
    ASSERT_EQ(before.back(), USABLE - 1);

    // The journal as a cut after its commit mark leaves it: block 0's new
    // content complete in the copy block, both marks naming block 0, and
    // block 0 itself as it was.
    std::string copy = bytes.substr(0, BLOCK);
    {
        uint8_t page[PAGE];
        memcpy(page, copy.data(), PAGE);
        put32(page + BAD_BLOCK_LIST, BAD);
        ecc_make_page(page, page);
        copy.replace(0, PAGE, reinterpret_cast<const char *>(page), PAGE);
    }
    bytes.replace(COPY_BLOCK * BLOCK, BLOCK, copy);
    for (size_t p = 0; p < 2; p++) {
        uint8_t page[PAGE];
        memset(page, 0, 512);
        put32(page, 0x80000000u); // committed, block 0
        ecc_make_page(page, page);
        bytes.replace(MARK_BLOCK * BLOCK + p * PAGE, PAGE, reinterpret_cast<const char *>(page),
                      PAGE);
    }
    write_file(image, bytes);

    const std::vector<psu_file> files = {{"data", std::string(3000, 'd')}};
    const std::string psu = path("NEW.psu");
    write_file(psu, psu_of("NEW", files));
    const tool_result r = run("smimport", {psu});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Completed an interrupted write of block 0.")) << r.out;

    const std::string after = read_file(image);
    EXPECT_TRUE(after.substr(0, BLOCK) == copy) << "block 0 is not the journal's copy";
    // A third root cluster for the fifth entry, the save's 2 directory
    // clusters and its file's 3: past the 8001, below the 8009.
    std::vector<int32_t> added;
    for (int32_t n : in_use(after))
        if (!std::binary_search(before.begin(), before.end(), n)) added.push_back(n);
    EXPECT_EQ(added, (std::vector<int32_t>{8001, 8002, 8003, 8004, 8005, 8006}));

    const card_walk walk = walk_card(after);
    EXPECT_TRUE(walk.faults.empty()) << walk.faults.front();
    EXPECT_TRUE(walk.journal_clear);
    EXPECT_EQ(saves_of(walk).at("NEW"), psu_view("NEW", files));
    EXPECT_EQ(run("smcheck", {}).out, "No faults found.\n");
}

} // namespace
