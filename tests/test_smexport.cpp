// smexport on built cards and on cards made by an outside tool: the program
// runs as a child process against the simulated card, every .psu file it
// writes is read back and compared, entry by entry and byte by byte, with
// what the card image itself holds, and every run must leave the simulated
// peer without a protocol violation.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cardbuild.h"
#include "cardbytes.h"
#include "runtool.h"
#include "savedecode.h"
#include "simrun.h"
#include "testdir.h"

namespace {

// --- the card image, read directly (the test's own view of the layout) ---

// Every cluster of a sound chain.
std::vector<int32_t> chain_of(const std::string &image, uint32_t first) {
    std::vector<int32_t> chain{int32_t(first)};
    for (uint32_t v; (v = table_entry(image, chain.back())) != CHAIN_END;) {
        EXPECT_TRUE(v & CHAIN_NEXT);
        if (!(v & CHAIN_NEXT) || chain.size() > 8192) break;
        chain.push_back(int32_t(v & 0x7FFFFFFF));
    }
    return chain;
}

std::string file_data(const std::string &image, uint32_t first, uint32_t length) {
    std::string data;
    for (int32_t n : chain_of(image, first)) data += cluster_of(image, n);
    EXPECT_GE(data.size(), length);
    return data.substr(0, length);
}

std::string name_in(const std::string &entry) {
    return std::string(entry.c_str() + 64, strnlen(entry.c_str() + 64, 448));
}

// A directory's first `count` entries.
std::vector<std::string> dir_entries(const std::string &image, uint32_t first, uint32_t count) {
    return entries_in(image, chain_of(image, first), count);
}

std::vector<std::string> root_entries(const std::string &image) {
    const int32_t root = int32_t(le32(image, 52) & 0xFFFF) - 41;
    const std::string dot = cluster_of(image, root).substr(0, 512);
    return dir_entries(image, uint32_t(root), le32(dot, 4));
}

bool in_use(const std::string &e) {
    return uint8_t(e[1]) & 0x80;
}
bool is_dir(const std::string &e) {
    return uint8_t(e[0]) & 0x20;
}

std::string save_entry(const std::string &image, const std::string &name) {
    for (const std::string &e : root_entries(image))
        if (in_use(e) && is_dir(e) && name_in(e) == name) return e;
    ADD_FAILURE() << "no save " << name;
    return std::string(512, '\0');
}

// The names of the in-use save directories of the root.
std::vector<std::string> saves_of(const std::string &image) {
    std::vector<std::string> names;
    for (const std::string &e : root_entries(image)) {
        const std::string n = name_in(e);
        if (in_use(e) && is_dir(e) && n != "." && n != "..") names.push_back(n);
    }
    return names;
}

// --- the .psu reader ---

struct psu_file {
    std::string entry, data;
};
struct psu {
    std::string head;
    std::string dots[2];
    std::vector<psu_file> files;
};

// Reads a .psu file, checking its structure (entry count, padding with
// zero bytes, nothing after the last file).
psu read_psu(const std::string &bytes) {
    psu p;
    EXPECT_GE(bytes.size(), 3 * 512u);
    if (bytes.size() < 3 * 512) return p;
    p.head = bytes.substr(0, 512);
    p.dots[0] = bytes.substr(512, 512);
    p.dots[1] = bytes.substr(1024, 512);
    size_t at = 1536;
    const uint32_t count = le32(p.head, 4);
    for (uint32_t i = 2; i < count; i++) {
        EXPECT_LE(at + 512, bytes.size()) << "entry " << i;
        if (at + 512 > bytes.size()) return p;
        psu_file f;
        f.entry = bytes.substr(at, 512);
        at += 512;
        const size_t length = le32(f.entry, 4);
        const size_t padded = (length + 1023) / 1024 * 1024;
        EXPECT_LE(at + padded, bytes.size()) << name_in(f.entry);
        if (at + padded > bytes.size()) return p;
        f.data = bytes.substr(at, length);
        EXPECT_EQ(bytes.substr(at + length, padded - length), std::string(padded - length, '\0'))
            << "padding after " << name_in(f.entry);
        at += padded;
        p.files.push_back(f);
    }
    EXPECT_EQ(at, bytes.size()) << "bytes after the last file";
    return p;
}

// A .psu file must give the save exactly as the card holds it: the save's
// entry with its entry count, "." and ".." made from its creation time, then
// every file in use, in directory order, with its entry and its bytes.
void expect_psu_matches(const std::string &image, const std::string &save,
                        const std::string &psu_bytes) {
    SCOPED_TRACE("save " + save);
    const psu p = read_psu(psu_bytes);
    const std::string own = save_entry(image, save);
    std::vector<std::string> files;
    for (const std::string &e : dir_entries(image, le32(own, 16), le32(own, 4))) {
        const std::string n = name_in(e);
        if (in_use(e) && n != "." && n != "..") files.push_back(e);
    }
    std::string head = own;
    const uint32_t count = uint32_t(files.size() + 2);
    for (int i = 0; i < 4; i++) head[size_t(4 + i)] = char(count >> (8 * i));
    EXPECT_EQ(p.head, head);
    for (int k = 0; k < 2; k++) {
        std::string dot(512, '\0');
        dot[0] = char(0x27);
        dot[1] = char(0x84);
        dot.replace(8, 8, own.substr(8, 8));
        dot.replace(24, 8, own.substr(8, 8));
        dot.replace(64, size_t(k + 1), "..", size_t(k + 1));
        EXPECT_EQ(p.dots[k], dot) << "dot entry " << k;
    }
    ASSERT_EQ(p.files.size(), files.size());
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE("file " + name_in(files[i]));
        EXPECT_EQ(p.files[i].entry, files[i]);
        EXPECT_TRUE(p.files[i].data == file_data(image, le32(files[i], 16), le32(files[i], 4)));
    }
}

std::string export_line(const std::string &save, size_t files, unsigned long bytes,
                        const std::string &path) {
    return save + ": " + std::to_string(files) + (files == 1 ? " file, " : " files, ") +
           std::to_string(bytes) + (bytes == 1 ? " byte -> " : " bytes -> ") + path + "\n";
}

// The files of a folder, sorted.
std::vector<std::string> list_folder(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// --- running smexport on the simulated card ---

const char *const KNOWN_VOLUME = "Sony PS2 Memory Card Format 1.1.0.0";

class Smexport : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats"), out = path("out");
    card_image card;

    void SetUp() override {
        ASSERT_EQ(system(("mkdir " + out).c_str()), 0);
        card_init(&card);
    }

    // Built cards carry a version the tools know, so that no version
    // warning comes between a run's own messages.
    void build(card_node &root) { card_build(&card, root, KNOWN_VOLUME); }
    bool preset(const char *name, card_node *root) {
        if (!card_preset(name, &card, root)) return false;
        card_superblock(&card, KNOWN_VOLUME, uint32_t(root->first + 41));
        card_finish(&card);
        return card_write(&card, image);
    }

    void write_card() {
        card_finish(&card);
        ASSERT_TRUE(card_write(&card, image));
    }

    // The simulated card, read only, with further options.
    sim_run card_run(const std::string &options = "") const {
        return sim_card(image, stats, "", false, ",readonly" + options);
    }
    // A run of smexport in the out folder on the simulated card.
    tool_call export_call(const std::vector<std::string> &args, const std::string &options = "") {
        return sim_call(card_run(options), "smexport", args, out);
    }
    // Runs it; the simulated peer must see no violation, and must have
    // written its figures.
    tool_result run_export(const tool_call &call) {
        tool_result r = run_on_sim(card_run(), call);
        EXPECT_EQ(read_sim_stats(stats).violations, 0) << r.err;
        return r;
    }
    tool_result smexport(const std::vector<std::string> &args, const std::string &options = "",
                         const std::string &input = "") {
        tool_call call = export_call(args, options);
        call.input = input;
        return run_export(call);
    }

    // The shared card `name` unpacked as the image; false (test skipped)
    // when the shared cards are not there.
    bool shared_card(const std::string &name) { return unpack_outside_card(name, image); }
};

#define NEED_SHARED_CARD(name)                                                                     \
    if (!shared_card(name))                                                                        \
    GTEST_SKIP() << "shared card " name " not found "                                              \
                    "in " SMLINK_CARDS_DIR

// A save of a few files, with a creation time that differs from its
// modification time, beside a save with a sub-directory.
card_node two_saves() {
    card_node root =
        card_dir("", {card_dir("SAVE", {card_file("icon.sys", 964), card_file("data.bin", 5000),
                                        card_file("empty", 0)}),
                      card_dir("SUB", {card_file("x", 10), card_dir("inner")})});
    return root;
}

void set_creation_time(card_image *card, const card_node &node) {
    uint8_t *e = card_entry(card, node.entry_cluster, node.entry_index);
    const uint8_t created[8] = {0, 1, 2, 3, 4, 5, 0xD1, 0x07}; // 2001-05-04 03:02:01
    memcpy(e + 8, created, 8);
}

TEST_F(Smexport, SaveReadsBackAsOnTheCard) {
    card_node root = two_saves();
    build(root);
    set_creation_time(&card, *card_find(root, "SAVE"));
    // An entry that is not in use is left out.
    card_node *data = card_find(root, "SAVE/data.bin");
    card_entry(&card, data->entry_cluster, data->entry_index)[1] &= 0x7F;
    write_card();
    const std::string bytes = read_file(image);
    for (const char *mode : {"", "/b"}) {
        SCOPED_TRACE(mode);
        remove_tree(out + "/SAVE.psu");
        std::vector<std::string> args{"SAVE"};
        if (*mode) args.insert(args.begin(), mode);
        tool_result r = smexport(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, export_line("SAVE", 2, 964, "SAVE.psu"));
        expect_psu_matches(bytes, "SAVE", read_file(out + "/SAVE.psu"));
        EXPECT_EQ(read_psu(read_file(out + "/SAVE.psu")).files.size(), 2u);
    }
    // A file name of the user's choice, in another folder.
    tool_result r = smexport({"SAVE", dir + "/mine.psu"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, export_line("SAVE", 2, 964, dir + "/mine.psu"));
    EXPECT_EQ(read_file(dir + "/mine.psu"), read_file(out + "/SAVE.psu"));
    // Into a pipe through /dev/stdout: no question, the file alone on
    // standard output, its line on standard error.
    r = smexport({"SAVE", "/dev/stdout"}, "", "n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, export_line("SAVE", 2, 964, "/dev/stdout"));
    EXPECT_TRUE(r.out == read_file(out + "/SAVE.psu")) << r.out.size() << " bytes on stdout";
}

// Only what the save needs is read: page 0, the root's clusters up to the
// save's entry, the save's directory clusters, its files' clusters, and each
// allocation-table cluster once.
TEST_F(Smexport, ReadsOnlyTheSavesClusters) {
    card_node root;
    ASSERT_TRUE(preset("demo", &root));
    const std::string trace = dir + "/trace";
    tool_result r = smexport({"PUZZLE-SAVE"}, ",trace=" + trace);
    EXPECT_EQ(r.status, 0) << r.err;

    // Page 0 for the format check, for the journal's place and the root;
    // the journal's two mark pages; the first table cluster.
    std::multiset<int> read, expected{0, 0, 0, 16352, 18};
    const std::string t = read_file(trace);
    for (size_t at = 0; (at = t.find("# read from page ", at)) != std::string::npos; at++)
        read.insert(atoi(t.c_str() + at + 17));
    const card_node *puzzle = card_find(root, "PUZZLE-SAVE");
    const auto last = std::find(root.chain.begin(), root.chain.end(), puzzle->entry_cluster);
    ASSERT_NE(last, root.chain.end());
    const std::vector<int16_t> root_part(root.chain.begin(), last + 1);
    std::vector<const std::vector<int16_t> *> chains = {&root_part, &puzzle->chain};
    for (const card_node &file : puzzle->children) chains.push_back(&file.chain);
    for (const std::vector<int16_t> *chain : chains)
        for (int16_t n : *chain) expected.insert(2 * n + 82);
    EXPECT_EQ(read, expected);
}

TEST_F(Smexport, AllSavesIntoAFolder) {
    card_node root;
    ASSERT_TRUE(preset("demo", &root));
    const std::string bytes = read_file(image);
    tool_result r = smexport({"/a", dir + "/out/"});
    // RPG-QUEST holds a sub-directory; the other two are written all the same.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Save \"RPG-QUEST\" not exported: it holds the sub-directory \"backup\", "
                     "which a .psu file can not hold.\n");
    EXPECT_EQ(r.out,
              export_line("RACING-SAVE01", 3, 964 + 3400 + 12288, dir + "/out/RACING-SAVE01.psu") +
                  export_line("PUZZLE-SAVE", 3, 964 + 512 + 2960, dir + "/out/PUZZLE-SAVE.psu"));
    EXPECT_EQ(list_folder(out), (std::vector<std::string>{"PUZZLE-SAVE.psu", "RACING-SAVE01.psu"}));
    for (const char *save : {"RACING-SAVE01", "PUZZLE-SAVE"})
        expect_psu_matches(bytes, save, read_file(out + "/" + save + ".psu"));

    // A damaged save among sound ones: the others are still written.
    card_node cut = root;
    card_node *racing = card_find(cut, "RACING-SAVE01/garage.dat");
    card_set_table(&card, racing->chain[3], CHAIN_END);
    write_card();
    remove_tree(out);
    ASSERT_EQ(system(("mkdir " + out).c_str()), 0);
    r = smexport({"/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Save \"RACING-SAVE01\" not exported: /RACING-SAVE01/garage.dat: its "
                         "chain has 4 clusters"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(list_folder(out), std::vector<std::string>{"PUZZLE-SAVE.psu"});

    // A card without saves: nothing written, and a line that says why.
    ASSERT_TRUE(preset("empty", &root));
    remove_tree(out);
    ASSERT_EQ(system(("mkdir " + out).c_str()), 0);
    r = smexport({"/a"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "There are no saves on the card.\n");
    EXPECT_TRUE(list_folder(out).empty());
}

TEST_F(Smexport, SharedCardSavesReadBack) {
    NEED_SHARED_CARD("saves.ps2");
    const std::string bytes = read_file(image);
    const std::vector<std::string> saves = saves_of(bytes);
    ASSERT_EQ(saves.size(), 3u); // the deleted fourth save is not among them
    tool_result r = smexport({"/a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> files;
    for (const std::string &s : saves) {
        expect_psu_matches(bytes, s, read_file(out + "/" + s + ".psu"));
        files.push_back(s + ".psu");
        EXPECT_NE(r.out.find(s + ": "), std::string::npos);
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(list_folder(out), files);

    // The deleted save is no save at all.
    r = smexport({"OLDSAVE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "There is no save \"OLDSAVE\" on the card.\n");
}

// Large files whose chains run through many allocation-table clusters, on
// the outside tool's full card and on a built card whose every next
// cluster lies in another table cluster.
TEST_F(Smexport, ChainsAcrossAllocationTableClusters) {
    NEED_SHARED_CARD("full.ps2");
    std::string bytes = read_file(image);
    const std::vector<std::string> saves = saves_of(bytes);
    ASSERT_EQ(saves.size(), 12u);
    std::set<int32_t> tables;
    const std::string big = save_entry(bytes, saves.back());
    for (const std::string &e : dir_entries(bytes, le32(big, 16), le32(big, 4)))
        if (in_use(e) && !is_dir(e))
            for (int32_t n : chain_of(bytes, le32(e, 16))) tables.insert(n >> 8);
    EXPECT_GT(tables.size(), 1u);
    tool_result r = smexport({"/a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const std::string &s : saves)
        expect_psu_matches(bytes, s, read_file(out + "/" + s + ".psu"));

    card.alloc_step = 257;
    card_node root = card_dir("", {card_dir("SPREAD", {card_file("long.dat", 40 * 1024 + 7)})});
    build(root);
    write_card();
    bytes = read_file(image);
    r = smexport({"SPREAD"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_psu_matches(bytes, "SPREAD", read_file(out + "/SPREAD.psu"));
}

TEST_F(Smexport, ExistingFileQuestion) {
    card_node root = two_saves();
    build(root);
    write_card();
    const std::string psu = out + "/SAVE.psu";
    const std::string question = "File SAVE.psu exists. Replace it?[y/n]";
    const struct {
        const char *flag;
        const char *input;
        int status;
        std::string err;
        bool replaced;
    } cases[] = {
        {"", "n", 1, question + "\n", false},
        {"", "", 1, question + "\n", false}, // end of input is no answer
        {"", "xy", 0, question + "\n", true},
        {"/f", "", 0, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.flag) + " " + c.input);
        write_file(psu, "old contents");
        std::vector<std::string> args{"SAVE"};
        if (*c.flag) args.insert(args.begin(), c.flag);
        tool_result r = smexport(args, "", c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_file(psu) != "old contents", c.replaced);
        EXPECT_EQ(list_folder(out), std::vector<std::string>{"SAVE.psu"}); // no temporary left
    }
    // A dangling link replaces nothing: no question, and the file it names
    // is written.
    ASSERT_EQ(symlink("made.psu", (out + "/link.psu").c_str()), 0);
    tool_result r = smexport({"SAVE", "link.psu"}, "", "");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out + "/made.psu"), read_file(psu));
}

// Each kind of damage: one line, no file, status 1.
TEST_F(Smexport, DamageIsAFailure) {
    card_node root = two_saves();
    build(root);
    const card_node *save = card_find(root, "SAVE");
    const std::vector<int16_t> c = card_find(root, "SAVE/data.bin")->chain;
    ASSERT_EQ(c.size(), 5u);
    const std::string n1 = std::to_string(c[1]), n2 = std::to_string(c[2]);
    const std::string prefix = "Save \"SAVE\" not exported: ";
    const struct {
        const char *what;
        int16_t cluster; // table entry changed (-1: none)
        uint32_t value;  // to this
        std::string sim; // simulated-card options
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"no such save", -1, 0, "", {"NOPE"}, "There is no save \"NOPE\" on the card.\n"},
        {"names are exact", -1, 0, "", {"save"}, "There is no save \"save\" on the card.\n"},
        {"the beginning of a name", -1, 0, "", {"SAV"}, "There is no save \"SAV\" on the card.\n"},
        {"a name of the same length",
         -1,
         0,
         "",
         {"SAVX"},
         "There is no save \"SAVX\" on the card.\n"},
        {"a name like an option, after --",
         -1,
         0,
         "",
         {"--", "-x"},
         "There is no save \"-x\" on the card.\n"},
        {"sub-directory",
         -1,
         0,
         "",
         {"SUB"},
         "Save \"SUB\" not exported: it holds the sub-directory \"inner\", which a .psu file can "
         "not hold.\n"},
        {"chain cut short",
         c[2],
         CHAIN_END,
         "",
         {"SAVE"},
         prefix + "/SAVE/data.bin: its chain has 3 clusters, its length of 5000 bytes needs 5.\n"},
        {"loop",
         c[3],
         CHAIN_NEXT | uint32_t(c[1]),
         "",
         {"SAVE"},
         prefix + "/SAVE/data.bin: its chain comes back to cluster " + n1 + ".\n"},
        {"outside the card",
         c[1],
         CHAIN_NEXT | 8151u,
         "",
         {"SAVE"},
         prefix + "/SAVE/data.bin: its chain leads to cluster 8151, outside the allocatable "
                  "clusters.\n"},
        {"not in use",
         c[2],
         CLUSTER_FREE,
         "",
         {"SAVE"},
         prefix + "/SAVE/data.bin: cluster " + n2 + " of its chain is marked free.\n"},
        {"directory cut short",
         save->chain[0],
         CHAIN_END,
         "",
         {"SAVE"},
         prefix + "/SAVE: its chain has 1 cluster, its 5 entries need 3.\n"},
        {"data read time-out",
         -1,
         0,
         ",read-timeout=" + std::to_string(2 * c[1] + 82),
         {"SAVE"},
         prefix + "can not read cluster " + n1 + " (page " + std::to_string(2 * c[1] + 82) +
             ") of file \"data.bin\".\n"},
        {"root cut short, all saves",
         int16_t(root.first),
         CHAIN_END,
         "",
         {"/a"},
         // The walk's line alone: the export reads the root as the walk
         // followed it, and says nothing of its own.
         "/: its chain has 1 cluster, its 4 entries need 2.\n"},
        {"table read time-out",
         -1,
         0,
         ",read-timeout=18",
         {"SAVE"},
         "Pages 18 to 19 could not be read.\n"},
    };
    const card_image pristine = card;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        card = pristine;
        if (k.cluster >= 0) card_set_table(&card, k.cluster, k.value);
        write_card();
        tool_result r = smexport(k.args, k.sim);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, k.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(list_folder(out), std::vector<std::string>{});
    }
}

// An entry whose mode makes it both a file and a directory, or neither,
// has no chain the walk followed: the save is refused with the walk's line
// of that entry, in every form of the export.
TEST_F(Smexport, AnEntryOfNoKindIsRefusedWithTheWalksLine) {
    card_node root = two_saves();
    build(root);
    const std::string prefix = "Save \"SAVE\" not exported: ";
    const struct {
        const char *what;
        const char *entry;
        uint16_t mode;
        std::string err;
    } cases[] = {
        {"a save that is a file too", "SAVE", 0x8437,
         prefix + "/SAVE: its mode 8437 marks it as both a file and a directory.\n"},
        {"a file of neither kind", "SAVE/data.bin", 0x8487,
         prefix + "/SAVE/data.bin: its mode 8487 marks it as neither a file nor a directory.\n"},
    };
    const card_image pristine = card;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        card = pristine;
        const card_node *n = card_find(root, k.entry);
        uint8_t *e = card_entry(&card, n->entry_cluster, n->entry_index);
        e[0] = uint8_t(k.mode);
        e[1] = uint8_t(k.mode >> 8);
        write_card();
        for (const std::vector<std::string> &args :
             std::vector<std::vector<std::string>>{{"SAVE"}, {"/d", "SAVE", out}}) {
            tool_result r = smexport(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, k.err);
            EXPECT_EQ(list_folder(out), std::vector<std::string>{});
        }
    }
}

// A file that cannot be written in full: the old one stays as it was and
// nothing else is left behind.
TEST_F(Smexport, WriteFailureKeepsTheOldFile) {
    card_node root = two_saves();
    build(root);
    write_card();
    write_file(out + "/SAVE.psu", "old contents");
    tool_call call = export_call({"/f", "SAVE"});
    call.file_size_limit = 4096;
    tool_result r = run_export(call);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Save \"SAVE\" not exported: can not write \"SAVE.psu\".\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(out + "/SAVE.psu"), "old contents");
    EXPECT_EQ(list_folder(out), std::vector<std::string>{"SAVE.psu"});
}

// The simulated card's image under the name the save would get: refused,
// and the image is left as it was.
TEST_F(Smexport, TheCardsOwnFileIsNeverWritten) {
    card_node root = two_saves();
    build(root);
    write_card();
    const std::string own = out + "/SAVE.psu";
    const std::string bytes = read_file(image);
    write_file(own, bytes);
    const sim_run own_card = sim_card(own, stats);
    tool_result r = run_export(sim_call(own_card, "smexport", {"/f", "SAVE"}, out));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can not use file \"SAVE.psu\": it is the card's own file (SMLINK_PORT).\n");
    EXPECT_TRUE(read_file(own) == bytes);
    EXPECT_EQ(list_folder(out), std::vector<std::string>{"SAVE.psu"});
    // With /a, named as the folder and the save make it.
    r = run_export(sim_call(own_card, "smexport", {"/f", "/a", out}, out));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Can not use file \"" + out +
                         "/SAVE.psu\": it is the card's own file (SMLINK_PORT).\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(read_file(own) == bytes);
}

TEST_F(Smexport, NamesThatCanNotBeFileNames) {
    card_node root = card_dir("", {card_dir("A/B", {card_file("f", 1)}),
                                   card_dir("tab\there", {card_file("g", 2)}),
                                   card_dir("", {card_file("h", 3)}), card_dir("plain")});
    build(root);
    write_card();
    const std::string bytes = read_file(image);
    tool_result r = smexport({"/a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.err,
        "Note: the save \"A/B\" is written as A_B.psu, since its name can not be a file name.\n"
        "Note: the save \"tab?here\" is written as tab_here.psu, since its name can not be a "
        "file name.\n"
        "Note: the save \"\" is written as _.psu, since its name can not be a file name.\n");
    EXPECT_EQ(r.out, export_line("A/B", 1, 1, "A_B.psu") +
                         export_line("tab?here", 1, 2, "tab_here.psu") +
                         export_line("", 1, 3, "_.psu") + export_line("plain", 0, 0, "plain.psu"));
    EXPECT_EQ(list_folder(out),
              (std::vector<std::string>{"A_B.psu", "_.psu", "plain.psu", "tab_here.psu"}));
    expect_psu_matches(bytes, "A/B", read_file(out + "/A_B.psu"));
    expect_psu_matches(bytes, "plain", read_file(out + "/plain.psu"));

    // One save named on the command line gets the same file name.
    remove_tree(out + "/A_B.psu");
    r = smexport({"A/B"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, export_line("A/B", 1, 1, "A_B.psu"));
    expect_psu_matches(bytes, "A/B", read_file(out + "/A_B.psu"));
}

// Two saves whose file names come out the same: the second is not written
// over the first.
TEST_F(Smexport, OneFileIsNeverWrittenTwice) {
    card_node root =
        card_dir("", {card_dir("X/Y", {card_file("f", 1)}), card_dir("X_Y", {card_file("g", 2)})});
    build(root);
    write_card();
    tool_result r = smexport({"/f", "/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Save \"X_Y\" not exported: X_Y.psu was written for another save of "
                         "this run.\n"),
              std::string::npos)
        << r.err;
    expect_psu_matches(read_file(image), "X/Y", read_file(out + "/X_Y.psu"));
}

// An interrupt in the middle of a save: the saves before it stay written,
// the one under way leaves no file, and no later save is started.
TEST_F(Smexport, InterruptKeepsWhatWasWritten) {
    card_node root = card_dir("", {card_dir("A", {card_file("a", 100)}),
                                   card_dir("B", {card_file("big", 2000000)}),
                                   card_dir("C", {card_file("c", 100)})});
    build(root);
    write_card();
    write_file(out + "/B.psu", "old B");
    tool_call call = export_call({"/f", "/a"});
    call.signal_after_stdout = SIGINT;
    call.signal_when = "A: ";
    tool_result r = run_export(call);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, export_line("A", 1, 100, "A.psu"));
    EXPECT_NE(r.err.find("Interrupted"), std::string::npos) << r.err;
    EXPECT_EQ(list_folder(out), (std::vector<std::string>{"A.psu", "B.psu"}));
    EXPECT_EQ(read_file(out + "/B.psu"), "old B");
}

TEST_F(Smexport, CardThatIsNoMemoryCard) {
    card_node root = two_saves();
    card_build(&card, root, "Not a card at all");
    write_card();
    tool_result r = smexport({"SAVE"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "This can not be a PlayStation2 format.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(list_folder(out), std::vector<std::string>{});
}

// The format check is the lister's: versions 1100 and 1200 pass without a
// word, any other is warned about and the save is exported all the same.
TEST_F(Smexport, VersionWarningOnlyForUnknownVersions) {
    const struct {
        const char *volume;
        const char *err;
    } cases[] = {
        {"Sony PS2 Memory Card Format 1.1.0.0", ""},
        {"Sony PS2 Memory Card Format 1.2.0.0", ""},
        {"Sony PS2 Memory Card Format 1.3.0.0", "Warning:Unknown version: 1300\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volume);
        card_init(&card);
        card_node root = two_saves();
        card_build(&card, root, c.volume);
        write_card();
        tool_result r = smexport({"/f", "SAVE"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(file_exists(out + "/SAVE.psu"));
    }
}

TEST_F(Smexport, CommandLines) {
    const std::string usage = "Usage: smexport [/b] [/f] [/m] [/g] <save> [<file>]\n"
                              "       smexport [/b] [/f] [/m] [/g] /a [<folder>]\n";
    const struct {
        std::vector<std::string> args;
        std::string err_end; // what stderr ends with
    } cases[] = {
        {{}, ""},
        {{"/a", "one", "two"}, ""},
        {{"save", "file", "more"}, ""},
        {{"/x", "save"}, ""},
        {{"/a", dir + "/no/such/folder"},
         "Can not open folder \"" + dir + "/no/such/folder\".\nNo such file or directory\n"},
        // An output no file can take is refused before the card is read.
        {{"save", ""}, "Can not open file \"\".\nNo such file or directory\n"},
        {{"/f", "save", dir}, "Can not open file \"" + dir + "\".\nIs a directory\n"},
        {{"save", dir + "/no/such/x.psu"},
         "Can not open file \"" + dir + "/no/such/x.psu\".\nNo such file or directory\n"},
        {{"/g", "/m", "save"}, "/g writes a picture and /m a save file: give one of them.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.size());
        tool_call call;
        call.tool = "smexport";
        call.args = c.args;
        call.port = "none";
        tool_result r = run_tool(call);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (c.err_end.empty()) {
            // A line saying what was wrong, then the banner.
            EXPECT_EQ(r.err.rfind("smexport: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("\nsmexport Build:"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err_end);
        }
    }
}

// Exporting a save of about 100 KB costs at most 2 % of the port accesses
// of a full backup of the same card.
TEST_F(Smexport, PortAccessesOfOneSave) {
    card_node root =
        card_dir("", {card_dir("OTHER", {card_file("icon.sys", 964), card_file("big", 200000)}),
                      card_dir("SAVE100", {card_file("icon.sys", 964), card_file("view.ico", 33000),
                                           card_file("game.dat", 66000)})});
    build(root);
    write_card();
    tool_result r = smexport({"SAVE100"});
    ASSERT_EQ(r.status, 0) << r.err;
    const long exported = read_sim_stats(stats).accesses;

    ASSERT_EQ(
        run_on_sim(card_run(), sim_call(card_run(), "smbackup", {dir + "/backup.img"})).status, 0);
    const long full = read_sim_stats(stats).accesses;
    ASSERT_GT(full, 0);
    RecordProperty("export_accesses", std::to_string(exported));
    RecordProperty("backup_accesses", std::to_string(full));
    EXPECT_LE(double(exported), 0.02 * double(full)) << exported << " of " << full;
}

// --- the formats: .psu and .max from the shared cards ---

// A decoded save file must give the save as the card holds it: the save's
// name, every file in use with its data, and (for .psu, which keeps them)
// the entries byte for byte; a .max gets the console's modes.
void expect_decoded_matches(const std::string &image, const std::string &save,
                            const decoded_save &d, bool entries_kept) {
    SCOPED_TRACE("save " + save + " from " + d.format);
    ASSERT_EQ(d.status, 0) << d.reason;
    const std::string own = save_entry(image, save);
    EXPECT_EQ(name_in(d.entry), save);
    std::vector<std::string> files;
    for (const std::string &e : dir_entries(image, le32(own, 16), le32(own, 4))) {
        const std::string n = name_in(e);
        if (in_use(e) && n != "." && n != "..") files.push_back(e);
    }
    ASSERT_EQ(d.files.size(), files.size());
    if (entries_kept) {
        EXPECT_EQ(d.entry.substr(8), own.substr(8)); // all but mode... and length
        EXPECT_EQ(d.entry.substr(0, 4), own.substr(0, 4));
    } else {
        EXPECT_EQ(uint8_t(d.entry[0]) | uint8_t(d.entry[1]) << 8, 0x8427);
    }
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE("file " + name_in(files[i]));
        EXPECT_EQ(name_in(d.files[i].entry), name_in(files[i]));
        EXPECT_TRUE(d.files[i].data == file_data(image, le32(files[i], 16), le32(files[i], 4)));
        if (entries_kept)
            EXPECT_EQ(d.files[i].entry, files[i]);
        else
            EXPECT_EQ(uint8_t(d.files[i].entry[0]) | uint8_t(d.files[i].entry[1]) << 8, 0x8497);
    }
}

constexpr int64_t IMPORT_TIME = 1750000000;

// Every save of the shared cards, exported as .psu and as .max, decodes to
// the save as the card holds it; the .max, turned into a .psu, carries the
// same files as the .psu export.
TEST_F(Smexport, SharedCardsInEachFormat) {
    for (const char *name : {"saves.ps2", "full.ps2"}) {
        SCOPED_TRACE(name);
        if (!shared_card(name)) GTEST_SKIP() << "shared card " << name << " not found";
        const std::string bytes = read_file(image);
        const std::string max_out = dir + "/max";
        remove_tree(out);
        remove_tree(max_out);
        ASSERT_EQ(system(("mkdir " + out + " " + max_out).c_str()), 0);
        tool_result r = smexport({"/a"});
        EXPECT_EQ(r.status, 0) << r.err;
        r = smexport({"/a", "/m", max_out});
        EXPECT_EQ(r.status, 0) << r.err;
        for (const std::string &save : saves_of(bytes)) {
            const decoded_save psu = decode_save_bytes(read_file(out + "/" + save + ".psu"), 0);
            const decoded_save max =
                decode_save_bytes(read_file(max_out + "/" + save + ".max"), IMPORT_TIME);
            EXPECT_EQ(psu.format, ".psu");
            EXPECT_EQ(max.format, ".max");
            expect_decoded_matches(bytes, save, psu, true);
            expect_decoded_matches(bytes, save, max, false);
            EXPECT_NE(r.out.find(save + ": "), std::string::npos);
            EXPECT_NE(r.out.find(".max\n"), std::string::npos);
        }
    }
}

// The outside tool's .max files of the saves of saves.ps2 decode to the
// same files as this program's .psu exports of that card.
TEST_F(Smexport, OutsideMaxFilesMatchThePsuExports) {
    NEED_SHARED_CARD("saves.ps2");
    ASSERT_EQ(smexport({"/a"}).status, 0);
    const std::string bytes = read_file(image);
    int found = 0;
    for (const std::string &save : saves_of(bytes)) {
        const std::string max_path = std::string(SMLINK_CARDS_DIR) + "/" + save + ".max";
        if (!file_exists(max_path)) continue;
        found++;
        SCOPED_TRACE(save);
        const decoded_save max = decode_save_bytes(read_file(max_path), IMPORT_TIME);
        ASSERT_EQ(max.status, 0) << max.reason;
        EXPECT_FALSE(max.crc_wrong);
        const decoded_save psu = decode_save_bytes(read_file(out + "/" + save + ".psu"), 0);
        ASSERT_EQ(max.files.size(), psu.files.size());
        EXPECT_EQ(name_in(max.entry), name_in(psu.entry));
        for (size_t i = 0; i < psu.files.size(); i++) {
            EXPECT_EQ(name_in(max.files[i].entry), name_in(psu.files[i].entry));
            EXPECT_TRUE(max.files[i].data == psu.files[i].data) << name_in(psu.files[i].entry);
        }
        expect_decoded_matches(bytes, save, max, false);
    }
    EXPECT_EQ(found, 3);
}

TEST_F(Smexport, OneSaveAsMax) {
    card_node root = two_saves();
    build(root);
    set_creation_time(&card, *card_find(root, "SAVE"));
    write_card();
    const std::string bytes = read_file(image);
    tool_result r = smexport({"/m", "SAVE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, export_line("SAVE", 3, 964 + 5000, "SAVE.max"));
    expect_decoded_matches(bytes, "SAVE", decode_save_bytes(read_file(out + "/SAVE.max"), 0),
                           false);
    EXPECT_EQ(list_folder(out), std::vector<std::string>{"SAVE.max"});
    r = smexport({"/m", "SUB"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Save \"SUB\" not exported: it holds the sub-directory \"inner\", which a "
                     ".max file can not hold.\n");

    // Names a .max file has no room for (31 bytes at most), refused before
    // any file is made; a .psu takes them.
    const std::string long_save(32, 'S'), long_file(32, 'f');
    card_node wide = card_dir(
        "", {card_dir(long_save, {card_file("a", 1)}), card_dir("W", {card_file(long_file, 2)})});
    card_init(&card);
    build(wide);
    write_card();
    remove_tree(out);
    ASSERT_EQ(system(("mkdir " + out).c_str()), 0);
    const struct {
        std::string save, err;
    } cases[] = {
        {long_save,
         "Save \"" + long_save +
             "\" not exported: its name is longer than the 31 bytes a .max file holds.\n"},
        {"W", "Save \"W\" not exported: the name of its file \"" + long_file +
                  "\" is longer than the 31 bytes a .max file holds.\n"},
    };
    for (const auto &c : cases) {
        r = smexport({"/m", c.save});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(smexport({c.save}).status, 0);
    }
    EXPECT_EQ(list_folder(out), (std::vector<std::string>{long_save + ".psu", "W.psu"}));
}

// Files of one save whose chains share a cluster: the save is not written.
TEST_F(Smexport, SharedClustersAreDamage) {
    card_node root = card_dir(
        "", {card_dir("SAVE", {card_file("a", 5000), card_file("b", 3000), card_file("c", 10)})});
    build(root);
    const card_node *save = card_find(root, "SAVE");
    const card_node *a = card_find(root, "SAVE/a");
    const card_node *b = card_find(root, "SAVE/b");
    const card_node *c = card_find(root, "SAVE/c");
    const std::string prefix = "Save \"SAVE\" not exported: ";
    const struct {
        const char *what;
        const card_node *file;
        int16_t first; // the file's new first cluster
        std::string err;
    } cases[] = {
        {"a file in another's chain", b, a->chain[2],
         prefix + "/SAVE/b: cluster " + std::to_string(a->chain[2]) +
             " of its chain is also in the chain of /SAVE/a.\n"},
        {"two files on one chain", c, b->chain[0],
         prefix + "/SAVE/c: cluster " + std::to_string(b->chain[0]) +
             " of its chain is also in the chain of /SAVE/b.\n"},
        {"a file in the directory", a, save->chain[1],
         prefix + "/SAVE/a: cluster " + std::to_string(save->chain[1]) +
             " of its chain is also in the chain of /SAVE.\n"},
    };
    const card_image pristine = card;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        card = pristine;
        uint8_t *e = card_entry(&card, k.file->entry_cluster, k.file->entry_index);
        for (int i = 0; i < 4; i++) e[16 + i] = uint8_t(uint16_t(k.first) >> (8 * i));
        write_card();
        for (const char *format : {"", "/m"}) {
            std::vector<std::string> args{"SAVE"};
            if (*format) args.insert(args.begin(), format);
            tool_result r = smexport(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, k.err);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(list_folder(out), std::vector<std::string>{});
        }
    }
}

// Names that would make hidden files, and names longer than a file name.
TEST_F(Smexport, HiddenAndOverlongNames) {
    const std::string long_name(300, 'L');
    card_node root = card_dir("", {card_dir(".hidden", {card_file("f", 1)}),
                                   card_dir(long_name, {card_file("g", 2)}),
                                   card_dir("after", {card_file("h", 3)})});
    build(root);
    write_card();
    tool_result r = smexport({"/a"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Note: the save \".hidden\" is written as _.hidden.psu, since a file whose "
                     "name begins with \".\" is hidden.\n"
                     "Save \"" +
                         long_name +
                         "\" not exported: its file name is 304 bytes long, longer than a file "
                         "name can be (255).\n");
    EXPECT_EQ(r.out, export_line(".hidden", 1, 1, "_.hidden.psu") +
                         export_line("after", 1, 3, "after.psu"));
    EXPECT_EQ(list_folder(out), (std::vector<std::string>{"_.hidden.psu", "after.psu"}));
    // The same save named alone.
    r = smexport({long_name});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Save \"" + long_name +
                         "\" not exported: its file name is 304 bytes long, longer than a file "
                         "name can be (255).\n");
}

// The /a folder swapped for a link to another folder while the run is
// under way: every save still lands in the folder the run began with. The
// swap comes while the run waits on its question about B.psu, after A.psu
// is written: a state it can not leave before the answer.
TEST_F(Smexport, FolderSwappedDuringTheRun) {
    card_node root =
        card_dir("", {card_dir("A", {card_file("a", 100)}), card_dir("B", {card_file("b", 200)}),
                      card_dir("C", {card_file("c", 300)})});
    build(root);
    write_card();
    const std::string elsewhere = dir + "/elsewhere", moved = dir + "/moved";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    write_file(out + "/B.psu", "old B");
    tool_call call = export_call({"/a", out});
    call.cwd = dir;
    call.input = "y";
    call.input_after = "B.psu exists. Replace it?[y/n]";
    bool swapped = false;
    call.before_input = [&] {
        EXPECT_TRUE(file_exists(out + "/A.psu"));
        swapped =
            rename(out.c_str(), moved.c_str()) == 0 && symlink(elsewhere.c_str(), out.c_str()) == 0;
    };
    const tool_result r = run_export(call);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(list_folder(moved), (std::vector<std::string>{"A.psu", "B.psu", "C.psu"}));
    EXPECT_NE(read_file(moved + "/B.psu"), "old B");
    EXPECT_EQ(list_folder(elsewhere), std::vector<std::string>{});
}

// As a user without the right to write the output's folder: refused before
// the card is read.
TEST_F(Smexport, OutputNoFileCanTakeAsAnotherUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    card_node root = two_saves();
    build(root);
    write_card();
    const std::string shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    const std::string result = shared + "/result";
    const std::string closed = dir + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    // The other user runs a copy of the program in the test's own folder:
    // the build may lie where only root can enter (a checkout in a folder
    // of mode 700).
    const std::string program = dir + "/smexport";
    write_file(program, read_file(tool_path("smexport")));
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // Each with the system's reason under it.
        {{"--", "SAVE", "/x.psu"}, "Can not open file \"/x.psu\".\nPermission denied\n"},
        {{"SAVE", closed + "/x.psu"},
         "Can not open file \"" + closed + "/x.psu\".\nPermission denied\n"},
        {{"/a", closed}, "Can not open folder \"" + closed + "\".\nPermission denied\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string stats_file = shared + "/stats";
        unlink(stats_file.c_str());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child becomes nobody, runs the program and hands back what
            // it saw through a file.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
            // A temporary folder the other user can not reach either.
            if (access(program.c_str(), X_OK) != 0) _exit(4);
            tool_call call;
            call.tool = program;
            call.args = c.args;
            call.port = "sim:" + image + ",readonly,stats=" + stats_file;
            call.cwd = shared;
            const tool_result r = run_tool(call);
            write_file(result, std::to_string(r.status) + "\n" + r.err);
            _exit(0);
        }
        int ws = 0;
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        if (WIFEXITED(ws) && WEXITSTATUS(ws) == 4)
            GTEST_SKIP() << "another user can not reach the temporary folder " << dir;
        ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
        EXPECT_EQ(read_file(result), "1\n" + c.err);
        EXPECT_TRUE(sim_untouched(stats_file));
        EXPECT_FALSE(file_exists("/x.psu"));
    }
}

// The test above run from a build that only root may enter: a folder of
// mode 700 holds the programs, as a checkout in root's home folder does.
TEST_F(Smexport, AnotherUserTestRunsFromAClosedBuild) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const std::string closed = dir + "/root-only", bin = closed + "/bin";
    ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    write_file(bin + "/smexport", read_file(tool_path("smexport")));
    ASSERT_EQ(chmod((bin + "/smexport").c_str(), 0755), 0);
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    FILE *p = popen(("SMLINK_TEST_BIN_DIR='" + bin + "' '" + self +
                     "' --gtest_filter=Smexport.OutputNoFileCanTakeAsAnotherUser 2>&1")
                        .c_str(),
                    "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) output.append(chunk, n);
    EXPECT_EQ(pclose(p), 0) << output;
    EXPECT_TRUE(contains(output, "[  PASSED  ] 1 test")) << output;
    EXPECT_FALSE(contains(output, "SKIPPED")) << output;
}

} // namespace
