// Saves as folders and single files of saves on the simulated card: every
// save of the shared cards out to a folder and back in (files, bytes and
// times to the second, checked against the card image read directly), a
// homebrew folder onto a freshly formatted card, the rules of replacing a
// folder, and the cases of one file out of and into a save.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cardbuild.h"
#include "cardbytes.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

// --- what a save holds, read from the card image or from a folder ---

// Path inside the save -> the file's bytes (a directory: "<dir>") and its
// modified time in seconds since 1970.
struct item {
    std::string bytes;
    int64_t time;
    bool operator==(const item &o) const { return bytes == o.bytes && time == o.time; }
};
using tree = std::map<std::string, item>;

uint16_t mode_of(const std::string &e) {
    return uint16_t(uint8_t(e[0]) | uint8_t(e[1]) << 8);
}
std::string name_in(const std::string &e) {
    return std::string(e.c_str() + 64, strnlen(e.c_str() + 64, 32));
}
// A card time (Japan time) as seconds since 1970.
int64_t card_time(const std::string &e) {
    struct tm tm {};
    tm.tm_sec = uint8_t(e[25]);
    tm.tm_min = uint8_t(e[26]);
    tm.tm_hour = uint8_t(e[27]);
    tm.tm_mday = uint8_t(e[28]);
    tm.tm_mon = uint8_t(e[29]) - 1;
    tm.tm_year = (uint8_t(e[30]) | uint8_t(e[31]) << 8) - 1900;
    return int64_t(timegm(&tm)) - 9 * 3600;
}

void card_dir_tree(const std::string &image, const std::string &dir_entry,
                   const std::string &prefix, tree *out) {
    const std::vector<std::string> entries =
        entries_in(image, chain_from(image, le32(dir_entry, 16)), le32(dir_entry, 4));
    for (size_t i = 2; i < entries.size(); i++) {
        const std::string &e = entries[i];
        if (!(mode_of(e) & 0x8000)) continue;
        const std::string path = prefix + name_in(e);
        if (mode_of(e) & 0x20) {
            (*out)[path] = {"<dir>", card_time(e)};
            card_dir_tree(image, e, path + "/", out);
            continue;
        }
        std::string data;
        if (le32(e, 4) > 0)
            for (int32_t n : chain_from(image, le32(e, 16))) data += cluster_of(image, n);
        (*out)[path] = {data.substr(0, le32(e, 4)), card_time(e)};
    }
}

// Every save of the card image by name, with its own time under "".
std::map<std::string, tree> card_saves(const std::string &image) {
    std::map<std::string, tree> saves;
    const std::string root_dot = cluster_of(image, 0).substr(0, 512);
    const std::vector<std::string> root = entries_in(image, chain_from(image, 0), le32(root_dot, 4));
    for (size_t i = 2; i < root.size(); i++) {
        const std::string &e = root[i];
        if (!(mode_of(e) & 0x8000) || !(mode_of(e) & 0x20)) continue;
        tree t;
        t[""] = {"<dir>", card_time(e)};
        card_dir_tree(image, e, "", &t);
        saves[name_in(e)] = t;
    }
    return saves;
}

void folder_tree(const std::string &folder, const std::string &prefix, tree *out) {
    for (const std::string &n : names_in(folder)) {
        const std::string full = folder + "/" + n;
        struct stat st {};
        EXPECT_EQ(lstat(full.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode)) {
            (*out)[prefix + n] = {"<dir>", int64_t(st.st_mtime)};
            folder_tree(full, prefix + n + "/", out);
        } else {
            (*out)[prefix + n] = {read_file(full), int64_t(st.st_mtime)};
        }
    }
}
tree folder_of(const std::string &folder) {
    tree t;
    struct stat st {};
    EXPECT_EQ(stat(folder.c_str(), &st), 0) << folder;
    t[""] = {"<dir>", int64_t(st.st_mtime)};
    folder_tree(folder, "", &t);
    return t;
}

// Directories keep a time of their own only as the export set it; the
// comparisons of content use the files and directories alike.
std::string describe(const tree &t) {
    std::string s;
    for (const auto &[path, i] : t)
        s += path + " " + std::to_string(i.bytes.size()) + " " + std::to_string(i.time) + "\n";
    return s;
}

class Folders : public TestDir {
  protected:
    std::string stats = path("stats.txt");

    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &image, const std::string &input = "") {
        sim_run card = sim_card(image, stats);
        tool_call call = sim_call(card, tool, args, dir);
        call.input = input;
        return run_on_sim(card, call);
    }

    // A card formatted by smformat.
    std::string formatted(const std::string &name) {
        write_file(path(name), blank_image());
        const tool_result r = run("smformat", {"/f"}, path(name));
        EXPECT_EQ(r.status, 0) << r.err;
        return path(name);
    }

    void mkdirs(const std::string &p) { ASSERT_EQ(mkdir(path(p).c_str(), 0755), 0) << p; }
    void put(const std::string &p, const std::string &bytes, time_t when) {
        write_file(path(p), bytes);
        const struct timespec t[2] = {{when, 0}, {when, 0}};
        utimensat(AT_FDCWD, path(p).c_str(), t, 0);
    }
};

// Every save of the shared cards goes out as a folder that holds what the
// card holds, and back in onto a fresh card as the same save (files, bytes
// and times to the second); out again, the folders are the same.
TEST_F(Folders, RoundTripOfTheSharedCards) {
    for (const char *card : {"saves.ps2", "full.ps2", "nested.ps2"}) {
        SCOPED_TRACE(card);
        const std::string source = path(card);
        if (!unpack_outside_card(card, source)) GTEST_SKIP() << "no outside card images";
        const std::map<std::string, tree> on_card = card_saves(read_file(source));
        ASSERT_FALSE(on_card.empty());
        const std::string out = path("out"), back = path("back");
        remove_tree(out);
        remove_tree(back);
        mkdir(out.c_str(), 0755);
        mkdir(back.c_str(), 0755);
        tool_result r = run("smexport", {"/a", "/d", out}, source);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(names_in(out).size(), on_card.size());
        const std::string fresh = formatted("fresh.img");
        for (const auto &[name, t] : on_card) {
            SCOPED_TRACE(name);
            EXPECT_EQ(describe(folder_of(out + "/" + name)), describe(t));
            EXPECT_TRUE(folder_of(out + "/" + name) == t);
            r = run("smimport", {out + "/" + name}, fresh);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(run("smcheck", {}, fresh).out, "No faults found.\n");
        // Back on the card: the same files and times; the directories get
        // their folders' times.
        const std::map<std::string, tree> imported = card_saves(read_file(fresh));
        for (const auto &[name, t] : on_card) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(imported.count(name));
            EXPECT_EQ(describe(imported.at(name)), describe(t));
        }
        r = run("smexport", {"/a", "/d", back}, fresh);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &[name, t] : on_card)
            EXPECT_TRUE(folder_of(back + "/" + name) == folder_of(out + "/" + name)) << name;
    }
}

// A homebrew program's folder onto a card fresh from smformat: one line,
// the card checks clean, the file is there as it was.
TEST_F(Folders, HomebrewFolderOntoAFreshCard) {
    const std::string card = formatted("card.img");
    mkdirs("BOOT");
    const std::string elf = random_bytes(70000, 5);
    put("BOOT/BOOT.ELF", elf, 1700000000);
    const tool_result r = run("smimport", {path("BOOT")}, card);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "BOOT: 1 file, 70000 bytes imported.\n");
    EXPECT_EQ(run("smcheck", {}, card).out, "No faults found.\n");
    const std::map<std::string, tree> saves = card_saves(read_file(card));
    ASSERT_TRUE(saves.count("BOOT"));
    EXPECT_TRUE(saves.at("BOOT").at("BOOT.ELF") == (item{elf, 1700000000}));
}

// Folders that can not be saves, or hold what a save can not, are refused
// with one line before the card is touched.
TEST_F(Folders, FoldersThatCanNotBeSaves) {
    const std::string card = formatted("card.img");
    const std::string before = read_file(card);
    const std::string long_name(32, 'L');
    mkdirs(long_name);
    mkdirs("LINKS");
    ASSERT_EQ(symlink("/etc/passwd", path("LINKS/passwd").c_str()), 0);
    mkdirs("NAMES");
    put("NAMES/" + std::string(32, 'n'), "x", 1700000000);
    struct refusal {
        std::string folder;
        std::string err;
    };
    const std::vector<refusal> cases = {
        {long_name, "Can not import " + path(long_name) + ": the folder's name \"" + long_name +
                        "\" can not be a save's name: it is longer than 31 bytes.\n"},
        {"LINKS", "Can not import " + path("LINKS") + ": " + path("LINKS") +
                      "/passwd is neither a file nor a folder.\n"},
        {"NAMES", "Can not import " + path("NAMES") + ": the name of " + path("NAMES") + "/" +
                      std::string(32, 'n') +
                      " can not be a card name: it is longer than 31 bytes.\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.folder);
        const tool_result r = run("smimport", {path(c.folder)}, card);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(sim_untouched(stats));
    }
    EXPECT_TRUE(read_file(card) == before);
}

// An existing folder is replaced only after the question or with /f, whole
// (what only the old one held is gone), and no temporary folder is left.
TEST_F(Folders, AnExistingFolderIsReplacedWhole) {
    card_image card;
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    ASSERT_TRUE(card_write(&card, path("card.img")));
    const std::string image = path("card.img");
    mkdirs("out");
    mkdirs("out/RPG-QUEST");
    put("out/RPG-QUEST/old", "old", 1700000000);
    tool_result r = run("smexport", {"/d", "RPG-QUEST", path("out")}, image, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(names_in(path("out/RPG-QUEST")), (std::set<std::string>{"old"}));
    EXPECT_EQ(names_in(path("out")), (std::set<std::string>{"RPG-QUEST"}));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"/d", "RPG-QUEST", path("out")},
          std::vector<std::string>{"/d", "/f", "RPG-QUEST", path("out")}}) {
        put("out/RPG-QUEST/old", "old", 1700000000);
        r = run("smexport", args, image, "y\n");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(report_of(r.out),
                  "RPG-QUEST: 5 files, 124608 bytes -> " + path("out") + "/RPG-QUEST/\n");
        EXPECT_EQ(names_in(path("out/RPG-QUEST")),
                  (std::set<std::string>{"backup", "icon.sys", "quest.ico", "slot1.sav", "slot2.sav"}));
        EXPECT_EQ(names_in(path("out")), (std::set<std::string>{"RPG-QUEST"}));
        const std::vector<uint8_t> old =
            card_file_bytes(*card_find(root, "RPG-QUEST/backup/slot1.old"));
        EXPECT_TRUE(read_file(path("out/RPG-QUEST/backup/slot1.old")) ==
                    std::string(old.begin(), old.end()));
    }
}

// One file out of a save and one file into it.
TEST_F(Folders, SingleFiles) {
    card_image card;
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    const std::string base = path("base.img"), image = path("card.img");
    ASSERT_TRUE(card_write(&card, base));
    const std::vector<uint8_t> old_bytes =
        card_file_bytes(*card_find(root, "RPG-QUEST/backup/slot1.old"));
    const std::string old_file(old_bytes.begin(), old_bytes.end());
    put("new.bin", random_bytes(3000, 8).substr(0, 2999), 1600000000);
    const std::string new_file = read_file(path("new.bin"));
    struct single_case {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string out; // the report without progress lines; for /c the data
        std::string err;
        std::string on_card_path; // the file as the card then holds it ("": unchanged card)
        std::string on_card;
    };
    const std::vector<single_case> cases = {
        {"out under its own name",
         {"smexport", "RPG-QUEST/backup/slot1.old"},
         0,
         "RPG-QUEST/backup/slot1.old: 40960 bytes -> slot1.old\n",
         "",
         "",
         ""},
        {"out under a name given",
         {"smexport", "RPG-QUEST/backup/slot1.old", "x.bin"},
         0,
         "RPG-QUEST/backup/slot1.old: 40960 bytes -> x.bin\n",
         "",
         "",
         ""},
        {"out to standard output",
         {"smexport", "/c", "RPG-QUEST/backup/slot1.old"},
         0,
         old_file,
         "",
         "",
         ""},
        {"out: a directory",
         {"smexport", "RPG-QUEST/backup"},
         1,
         "",
         "\"RPG-QUEST/backup\" is a directory, not a file.\n",
         "",
         ""},
        {"out: no such file",
         {"smexport", "RPG-QUEST/none"},
         1,
         "",
         "There is no file \"RPG-QUEST/none\" on the card.\n",
         "",
         ""},
        {"in: new",
         {"smimport", "/p", "RPG-QUEST/new.bin", path("new.bin")},
         0,
         "RPG-QUEST/new.bin: 2999 bytes imported.\n",
         "",
         "RPG-QUEST/new.bin",
         new_file},
        {"in: existing without /f",
         {"smimport", "/p", "RPG-QUEST/backup/slot1.old", path("new.bin")},
         1,
         "",
         "The card already holds the file RPG-QUEST/backup/slot1.old; /f replaces it.\n",
         "",
         ""},
        {"in: existing with /f",
         {"smimport", "/p", "/f", "RPG-QUEST/backup/slot1.old", path("new.bin")},
         0,
         "RPG-QUEST/backup/slot1.old: 2999 bytes imported.\n",
         "",
         "RPG-QUEST/backup/slot1.old",
         new_file},
        {"in: into new sub-directories",
         {"smimport", "/p", "PUZZLE-SAVE/a/b/new.bin", path("new.bin")},
         0,
         "PUZZLE-SAVE/a/b/new.bin: 2999 bytes imported.\n",
         "",
         "PUZZLE-SAVE/a/b/new.bin",
         new_file},
        {"in: over a directory",
         {"smimport", "/p", "/f", "RPG-QUEST/backup", path("new.bin")},
         1,
         "",
         "\"RPG-QUEST/backup\" is a directory; it is not replaced.\n",
         "",
         ""},
        {"in: below a file",
         {"smimport", "/p", "RPG-QUEST/icon.sys/x", path("new.bin")},
         1,
         "",
         "\"RPG-QUEST/icon.sys\" is a file, so \"RPG-QUEST/icon.sys/x\" can not be made.\n",
         "",
         ""},
        {"in: no such save",
         {"smimport", "/p", "NONE/x", path("new.bin")},
         1,
         "",
         "There is no save \"NONE\" on the card.\n",
         "",
         ""},
        {"bad path: ..",
         {"smimport", "/p", "RPG-QUEST/../x", path("new.bin")},
         1,
         "",
         "\"RPG-QUEST/../x\" names no file of a save: its part \"..\" can not be a card name: it "
         "is \".\" or \"..\".\n",
         "",
         ""},
        {"bad path: empty part",
         {"smexport", "RPG-QUEST//icon.sys"},
         1,
         "",
         "\"RPG-QUEST//icon.sys\" names no file of a save: its part \"\" can not be a card "
         "name: it is empty.\n",
         "",
         ""},
        {"bad path: 32 bytes",
         {"smimport", "/p", "RPG-QUEST/" + std::string(32, 'x'), path("new.bin")},
         1,
         "",
         "\"RPG-QUEST/" + std::string(32, 'x') + "\" names no file of a save: its part \"" +
             std::string(32, 'x') + "\" can not be a card name: it is longer than 31 bytes.\n",
         "",
         ""},
    };
    for (const single_case &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(image, read_file(base));
        const tool_result r = run(c.args[0], {c.args.begin() + 1, c.args.end()}, image);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        if (c.args[1] == "/c") {
            EXPECT_TRUE(r.out == c.out) << "standard output holds more than the file";
        } else {
            EXPECT_EQ(report_of(r.out), c.out);
        }
        if (c.status == 0 && c.args[0] == "smexport" && c.args[1] != "/c") {
            const std::string name = c.args.size() > 2 ? c.args[2] : "slot1.old";
            EXPECT_TRUE(read_file(path(name)) == old_file);
            remove(path(name).c_str());
        }
        if (c.on_card_path.empty()) {
            EXPECT_TRUE(read_file(image) == read_file(base));
            continue;
        }
        EXPECT_EQ(run("smcheck", {}, image).out, "No faults found.\n");
        const std::map<std::string, tree> saves = card_saves(read_file(image));
        const std::string save = c.on_card_path.substr(0, c.on_card_path.find('/'));
        const item &got = saves.at(save).at(c.on_card_path.substr(save.size() + 1));
        EXPECT_TRUE(got.bytes == c.on_card);
        EXPECT_EQ(got.time, 1600000000);
        // Every other save is as it was.
        std::map<std::string, tree> others = saves, others_before = card_saves(read_file(base));
        others.erase(save);
        others_before.erase(save);
        EXPECT_TRUE(others == others_before);
    }
}

// One file out of a save reads the directories on its path and the file's
// clusters, nothing of the other saves.
TEST_F(Folders, OneFileReadsOnlyItsPath) {
    card_image card;
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    const std::string image = path("card.img");
    ASSERT_TRUE(card_write(&card, image));
    sim_run sim = sim_card(image, stats, path("trace.txt"), true);
    const tool_result r =
        run_on_sim(sim, sim_call(sim, "smexport", {"/c", "RPG-QUEST/backup/slot1.old"}, dir));
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<int> data_pages;
    const std::string t = read_file(path("trace.txt"));
    for (size_t at = 0; (at = t.find("# read from page ", at)) != std::string::npos; at++)
        data_pages.insert(atoi(t.c_str() + at + 17));
    // The clusters of the root, of RPG-QUEST and backup, and of the file.
    std::set<int> allowed;
    for (const char *p : {"", "RPG-QUEST", "RPG-QUEST/backup", "RPG-QUEST/backup/slot1.old"}) {
        const card_node *n = std::string(p).empty() ? &root : card_find(root, p);
        for (int16_t c : n->chain) allowed.insert(2 * (c + 41));
    }
    ASSERT_FALSE(data_pages.empty());
    for (int page : data_pages)
        if (page >= 82 && page < 16 * 1022) {
            EXPECT_TRUE(allowed.count(page)) << "page " << page;
        }
}

} // namespace
