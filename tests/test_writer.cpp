// smimport and smdelete on the simulated card: saves put on and taken off in
// place, every refusal leaving the card untouched, the console's journal
// completed by the tools and by the test's own rendering of the console's
// recovery, and a power cut at every erase and program of an import, a
// replace, a delete and an attribute change leaving each save as it was
// before or as it is after.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "cardbytes.h"
#include "cardwalk.h"
#include "pageecc.h"
#include "psubuild.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

// The power-cut loops read and drop many card images; a small quarantine
// keeps the sanitized test process small, so that starting each tool (a
// fork of it) stays cheap.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=8";
}
#endif

namespace {

constexpr size_t PAGE = 528;
constexpr size_t BLOCK = 16 * PAGE;

// The ECC of the page at byte `at`, made again after its data changed.
void reseal_page(std::string &image, size_t at) {
    ecc_fix_page(reinterpret_cast<uint8_t *>(&image[at]));
}

void put_le32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + size_t(i)] = char(v >> (8 * i));
}

// --- the card image, read directly ---

std::vector<int32_t> chain_of(const std::string &image, uint32_t first) {
    return chain_from(image, first);
}

std::vector<std::string> dir_entries(const std::string &image, uint32_t first, uint32_t count) {
    return entries_in(image, chain_from(image, first), count);
}
std::vector<std::string> root_of(const std::string &image) {
    return dir_entries(image, 0, le32(cluster_of(image, 0), 4));
}
std::string name_in(const std::string &entry) {
    return std::string(entry.c_str() + 64, strnlen(entry.c_str() + 64, 32));
}
uint16_t mode_of(const std::string &entry) {
    return uint16_t(uint8_t(entry[0]) | uint8_t(entry[1]) << 8);
}
int free_clusters(const std::string &image) {
    int n = 0;
    for (int32_t c = 0; c < 8001; c++)
        if (!(table_entry(image, c) & 0x80000000)) n++;
    return n;
}

// --- .psu files made by the test ---

struct file_def {
    std::string name;
    size_t size;
};

std::string entry_bytes(uint16_t mode, uint32_t length, const std::string &name) {
    return psu_entry(mode, length, name);
}

std::string make_psu(const std::string &save, const std::vector<file_def> &files,
                     uint64_t seed = 1) {
    std::vector<psu_file> with_data;
    for (const file_def &f : files)
        with_data.push_back({f.name, random_bytes((f.size + 7) / 8 * 8, seed++).substr(0, f.size)});
    return psu_of(save, with_data);
}

// The first-cluster fields of every entry of a .psu, zeroed: they name the
// card's clusters, the rest must round-trip byte for byte.
std::string without_clusters(std::string psu) {
    auto clear = [&](size_t at) {
        if (at + 20 <= psu.size()) psu.replace(at + 16, 4, 4, '\0');
    };
    clear(0);
    clear(512);
    clear(1024);
    size_t at = 1536;
    for (uint32_t i = 2; psu.size() >= 512 && i < le32(psu, 4) && at + 512 <= psu.size(); i++) {
        clear(at);
        at += 512 + (size_t(le32(psu, at + 4)) + 1023) / 1024 * 1024;
    }
    return psu;
}

// --- the console's recovery (cardwalk.h), on the image ---

bool journal_clear(const std::string &image) {
    return image.substr(1022 * BLOCK, 2 * PAGE) == std::string(2 * PAGE, '\xFF');
}

// --- running the tools ---

class Writer : public TestDir {
  protected:
    std::string stats = path("stats.txt");

    // An empty card as the fixtures format one.
    std::string fresh_card(const std::string &name = "card.img") {
        card_image card;
        card_node root;
        EXPECT_TRUE(card_preset("empty", &card, &root));
        EXPECT_TRUE(card_write(&card, path(name)));
        return path(name);
    }

    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &image, const std::string &options = "", bool check = true) {
        sim_run card = sim_card(image, stats, "", false, options);
        card.kept_to_protocol = check;
        return run_on_sim(card, sim_call(card, tool, args, dir));
    }

    std::string put_psu(const std::string &name, const std::string &bytes) {
        write_file(path(name), bytes);
        return path(name);
    }

    // The save exported from the card ("" when the card has no such save).
    std::string exported(const std::string &image, const std::string &save) {
        const std::string out = path("export.psu");
        const tool_result r = run("smexport", {"/f", save, out}, image, ",readonly");
        if (r.status != 0) return "";
        const std::string bytes = read_file(out);
        remove(out.c_str());
        return bytes;
    }

    // Every save on the card, by name, without their first-cluster fields.
    std::map<std::string, std::string> all_saves(const std::string &image) {
        const std::string folder = path("all");
        remove_tree(folder);
        mkdir(folder.c_str(), 0755);
        const tool_result r = run("smexport", {"/f", "/a", folder}, image, ",readonly");
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> saves;
        for (const std::string &n : names_in(folder))
            saves[n.substr(0, n.size() - 4)] = without_clusters(read_file(folder + "/" + n));
        remove_tree(folder);
        return saves;
    }

    // Every save on the card as smexport /d writes it, by name: each entry
    // below the save folder with its time, and each file's bytes.
    std::map<std::string, std::string> all_folders(const std::string &image) {
        const std::string folder = path("all");
        remove_tree(folder);
        mkdir(folder.c_str(), 0755);
        const tool_result r = run("smexport", {"/f", "/a", "/d", folder}, image, ",readonly");
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> saves;
        for (const std::string &n : names_in(folder)) saves[n] = folder_text(folder + "/" + n);
        remove_tree(folder);
        return saves;
    }
    static std::string folder_text(const std::string &folder) {
        std::string text;
        for (const std::string &n : names_in(folder)) {
            const std::string full = folder + "/" + n;
            struct stat st {};
            lstat(full.c_str(), &st);
            text += n + " " + std::to_string(st.st_mtime) + "\n";
            text += S_ISDIR(st.st_mode) ? "{" + folder_text(full) + "}" : read_file(full);
        }
        return text;
    }
};

TEST_F(Writer, RoundTripOfTheSharedCards) {
    for (const char *card : {"saves.ps2", "full.ps2", "nested.ps2"}) {
        SCOPED_TRACE(card);
        const std::string source = path(card);
        ASSERT_TRUE(unpack_outside_card(card, source));
        const std::string in = path("in");
        mkdir(in.c_str(), 0755);
        // A save holding a sub-directory has no .psu form: refused with its
        // line, the others exported.
        const bool nested = std::string(card) == "nested.ps2";
        const tool_result exported = run("smexport", {"/f", "/a", in}, source, ",readonly");
        ASSERT_EQ(exported.status, nested ? 1 : 0) << exported.err;
        if (nested) {
            EXPECT_EQ(exported.err, "Save \"BESLES-52021RACE\" not exported: it holds the "
                                    "sub-directory \"REPLAYS\", which a .psu file can not hold.\n");
        }
        std::vector<std::string> files;
        std::map<std::string, std::string> before;
        for (const std::string &n : names_in(in)) {
            files.push_back(in + "/" + n);
            before[n.substr(0, n.size() - 4)] = without_clusters(read_file(files.back()));
        }
        ASSERT_FALSE(before.empty());
        // A card that smformat has just formatted, and smcheck finds clean.
        const std::string image = path("card.img");
        write_file(image, blank_image());
        ASSERT_EQ(run("smformat", {"/f"}, image).status, 0);
        EXPECT_EQ(run("smcheck", {}, image).status, 0);
        const tool_result r = run("smimport", files, image);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(report_of(r.out)).size(), before.size());
        EXPECT_TRUE(contains(r.out, "Block#0006/1024\r")) << "progress";
        const tool_result check = run("smcheck", {}, image);
        EXPECT_EQ(check.status, 0) << check.out;
        EXPECT_EQ(all_saves(image), before);
        const tool_result listing = run("smdir", {}, image, ",readonly");
        EXPECT_EQ(listing.status, 0) << listing.err;
        for (const auto &[name, bytes] : before)
            EXPECT_TRUE(contains(listing.out, " " + name + "\n"));
        // Each deleted in turn: clean after every delete.
        for (const auto &[name, bytes] : before) {
            const tool_result del = run("smdelete", {"/f", name}, image);
            EXPECT_EQ(del.status, 0) << del.err;
            const tool_result after = run("smcheck", {}, image);
            EXPECT_EQ(after.out, "No faults found.\n") << name;
        }
        remove_tree(in);
    }
}

// The outside tool's .max files of the saves of saves.ps2 go onto a fresh
// card through the one decode entry: the same files with the same bytes as
// the card they came from (the format keeps no times or modes).
TEST_F(Writer, MaxFilesOfTheSharedCard) {
    const std::string source = path("saves.ps2");
    ASSERT_TRUE(unpack_outside_card("saves.ps2", source));
    auto contents = [](const std::string &image) {
        std::map<std::string, std::string> saves;
        for (const std::string &e : root_of(image)) {
            const std::string name = name_in(e);
            if (!(mode_of(e) & 0x8000) || !(mode_of(e) & 0x20) || name == "." || name == "..")
                continue;
            std::string files;
            const std::vector<std::string> entries = dir_entries(image, le32(e, 16), le32(e, 4));
            for (size_t i = 2; i < entries.size(); i++) {
                if (!(mode_of(entries[i]) & 0x8000)) continue;
                std::string data;
                if (le32(entries[i], 4) > 0)
                    for (int32_t n : chain_from(image, le32(entries[i], 16)))
                        data += cluster_of(image, n);
                files += name_in(entries[i]) + '/' + data.substr(0, le32(entries[i], 4)) + '/';
            }
            saves[name] = files;
        }
        return saves;
    };
    const std::string image = fresh_card();
    std::vector<std::string> files;
    for (const char *max : {"BASLUS-21005QUEST.max", "BESLES-52021RACE.max", "BISLPM-65100PUZ.max"})
        files.push_back(std::string(SMLINK_CARDS_DIR) + "/" + max);
    const tool_result r = run("smimport", files, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(contents(read_file(image)), contents(read_file(source)));
    EXPECT_EQ(run("smcheck", {}, image).status, 0);
}

TEST_F(Writer, ImportedEntriesFollowTheConsole) {
    const std::string image = fresh_card();
    const std::string psu =
        put_psu("a.psu", make_psu("SAVE-A", {{"icon.sys", 964}, {"empty", 0}, {"DATA", 3000}}));
    const tool_result r = run("smimport", {psu}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "SAVE-A: 3 files, 3964 bytes imported.\n");
    const std::string card = read_file(image);
    const std::vector<std::string> root = root_of(card);
    ASSERT_EQ(root.size(), 3u);
    const std::string &save = root[2];
    EXPECT_EQ(name_in(save), "SAVE-A");
    EXPECT_EQ(le32(save, 4), 5u);
    const std::vector<std::string> entries = dir_entries(card, le32(save, 16), 5);
    // "." points at the root and names the save's index there; ".." copies
    // the root's own "."; an empty file has no cluster.
    EXPECT_EQ(mode_of(entries[0]), 0x8427);
    EXPECT_EQ(le32(entries[0], 16), 0u);
    EXPECT_EQ(le32(entries[0], 20), 2u);
    EXPECT_EQ(le32(entries[1], 16), le32(root[0], 16));
    EXPECT_EQ(le32(entries[1], 20), le32(root[0], 20));
    EXPECT_EQ(name_in(entries[3]), "empty");
    EXPECT_EQ(le32(entries[3], 16), 0xFFFFFFFFu);
    EXPECT_EQ(mode_of(entries[4]), 0x8497);
    EXPECT_TRUE(journal_clear(card));
    // The root's modified time is now, in Japan time (the hour may have
    // turned since); the save keeps the times of its .psu.
    const time_t japan = time(nullptr) + 9 * 3600;
    struct tm now {};
    gmtime_r(&japan, &now);
    EXPECT_LE((now.tm_hour - uint8_t(root[0][24 + 3]) + 24) % 24, 1);
    EXPECT_EQ(save.substr(8, 8), read_file(psu).substr(8, 8));
    EXPECT_EQ(save.substr(24, 8), read_file(psu).substr(24, 8));
    // The save took 3 directory clusters, 1 + 3 data clusters and a new
    // root cluster.
    EXPECT_EQ(free_clusters(card), 8000 - 8);
}

TEST_F(Writer, RootGrowsAndReusesFreedSlots) {
    const std::string image = fresh_card();
    for (const char *name : {"S1", "S2", "S3"}) {
        const tool_result r = run(
            "smimport", {put_psu(std::string(name) + ".psu", make_psu(name, {{"f", 100}}))}, image);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string card = read_file(image);
    // Five entries need three root clusters: the root was given two.
    EXPECT_EQ(root_of(card).size(), 5u);
    EXPECT_EQ(chain_from(card, 0).size(), 3u);

    ASSERT_EQ(run("smdelete", {"/f", "S2"}, image).status, 0);
    card = read_file(image);
    const std::vector<std::string> root = root_of(card);
    ASSERT_EQ(root.size(), 5u); // the length does not shrink
    EXPECT_EQ(mode_of(root[3]), 0x8427 & ~0x8000);
    EXPECT_EQ(name_in(root[3]), "S2");

    const tool_result r = run("smimport", {put_psu("S4.psu", make_psu("S4", {{"g", 10}}))}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    card = read_file(image);
    EXPECT_EQ(root_of(card).size(), 5u);
    EXPECT_EQ(name_in(root_of(card)[3]), "S4");
    EXPECT_EQ(chain_from(card, 0).size(), 3u);

    // S3's entry lies in the root's third cluster, in another block than
    // the root's "." (which takes the time in a write of its own): deleted,
    // then its slot taken again.
    ASSERT_NE((chain_from(card, 0)[2] + 41) / 8, 5);
    ASSERT_EQ(run("smdelete", {"/f", "S3"}, image).status, 0);
    ASSERT_EQ(run("smimport", {put_psu("S5.psu", make_psu("S5", {{"h", 2000}}))}, image).status, 0);
    card = read_file(image);
    EXPECT_EQ(name_in(root_of(card)[4]), "S5");
    EXPECT_EQ(exported(image, "S3"), "");
    EXPECT_EQ(without_clusters(exported(image, "S5")), without_clusters(read_file(path("S5.psu"))));
    EXPECT_EQ(run("smcheck", {}, image).status, 0);
}

TEST_F(Writer, DeleteFreesEveryChainAndMarksTheEntries) {
    const std::string image = fresh_card();
    ASSERT_EQ(run("smimport",
                  {put_psu("a.psu", make_psu("KEEP", {{"k", 5000}})),
                   put_psu("b.psu", make_psu("GONE", {{"x", 2048}, {"y", 1}, {"z", 0}}))},
                  image)
                  .status,
              0);
    const std::string before = read_file(image);
    const int free_before = free_clusters(before);
    std::string gone;
    for (const std::string &e : root_of(before))
        if (name_in(e) == "GONE") gone = e;
    ASSERT_FALSE(gone.empty());
    const std::vector<std::string> files = dir_entries(before, le32(gone, 16), 5);

    const tool_result r = run("smdelete", {"/f", "GONE"}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "GONE deleted.\n");
    const std::string after = read_file(image);
    // 3 directory clusters and 2 + 1 data clusters come free.
    EXPECT_EQ(free_clusters(after), free_before + 6);
    for (int32_t n : chain_from(before, le32(gone, 16))) EXPECT_EQ(table_entry(after, n) >> 31, 0u);
    const std::vector<int32_t> dir_chain = chain_from(before, le32(gone, 16));
    for (size_t i = 2; i < 5; i++) {
        const std::string e = cluster_of(after, dir_chain[i / 2]).substr(512 * (i % 2), 512);
        EXPECT_EQ(mode_of(e), mode_of(files[i]) & ~0x8000) << name_in(e);
    }
    EXPECT_EQ(exported(image, "GONE"), "");
    EXPECT_NE(exported(image, "KEEP"), "");
    EXPECT_TRUE(journal_clear(after));
}

// Directory clusters are taken as the console takes them: a save's next
// directory cluster only when the entry that needs it is created, after the
// data of the entries before it.
TEST_F(Writer, DirectoryClustersInterleaveWithTheData) {
    const std::string image = fresh_card();
    ASSERT_EQ(run("smimport",
                  {put_psu("a.psu", make_psu("SAVE", {{"one", 1024}, {"two", 46 * 1024}, {"three", 10}}))},
                  image)
                  .status,
              0);
    const std::string card = read_file(image);
    const std::string save = root_of(card)[2];
    const int32_t a = int32_t(le32(save, 16));
    EXPECT_EQ(chain_from(card, uint32_t(a)), (std::vector<int32_t>{a, a + 1, a + 49}));
    const std::vector<std::string> files = dir_entries(card, uint32_t(a), 5);
    EXPECT_EQ(le32(files[2], 16), uint32_t(a + 2));
    EXPECT_EQ(le32(files[3], 16), uint32_t(a + 3));
    EXPECT_EQ(chain_from(card, uint32_t(a + 3)).back(), a + 48);
    EXPECT_EQ(le32(files[4], 16), uint32_t(a + 50));
}

// A save holding sub-directories at two depths is deleted whole: every
// entry below the save marked deleted, every chain freed, the card clean.
TEST_F(Writer, DeleteOfASaveWithSubDirectories) {
    card_image card;
    card_init(&card);
    card_node root = card_dir("", {card_dir("KEEP", {card_file("k", 700)}),
                                   card_dir("S", {card_file("f", 3000),
                                                  card_dir("D", {card_file("g", 1500),
                                                                 card_dir("E", {card_file("h", 0)})}),
                                                  card_file("i", 10)})});
    card_build(&card, root);
    card_finish(&card);
    const std::string image = path("card.img");
    ASSERT_TRUE(card_write(&card, image));
    const std::string before = read_file(image);
    const tool_result r = run("smdelete", {"/f", "S"}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = read_file(image);
    int freed = 0;
    for (const char *p : {"S", "S/f", "S/D", "S/D/g", "S/D/E", "S/D/E/h", "S/i"}) {
        SCOPED_TRACE(p);
        const card_node *n = card_find(root, p);
        for (int16_t c : n->chain) EXPECT_EQ(table_entry(after, c) >> 31, 0u);
        freed += int(n->chain.size());
    }
    EXPECT_EQ(freed, 3 + 3 + 2 + 2 + 2 + 0 + 1);
    for (const char *d : {"S", "S/D", "S/D/E"}) {
        const card_node *n = card_find(root, d);
        const std::vector<std::string> below =
            entries_in(after, std::vector<int32_t>(n->chain.begin(), n->chain.end()),
                       uint32_t(n->children.size() + 2));
        for (size_t i = 2; i < below.size(); i++) EXPECT_EQ(mode_of(below[i]) & 0x8000, 0) << d;
    }
    EXPECT_EQ(free_clusters(after), free_clusters(before) + freed);
    EXPECT_NE(exported(image, "KEEP"), "");
    EXPECT_EQ(run("smcheck", {}, image).status, 0);
}

// smdelete SAVE/PATH: one file or one empty sub-directory inside a save,
// after the question; everything else is refused untouched.
TEST_F(Writer, DeleteInsideASave) {
    struct delete_case {
        const char *path;
        int status;
        const char *err; // the whole of stderr
    };
    const std::vector<delete_case> cases = {
        {"RPG-QUEST/slot2.sav", 0, ""},
        {"RPG-QUEST/backup/slot1.old", 0, ""},
        {"RPG-QUEST/empty", 0, ""},
        {"RPG-QUEST/backup", 1, "The directory \"RPG-QUEST/backup\" is not empty; it is not deleted.\n"},
        {"RPG-QUEST/none", 1, "There is no file \"RPG-QUEST/none\" on the card.\n"},
        {"RPG-QUEST/icon.sys/x", 1, "There is no file \"RPG-QUEST/icon.sys/x\" on the card.\n"},
        {"NONE/x", 1, "There is no file \"NONE/x\" on the card.\n"},
        {"RPG-QUEST/.", 1,
         "\"RPG-QUEST/.\" names no file of a save: its part \".\" can not be a card name: it is "
         "\".\" or \"..\".\n"},
        {"RPG-QUEST/..", 1,
         "\"RPG-QUEST/..\" names no file of a save: its part \"..\" can not be a card name: it "
         "is \".\" or \"..\".\n"},
        {"RPG-QUEST//slot1.sav", 1,
         "\"RPG-QUEST//slot1.sav\" names no file of a save: its part \"\" can not be a card "
         "name: it is empty.\n"},
        {"RPG-QUEST/backup/", 1,
         "\"RPG-QUEST/backup/\" names no file of a save: its part \"\" can not be a card name: "
         "it is empty.\n"},
        {"RPG-QUEST/0123456789012345678901234567890X", 1,
         "\"RPG-QUEST/0123456789012345678901234567890X\" names no file of a save: its part "
         "\"0123456789012345678901234567890X\" can not be a card name: it is longer than 31 "
         "bytes.\n"},
    };
    card_image card;
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    card_init(&card);
    card_find(root, "RPG-QUEST")->children.push_back(card_dir("empty"));
    card_build(&card, root);
    card_finish(&card);
    const std::string base = path("base.img"), image = path("card.img");
    ASSERT_TRUE(card_write(&card, base));
    for (const delete_case &c : cases) {
        SCOPED_TRACE(c.path);
        write_file(image, read_file(base));
        // Declined at the question: nothing changes.
        tool_result r = run("smdelete", {c.path}, image);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_file(image) == read_file(base));
        r = run("smdelete", {"/f", c.path}, image);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_TRUE(read_file(image) == read_file(base));
            continue;
        }
        EXPECT_EQ(report_of(r.out), std::string(c.path) + " deleted.\n");
        EXPECT_EQ(run("smcheck", {}, image).out, "No faults found.\n");
        // The entry is gone, its clusters free, every other file kept.
        std::string parent = c.path;
        parent.resize(parent.rfind('/'));
        const std::string name = std::string(c.path).substr(parent.size() + 1);
        const card_node *gone = card_find(root, c.path);
        const card_node *holder = card_find(root, parent);
        const std::string after = read_file(image);
        const std::vector<std::string> entries =
            entries_in(after, std::vector<int32_t>(holder->chain.begin(), holder->chain.end()),
                       uint32_t(holder->children.size() + 2));
        for (const std::string &e : entries) {
            if (name_in(e) == name) {
                EXPECT_EQ(mode_of(e) & 0x8000, 0);
            }
        }
        for (int16_t n : gone->chain) EXPECT_EQ(table_entry(after, n) >> 31, 0u);
        EXPECT_EQ(free_clusters(after), free_clusters(read_file(base)) + int(gone->chain.size()));
    }
}

TEST_F(Writer, ReplaceOnlyWithF) {
    const std::string image = fresh_card();
    ASSERT_EQ(
        run("smimport", {put_psu("old.psu", make_psu("SAVE", {{"d", 9000}}, 1))}, image).status, 0);
    const std::string old_export = exported(image, "SAVE");
    const std::string new_psu = put_psu("new.psu", make_psu("SAVE", {{"d", 4000}, {"e", 10}}, 7));
    const std::string before = read_file(image);
    tool_result r = run("smimport", {new_psu}, image);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The card already holds the save SAVE; /f replaces it.\n");
    EXPECT_TRUE(read_file(image) == before);

    r = run("smimport", {"/f", new_psu}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string after = read_file(image);
    EXPECT_EQ(without_clusters(exported(image, "SAVE")), without_clusters(read_file(new_psu)));
    EXPECT_NE(exported(image, "SAVE"), old_export);
    // The old save's 2 + 9 clusters are free again, the new one's 2 + 4 + 1 taken.
    EXPECT_EQ(free_clusters(after), free_clusters(before) + 11 - 7);
    EXPECT_EQ(root_of(after).size(), 3u);
}

// A save name with control bytes is shown as a listing on a terminal shows
// it, each such byte as '?', in every line of the run; the card gets the
// name as it is.
TEST_F(Writer, ControlBytesOfANameAreShownAsQuestionMarks) {
    const std::string image = fresh_card();
    const std::string name = "A\x1b[2J\nB";
    const std::string psu = put_psu("c.psu", make_psu(name, {{"d", 10}}));
    tool_result r = run("smimport", {psu}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "A?[2J?B: 1 file, 10 bytes imported.\n");
    r = run("smimport", {psu}, image);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The card already holds the save A?[2J?B; /f replaces it.\n");
    r = run("smimport", {"/i", psu}, image);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "A?[2J?B: on the card already, skipped.\n");
    EXPECT_EQ(root_of(read_file(image)).size(), 3u);
    EXPECT_NE(exported(image, name), "");
}

// With /i a save the card holds already is skipped with one line and the
// rest go on; /f does not make /i replace it. Without /i the run refuses
// before it writes anything.
TEST_F(Writer, ImportSkipsSavesOnTheCardWithI) {
    const std::string image = fresh_card();
    ASSERT_EQ(
        run("smimport", {put_psu("old.psu", make_psu("SAVE", {{"d", 9000}}, 1))}, image).status, 0);
    const std::string old_export = exported(image, "SAVE");
    const std::string again = put_psu("new.psu", make_psu("SAVE", {{"d", 4000}}, 7));
    const std::string other = put_psu("other.psu", make_psu("OTHER", {{"e", 10}}, 3));
    const std::string before = read_file(image);
    tool_result r = run("smimport", {again, other}, image);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The card already holds the save SAVE; /f replaces it.\n");
    EXPECT_TRUE(read_file(image) == before);
    for (const std::vector<std::string> &options : {std::vector<std::string>{"/i"}, {"/i", "/f"}}) {
        SCOPED_TRACE(options.back());
        write_file(image, before);
        std::vector<std::string> args = options;
        args.insert(args.end(), {again, other});
        r = run("smimport", args, image);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(report_of(r.out),
                  "SAVE: on the card already, skipped.\nOTHER: 1 file, 10 bytes imported.\n");
        EXPECT_EQ(exported(image, "SAVE"), old_export);
        EXPECT_NE(exported(image, "OTHER"), "");
    }
}

// A file for another tool: a save file given to a tool that takes card
// images, a card image given to smimport. One more line names the tool.
TEST_F(Writer, FilesForAnotherToolNameIt) {
    const std::string image = fresh_card();
    const std::string before = read_file(image);
    put_psu("save.psu", make_psu("SAVE", {{"d", 900}}, 1));
    write_file(path("copy.ps2"), before);
    write_file(path("copy.mc2"), data_bytes_of(before));
    const std::string save_hint = "\"save.psu\" is a save file: smimport puts it onto the card.\n";
    const struct {
        const char *tool;
        std::vector<std::string> args;
        std::string last_line;
    } rows[] = {
        {"smrestore", {"/f", "save.psu"}, save_hint},
        {"smupdate", {"/f", "save.psu"}, save_hint},
        {"smverify", {"save.psu"}, save_hint},
        {"smimport",
         {"copy.ps2"},
         "\"copy.ps2\" has the size of a card image: smrestore writes it onto the card, smupdate "
         "only what changed.\n"},
        {"smimport",
         {"copy.mc2"},
         "\"copy.mc2\" has the size of a card image: smrestore writes it onto the card, smupdate "
         "only what changed.\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.tool) + " " + row.args.back());
        const tool_result r = run(row.tool, row.args, image);
        EXPECT_EQ(r.status, 1);
        const std::vector<std::string> lines = lines_of(r.err);
        ASSERT_GE(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines.back() + "\n", row.last_line) << r.err;
        EXPECT_TRUE(read_file(image) == before);
    }
}

TEST_F(Writer, ANameTheRootHoldsAsAFileIsRefused) {
    card_image card;
    card_init(&card);
    card_node root = card_dir("", {card_file("SAVE", 100)});
    card_build(&card, root);
    card_finish(&card);
    const std::string image = path("card.img");
    ASSERT_TRUE(card_write(&card, image));
    const std::string before = read_file(image);
    for (const char *force : {"/b", "/f"}) {
        const tool_result r =
            run("smimport", {force, put_psu("s.psu", make_psu("SAVE", {{"a", 10}}))}, image);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The card's root holds a file named SAVE; the save is not "
                         "imported.\n");
        EXPECT_TRUE(read_file(image) == before);
    }
}

TEST_F(Writer, RefusalsWriteNothing) {
    const std::string ok = make_psu("GOOD", {{"a", 1500}, {"b", 20}});
    std::string beyond = ok;
    put_le32(beyond, 1536 + 4, 999999); // file a's length beyond the data
    std::string long_name = ok;
    long_name.replace(64, 32, std::string(32, 'N'));
    std::string slash = make_psu("A/B", {{"a", 1}});
    std::string dotdot = make_psu("..", {{"a", 1}});
    std::string file_slash = make_psu("GOOD", {{"x/y", 1}});
    struct refusal {
        const char *what;
        std::string psu;
        std::string err;
    };
    const std::vector<refusal> cases = {
        {"truncated", ok.substr(0, 1536 + 512 + 100),
         "file \"a\" gives 1500 bytes, but the file ends after 100 of them"},
        {"no entries", ok.substr(0, 1000), "it ends after 1000 bytes, before its first three"},
        {"length beyond the data", beyond, "file \"a\" gives 999999 bytes, but the file ends"},
        {"32-byte name", long_name, "can not be a card name"},
        {"slash", slash, "the save's name \"A/B\" can not be a card name: it holds a '/'"},
        {"dot dot", dotdot, "the save's name \"..\" can not be a card name: it is \".\" or \"..\""},
        {"slash in a file name", file_slash, "(\"x/y\") can not be a card name: it holds a '/'"},
        {"entry count cut", ok.substr(0, 1536 + 512 + 2048),
         "it ends after 4096 bytes, inside the entry of file 2 of 2"},
    };
    const std::string image = fresh_card();
    const std::string before = read_file(image);
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = put_psu("x.psu", c.psu);
        const tool_result r = run("smimport", {file}, image, "", false);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Can not import " + file + ": ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_TRUE(sim_untouched(stats)) << "checked before the card is touched";
    }
    EXPECT_TRUE(read_file(image) == before);
    // A good save after a bad one: nothing of either is written.
    const tool_result r =
        run("smimport", {put_psu("g.psu", ok), put_psu("bad.psu", ok.substr(0, 900))}, image, "",
            false);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(image) == before);
}

TEST_F(Writer, ExactlyTheFreeSpaceAndOneByteMore) {
    // A card with all but a little of its space taken by one large save,
    // and a root of ".", "..", FILL with a slot left in its second cluster.
    card_image card;
    card_init(&card);
    card_node root = card_dir("", {card_dir("FILL", {card_file("big", 7890 * 1024)})});
    card_build(&card, root);
    card_finish(&card);
    const std::string image = path("card.img");
    ASSERT_TRUE(card_write(&card, image));
    const int free_now = free_clusters(read_file(image));
    ASSERT_GT(free_now, 50);
    // A save of 2 directory clusters and the rest in data takes the free
    // space exactly.
    const size_t exact = size_t(free_now - 2) * 1024;
    const std::string too_big = put_psu("big.psu", make_psu("MORE", {{"d", exact + 1}}));
    const std::string before = read_file(image);
    const tool_result r = run("smimport", {too_big}, image);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Not enough free space for MORE: it needs " + std::to_string(free_now + 1) +
                         " KB, " + std::to_string(free_now) + " KB are free.\n");
    EXPECT_TRUE(read_file(image) == before);
    const tool_result fits =
        run("smimport", {put_psu("fit.psu", make_psu("MORE", {{"d", exact}}))}, image);
    ASSERT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(free_clusters(read_file(image)), 0);
    // Replacing it with a smaller save needs room for the new one first: the
    // refusal says why the old save's space does not count.
    const std::string full = read_file(image);
    const tool_result replace =
        run("smimport", {"/f", put_psu("less.psu", make_psu("MORE", {{"d", 5 * 1024}}))}, image);
    EXPECT_EQ(replace.status, 1);
    EXPECT_EQ(replace.err, "Not enough free space for MORE: it needs 7 KB, 0 KB are free; the old "
                           "save's space is freed only after the new one is complete.\n");
    EXPECT_TRUE(read_file(image) == full);
}

TEST_F(Writer, DeleteRefusalsAndTheQuestion) {
    const std::string image = fresh_card();
    ASSERT_EQ(run("smimport", {put_psu("a.psu", make_psu("A", {{"f", 10}}))}, image).status, 0);
    const std::string before = read_file(image);
    // A name the root does not hold fails the run before anything is written.
    tool_result r = run("smdelete", {"/f", "A", "NONE"}, image);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "There is no save \"NONE\" on the card.\n");
    EXPECT_TRUE(read_file(image) == before);
    const sim_run on_card = sim_card(image, stats);
    tool_call call = sim_call(on_card, "smdelete", {"A"});
    call.input = "n";
    r = run_on_sim(on_card, call);
    EXPECT_EQ(r.status, 1);
    // The answer ends the question's line, once.
    const std::string asked = "Delete A from the card?[y/n]\n";
    ASSERT_GE(r.err.size(), asked.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - asked.size()), asked) << r.err;
    EXPECT_TRUE(read_file(image) == before);
    call.input = "y";
    r = run_on_sim(on_card, call);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(exported(image, "A"), "");
    // A root entry named "." beyond the root's own two is no save either.
    card_image card;
    card_init(&card);
    card_node root = card_dir("", {card_dir(".", {card_file("f", 10)})});
    card_build(&card, root);
    card_finish(&card);
    const std::string odd = path("odd.img");
    ASSERT_TRUE(card_write(&card, odd));
    const std::string odd_before = read_file(odd);
    r = run("smdelete", {"/f", "."}, odd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "There is no save \".\" on the card.\n");
    EXPECT_TRUE(read_file(odd) == odd_before);
}

// A save the writer can not take apart safely is left as it is.
// A name longer than the 32 bytes a console gives one is matched as the
// listing reads it, up to its zero byte.
TEST_F(Writer, ALongNameIsTakenAsTheListingReadsIt) {
    card_image card;
    card_node root;
    ASSERT_TRUE(card_preset("sound", &card, &root));
    const std::string image = path("card.img");
    ASSERT_TRUE(card_write(&card, image));
    const std::string name = std::string(31, 'L') + "-long-directory-name";
    tool_result r = run("smdelete", {"/f", name}, image);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), name + " deleted.\n");
    r = run("smdir", {"/s"}, image);
    EXPECT_FALSE(contains(r.out, name)) << r.out;
    EXPECT_EQ(run("smcheck", {}, image).out, "No faults found.\n");
}

TEST_F(Writer, DamagedSavesAreNotDeleted) {
    struct damage {
        const char *what;
        const char *err;
    };
    const std::vector<damage> cases = {
        {"free cluster", "of its chain is marked free. Nothing was changed.\n"},
        {"loop", "comes back to cluster"},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.what);
        card_image card;
        card_init(&card);
        card_node root = card_dir("", {card_dir("S", {card_file("f", 3000)})});
        card_build(&card, root);
        const card_node *f = card_find(root, "S/f");
        if (std::string(c.what) == "free cluster") card_set_table(&card, f->chain[1], CLUSTER_FREE);
        if (std::string(c.what) == "loop")
            card_set_table(&card, f->chain[2], CHAIN_NEXT | uint32_t(f->chain[0]));
        card_finish(&card);
        const std::string image = path("card.img");
        ASSERT_TRUE(card_write(&card, image));
        const std::string before = read_file(image);
        const tool_result r = run("smdelete", {"/f", "S"}, image);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, c.err)) << r.err;
        EXPECT_TRUE(read_file(image) == before);
    }
}

TEST_F(Writer, CardsOfAnotherLayoutAreRefused) {
    std::string image = read_file(fresh_card());
    // alloc_end 8127: a card whose backup block moved down.
    put_le32(image, 0x38, 8127);
    reseal_page(image, 0);
    write_file(path("card.img"), image);
    const tool_result r =
        run("smimport", {put_psu("a.psu", make_psu("A", {{"f", 10}}))}, path("card.img"));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "The card's file system is not laid out as a standard 8 MB card "
                                "(alloc_end is 8127, not 8135); it is not changed.\n"))
        << r.err;
    EXPECT_TRUE(read_file(path("card.img")) == image);
}

// A root whose "." counts one entry more than its chain holds is left as it
// is by both writers.
TEST_F(Writer, ARootLongerThanItsChainIsNotChanged) {
    std::string image = read_file(fresh_card());
    const size_t root_page = size_t(41 * 2) * PAGE; // relative cluster 0
    put_le32(image, root_page + 4, 3);              // 3 entries in 1 cluster of 2
    reseal_page(image, root_page);
    write_file(path("card.img"), image);
    const std::string psu = put_psu("a.psu", make_psu("A", {{"f", 10}}));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{psu}, std::vector<std::string>{"/f", "A"}}) {
        const tool_result r =
            run(args.size() == 1 ? "smimport" : "smdelete", args, path("card.img"));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "/: its chain has 1 cluster, its 3 entries need 2. Nothing "
                                    "was changed.\n"))
            << r.err;
        EXPECT_TRUE(read_file(path("card.img")) == image);
    }
}

// A journal left on the card by hand: the copy of block 5 (the root) with a
// changed root, and the marks. Readers say so and read on; a writer
// completes it first.
TEST_F(Writer, PendingJournal) {
    const std::string image = fresh_card();
    ASSERT_EQ(run("smimport", {put_psu("a.psu", make_psu("A", {{"f", 10}}))}, image).status, 0);
    const std::string base = read_file(image);
    for (const bool committed : {true, false}) {
        SCOPED_TRACE(committed ? "committed" : "incomplete");
        std::string card = base;
        card.replace(1023 * BLOCK, BLOCK, card.substr(5 * BLOCK, BLOCK));
        uint8_t mark[PAGE];
        uint8_t data[512] = {5, 0, 0, 0x80};
        ecc_make_page(mark, data);
        card.replace(1022 * BLOCK, PAGE, reinterpret_cast<const char *>(mark), PAGE);
        if (committed)
            card.replace(1022 * BLOCK + PAGE, PAGE, reinterpret_cast<const char *>(mark), PAGE);
        // The cut came during the block's erase: its first 8 pages erased.
        if (committed) card.replace(5 * BLOCK, 8 * PAGE, 8 * PAGE, '\xFF');
        write_file(image, card);

        const std::string line =
            committed ? "The card holds an interrupted write of block 5; smimport, "
                        "smdelete or smcheck /r completes it.\n"
                      : "The card holds an incomplete copy of block 5 from an interrupted write; "
                        "the block is as it was, and smimport, smdelete or smcheck /r drops the "
                        "copy.\n";
        const tool_result listing = run("smdir", {}, image, ",readonly");
        EXPECT_TRUE(contains(listing.err, line)) << listing.err;
        const tool_result e = run("smexport", {"/f", "A", path("x.psu")}, image, ",readonly");
        EXPECT_TRUE(contains(e.err, line)) << e.err;
        if (!committed) {
            EXPECT_EQ(e.status, 0);
            EXPECT_EQ(listing.status, 0);
        }

        // Either writer completes it first, then does its own work.
        const tool_result r =
            committed ? run("smimport", {put_psu("b.psu", make_psu("B", {{"g", 10}}))}, image)
                      : run("smdelete", {"/f", "NONE"}, image);
        EXPECT_EQ(report_of(r.out), committed ? "Completed an interrupted write of block 5.\n"
                                                "B: 1 file, 10 bytes imported.\n"
                                              : "Dropped an incomplete copy of block 5.\n");
        const std::string after = read_file(image);
        EXPECT_TRUE(journal_clear(after));
        if (!committed) {
            EXPECT_TRUE(after.substr(5 * BLOCK, BLOCK) == base.substr(5 * BLOCK, BLOCK));
        }
        EXPECT_EQ(run("smcheck", {}, image).status, 0);
        EXPECT_NE(exported(image, "A"), "");
        EXPECT_FALSE(contains(run("smdir", {}, image, ",readonly").err, "interrupted"));
    }
}

TEST_F(Writer, VerifiedImportAndDelete) {
    const std::string image = fresh_card();
    const std::string psu = put_psu("a.psu", make_psu("A", {{"f", 40000}}));
    tool_result r = run("smimport", {"/v", psu}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_clusters(exported(image, "A")), without_clusters(read_file(psu)));
    r = run("smdelete", {"/f", "/v", "A"}, image);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A cell that does not hold its first charge, in the root's block and in
// the journal's copy of it: /v reads each back and programs it again.
TEST_F(Writer, VerifyReprogramsAJournaledBlockThatReadsBackWrong) {
    const std::string psu = put_psu("a.psu", make_psu("A", {{"f", 3000}}));
    // Page 82 holds the root's ".", byte 4 its length (2, then 3): bit 2
    // reading as 1 makes it 6 or 7.
    ASSERT_EQ(run("smimport", {"/v", psu}, fresh_card()).status, 0);
    const long sound_operations = read_sim_stats(stats).operations;
    for (const char *page : {"82", "16370"}) {
        SCOPED_TRACE(page);
        const std::string image = fresh_card();
        const std::string weak = std::string(",weak-bit=") + page + ":4:2:1";
        const tool_result r = run("smimport", {"/v", psu}, image, weak);
        ASSERT_EQ(r.status, 0) << r.err;
        // The block read back wrong was erased and programmed again.
        EXPECT_GT(read_sim_stats(stats).operations, sound_operations);
        const std::string card = read_file(image);
        EXPECT_EQ(le32(cluster_of(card, 0), 4), 3u);
        EXPECT_EQ(without_clusters(exported(image, "A")), without_clusters(read_file(psu)));
        EXPECT_EQ(run("smcheck", {}, image).status, 0);
    }
    const std::string image = fresh_card();
    ASSERT_EQ(run("smimport", {psu}, image, ",weak-bit=82:4:2").status, 0);
    EXPECT_NE(le32(cluster_of(read_file(image), 0), 4), 3u) << "the weak bit shows without /v";
    // A journal copy that never reads back right stops the write before
    // the block itself is touched: the save is not on the card, and what
    // was written before it is only lost clusters.
    const std::string stuck = fresh_card();
    const tool_result r = run("smimport", {"/v", psu}, stuck, ",weak-bit=16370:4:2");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Verify failed: block#1023 reads back different")) << r.err;
    EXPECT_EQ(le32(cluster_of(read_file(stuck), 0), 4), 2u);
    EXPECT_EQ(run("smcheck", {"/r"}, stuck).status, 0);
    EXPECT_EQ(run("smcheck", {}, stuck).status, 0);
}

// A reader of standard output that goes away never stops the writing; a
// closed standard input declines the question.
TEST_F(Writer, SurroundingsOfAWritingRun) {
    const std::string image = fresh_card();
    const std::string psu = put_psu("a.psu", make_psu("A", {{"f", 30000}}));
    tool_call call;
    call.tool = "smimport";
    call.args = {psu};
    call.port = "sim:" + image + ",stats=" + stats;
    call.stdout_reader_stops = 1;
    tool_result r = run_tool(call);
    expect_no_violations(r, stats);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(without_clusters(exported(image, "A")), without_clusters(read_file(psu)));
    const std::string before = read_file(image);
    call = tool_call{};
    call.tool = "smdelete";
    call.args = {"A"};
    call.port = "sim:" + image + ",stats=" + stats;
    call.closed_fds = {0};
    r = run_tool(call);
    expect_no_violations(r, stats);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(image) == before);
}

TEST_F(Writer, InterruptFinishesTheBlockAndLeavesTheJournalClear) {
    const std::string image = fresh_card();
    const sim_run on_card = sim_card(image, stats);
    tool_call call = sim_call(on_card, "smimport",
                              {put_psu("a.psu", make_psu("A", {{"f", 1000}})),
                               put_psu("b.psu", make_psu("B", {{"g", 1000000}}))});
    call.signal_after_stdout = SIGINT;
    call.signal_when = "A: 1 file";
    const tool_result r = run_on_sim(on_card, call);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Interrupted")) << r.err;
    const std::string card = read_file(image);
    EXPECT_TRUE(journal_clear(card));
    EXPECT_EQ(without_clusters(exported(image, "A")), without_clusters(read_file(call.args[0])));
    EXPECT_EQ(exported(image, "B"), "");
}

// --- the power cut at every erase and program ---

// Every save of the card as the test's own walk sees it: the save's entry
// and each file's entry (first-cluster fields zeroed) and data.
std::map<std::string, std::string> saves_seen(const std::string &image) {
    return saves_of(walk_card(image));
}

class PowerCut : public Writer {
  public:
    // Saves as smexport /d writes them (for saves that hold sub-directories)
    // instead of .psu files.
    bool folders = false;

    // A fresh card holding the save OTHER and, when files are given, the
    // save SAVE with them.
    std::string other_and_save(const std::vector<file_def> &files = {}) {
        const std::string image = fresh_card();
        std::vector<std::string> psus{put_psu("o.psu", make_psu("OTHER", {{"o", 1500}}))};
        if (!files.empty()) psus.push_back(put_psu("s.psu", make_psu("SAVE", files, 3)));
        EXPECT_EQ(run("smimport", psus, image).status, 0);
        return image;
    }
    std::map<std::string, std::string> exports(const std::string &image) {
        return folders ? all_folders(image) : all_saves(image);
    }

    // Runs the operation (in byte mode, for speed) on a copy of the card for
    // N = 1, 2, ... until a run is no longer cut. After each cut the card is
    // recovered by the console's recovery (cardwalk.h), and separately by
    // smcheck /r, after which smcheck finds nothing and the test's own walk
    // finds no fault and no cluster lost; on both every save is as before or
    // as after. With shards, this run takes only the cuts N whose N - 1
    // leaves `shard` when divided by `shards`.
    void cut_at_every_step(const std::string &tool, const std::vector<std::string> &args,
                           const std::string &image, const std::string &save, int shard = 0,
                           int shards = 1) {
        const std::string base = read_file(image);
        const std::map<std::string, std::string> exported_before = exports(image);
        ASSERT_EQ(run(tool, args, image).status, 0);
        const auto operations = int(read_sim_stats(stats).operations);
        const std::map<std::string, std::string> exported_after = exports(image);
        ASSERT_NE(exported_before, exported_after);
        const std::map<std::string, std::string> before = saves_seen(base);
        const std::map<std::string, std::string> after = saves_seen(read_file(image));
        const std::string cut = path("cut.img"), base_file = path("base.img");
        write_file(base_file, base);
        int n = 1 + shard, cuts = 0;
        for (;; n += shards, cuts++) {
            SCOPED_TRACE("power cut at operation " + std::to_string(n));
            std::filesystem::copy_file(base_file, cut,
                                       std::filesystem::copy_options::overwrite_existing);
            const tool_result r = run(tool, args, cut, ",power-cut=" + std::to_string(n));
            if (r.status == 0) break;
            std::string console = read_file(cut);
            console_recovery(console);
            EXPECT_TRUE(journal_clear(console));
            // What the console sees: no fault (lost clusters and directory
            // clusters beyond a length lose nothing), each save before or after.
            for (const std::string &f : walk_card(console).faults) ADD_FAILURE() << f;
            expect_before_or_after(saves_seen(console), before, after, save);
            expect_mended_by_smcheck(cut, before, after, save);
            if (HasFailure()) return;
        }
        EXPECT_GT(n, 20) << "every step of the operation was cut";
        EXPECT_GT(n, operations) << "a run cut at step " << n << " of " << operations
                                 << " ended well";
        printf("%s: %d power cuts of %d operations, all clean after smcheck /r\n",
               testing::UnitTest::GetInstance()->current_test_info()->name(), cuts, operations);
        // The card as a cut in the last step leaves it, exported by smexport
        // after smcheck /r.
        std::filesystem::copy_file(base_file, cut,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(run(tool, args, cut, ",power-cut=" + std::to_string(operations)).status, 1);
        run("smcheck", {"/r"}, cut);
        // The save's own time is the moment of the run that wrote it.
        auto undated = [&](std::map<std::string, std::string> saves) {
            for (auto &[name, psu] : saves)
                if (!folders && psu.size() >= 32) psu.replace(24, 8, 8, '\0');
            return saves;
        };
        const std::map<std::string, std::string> last = exports(cut);
        EXPECT_TRUE(last == exported_before || undated(last) == undated(exported_after));
    }

    // The operation interrupted (SIGINT) at `moments` points of its run, each
    // once its output has reached a point chosen at random (seeded) among
    // those of a whole run: the writer completes the block under way and
    // stops; after smcheck /r the card is clean and every save as before or
    // as after.
    void interrupt_at_random_moments(const std::string &tool, const std::vector<std::string> &args,
                                     const std::string &image, const std::string &save, int moments,
                                     uint64_t seed, const std::string &what) {
        const std::string base = read_file(image);
        const std::string cut = path("cut.img");
        write_file(cut, base);
        const tool_result whole = run(tool, args, cut);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const std::map<std::string, std::string> before = saves_seen(base);
        const std::map<std::string, std::string> after = saves_seen(read_file(cut));
        std::mt19937_64 rng(seed);
        int stopped = 0;
        for (int i = 0; i < moments; i++) {
            const std::string shown = whole.out.substr(0, 1 + rng() % whole.out.size());
            SCOPED_TRACE("SIGINT once stdout shows \"" + shown + "\"");
            write_file(cut, base);
            const sim_run card = sim_card(cut, stats);
            tool_call call = sim_call(card, tool, args, dir);
            call.signal_after_stdout = SIGINT;
            call.signal_when = shown;
            const tool_result r = run_on_sim(card, call);
            if (r.status != 0) {
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(contains(r.err, "Interrupted")) << r.err;
                stopped++;
            }
            const std::string left = read_file(cut);
            EXPECT_TRUE(journal_clear(left));
            for (const std::string &f : walk_card(left).faults) ADD_FAILURE() << f;
            expect_before_or_after(saves_seen(left), before, after, save);
            expect_mended_by_smcheck(cut, before, after, save);
            if (HasFailure()) return;
        }
        printf("%s, %s (%s): %d interrupts (%d stopped the run), all clean after smcheck /r\n",
               testing::UnitTest::GetInstance()->current_test_info()->name(), tool.c_str(),
               what.c_str(), moments, stopped);
    }

    // Our tools: smcheck /r completes the journal and frees what was left
    // lost; then smcheck finds nothing, and neither does the test's walk.
    void expect_mended_by_smcheck(const std::string &cut,
                                  const std::map<std::string, std::string> &before,
                                  const std::map<std::string, std::string> &after,
                                  const std::string &save) {
        run("smcheck", {"/b", "/r"}, cut);
        const tool_result check = run("smcheck", {"/b"}, cut);
        EXPECT_EQ(check.out, "No faults found.\n") << check.err;
        const std::string ours = read_file(cut);
        const card_walk walk = walk_card(ours);
        EXPECT_TRUE(walk.journal_clear);
        for (const std::string &f : walk.faults) ADD_FAILURE() << f;
        EXPECT_TRUE(walk.lost.empty()) << walk.lost.size() << " clusters lost";
        EXPECT_TRUE(walk.beyond.empty()) << walk.beyond.size() << " directory clusters beyond";
        expect_before_or_after(saves_of(walk), before, after, save);
    }

    void expect_before_or_after(const std::map<std::string, std::string> &now,
                                const std::map<std::string, std::string> &before,
                                const std::map<std::string, std::string> &after,
                                const std::string &save) {
        auto get = [&](const std::map<std::string, std::string> &m) {
            const auto it = m.find(save);
            return it == m.end() ? std::string() : it->second;
        };
        // A change inside a save (a file deleted or added) dates the save's
        // own entry in the root in a write of its own, after the change (a
        // journaled write covers one block): a cut between them leaves the
        // new content under the old time.
        auto undated = [](std::string view) {
            if (view.size() >= 32) view.replace(24, 8, 8, '\0');
            return view;
        };
        if (save == "*") { // the whole card is the target
            EXPECT_TRUE(now == before || now == after)
                << "the card is neither as before nor as after";
            return;
        }
        const std::string s = get(now);
        EXPECT_TRUE(s == get(before) || s == get(after) ||
                    undated(s) == undated(get(after)))
            << "the save is neither as before nor as after";
        // Every other save is untouched.
        std::map<std::string, std::string> others = now, others_before = before;
        others.erase(save);
        others_before.erase(save);
        EXPECT_TRUE(others == others_before);
    }
};

// The new entry takes the last free slot of the root's last cluster.
TEST_F(PowerCut, Import) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = other_and_save();
    cut_at_every_step("smimport",
                      {"/b", put_psu("n.psu", make_psu("NEW", {{"a", 2100}, {"b", 0}}))}, image,
                      "NEW");
}

// The new entry goes beyond the root's length into a root cluster of
// another block than the root's ".": two journaled writes, the entry's
// first, the length's last.
TEST_F(PowerCut, ImportBeyondTheLengthInAnotherBlock) {
    const std::string image = fresh_card();
    for (const char *name : {"S1", "S2", "S3"})
        ASSERT_EQ(run("smimport",
                      {put_psu(std::string(name) + ".psu", make_psu(name, {{"f", 100}}))}, image)
                      .status,
                  0);
    std::string card = read_file(image);
    ASSERT_EQ(le32(cluster_of(card, 0), 4), 5u);
    const int32_t third = chain_from(card, 0)[2];
    ASSERT_NE((third + 41) / 8, 5);
    // Beyond the length, a stale entry that would look like a save if the
    // length grew before the new entry took its place.
    const size_t page = size_t(2 * (third + 41) + 1);
    card.replace(page * PAGE, 512, entry_bytes(0x8427, 2, "STALE"));
    reseal_page(card, page * PAGE);
    write_file(image, card);
    cut_at_every_step("smimport", {"/b", put_psu("n.psu", make_psu("NEW", {{"a", 700}}))}, image,
                      "NEW");
}

// The import needs a new root cluster: the table links it to the root's
// chain before the root's length grows, so a cut in between leaves a root
// chain longer than its entries need, which smcheck /r cuts back. The new
// cluster's table entry lies in the table block of the root's last
// cluster's, or (after a first save of 1,900 clusters) in another one,
// written after it.
TEST_F(PowerCut, ImportThatNeedsANewRootCluster) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    for (const size_t first : {size_t(100), size_t(1900 * 1024)}) {
        SCOPED_TRACE("a first save of " + std::to_string(first) + " bytes");
        const std::string image = fresh_card();
        ASSERT_EQ(run("smimport",
                      {"/b", put_psu("s1.psu", make_psu("S1", {{"f", first}})),
                       put_psu("s2.psu", make_psu("S2", {{"g", 100}}))},
                      image)
                      .status,
                  0);
        // ".", "..", S1, S2: two clusters full.
        ASSERT_EQ(chain_of(read_file(image), 0), (std::vector<int32_t>{0, 1}));
        cut_at_every_step("smimport", {"/b", put_psu("n.psu", make_psu("NEW", {{"a", 2100}}))},
                          image, "NEW");
        EXPECT_EQ(chain_of(read_file(image), 0).size(), 3u);
        if (HasFailure()) return;
    }
}

TEST_F(PowerCut, Replace) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = other_and_save({{"a", 3000}});
    cut_at_every_step("smimport",
                      {"/b", "/f", put_psu("n.psu", make_psu("SAVE", {{"a", 1200}}, 9))}, image,
                      "SAVE");
}

TEST_F(PowerCut, Delete) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = other_and_save({{"a", 3000}, {"b", 10}});
    cut_at_every_step("smdelete", {"/b", "/f", "SAVE"}, image, "SAVE");
}

TEST_F(PowerCut, DeleteOfOneFile) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = other_and_save({{"a", 3000}, {"b", 2100}});
    cut_at_every_step("smdelete", {"/b", "/f", "SAVE/b"}, image, "SAVE");
}

// A folder holding a sub-directory (with files of its own), imported as a
// new save: the writer makes every directory cluster and file in the
// console's order, each step cut.
TEST_F(PowerCut, FolderImport) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = other_and_save();
    const std::string folder = path("GAME");
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/SUB").c_str(), 0755);
    write_file(folder + "/a", random_bytes(2400, 4));
    write_file(folder + "/SUB/b", random_bytes(1100, 5).substr(0, 1100));
    write_file(folder + "/SUB/c", "");
    write_file(folder + "/d", random_bytes(8, 6));
    folders = true;
    cut_at_every_step("smimport", {"/b", folder}, image, "GAME");
}

// One file put into a save (/p), beside the files there.
TEST_F(PowerCut, ImportOfOneFile) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = other_and_save({{"a", 3000}});
    write_file(path("new.bin"), random_bytes(2100, 7).substr(0, 2050));
    cut_at_every_step("smimport", {"/b", "/p", "SAVE/new.bin", path("new.bin")}, image, "SAVE");
}

// smattr changes one entry's mode in one journaled write: on the save's
// root entry and on an entry in the save's directory.
TEST_F(PowerCut, Attributes) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    for (const char *name : {"SAVE", "SAVE/a"}) {
        SCOPED_TRACE(name);
        const std::string image =
            fresh_card(std::string(name == std::string("SAVE") ? "s" : "f") + ".img");
        ASSERT_EQ(run("smimport",
                      {put_psu("o.psu", make_psu("OTHER", {{"o", 1500}})),
                       put_psu("s.psu", make_psu("SAVE", {{"a", 3000}, {"b", 10}}, 3))},
                      image)
                      .status,
                  0);
        cut_at_every_step("smattr", {"/b", "+ph", "-w", name}, image, "SAVE");
        if (HasFailure()) return;
    }
}

// A format of a card holding saves (the root in three clusters, a save whose
// chains run across two of the tables' blocks): the card as before, or
// after smcheck /r the new, empty one; never a card without its superblock.
// A format takes about 1,200 erases and programs: the cuts are dealt out
// among shards that run side by side.
constexpr int FORMAT_CUT_SHARDS = 8;
class FormatCut : public PowerCut, public testing::WithParamInterface<int> {};

TEST_P(FormatCut, AtEveryStep) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = other_and_save({{"a", 3000}, {"b", 10}});
    ASSERT_EQ(
        run("smimport", {"/b", put_psu("big.psu", make_psu("BIG", {{"f", 1900 * 1024}}))}, image)
            .status,
        0);
    cut_at_every_step("smformat", {"/b", "/f"}, image, "*", GetParam(), FORMAT_CUT_SHARDS);
}
INSTANTIATE_TEST_SUITE_P(Shard, FormatCut, testing::Range(0, FORMAT_CUT_SHARDS));

// Until the new root is in place the old file system is whole: a cut in
// the journal's copy of the root's block, its commit mark included, leaves
// every block of the file system as it was; smcheck /r drops the
// incomplete copy and finds every save as before.
TEST_F(PowerCut, FormatKeepsTheOldCardUntilItsRootIsReplaced) {
    const std::string image = other_and_save({{"a", 3000}});
    const std::string base = read_file(image);
    // The root's block (5) is programmed in all its 16 pages, so that the
    // copy takes 16 programs: the copy block's erase, the pending mark,
    // the copy, the commit mark.
    for (size_t p = 80; p < 96; p++)
        ASSERT_NE(base.substr(p * PAGE, PAGE), std::string(PAGE, '\xFF')) << p;
    const std::map<std::string, std::string> before = all_saves(image);
    const std::string cut = path("cut.img");
    for (int n = 1; n <= 19; n++) {
        SCOPED_TRACE("power cut at operation " + std::to_string(n));
        write_file(cut, base);
        const tool_result r = run("smformat", {"/b", "/f"}, cut, ",power-cut=" + std::to_string(n));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "SmartMedia stopped answering at block#5")) << r.err;
        EXPECT_TRUE(read_file(cut).compare(0, 1022 * BLOCK, base, 0, 1022 * BLOCK) == 0);
        run("smcheck", {"/b", "/r"}, cut);
        const tool_result check = run("smcheck", {"/b"}, cut);
        EXPECT_EQ(check.out, "No faults found.\n") << check.err;
        EXPECT_TRUE(all_saves(cut) == before);
        if (HasFailure()) return;
    }
}

// When the superblock itself changes (a card of an older version, a block
// found bad by this format), its block is rewritten through the journal
// after the tables: a cut at each step from there on leaves a card that
// smcheck /r makes clean and empty.
TEST_F(PowerCut, FormatThatRewritesTheSuperblock) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    struct rewrite_case {
        const char *what;
        std::string options;
        bool old_version;
    };
    for (const rewrite_case &c : std::vector<rewrite_case>{
             {"a card of version 1.1.0.0", "", true},
             {"a block found bad", ",erase-fails=600", false},
         }) {
        SCOPED_TRACE(c.what);
        const std::string image = other_and_save({{"a", 3000}});
        std::string card = read_file(image);
        if (c.old_version) {
            card[0x1C + 2] = '1';
            reseal_page(card, 0);
            write_file(image, card);
        }
        const std::string cut = path("cut.img");
        write_file(cut, card);
        ASSERT_EQ(run("smformat", {"/b", "/f"}, cut, c.options).status, 0);
        const auto operations = int(read_sim_stats(stats).operations);
        const std::string formatted = read_file(cut);
        EXPECT_EQ(formatted.substr(0x1C, 8), std::string("1.2.0.0\0", 8));
        EXPECT_EQ(le32(formatted, 0xD0), c.old_version ? 0xFFFFFFFFu : 600u);
        // The superblock's block and, for the bad block, the table block
        // that marks it: the last 80 steps.
        for (int n = operations - 80; n <= operations; n++) {
            SCOPED_TRACE("power cut at operation " + std::to_string(n));
            write_file(cut, card);
            const tool_result r =
                run("smformat", {"/b", "/f"}, cut, c.options + ",power-cut=" + std::to_string(n));
            EXPECT_EQ(r.status, 1);
            run("smcheck", {"/b", "/r"}, cut);
            const tool_result check = run("smcheck", {"/b"}, cut);
            EXPECT_EQ(check.out, "No faults found.\n") << check.err;
            EXPECT_TRUE(all_saves(cut).empty());
            if (HasFailure()) return;
        }
    }
}

// Each operation of the sweeps above, interrupted at random moments.
TEST_F(PowerCut, InterruptAtRandomMoments) {
    if (fast_test_port())
        GTEST_SKIP() << "interrupts at moments of a run at the default port speed only";
    struct sweep {
        const char *what;
        std::vector<std::string> first; // the .psu files of the saves on the card
        std::string tool;
        std::vector<std::string> args;
        std::string target;
    };
    const std::string other = make_psu("OTHER", {{"o", 1500}});
    const std::string big = make_psu("S1", {{"f", 1900 * 1024}}),
                      small = make_psu("S2", {{"f", 100}});
    const std::string save = make_psu("SAVE", {{"a", 3000}, {"b", 10}}, 3);
    const std::string fresh = put_psu("n.psu", make_psu("NEW", {{"a", 2100}, {"b", 0}}));
    const std::string replacing = put_psu("r.psu", make_psu("SAVE", {{"a", 1200}}, 9));
    const sweep sweeps[] = {
        {"the last slot of a root cluster", {other}, "smimport", {"/b", fresh}, "NEW"},
        {"a new root cluster", {big, small}, "smimport", {"/b", fresh}, "NEW"},
        {"a replace", {other, save}, "smimport", {"/b", "/f", replacing}, "SAVE"},
        {"a delete", {other, save}, "smdelete", {"/b", "/f", "SAVE"}, "SAVE"},
        {"a format", {other, save, big}, "smformat", {"/b", "/f"}, "*"},
    };
    uint64_t seed = 23;
    for (const sweep &s : sweeps) {
        SCOPED_TRACE(s.what);
        const std::string image = fresh_card();
        for (const std::string &psu : s.first)
            ASSERT_EQ(run("smimport", {"/b", put_psu("first.psu", psu)}, image).status, 0);
        interrupt_at_random_moments(s.tool, s.args, image, s.target, 20, seed++, s.what);
        if (HasFailure()) return;
    }
}

// --- bringing back deleted saves ---

class Undelete : public PowerCut {
  protected:
    void import(const std::string &image, const std::string &save,
                const std::vector<file_def> &files, uint64_t seed = 1) {
        const tool_result r =
            run("smimport", {put_psu(save + ".psu", make_psu(save, files, seed))}, image);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void remove_save(const std::string &image, const std::string &save) {
        const tool_result r = run("smdelete", {"/f", save}, image);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The card holds these saves, as the test support builds them.
    void build(const std::string &image, std::vector<card_node> saves) {
        card_image card;
        card_init(&card);
        card_node root = card_dir("", std::move(saves));
        card_build(&card, root);
        card_finish(&card);
        ASSERT_TRUE(card_write(&card, image));
    }
    // Writes 4 bytes at `at` of relative cluster n's data, its page's ECC made again.
    void patch_cluster(const std::string &image, int32_t n, size_t at, uint32_t value) {
        std::string card = read_file(image);
        const size_t page = size_t(2 * (n + 41)) + at / 512;
        put_le32(card, page * PAGE + at % 512, value);
        reseal_page(card, page * PAGE);
        write_file(image, card);
    }
    // The cluster after n in a deleted chain: its free table entry keeps the link.
    static int32_t next_of(const std::string &image, uint32_t n) {
        return int32_t(table_entry(image, int32_t(n)) & 0x7FFFFFFF);
    }
    // The save of that name in use, entry by entry and byte by byte: every
    // entry (sub-directories' too, with their first clusters) and every
    // file's data; empty when the root holds no such save. A directory's
    // modified time is left out: deleting a file in it makes that now.
    static std::string tree_seen(const std::string &image, const std::string &save) {
        for (const std::string &e : root_of(image))
            if (name_in(e) == save && (mode_of(e) & 0x8020) == 0x8020) return tree_below(image, e);
        return "";
    }
    static std::string tree_below(const std::string &image, const std::string &entry) {
        std::string view = entry;
        const uint32_t length = le32(entry, 4);
        if (!(mode_of(entry) & 0x20)) {
            std::string data;
            if (length > 0)
                for (int32_t n : chain_from(image, le32(entry, 16))) data += cluster_of(image, n);
            return view + data.substr(0, length);
        }
        view.replace(24, 8, 8, '\0');
        const std::vector<std::string> entries = dir_entries(image, le32(entry, 16), length);
        for (size_t i = 0; i < entries.size(); i++) {
            if (i < 2)
                view += entries[i].substr(0, 24) + std::string(8, '\0') + entries[i].substr(32);
            else if (mode_of(entries[i]) & 0x8000)
                view += tree_below(image, entries[i]);
        }
        return view;
    }
    // The root entry of the save of that name (the last of that name) and its slot.
    std::string root_entry(const std::string &image, const std::string &save, size_t *slot) {
        const std::vector<std::string> root = root_of(read_file(image));
        std::string found;
        for (size_t i = 2; i < root.size(); i++)
            if (name_in(root[i]) == save) {
                found = root[i];
                *slot = i;
            }
        return found;
    }
};

// Each case makes its card, runs smundelete, and the saves it names in
// `back` must come out of smexport as they did before their delete; with
// status 1 the card is unchanged.
TEST_F(Undelete, Cases) {
    struct undelete_case {
        const char *what;
        std::function<void(const std::string &image, std::map<std::string, std::string> *kept)>
            make;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
        std::string listing; // smdir /s /u beforehand
    };
    auto keep = [this](const std::string &image, const std::string &save,
                       std::map<std::string, std::string> *kept) {
        (*kept)[save] = tree_seen(read_file(image), save);
        ASSERT_NE((*kept)[save], "");
    };
    const std::vector<undelete_case> cases = {
        {"delete then undelete",
         [&](const std::string &image, std::map<std::string, std::string> *kept) {
             import(image, "KEEP", {{ "k", 3000 }});
             import(image, "GONE", {{"x", 2048}, {"y", 1}, { "z", 0 }}, 5);
             keep(image, "GONE", kept);
             remove_save(image, "GONE");
         },
         {"GONE"},
         0,
         "GONE: 3 files, 2049 bytes recovered.\n",
         "",
         "GONE  -      6 KB  2000-08-05 12:34:56  slot 3  recoverable\n"},
        {"an import took some of its clusters, and the slot of another",
         [&](const std::string &image, std::map<std::string, std::string> *) {
             import(image, "FIRST", {{ "a", 2000 }});
             import(image, "SECOND", {{ "b", 3000 }}, 3);
             remove_save(image, "SECOND");
             remove_save(image, "FIRST");
             // Slot 2 and FIRST's 4 clusters (2 to 5), then 2 of SECOND's.
             import(image, "NEW", {{ "n", 4000 }}, 9);
         },
         {"SECOND", "FIRST"},
         1,
         "",
         "There is no deleted save \"FIRST\" on the card.\n"
         "\"SECOND\" can not come back: cluster 6 of the directory is in use by /NEW/n.\n",
         "SECOND  -      ? KB  2000-08-05 12:34:56  slot 3  lost: cluster 6 of the directory is in "
         "use "
         "by /NEW/n\n"},
        {"a live save carries the name again",
         [&](const std::string &image, std::map<std::string, std::string> *) {
             import(image, "BIG", {{ "b", 9000 }});
             import(image, "SAME", {{ "s", 100 }}, 4);
             remove_save(image, "BIG");
             remove_save(image, "SAME");
             import(image, "SAME", {{ "t", 200 }}, 8);
         },
         {"SAME"},
         1,
         "",
         "\"SAME\" (slot 3) can not come back: an entry in use carries its name.\n",
         "SAME  -      3 KB  2000-08-05 12:34:56  slot 3  recoverable (name in use)\n"},
        {"two deleted saves of one name",
         [&](const std::string &image, std::map<std::string, std::string> *) {
             import(image, "BIG", {{ "b", 9000 }});
             import(image, "DUP", {{ "s", 100 }}, 4);
             remove_save(image, "BIG");
             remove_save(image, "DUP");
             import(image, "DUP", {{ "t", 200 }}, 8);
             remove_save(image, "DUP");
         },
         {"DUP"},
         1,
         "",
         "2 deleted entries carry the name \"DUP\", in slots 2 and 3; /n<slot> takes one.\n",
         "DUP  -      3 KB  2000-08-05 12:34:56  slot 2  recoverable\n"
         "DUP  -      3 KB  2000-08-05 12:34:56  slot 3  recoverable\n"},
        {"the one in slot 3 of two",
         [&](const std::string &image, std::map<std::string, std::string> *kept) {
             import(image, "BIG", {{ "b", 9000 }});
             import(image, "DUP", {{ "s", 100 }}, 4);
             keep(image, "DUP", kept);
             remove_save(image, "BIG");
             remove_save(image, "DUP");
             import(image, "DUP", {{ "t", 200 }}, 8);
             remove_save(image, "DUP");
         },
         {"/n3", "DUP"},
         0,
         "DUP: 1 file, 100 bytes recovered.\n",
         "",
         ""},
        {"a chain that runs off the card",
         [&](const std::string &image, std::map<std::string, std::string> *) {
             import(image, "OFF", {{ "f", 3000 }});
             size_t slot = 0;
             const std::string e = root_entry(image, "OFF", &slot);
             remove_save(image, "OFF");
             // The file's entry (entry 2 of the save's directory) names a
             // cluster beyond the card.
             patch_cluster(image, next_of(read_file(image), le32(e, 16)), 16, 9000);
         },
         {"OFF"},
         1,
         "",
         "\"OFF\" can not come back: the chain of file \"f\" leads to cluster 9000, outside the "
         "card.\n",
         "OFF  -      ? KB  2000-08-05 12:34:56  slot 2  lost: the chain of file \"f\" leads to "
         "cluster 9000, outside the card\n"},
        {"two saves that claim one cluster, named together",
         [&](const std::string &image, std::map<std::string, std::string> *) {
             import(image, "ONE", {{ "a", 100 }});
             import(image, "TWO", {{ "b", 100 }}, 2);
             size_t slot = 0;
             const std::string one = root_entry(image, "ONE", &slot);
             const std::string two = root_entry(image, "TWO", &slot);
             const std::string card = read_file(image);
             const uint32_t a = le32(dir_entries(card, le32(one, 16), 3)[2], 16);
             remove_save(image, "ONE");
             remove_save(image, "TWO");
             // TWO's file names ONE's file's cluster.
             patch_cluster(image, next_of(read_file(image), le32(two, 16)), 16, a);
         },
         {"ONE", "TWO"},
         1,
         "",
         "\"ONE\" can not come back: cluster 4 is claimed by \"TWO\" too.\n"
         "\"TWO\" can not come back: cluster 4 is claimed by \"ONE\" too.\n",
         ""},
        {"a save with a sub-directory",
         [&](const std::string &image, std::map<std::string, std::string> *kept) {
             build(image, {card_dir("DEEP",
                                    {card_file("top", 1500),
                                     card_dir("SUB", {card_file("a", 3000), card_file("b", 0)})})});
             keep(image, "DEEP", kept);
             remove_save(image, "DEEP");
         },
         {"DEEP"},
         0,
         "DEEP: 3 files, 4500 bytes recovered.\n",
         "",
         "DEEP  -      9 KB  2000-08-05 12:34:56  slot 2  recoverable\n"},
        {"a file deleted on its own",
         [&](const std::string &image, std::map<std::string, std::string> *kept) {
             import(image, "SAVE", {{"a", 2000}, { "b", 700 }});
             keep(image, "SAVE", kept);
             remove_save(image, "SAVE/b");
         },
         {"SAVE/b"},
         0,
         "SAVE/b: 1 file, 700 bytes recovered.\n",
         "",
         "No deleted saves in the root.\n"},
        {"a sub-directory deleted on its own",
         [&](const std::string &image, std::map<std::string, std::string> *kept) {
             build(image, {card_dir("DEEP",
                                    {card_dir("SUB", {card_file("a", 3000), card_file("b", 0)})})});
             keep(image, "DEEP", kept);
             for (const char *path : {"DEEP/SUB/a", "DEEP/SUB/b", "DEEP/SUB"})
                 remove_save(image, path);
         },
         {"DEEP/SUB"},
         0,
         "DEEP/SUB: 2 files, 3000 bytes recovered.\n",
         "",
         ""},
        {"a deleted file whose name a file in use carries",
         [&](const std::string &image, std::map<std::string, std::string> *) {
             import(image, "SAVE", {{"a", 2000}, {"b", 700}, { "c", 1 }});
             remove_save(image, "SAVE/b");
             remove_save(image, "SAVE/a");
             // The new b takes a's slot, the first free one.
             write_file(path("b.bin"), "a new b");
             const tool_result r = run("smimport", {"/p", "SAVE/b", path("b.bin")}, image);
             ASSERT_EQ(r.status, 0) << r.err;
         },
         {"SAVE/b", "SAVE/c", "SAVE/d", "NONE/b"},
         1,
         "",
         "\"SAVE/b\" (slot 3) can not come back: an entry in use carries its name.\n"
         "The file or directory \"SAVE/c\" is not deleted.\n"
         "There is no deleted file or directory \"SAVE/d\" on the card.\n"
         "There is no save or directory \"NONE\" in use on the card.\n",
         ""},
        {"not deleted",
         [&](const std::string &image, std::map<std::string, std::string> *) {
             import(image, "LIVE", {{ "a", 100 }});
         },
         {"LIVE"},
         1,
         "",
         "The save \"LIVE\" is not deleted.\n",
         "No deleted saves in the root.\n"},
    };
    for (const undelete_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = fresh_card();
        std::map<std::string, std::string> kept;
        c.make(image, &kept);
        if (HasFailure()) return;
        if (!c.listing.empty()) {
            const tool_result listed = run("smdir", {"/s", "/u"}, image, ",readonly");
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_EQ(listed.out, c.listing);
        }
        const std::string before = read_file(image);
        const tool_result r = run("smundelete", c.args, image);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(report_of(r.out), c.out);
        EXPECT_EQ(r.err, c.err);
        if (c.status != 0) {
            EXPECT_TRUE(read_file(image) == before) << "the card was changed";
        }
        for (const auto &[save, bytes] : kept)
            EXPECT_TRUE(tree_seen(read_file(image), save) == bytes) << save;
        const tool_result check = run("smcheck", {}, image, ",readonly");
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }
}

// The deleted save of the outside tool's card comes back with its file as
// its clusters hold it.
TEST_F(Undelete, OldSaveOfTheSharedCard) {
    const std::string image = path("saves.ps2");
    ASSERT_TRUE(unpack_outside_card("saves.ps2", image));
    tool_result r = run("smdir", {"/s", "/u"}, image, ",readonly");
    EXPECT_EQ(r.out, "OLDSAVE  -      3 KB  2026-12-22 10:33:55  slot 5  recoverable\n");
    const std::string before = read_file(image);
    size_t slot = 0;
    const std::string e = root_entry(image, "OLDSAVE", &slot);
    // The deleted directory's second cluster holds the file's entry.
    const std::string gone = cluster_of(before, next_of(before, le32(e, 16))).substr(0, 512);
    const std::string data = cluster_of(before, int32_t(le32(gone, 16))).substr(0, 700);
    r = run("smundelete", {"OLDSAVE"}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "OLDSAVE: 1 file, 700 bytes recovered.\n");
    EXPECT_EQ(run("smcheck", {}, image, ",readonly").status, 0);
    const std::string psu = exported(image, "OLDSAVE");
    ASSERT_EQ(psu.size(), 3 * 512 + 512 + 1024u);
    EXPECT_EQ(psu.substr(4 * 512, 700), data);
    // Nothing else of the card changed but the table and the entries' modes.
    const std::map<std::string, std::string> saves = all_saves(image);
    EXPECT_EQ(saves.size(), 4u);
}

// A run cut before its last step leaves the save's clusters in use with
// nothing reaching them: refused until smcheck /r frees them, then whole.
TEST_F(Undelete, AfterACutBeforeTheRootEntry) {
    const std::string image = fresh_card();
    import(image, "SAVE", {{"a", 3000}});
    const std::string kept = exported(image, "SAVE");
    remove_save(image, "SAVE");
    ASSERT_EQ(run("smundelete", {"SAVE"}, image).status, 0);
    // The root entry deleted again by hand: the state after the table's and
    // the directory's writes.
    size_t slot = 0;
    const std::string e = root_entry(image, "SAVE", &slot);
    const std::string card = read_file(image);
    const int32_t root_cluster = chain_from(card, 0)[slot / 2];
    patch_cluster(image, root_cluster, 512 * (slot % 2), le32(e, 0) & ~0x8000u);
    const uint32_t dir_first = le32(e, 16);
    tool_result r = run("smundelete", {"SAVE"}, image);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\"SAVE\" can not come back: cluster " + std::to_string(dir_first) +
                         " of the directory is in use, though nothing reaches it (smcheck /r "
                         "frees it).\n");
    ASSERT_EQ(run("smcheck", {"/r"}, image).status, 0);
    r = run("smundelete", {"SAVE"}, image);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(exported(image, "SAVE") == kept);
    EXPECT_EQ(run("smcheck", {}, image, ",readonly").status, 0);
}

TEST_F(Undelete, CutAtEveryStep) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = fresh_card();
    import(image, "OTHER", {{ "o", 1500 }});
    import(image, "SAVE", {{"a", 3000}, {"b", 10}, { "c", 0 }}, 3);
    import(image, "LAST", {{ "l", 700 }}, 6);
    remove_save(image, "SAVE");
    cut_at_every_step("smundelete", {"/b", "SAVE"}, image, "SAVE");
}

// A file deleted on its own and brought back: the save without it or with it.
TEST_F(Undelete, CutAtEveryStepOfAFile) {
    if (fast_test_port())
        GTEST_SKIP() << "a power cut at every step: run at the default port speed only";
    const std::string image = fresh_card();
    import(image, "OTHER", {{ "o", 1500 }});
    import(image, "SAVE", {{"a", 2000}, {"b", 3000}, { "c", 10 }}, 3);
    remove_save(image, "SAVE/b");
    cut_at_every_step("smundelete", {"/b", "SAVE/b"}, image, "SAVE");
}

} // namespace
