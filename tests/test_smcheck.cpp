// smcheck on the simulated card: clean on the cards an outside tool made,
// one fault line for each hand-made fault on such a card, and the repairs
// of /r followed by a check that finds nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

// --- the card image, changed directly (the test's own view of the layout) ---

constexpr size_t PAGE = 528;

uint8_t *data_of(std::string &img, size_t page) {
    return reinterpret_cast<uint8_t *>(&img[page * PAGE]);
}
// Makes the page's ECC fit its data again, as a writer leaves it.
void reseal(std::string &img, size_t page) {
    ecc_make_page(data_of(img, page), data_of(img, page));
}
uint32_t get32(std::string &img, size_t page, size_t at) {
    const uint8_t *p = data_of(img, page) + at;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(std::string &img, size_t page, size_t at, uint32_t v) {
    uint8_t *p = data_of(img, page) + at;
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
    reseal(img, page);
}
// Page and byte of the allocation-table entry of relative cluster n.
size_t table_page_of(int32_t n) {
    return size_t(2 * (9 + (n >> 8))) + size_t(n & 0xFF) / 128;
}
uint32_t table_get(std::string &img, int32_t n) {
    return get32(img, table_page_of(n), 4 * size_t(n & 127));
}
void table_set(std::string &img, int32_t n, uint32_t v) {
    put32(img, table_page_of(n), 4 * size_t(n & 127), v);
}
std::vector<int32_t> chain_of(std::string &img, uint32_t first) {
    std::vector<int32_t> chain{int32_t(first)};
    for (uint32_t v; (v = table_get(img, chain.back())) != 0xFFFFFFFF && chain.size() < 8192;)
        chain.push_back(int32_t(v & 0x7FFFFFFF));
    return chain;
}
// The page of a directory entry (an entry is one page): entry i of the
// directory at first lies in cluster i / 2 of its chain.
size_t entry_page(std::string &img, uint32_t first, size_t i) {
    return size_t(2 * (chain_of(img, first)[i / 2] + 41)) + i % 2;
}
// The page of the entry at path ("SAVE", "SAVE/FILE", "SAVE/."), from the root.
size_t page_of(std::string &img, const std::string &path) {
    uint32_t first = 0;
    uint32_t count = get32(img, entry_page(img, 0, 0), 4);
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string name =
            path.substr(start, slash == std::string::npos ? slash : slash - start);
        size_t found = 0;
        for (size_t i = 0; i < count && !found; i++) {
            const size_t p = entry_page(img, first, i);
            if (strcmp(reinterpret_cast<const char *>(data_of(img, p) + 64), name.c_str()) == 0)
                found = p;
        }
        EXPECT_NE(found, 0u) << path;
        if (slash == std::string::npos || !found) return found;
        first = get32(img, found, 16);
        count = get32(img, found, 4);
        start = slash + 1;
    }
}
void set_entry32(std::string &img, const std::string &path, size_t at, uint32_t v) {
    put32(img, page_of(img, path), at, v);
}
void set_name(std::string &img, const std::string &path, const char *name) {
    const size_t p = page_of(img, path);
    memset(data_of(img, p) + 64, 0, 32);
    memcpy(data_of(img, p) + 64, name, strlen(name));
    reseal(img, p);
}

// On saves.ps2 (an outside tool's card): the save BISLPM-65100PUZ holds
// icon.sys (964 bytes, cluster 205) and DATA (1200 bytes, clusters 211 and 212).
constexpr const char *PUZ = "BISLPM-65100PUZ";
constexpr size_t BACKUP2_PAGE = 1022 * 16;

// The state a cut leaves when an import needs a new root cluster: the
// table links cluster 213 to the root's chain (0, 2, 203) and holds the new
// save's directory cluster 214, the new entry is written into 213, but the
// root's length (6) has not grown.
void root_cluster_linked_not_counted(std::string &img) {
    table_set(img, 203, 0x80000000 | 213);
    table_set(img, 213, 0xFFFFFFFF);
    table_set(img, 214, 0xFFFFFFFF);
    const size_t page = 2 * (213 + 41);
    uint8_t *e = data_of(img, page);
    memset(e, 0, 512);
    e[0] = 0x27, e[1] = 0x84, e[4] = 2, e[0x10] = 214;
    memcpy(e + 0x40, "NEW", 3);
    reseal(img, page);
}

class Smcheck : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats");
    bool outside_card(const char *name, std::string *img) {
        if (!unpack_outside_card(name, image)) return false;
        *img = read_file(image);
        return true;
    }
    tool_result check(const std::vector<std::string> &args = {}, const std::string &options = "") {
        const sim_run card = sim_card(image, stats, "", false, options);
        return run_on_sim(card, sim_call(card, "smcheck", args));
    }
};

#define NEED_CARD(name, img)                                                                       \
    if (!outside_card(name, &img)) GTEST_SKIP() << "outside card " << name << " not found"

TEST_F(Smcheck, CleanOnTheOutsideCards) {
    // (A data-only image too: the simulated card makes its pages.)
    for (const char *name : {"saves.ps2", "full.ps2", "saves.mc2", "nested.ps2"}) {
        std::string img;
        NEED_CARD(name, img);
        const tool_result r = check({}, ",readonly");
        EXPECT_EQ(r.status, 0) << name << r.out << r.err;
        EXPECT_EQ(r.out, "No faults found.\n") << name;
        // The check reads the tables and directories only: well under 2 % of
        // a full backup's 60.5 million port accesses.
        EXPECT_LT(read_sim_stats(stats).accesses, 60571821L / 50) << name;
        EXPECT_EQ(check({"/b"}, ",readonly").out, "No faults found.\n") << name;
    }
}

// The test card builder's cards follow the console's conventions: its sound
// presets are clean, each damaged one has its fault.
TEST_F(Smcheck, BuiltCards) {
    for (const char *const *name = card_preset_names; *name; name++) {
        SCOPED_TRACE(*name);
        card_image card;
        card_node root;
        ASSERT_TRUE(card_preset(*name, &card, &root));
        ASSERT_TRUE(card_write(&card, image));
        const tool_result r = check({}, ",readonly");
        const std::string preset = *name;
        const bool sound = preset == "demo" || preset == "sound" || preset == "empty";
        EXPECT_EQ(r.status, sound ? 0 : 1) << r.out;
        if (sound) {
            EXPECT_EQ(r.out, "No faults found.\n");
        }
    }
}

// mkcard makes its save presets as a console would, formatted and then
// filled by the writer: clean, the root's ".." as a format writes it, the
// files in place.
TEST_F(Smcheck, MkcardSavePresetsAreMadeByTheWriter) {
    for (const char *preset : {"demo", "empty"}) {
        SCOPED_TRACE(preset);
        tool_call make;
        make.tool = "mkcard";
        make.args = {preset, image};
        const tool_result made = run_tool(make);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, "");
        EXPECT_EQ(check({}, ",readonly").out, "No faults found.\n");
        const sim_run card = sim_card(image, stats, "", false, ",readonly");
        const tool_result r = run_on_sim(card, sim_call(card, "smdir", {}));
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.out, "26A4       0 2000-08-05 12:34:56 ..\n")) << r.out;
        if (std::string(preset) == "demo") {
            EXPECT_TRUE(contains(r.out, "9784   12288 2000-08-05 12:34:56 garage.dat\n")) << r.out;
            EXPECT_TRUE(contains(r.out, "\nRPG-QUEST:\n")) << r.out;
            // RPG-QUEST's sub-directory, made by the writer too.
            EXPECT_TRUE(contains(r.out, "2784       3 2000-08-05 12:34:56 backup\n")) << r.out;
            EXPECT_TRUE(contains(r.out, "\nbackup:\n")) << r.out;
            EXPECT_TRUE(contains(r.out, "9784   40960 2000-08-05 12:34:56 slot1.old\n")) << r.out;
        }
    }
}

// A fault deep down a tree of long names is one whole line.
TEST_F(Smcheck, LongPathsStayWhole) {
    const std::string dir_name(31, 'D'), file_name(440, 'f');
    card_image card;
    card_init(&card);
    card_node root = card_dir("", {card_dir(dir_name, {card_file(file_name, 3000)})});
    card_build(&card, root);
    card_node *file = card_find(root, dir_name + "/" + file_name);
    card_put_entry(&card, file->entry_cluster, file->entry_index, CARD_MODE_FILE, 100, file->first,
                   file->time, file->name);
    card_finish(&card);
    ASSERT_TRUE(card_write(&card, image));
    const tool_result r = check({}, ",readonly");
    EXPECT_EQ(r.out, "/" + dir_name + "/" + file_name +
                         ": its chain has 3 clusters, its length of 100 bytes needs 1.\n"
                         "1 fault found.\n");
}

struct damage_case {
    const char *what;
    std::function<void(std::string &)> damage;
    std::vector<std::string> lines; // each fault line holds its text, in this order
};

TEST_F(Smcheck, OneLinePerFault) {
    const std::vector<damage_case> cases = {
        {"alloc_end",
         [](std::string &i) { put32(i, 0, 0x38, 8000); },
         {"Superblock: alloc_end is 8000, the standard layout has 8135."}},
        {"magic",
         [](std::string &i) { data_of(i, 0)[0] = 'X', reseal(i, 0); },
         {"Superblock: it does not begin with \"Sony PS2 Memory Card Format \"."}},
        {"version",
         [](std::string &i) { data_of(i, 0)[0x1E] = '9', reseal(i, 0); },
         {"Superblock: version \"1.9.0.0\""}},
        {"bad-block list off the card",
         [](std::string &i) { put32(i, 0, 0xD0, 2000); },
         {"bad_block_list[0] names block 2000"}},
        {"indirect table",
         [](std::string &i) { put32(i, 16, 12, 99); },
         {"Indirect table: entry 3 is 99, not table cluster 12."}},
        {"marked bad outside the list",
         [](std::string &i) { table_set(i, 5000, 0xFFFFFFFD); },
         {"cluster 5000 is marked bad, but its block 630 is not in the bad-block list."}},
        {"cluster of a listed bad block not marked", [](std::string &i) { put32(i, 0, 0xD0, 600); },
         std::vector<std::string>(8, "lies in bad block 600 but is not marked bad.")},
        {"file longer than its chain",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/DATA", 4, 3000); },
         {"/BISLPM-65100PUZ/DATA: its chain has 2 clusters, its length of 3000 bytes needs 3."}},
        {"file shorter than its chain",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/DATA", 4, 1000); },
         {"/BISLPM-65100PUZ/DATA: its chain has 2 clusters, its length of 1000 bytes needs 1."}},
        {"empty file with a cluster",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/DATA", 4, 0); },
         {"/BISLPM-65100PUZ/DATA: an empty file with cluster 211; an empty file has none."}},
        {"file without a cluster",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/DATA", 16, 0xFFFFFFFF); },
         {"DATA: it has no cluster, its length of 1200 bytes needs 2.", "Lost clusters: 2 (2 KB)"}},
        {"loop",
         [](std::string &i) { table_set(i, 212, 0x80000000 | 211); },
         {"/BISLPM-65100PUZ/DATA: its chain comes back to cluster 211."}},
        {"shared clusters",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/DATA", 16, 205); },
         {"/BISLPM-65100PUZ/DATA: cluster 205 of its chain is also in the chain of "
          "/BISLPM-65100PUZ/icon.sys.",
          "Lost clusters: 2 (2 KB)"}},
        {"through a free cluster",
         [](std::string &i) { table_set(i, 212, 0x7FFFFFFF); },
         {"/BISLPM-65100PUZ/DATA: cluster 212 of its chain is marked free."}},
        {"through a bad cluster",
         [](std::string &i) { table_set(i, 212, 0xFFFFFFFD); },
         {"cluster 212 is marked bad, but", "DATA: cluster 212 of its chain is marked bad."}},
        {"beyond the allocatable clusters",
         [](std::string &i) { table_set(i, 212, 0x80000000 | 8176); },
         // Named once, by the chain that gets there.
         {"DATA: its chain leads to cluster 8176, outside the allocatable clusters."}},
        {"root entry count",
         [](std::string &i) { set_entry32(i, ".", 4, 7); },
         {"/: its chain has 3 clusters, its 7 entries need 4."}},
        {"save entry count",
         [](std::string &i) { set_entry32(i, PUZ, 4, 7); },
         {"/BISLPM-65100PUZ: its chain has 3 clusters, its 7 entries need 4."}},
        {"\".\" pointer",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/.", 0x14, 9); },
         {"/BISLPM-65100PUZ: its \".\" entry gives cluster 0, entry 9; its own entry is entry 4 "
          "of the directory at cluster 0."}},
        {"\"..\" pointer",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/..", 16, 5); },
         {"/BISLPM-65100PUZ: its \"..\" entry gives cluster 5, entry 0; its parent's \".\" entry "
          "gives cluster 0, entry 0."}},
        {"no \".\" entry",
         [](std::string &i) { set_name(i, std::string(PUZ) + "/.", "x"); },
         {"/BISLPM-65100PUZ: its entry 0 is not a \".\" entry."}},
        {"mode of neither kind",
         [](std::string &i) { set_entry32(i, std::string(PUZ) + "/DATA", 0, 0x8407); },
         {"/BISLPM-65100PUZ/DATA: its mode 8407 marks it as neither a file nor a directory.",
          "Lost clusters: 2 (2 KB)"}},
        {"two entries of one name",
         [](std::string &i) { set_name(i, std::string(PUZ) + "/DATA", "icon.sys"); },
         {"/BISLPM-65100PUZ/icon.sys: a second entry of that name (entry 4)."}},
        {"name with a slash",
         [](std::string &i) { set_name(i, std::string(PUZ) + "/DATA", "a/b"); },
         {"/BISLPM-65100PUZ: entry 4 has the name \"a/b\", which no entry can have."}},
        {"lost cluster",
         [](std::string &i) { table_set(i, 5000, 0xFFFFFFFF); },
         {"Lost clusters: 1 (1 KB) are marked in use, but no chain reaches them."}},
        {"committed journal",
         [](std::string &i) {
             // A complete copy of block 5: the card checks as recovery
             // will leave it.
             i.replace(1023 * 16 * PAGE, 16 * PAGE, i.substr(5 * 16 * PAGE, 16 * PAGE));
             put32(i, BACKUP2_PAGE, 0, 0x80000005);
             put32(i, BACKUP2_PAGE + 1, 0, 0x80000005);
         },
         {"Journal: an interrupted write of block 5 is pending (smcheck /r completes it)."}},
        {"incomplete journal",
         [](std::string &i) { put32(i, BACKUP2_PAGE, 0, 0x80000005); },
         {"Journal: an incomplete copy of block 5 is pending (smcheck /r drops it)."}},
        {"uncorrectable page",
         [](std::string &i) {
             const size_t p = page_of(i, std::string(PUZ) + "/DATA");
             data_of(i, p)[0x100] ^= 1, data_of(i, p)[0x101] ^= 1;
         },
         {"its ECC can not correct quarter 2."}},
    };
    std::string clean;
    NEED_CARD("saves.ps2", clean);
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = clean;
        c.damage(img);
        write_file(image, img);
        const tool_result r = check();
        EXPECT_EQ(r.status, 1) << r.out;
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), c.lines.size() + 1) << r.out;
        for (size_t k = 0; k < c.lines.size(); k++)
            EXPECT_TRUE(contains(lines[k], c.lines[k])) << lines[k];
        const size_t n = c.lines.size();
        EXPECT_EQ(lines.back(), std::to_string(n) + (n == 1 ? " fault found." : " faults found."));
        EXPECT_EQ(read_file(image), img) << "the check changed the card";
    }
}

// A directory cluster the card does not answer: the line names its pages,
// and what lies below is not called lost.
TEST_F(Smcheck, UnreadDirectory) {
    std::string img;
    NEED_CARD("saves.ps2", img);
    const tool_result r = check({}, ",readonly,read-timeout=84");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Pages 84 to 85 could not be read.\n1 fault found.\n");
}

// The card is opened for writing only with /r.
TEST_F(Smcheck, OpensForWritingOnlyWithR) {
    std::string img;
    NEED_CARD("saves.ps2", img);
    const std::string trace = dir + "/trace";
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "/r" : "no /r");
        const tool_result r =
            check(repair ? std::vector<std::string>{"/r"} : std::vector<std::string>{},
                  ",readonly,trace=" + trace);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::string notes = read_file(trace);
        EXPECT_EQ(contains(notes, "# adapter open for writing"), repair);
        EXPECT_EQ(contains(notes, "# adapter open for reading"), !repair);
    }
}

// An erased card holds no file system: one line says so.
TEST_F(Smcheck, ErasedCard) {
    write_file(image, blank_image());
    const tool_result r = check();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Superblock: it does not begin with \"Sony PS2 Memory Card Format \".\n"
                     "1 fault found.\n");
}

// Blocks of two images that differ.
std::vector<size_t> blocks_changed(const std::string &a, const std::string &b) {
    std::vector<size_t> changed;
    for (size_t k = 0; k < 1024; k++)
        if (a.compare(k * 16 * PAGE, 16 * PAGE, b, k * 16 * PAGE, 16 * PAGE) != 0)
            changed.push_back(k);
    return changed;
}

// Each repair of /r, then a check that finds nothing.
TEST_F(Smcheck, RepairThenClean) {
    std::string clean;
    NEED_CARD("saves.ps2", clean);

    // A lost chain across two table clusters: 5000 -> 300.
    std::string img = clean;
    table_set(img, 5000, 0x80000000 | 300);
    table_set(img, 300, 0xFFFFFFFF);
    write_file(image, img);
    tool_result r = check({"/r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Lost clusters: 2 (2 KB) are marked in use, but no chain reaches them.\n"
                     "Freed 2 lost clusters (2 KB).\n"
                     "1 fault found, 1 repaired.\n");
    std::string after = read_file(image);
    // Each entry loses bit 31, the chain's last becomes 0x7FFFFFFF as it
    // was on the clean card: of the card only the table block of cluster
    // 5000 changed, besides the journal's copy block.
    EXPECT_EQ(table_get(after, 5000), 300u);
    EXPECT_EQ(table_get(after, 300), 0x7FFFFFFFu);
    EXPECT_EQ(blocks_changed(clean, after), (std::vector<size_t>{3, 1023}));
    r = check();
    EXPECT_EQ(r.out, "No faults found.\n");
    EXPECT_EQ(r.status, 0);

    // One lost cluster is one cluster.
    img = clean;
    table_set(img, 5000, 0xFFFFFFFF);
    write_file(image, img);
    r = check({"/r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nFreed 1 lost cluster (1 KB).\n")) << r.out;

    // A write cut off after its commit mark: block 5 (the last table
    // cluster and the root) erased on the card, its copy in backup_block1.
    img = clean;
    img.replace(1023 * 16 * PAGE, 16 * PAGE, clean, 5 * 16 * PAGE, 16 * PAGE);
    img.replace(5 * 16 * PAGE, 16 * PAGE, std::string(16 * PAGE, '\xFF'));
    put32(img, BACKUP2_PAGE, 0, 0x80000005);
    put32(img, BACKUP2_PAGE + 1, 0, 0x80000005);
    write_file(image, img);
    r = check({"/r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Completed an interrupted write of block 5.\n1 fault found, 1 repaired.\n");
    after = read_file(image);
    EXPECT_EQ(after.substr(5 * 16 * PAGE, 16 * PAGE), clean.substr(5 * 16 * PAGE, 16 * PAGE));
    EXPECT_EQ(after.substr(BACKUP2_PAGE * PAGE, 2 * PAGE), std::string(2 * PAGE, '\xFF'));
    EXPECT_EQ(check().out, "No faults found.\n");

    // A copy cut off before its commit mark: the block was never touched.
    img = clean;
    img.replace(1023 * 16 * PAGE, 16 * PAGE, random_bytes(16 * PAGE, 5));
    put32(img, BACKUP2_PAGE, 0, 0x80000005);
    write_file(image, img);
    r = check({"/r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Dropped an incomplete copy of block 5.\n1 fault found, 1 repaired.\n");
    after = read_file(image);
    EXPECT_EQ(blocks_changed(img, after), (std::vector<size_t>{1022}));
    EXPECT_EQ(check().out, "No faults found.\n");
}

// A block the bad-block list names whose clusters the table leaves
// unmarked (a format cut between its superblock and its table): /r marks
// them bad when they are in no chain and no other cluster is marked bad
// outside the list; a cluster of theirs left lost is freed first.
TEST_F(Smcheck, RepairMarksTheClustersOfAListedBadBlock) {
    std::string clean;
    NEED_CARD("saves.ps2", clean);
    struct unmarked_case {
        const char *what;
        int32_t lost;         // a cluster of block 600 left in use by no chain, or -1
        int32_t marked_apart; // a cluster marked bad outside the listed blocks, or -1
        const char *out;      // what /r prints after the fault lines
        int status;
    };
    const std::vector<unmarked_case> cases = {
        {"free clusters", -1, -1,
         "Marked 8 clusters of the listed bad blocks bad.\n8 faults found, 8 repaired.\n", 0},
        {"one of them lost", 4760, -1,
         "Freed 1 lost cluster (1 KB).\nMarked 8 clusters of the listed bad blocks bad.\n"
         "9 faults found, 9 repaired.\n",
         0},
        {"a cluster marked bad outside the list", -1, 5000,
         "The other faults are left as they are: /r mends only a pending journal, a directory "
         "chain longer than its entries need and lost clusters.\n9 faults found, 0 repaired.\n",
         1},
    };
    for (const unmarked_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = clean;
        put32(img, 0, 0xD0, 600); // clusters 4759 to 4766, free on the card
        if (c.lost >= 0) table_set(img, c.lost, 0xFFFFFFFF);
        if (c.marked_apart >= 0) table_set(img, c.marked_apart, 0xFFFFFFFD);
        write_file(image, img);
        tool_result r = check({"/r"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Allocation table: cluster 4766 lies in bad block 600 but is "
                                    "not marked bad.\n"))
            << r.out;
        EXPECT_TRUE(r.out.size() >= strlen(c.out) &&
                    r.out.compare(r.out.size() - strlen(c.out), std::string::npos, c.out) == 0)
            << r.out;
        if (c.status != 0) continue;
        std::string after = read_file(image);
        for (int32_t n = 4759; n <= 4766; n++) EXPECT_EQ(table_get(after, n), 0xFFFFFFFDu);
        r = check();
        EXPECT_EQ(r.out, "No faults found.\n");
    }
}

// The journal's marks as a cut or a stray write leaves them, the check's
// line for each, and what /r does: a mark page whose program was cut before
// its ECC bytes is unreadable (its ECC would "correct" the word into another
// block's), marks that name two blocks are an incomplete copy, and after
// any recovery the whole mark block is erased.
TEST_F(Smcheck, JournalMarks) {
    std::string clean;
    NEED_CARD("saves.ps2", clean);
    auto mark = [](std::string &img, size_t page, uint32_t block) {
        put32(img, page, 0, 0x80000000 | block);
    };
    struct mark_case {
        const char *what;
        std::function<void(std::string &)> marks;
        const char *check;           // the check's lines
        const char *repair;          // the lines of /r
        std::vector<size_t> changed; // blocks /r changes
    };
    const std::vector<mark_case> cases = {
        {"a pending mark cut half way",
         [&](std::string &i) {
             mark(i, BACKUP2_PAGE, 5);
             i.replace(BACKUP2_PAGE * PAGE + PAGE / 2, PAGE / 2, PAGE / 2, '\xFF');
         },
         "Journal: an incomplete copy is pending, its mark unreadable (smcheck /r drops it).\n"
         "1 fault found.\n",
         "Dropped an incomplete copy whose mark could not be read.\n1 fault found, 1 repaired.\n",
         {1022}},
        {"a commit mark cut half way",
         [&](std::string &i) {
             mark(i, BACKUP2_PAGE, 5);
             mark(i, BACKUP2_PAGE + 1, 5);
             i.replace((BACKUP2_PAGE + 1) * PAGE + PAGE / 2, PAGE / 2, PAGE / 2, '\xFF');
         },
         "Journal: an incomplete copy of block 5 is pending (smcheck /r drops it).\n"
         "1 fault found.\n",
         "Dropped an incomplete copy of block 5.\n1 fault found, 1 repaired.\n",
         {1022}},
        {"marks naming two blocks",
         [&](std::string &i) {
             mark(i, BACKUP2_PAGE, 5);
             mark(i, BACKUP2_PAGE + 1, 6);
         },
         "Journal: an incomplete copy of block 5 is pending (smcheck /r drops it).\n"
         "1 fault found.\n",
         "Dropped an incomplete copy of block 5.\n1 fault found, 1 repaired.\n",
         {1022}},
        {"committed, a stray page further on in the mark block",
         [&](std::string &i) {
             // The copy: block 5 with the root's modified time changed
             // (page 82, the root's "." entry).
             i.replace(1023 * 16 * PAGE, 16 * PAGE, i, 5 * 16 * PAGE, 16 * PAGE);
             data_of(i, 1023 * 16 + 2)[0x19] ^= 1;
             reseal(i, 1023 * 16 + 2);
             mark(i, BACKUP2_PAGE, 5);
             mark(i, BACKUP2_PAGE + 1, 5);
             put32(i, BACKUP2_PAGE + 7, 0, 1234);
         },
         "Journal: an interrupted write of block 5 is pending (smcheck /r completes it).\n"
         "1 fault found.\n",
         "Completed an interrupted write of block 5.\n1 fault found, 1 repaired.\n",
         {5, 1022}},
        {"no mark, but the mark pages not wholly erased",
         [&](std::string &i) {
             // The word erased, another byte of the page not (its ECC made).
             i.replace(BACKUP2_PAGE * PAGE, PAGE, PAGE, '\xFF');
             data_of(i, BACKUP2_PAGE)[100] = 0;
             reseal(i, BACKUP2_PAGE);
         },
         "No faults found.\n",
         "No faults found.\n",
         {1022}},
    };
    for (const mark_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = clean;
        // The copy block holds something else than block 5.
        img.replace(1023 * 16 * PAGE, 16 * PAGE, random_bytes(16 * PAGE, 5));
        c.marks(img);
        write_file(image, img);
        EXPECT_EQ(check().out, c.check);
        EXPECT_EQ(read_file(image), img);
        const tool_result r = check({"/r"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.repair);
        const std::string after = read_file(image);
        // Completed, block 5 is its copy; else it is untouched.
        EXPECT_EQ(blocks_changed(img, after), c.changed);
        const bool completed = c.changed[0] == 5;
        EXPECT_EQ(after.substr(5 * 16 * PAGE, 16 * PAGE),
                  img.substr((completed ? 1023 : 5) * 16 * PAGE, 16 * PAGE));
        EXPECT_EQ(after.substr(1022 * 16 * PAGE, 16 * PAGE), std::string(16 * PAGE, '\xFF'));
        EXPECT_EQ(check().out, "No faults found.\n");
    }
}

// The repair cut off at each of its erase and program operations: a
// further smcheck /r completes what the cut left (the journal), frees what
// is still lost, and the card is clean after it.
TEST_F(Smcheck, RepairCutAtEveryStep) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    std::string clean;
    NEED_CARD("saves.ps2", clean);
    struct sweep {
        const char *what;
        std::function<void(std::string &)> damage;
        std::vector<int32_t> freed; // clusters free after the repair
        int min_cuts;
    };
    const std::vector<sweep> sweeps = {
        {"a lost cluster", [](std::string &i) { table_set(i, 5000, 0xFFFFFFFF); }, {5000}, 5},
        // Two journaled table writes (the new end, then the freeing).
        {"a root chain longer than its entries need",
         root_cluster_linked_not_counted,
         {213, 214},
         10},
    };
    for (const sweep &w : sweeps) {
        SCOPED_TRACE(w.what);
        std::string img = clean;
        w.damage(img);
        int cuts = 0;
        for (int n = 1;; n++) {
            SCOPED_TRACE("power-cut=" + std::to_string(n));
            write_file(image, img);
            const tool_result cut = check({"/r"}, ",power-cut=" + std::to_string(n));
            if (cut.status == 0) break; // the whole repair ran before the N-th operation
            ASSERT_LT(n, 200) << cut.out << cut.err;
            cuts++;
            const tool_result again = check({"/r"});
            EXPECT_EQ(again.status, 0) << again.out << again.err;
            EXPECT_EQ(check().out, "No faults found.\n");
            std::string after = read_file(image);
            for (int32_t freed : w.freed) EXPECT_EQ(table_get(after, freed), 0x7FFFFFFFu) << freed;
            EXPECT_EQ(chain_of(after, 0), (std::vector<int32_t>{0, 2, 203}));
            if (HasFailure()) return;
        }
        EXPECT_GT(cuts, w.min_cuts);
    }
}

// A directory chain longer than its entries need, as a cut leaves it: /r
// cuts it to the need and frees the clusters past it, then the lost ones,
// and a second check finds nothing. Beside another fault it is kept, and
// the line says why.
TEST_F(Smcheck, RepairCutsALongDirectoryChain) {
    std::string clean;
    NEED_CARD("saves.ps2", clean);
    struct long_case {
        const char *what;
        std::function<void(std::string &)> damage;
        std::string out; // of /r
    };
    const std::string puz_cut =
        "/BISLPM-65100PUZ: its chain cut to the 3 clusters its 5 entries need; 1 cluster freed.\n";
    const std::vector<long_case> cases = {
        {"the root, a new save's clusters lost", root_cluster_linked_not_counted,
         "/: its chain has 4 clusters, its 6 entries need 3.\n"
         "Lost clusters: 1 (1 KB) are marked in use, but no chain reaches them.\n"
         "/: its chain cut to the 3 clusters its 6 entries need; 1 cluster freed.\n"
         "Freed 1 lost cluster (1 KB).\n"
         "2 faults found, 2 repaired.\n"},
        {"a save's directory",
         [](std::string &i) {
             const std::vector<int32_t> chain = chain_of(i, get32(i, page_of(i, PUZ), 16));
             table_set(i, chain.back(), 0x80000000 | 213);
             table_set(i, 213, 0xFFFFFFFF);
         },
         "/BISLPM-65100PUZ: its chain has 4 clusters, its 5 entries need 3.\n" + puz_cut +
             "1 fault found, 1 repaired.\n"},
    };
    for (const long_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string img = clean;
        c.damage(img);
        write_file(image, img);
        const tool_result r = check({"/r"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(check().out, "No faults found.\n");
        const std::string after = read_file(image);
        std::string table = after;
        // Every cluster in use or free as on the clean card, the
        // directory's chain as it was.
        for (int32_t n = 0; n < 8135; n++)
            ASSERT_EQ(table_get(table, n) >> 31, table_get(clean, n) >> 31) << n;
        EXPECT_EQ(chain_of(table, 0), chain_of(clean, 0));
        EXPECT_EQ(chain_of(table, get32(table, page_of(table, PUZ), 16)),
                  chain_of(clean, get32(clean, page_of(clean, PUZ), 16)));
    }

    // Beside a fault /r does not mend, nothing is cut nor freed.
    std::string img = clean;
    root_cluster_linked_not_counted(img);
    set_entry32(img, std::string(PUZ) + "/DATA", 4, 3000);
    write_file(image, img);
    const tool_result r = check({"/r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "The lost clusters and the directory chains longer than their "
                                "entries need are kept: the other faults may leave a save's data "
                                "unreached.\nThe other faults are left as they are: /r mends "
                                "only a pending journal, a directory chain longer than its entries "
                                "need and lost clusters.\n3 faults found, 0 repaired.\n"))
        << r.out;
    EXPECT_EQ(read_file(image), img);
}

// A page of the repair that fails every program attempt: the writer's
// line, status 1; the journal it leaves is completed or dropped by the next
// smcheck /r, which then frees the lost cluster.
TEST_F(Smcheck, RepairProgramFailure) {
    std::string img;
    NEED_CARD("saves.ps2", img);
    table_set(img, 5000, 0xFFFFFFFF);
    write_file(image, img);
    const size_t copy_page = 1023 * 16 + 3; // a page of the journal's copy of the table block
    tool_result r = check({"/r"}, ",program-fails=" + std::to_string(copy_page));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Sorry, failed to write page #" + std::to_string(copy_page)))
        << r.err;
    r = check({"/r"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(check().out, "No faults found.\n");
}

// Lost clusters beside another fault stay: a damaged chain may be all that
// separates them from their save. Nothing is written.
TEST_F(Smcheck, RepairKeepsLostClustersBesideOtherFaults) {
    std::string img;
    NEED_CARD("saves.ps2", img);
    set_entry32(img, std::string(PUZ) + "/DATA", 16, 0xFFFFFFFF);
    write_file(image, img);
    tool_result r = check({"/r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "The lost clusters are kept")) << r.out;
    EXPECT_TRUE(contains(r.out, "2 faults found, 0 repaired.\n")) << r.out;
    EXPECT_EQ(read_file(image), img);

    // A superblock whose backup_block2 is 0: /r takes no card of another
    // layout, so the check does not promise that /r mends the marks it
    // reads there; nothing is written.
    NEED_CARD("saves.ps2", img);
    put32(img, 0, 0x44, 0);
    write_file(image, img);
    for (const char *args : {"", "/r"}) {
        SCOPED_TRACE(args);
        r = check(*args ? std::vector<std::string>{args} : std::vector<std::string>{});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("Journal: an incomplete copy is pending, its mark unreadable; "
                                     "smcheck /r leaves it, as the layout is not the standard "
                                     "one.\n"
                                     "Superblock: backup_block2 is 0, the standard layout has "
                                     "1022.\n") +
                             (*args ? "The other faults are left as they are: /r mends only a "
                                      "pending journal, a directory chain longer than its "
                                      "entries need and lost clusters.\n"
                                      "2 faults found, 0 repaired.\n"
                                    : "2 faults found.\n"));
        EXPECT_EQ(read_file(image), img);
    }

    // A bad-block list entry that names no block: reported, nothing written.
    NEED_CARD("saves.ps2", img);
    put32(img, 0, 0xD0, 2000);
    write_file(image, img);
    r = check({"/r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "bad_block_list[0] names block 2000")) << r.out;
    EXPECT_EQ(read_file(image), img);
}

} // namespace
