// smdir on built cards: the program runs as a child process against the
// simulated card holding each image, and every run must leave the simulated
// peer without a protocol violation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "cardbuild.h"
#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "smdir_walk.h"
#include "testdir.h"

namespace {

const std::string VOLUME_LINE = "Volume is \"Sony PS2 Memory Card Format 1.2.0.0\".\n\n";

std::string entry_line(uint16_t mode, int32_t length, const card_time &t, const std::string &name) {
    char buf[600];
    snprintf(buf, sizeof buf, "%02X%02X %7ld %04d-%02d-%02d %02d:%02d:%02d %s\n", mode & 0xFF,
             mode >> 8, long(length), t.year, t.month, t.day, t.hour, t.minute, t.second,
             name.c_str());
    return buf;
}

// Runs smdir with its standard output on a pseudo-terminal (raw, so that
// the bytes arrive as the program wrote them) and stderr on a pipe.
tool_result run_on_terminal(const std::string &port, const std::vector<std::string> &args) {
    tool_result r;
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    int err_pipe[2];
    if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0 || pipe(err_pipe) != 0) return r;
    const std::string path = tool_path("smdir");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(slave, 1);
        dup2(err_pipe[1], 2);
        setenv("SMLINK_PORT", port.c_str(), 1);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    close(err_pipe[1]);
    char buf[4096];
    // The terminal's reader sees EIO once the program's end closed the last
    // descriptor of its side.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
    for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;) r.err.append(buf, size_t(n));
    close(master);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// The listing a sound tree must give, worked out from the tree itself.
std::string expected_listing(const card_node &dir) {
    std::string out = entry_line(CARD_MODE_DIR, dir.length, dir.time, ".") +
                      entry_line(CARD_MODE_DIR, 0, dir.time, "..");
    for (const card_node &c : dir.children)
        out += entry_line(c.is_dir ? CARD_MODE_DIR : CARD_MODE_FILE, c.length, c.time, c.name);
    for (const card_node &c : dir.children)
        if (c.is_dir) out += "\n" + c.name + ":\n\n" + expected_listing(c);
    return out;
}

class Smdir : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats");
    card_image card;

    void SetUp() override { card_init(&card); }

    void write_card() {
        card_finish(&card);
        ASSERT_TRUE(card_write(&card, image));
    }

    // Runs smdir on the image; the simulated peer must see no violation, and
    // it must have written its figures.
    tool_result smdir(const std::vector<std::string> &args = {}, const std::string &options = "") {
        const sim_run card_run = sim_card(image, stats, "", false, options);
        tool_result r = run_on_sim(card_run, sim_call(card_run, "smdir", args, dir));
        EXPECT_EQ(read_sim_stats(stats).violations, 0) << r.err;
        return r;
    }

    card_node build(card_node root) {
        card_build(&card, root);
        return root;
    }
};

TEST_F(Smdir, ListsRootEntriesExactly) {
    card_node root = card_dir("", {card_file("a", 10), card_file("b.sav", 3)});
    root.children[1].time = {1, 2, 3, 4, 5, 2099};
    build(root);
    write_card();
    tool_result r = smdir();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, VOLUME_LINE + "2784       4 2000-08-05 12:34:56 .\n"
                                   "2784       0 2000-08-05 12:34:56 ..\n"
                                   "9784      10 2000-08-05 12:34:56 a\n"
                                   "9784       3 2099-05-04 03:02:01 b.sav\n");
}

TEST_F(Smdir, NestedDirectoriesGetHeadingsDepthFirst) {
    build(card_dir("", {card_dir("A", {card_file("x", 1), card_dir("B")}), card_dir("C")}));
    write_card();
    tool_result r = smdir();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string t = " 2000-08-05 12:34:56 ";
    EXPECT_EQ(r.out, VOLUME_LINE + "2784       4" + t + ".\n" + "2784       0" + t + "..\n" +
                         "2784       4" + t + "A\n" + "2784       2" + t + "C\n" + "\nA:\n\n" +
                         "2784       4" + t + ".\n" + "2784       0" + t + "..\n" + "9784       1" +
                         t + "x\n" + "2784       2" + t + "B\n" + "\nB:\n\n" + "2784       2" + t +
                         ".\n" + "2784       0" + t + "..\n" + "\nC:\n\n" + "2784       2" + t +
                         ".\n" + "2784       0" + t + "..\n");
}

// Many entries, directories over several clusters, chains whose clusters lie
// in different table clusters, twelve levels and long names; both transfer
// modes.
TEST_F(Smdir, PresetCardsListCompletely) {
    for (const char *preset : {"sound", "demo", "empty"}) {
        for (const char *mode : {"", "/b"}) {
            SCOPED_TRACE(std::string(preset) + " " + mode);
            card_node root;
            ASSERT_TRUE(card_preset(preset, &card, &root));
            ASSERT_TRUE(card_write(&card, image));
            tool_result r =
                smdir(*mode ? std::vector<std::string>{mode} : std::vector<std::string>{});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, VOLUME_LINE + expected_listing(root));
        }
    }
}

TEST_F(Smdir, EndMarkEndsTheDirectoryInBothPasses) {
    const struct {
        const char *marked; // entry overwritten with mode 0xFFFF
        std::string listed; // root lines after "." and ".."
        std::string below;  // what follows the root's lines
    } cases[] = {
        // Entry 0 of the root's second cluster: entry 1 (D2) is neither
        // listed nor entered, and the chain is not followed to D3.
        {"D1", "", ""},
        // Entry 1: D1 is listed and entered, nothing after it.
        {"D2", "2784       3 2000-08-05 12:34:56 D1\n",
         "\nD1:\n\n2784       3 2000-08-05 12:34:56 .\n2784       0 2000-08-05 12:34:56 ..\n"
         "9784       1 2000-08-05 12:34:56 f\n"},
        // The root's very first entry: nothing after the volume line.
        {".", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.marked);
        card_init(&card);
        card_node root = build(
            card_dir("", {card_dir("D1", {card_file("f", 1)}), card_dir("D2", {card_file("g", 1)}),
                          card_dir("D3", {card_file("h", 1)})}));
        uint8_t *e = std::string(c.marked) == "."
                         ? card_entry(&card, root.first, 0)
                         : card_entry(&card, card_find(root, c.marked)->entry_cluster,
                                      card_find(root, c.marked)->entry_index);
        e[0] = e[1] = 0xFF;
        write_card();
        tool_result r = smdir();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const std::string dots = std::string(c.marked) == "."
                                     ? ""
                                     : "2784       5 2000-08-05 12:34:56 .\n"
                                       "2784       0 2000-08-05 12:34:56 ..\n";
        EXPECT_EQ(r.out, VOLUME_LINE + dots + c.listed + c.below);
    }
}

// The page reads of a whole run, in order. The root's chain (clusters 0 and
// 256) uses table clusters 0 and 1; sub-directory A runs through table
// clusters 2 to 5, which pushes 0 and 1 out of the four-slot cache, so the
// root's last table lookup after A (the one after its last cluster) reads
// table cluster 1 again.
TEST_F(Smdir, PageReadsOfAWholeWalk) {
    const card_time t{};
    card_superblock(&card, DEFAULT_VOLUME, 41);
    // A sound tree: the files are empty (no cluster), so that the card's
    // walk finds nothing to report.
    const auto dots = [&](int16_t n, int32_t length) {
        card_put_entry(&card, n, 0, CARD_MODE_DIR, length, 0, t, ".");
        card_put_entry(&card, n, 1, CARD_MODE_DIR, 0, 0, t, "..");
    };
    dots(0, 4);
    card_put_entry(&card, 256, 0, CARD_MODE_DIR, 8, 512, t, "A");
    card_put_entry(&card, 256, 1, CARD_MODE_FILE, 0, -1, t, "f");
    card_link(&card, {0, 256});
    dots(512, 0);
    const std::vector<int16_t> a = {512, 768, 1024, 1280};
    for (int k = 1; k < 4; k++)
        for (int j = 0; j < 2; j++)
            card_put_entry(&card, a[k], j, CARD_MODE_FILE, 0, -1, t,
                           "a" + std::to_string(2 * k + j));
    card_link(&card, a);
    write_card();

    const std::string trace = dir + "/trace";
    tool_result r = smdir({}, ",trace=" + trace);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<int> reads;
    std::istringstream in(read_file(trace));
    for (std::string line; std::getline(in, line);) {
        int page = 0;
        if (sscanf(line.c_str(), "# read from page %d", &page) == 1) reads.push_back(page);
    }
    // Directory cluster n is read at page 2n + 82, table cluster t at 2t + 18.
    const std::vector<int> expected = {
        0,    0,    16352,                               // format check, journal (its marks)
        0,                                               // root sector
        82,   18,   594,   20,                           // root, listing pass
        82,   82,   594,                                 // root, descent: ".", "..", then A
        1106, 22,   1618,  24,   2130, 26,   2642, 28,   // A, listing pass (tables 2-5)
        1106, 1106, 1618,  1618, 2130, 2130, 2642, 2642, // A, descent
        594,  20,                                        // root: entry "f", then the last lookup
    };
    EXPECT_EQ(reads, expected);
}

TEST_F(Smdir, VersionCheck) {
    const struct {
        std::string volume;
        std::string err;
        bool volume_line;
        bool listed;
    } cases[] = {
        // 1.1.0.0 and 1.2.0.0 (what consoles and current tools format) are
        // known; anything else is warned about and listed all the same.
        {"SaveData Memory Card 1.1.0.0", "", true, true},
        {"SaveData Memory Card 1.2.0.0", "", true, true},
        {"SaveData Memory Card 1.3.0.0", "Warning:Unknown version: 1300\n", true, true},
        {"SaveData Memory Card 7.0.0.0.0", "Warning:Unknown version: 4464\n", true, true},
        {"12345678 Memory Card 1.1.0.0", "", true, true}, // digits before byte 16 do not count
        {"SaveData Memory Card", "Warning:Unknown version: 0\n", true, true},
        // 99999 wraps to -31073: not a memory card after all.
        {"SaveData Memory Card 9.9.9.9.9", "This can not be a PlayStation2 format.\n", true, false},
        {"SaveData Memory Kard 1.1.0.0", "This can not be a PlayStation2 format.\n", false, false},
        {"SaveData memory Card 1.1.0.0", "This can not be a PlayStation2 format.\n", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.volume);
        card_init(&card);
        card_node root = card_dir("", {card_file("f", 1)});
        card_build(&card, root, c.volume);
        write_card();
        tool_result r = smdir();
        EXPECT_EQ(r.status, c.listed ? 0 : 1);
        EXPECT_EQ(r.err, c.err);
        std::string out = c.volume_line ? "Volume is \"" + c.volume + "\".\n\n" : "";
        if (c.listed) out += expected_listing(root);
        EXPECT_EQ(r.out, out);
    }
}

TEST_F(Smdir, RootSectorIsJudgedByItsLow16Bits) {
    const struct {
        uint32_t root_sector;
        const char *err; // null: accepted
    } cases[] = {
        {40, "Invalid root sector 40.\n"},
        {41, nullptr},
        {8193, "Invalid root sector 8193.\n"},
        {0x00010028, "Invalid root sector 40.\n"},
        {0x0000FFFF, "Invalid root sector -1.\n"},
        {0xABCD0029, nullptr},
        {0x00008000, "Invalid root sector -32768.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.root_sector);
        card_init(&card);
        card_node root = build(card_dir("", {card_file("f", 1)})); // at relative cluster 0
        card_superblock(&card, DEFAULT_VOLUME, c.root_sector);
        write_card();
        tool_result r = smdir();
        if (c.err) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, VOLUME_LINE);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, VOLUME_LINE + expected_listing(root));
        }
    }
}

// The root's first cluster must lie on the card: root sector 8191 is
// relative cluster 8150, the card's last; 8192 would be the first page
// after the card.
TEST_F(Smdir, HighestRootSectorIsTheCardsLastCluster) {
    card.next_cluster = CARD_CLUSTERS - 1;
    card_node root = build(card_dir("", {card_file("f", 1)}));
    ASSERT_EQ(root.first, 8150);
    write_card();
    tool_result r = smdir();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, VOLUME_LINE + expected_listing(root));

    card_superblock(&card, DEFAULT_VOLUME, 8192);
    write_card();
    r = smdir();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid root sector 8192.\n");
    EXPECT_EQ(r.out, VOLUME_LINE);
}

TEST_F(Smdir, FieldsPrintedAsSignedNumbers) {
    card_node root = card_dir("", {card_file("neg", -5), card_file("min", INT32_MIN)});
    root.children[0].time.year = -1;
    root = build(root);
    write_card();
    tool_result r = smdir();
    // Lengths no chain can fit: listed as they are, then named.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "/neg: it has no cluster, its length of 4294967291 bytes needs 4194304.\n"
                     "/min: it has no cluster, its length of 2147483648 bytes needs 2097152.\n");
    EXPECT_EQ(r.out, VOLUME_LINE + "2784       4 2000-08-05 12:34:56 .\n"
                                   "2784       0 2000-08-05 12:34:56 ..\n"
                                   "9784      -5 -001-08-05 12:34:56 neg\n"
                                   "9784 -2147483648 2000-08-05 12:34:56 min\n");
}

// Every cluster the walk follows is checked with all its 32 bits against
// the card's 8151 relative clusters: a sub-directory that starts outside
// the card is not entered, a directory chain that leads outside ends
// there; the rest is listed, the fault is named once in the walk's words
// (as smcheck and smexport name it) and the run ends with 1.
TEST_F(Smdir, ClustersOutsideTheCardAreNotFollowed) {
    const card_node tree =
        card_dir("", {card_dir("D1", {card_file("f", 1)}), card_dir("S", {card_file("hidden", 1)}),
                      card_dir("D3", {card_file("h", 1)})});
    const struct {
        bool chain;     // the root chain's successor (else S's first cluster)
        uint32_t value; // the cluster written there
    } cases[] = {
        {false, 8151},                        // one past the card
        {false, 0x7FE0},                      // an allocation-table page, read as a cluster
        {false, 0x8000},                      // negative in 16 bits
        {false, 0x1003F},                     // cluster 63 in its low 16 bits
        {false, 0xFFFFFFFF},                  // an empty file's cluster
        {true, 8151},        {true, 0x18003}, // cluster 3 in its low 15 bits
        {true, 0x7FFFFFFD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.chain) + " " + std::to_string(c.value));
        card_init(&card);
        card_node root = build(tree);
        std::string expected = expected_listing(root);
        std::string err;
        if (c.chain) {
            // The root's second cluster holds D1 and S; D3 is never reached.
            card_set_table(&card, root.chain[1], CHAIN_NEXT | c.value);
            card_node *d3 = card_find(root, "D3");
            const std::string d3_line = entry_line(CARD_MODE_DIR, d3->length, d3->time, "D3");
            expected.erase(expected.find(d3_line), d3_line.size());
            const std::string d3_below = "\nD3:\n\n" + expected_listing(*d3);
            expected.erase(expected.find(d3_below), d3_below.size());
            // 0xFFFFFFFD is the table's mark of a bad cluster.
            err = (c.value == 0x7FFFFFFD
                       ? "/: cluster " + std::to_string(root.chain[1]) +
                             " of its chain is marked bad.\n"
                       : "/: its chain leads to cluster " + std::to_string(c.value) +
                             ", outside the allocatable clusters.\n");
        } else {
            card_node *sub = card_find(root, "S");
            uint8_t *e = card_entry(&card, sub->entry_cluster, sub->entry_index);
            for (int i = 0; i < 4; i++) e[16 + i] = uint8_t(c.value >> (8 * i));
            const std::string below = "\nS:\n\n" + expected_listing(*sub);
            expected.erase(expected.find(below), below.size());
            err = "/S: its chain leads to cluster " + std::to_string(c.value) +
                  ", outside the allocatable clusters.\n";
        }
        write_card();
        tool_result r = smdir();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, VOLUME_LINE + expected);
    }
}

// What only the listing meets is named in its own words, once: the walk
// reads a directory only as far as its length needs, the listing on to
// the end of its chain or an erased entry, and the walk takes no card of
// another layout. Here the root's chain runs one cluster past its four
// entries, and that cluster holds a sub-directory leading off the card,
// or can not be read.
TEST_F(Smdir, FaultsOnlyTheListingMeetsAreNamedOnce) {
    constexpr int16_t EXTRA = 100;
    const struct {
        const char *what;
        bool unreadable;   // the extra cluster's first page does not answer
        bool other_layout; // backup_block2 moved: the walk takes no such card
        std::string err;
    } cases[] = {
        {"a sub-directory off the card", false, false,
         "Directory \"X\" starts at cluster 9000, outside the card; not entered.\n"},
        {"an unreadable cluster", true, false, "Can not read directory cluster 100 (page 282).\n"},
        // The extra cluster leads back to the root's first as well.
        {"a layout the walk does not take", false, true,
         "Directory chain comes back to cluster 0; the rest of that directory is skipped.\n"
         "Directory \"X\" starts at cluster 9000, outside the card; not entered.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        card_init(&card);
        const card_node root = build(card_dir("", {card_file("a", 1), card_file("b", 1)}));
        card_put_entry(&card, EXTRA, 0, CARD_MODE_DIR, 2, 9000, root.time, "X");
        card_put_entry(&card, EXTRA, 1, CARD_MODE_FILE, 0, -1, root.time, "c");
        card_set_table(&card, root.chain.back(), CHAIN_NEXT | uint32_t(EXTRA));
        card_set_table(&card, EXTRA,
                       c.other_layout ? CHAIN_NEXT | uint32_t(root.first) : CHAIN_END);
        if (c.other_layout) card.bytes[0x44] = 0xFD; // backup_block2 1021
        write_card();
        const tool_result r =
            smdir({}, c.unreadable ? ",read-timeout=" + std::to_string(2 * EXTRA + 82) : "");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.rfind(VOLUME_LINE + expected_listing(root), 0), 0u) << r.out;
    }
}

// A card with an interrupted write: every listing names it once, however
// many parts the run has.
TEST_F(Smdir, APendingJournalIsNamedOnce) {
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    // The first mark of an incomplete copy of block 100.
    uint8_t *mark = &card.bytes[1022 * 16 * 528];
    memset(mark, 0, 512);
    mark[0] = 100;
    mark[3] = 0x80;
    ecc_make_page(mark, mark);
    ASSERT_TRUE(card_write(&card, image));
    const std::string line = "The card holds an incomplete copy of block 100 from an interrupted "
                             "write; the block is as it was, and smimport, smdelete or smcheck "
                             "/r drops the copy.\n";
    const std::vector<std::vector<std::string>> runs = {
        {}, {"/s"}, {"/s", "/u"}, {"/h" + path("card.html")}, {"/s", "/h" + path("card.html")}};
    for (const std::vector<std::string> &args : runs) {
        SCOPED_TRACE(args.empty() ? "" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const tool_result r = smdir(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, line);
    }
}

TEST_F(Smdir, OutputFile) {
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    ASSERT_TRUE(card_write(&card, image));
    const std::string list = dir + "/list.txt";

    tool_result r = smdir({"/o" + list});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, VOLUME_LINE);
    EXPECT_EQ(read_file(list), expected_listing(root));

    // Format check failing: the file is left empty.
    card_superblock(&card, "Not a card at all", 41);
    write_card();
    r = smdir({"/o", list});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "This can not be a PlayStation2 format.\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(file_exists(list));
    EXPECT_EQ(read_file(list), "");

    // No connection: the file was created (emptied) before connecting.
    write_file(list, "old contents");
    r = smdir({"/o" + list}, ",noadapter");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Can not connect to SmartMedia via LPT1.\nRun smprobe to check the port, "
                     "the adapter and the card step by step.\n");
    EXPECT_EQ(read_file(list), "");
}

TEST_F(Smdir, ChainThatComesBackIsListedOnce) {
    // The root's last cluster leads back to its first: everything is listed
    // once, the sub-directories too, and the run reports the damage.
    card_node root;
    ASSERT_TRUE(card_preset("loop", &card, &root));
    ASSERT_TRUE(card_write(&card, image));
    tool_result r = smdir();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, VOLUME_LINE + expected_listing(root));
    EXPECT_EQ(r.err, "/: its chain comes back to cluster " + std::to_string(root.first) + ".\n");

    // A loop from the second cluster back to the first: both passes stop
    // after two clusters, so no sub-directory further on is entered.
    ASSERT_TRUE(card_preset("sound", &card, &root));
    card_set_table(&card, root.chain[1], CHAIN_NEXT | uint32_t(root.chain[0]));
    write_card();
    r = smdir();
    EXPECT_EQ(r.status, 1);
    const std::string t = " 2000-08-05 12:34:56 ";
    EXPECT_EQ(r.out, VOLUME_LINE + "2784      28" + t + ".\n2784       0" + t + "..\n" +
                         "9784       0" + t + "FILE00.DAT\n9784     100" + t + "FILE01.DAT\n");
    EXPECT_EQ(r.err, "/: its chain comes back to cluster " + std::to_string(root.chain[0]) + ".\n");
}

TEST_F(Smdir, SubDirectoryLeadingBackIsNotEntered) {
    card_node root;
    ASSERT_TRUE(card_preset("backlink", &card, &root));
    ASSERT_TRUE(card_write(&card, image));
    tool_result r = smdir();
    EXPECT_EQ(r.status, 1);
    card_node *backup = card_find(root, "RPG-QUEST/backup");
    std::string expected = expected_listing(root);
    const std::string sub = "\nbackup:\n\n" + expected_listing(*backup);
    ASSERT_NE(expected.find(sub), std::string::npos);
    expected.erase(expected.find(sub), sub.size());
    EXPECT_EQ(r.out, VOLUME_LINE + expected);
    const std::string quest = std::to_string(card_find(root, "RPG-QUEST")->first);
    EXPECT_EQ(r.err, "/RPG-QUEST/backup: cluster " + quest +
                         " of its chain is also in the chain of /RPG-QUEST.\n");

    // A damaged name keeps the report on one line: control bytes and DEL
    // show as '?'.
    for (const char *name : {"bad\nname", "bad\x7fname", "bad\x1b[2Jname"}) {
        SCOPED_TRACE(name);
        card_init(&card);
        root = build(card_dir("", {card_dir(name)}));
        card_node *bad = card_find(root, name);
        card_put_entry(&card, bad->entry_cluster, bad->entry_index, CARD_MODE_DIR, 2, root.first,
                       bad->time, bad->name);
        write_card();
        r = smdir();
        EXPECT_EQ(r.status, 1);
        std::string shown =
            std::regex_replace(std::string(name), std::regex("[\x01-\x1f\x7f]"), "?");
        EXPECT_EQ(r.err, "/" + shown + ": cluster " + std::to_string(root.first) +
                             " of its chain is also in the chain of /.\n");
    }
}

// Names reach a terminal with their control bytes shown as '?' (the volume
// text too), so that a crafted name can neither split a line nor send the
// terminal an escape sequence; a pipe or a file gets the bytes as they are.
TEST_F(Smdir, ControlBytesOfNamesOnATerminal) {
    const std::string volume = "Sony PS2 Memory Card Format 1.2.0.0\x1b[H\x07";
    const std::vector<std::string> names = {"bad\nname", "esc\x1b[2J", "del\x7f", "ok\xe3\x81\x82"};
    card_node root = card_dir("", {card_dir(names[0], {card_file(names[1], 1)}),
                                   card_file(names[2], 2), card_file(names[3], 3)});
    card_build(&card, root, volume);
    write_card();
    const std::string raw_listing = expected_listing(root);
    const auto shown = [](const std::string &text) {
        std::string out = text;
        for (char &c : out)
            if ((uint8_t(c) < 0x20 && c != '\n') || uint8_t(c) == 0x7F) c = '?';
        return out;
    };
    // What the terminal must show: every name's (and the volume's) control
    // bytes as '?', the lines' own newlines kept.
    std::string safe_listing = raw_listing;
    for (const std::string &n : names) {
        std::string safe = n;
        for (char &c : safe)
            if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
        for (size_t at = 0; (at = safe_listing.find(n, at)) != std::string::npos; at += safe.size())
            safe_listing.replace(at, n.size(), safe);
    }
    EXPECT_EQ(shown(safe_listing), safe_listing); // no control byte left but newlines

    tool_result r = run_on_terminal("sim:" + image + ",stats=" + stats, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Volume is \"" + shown(volume) + "\".\n\n" + safe_listing);
    expect_no_violations(r, stats);

    // Into a pipe (the test's own runner) the bytes stay.
    r = smdir();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Volume is \"" + volume + "\".\n\n" + raw_listing);

    // Into a file named with /o while stdout is a terminal: the file keeps
    // the bytes, the volume line on the terminal does not.
    const std::string list = dir + "/list.txt";
    r = run_on_terminal("sim:" + image + ",stats=" + stats, {"/o" + list});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Volume is \"" + shown(volume) + "\".\n\n");
    EXPECT_EQ(read_file(list), raw_listing);

    // The listing of saves follows the same rule for the saves' names.
    r = run_on_terminal("sim:" + image + ",stats=" + stats, {"/s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0).rfind("bad?name  -  ", 0), 0u) << r.out;
    r = smdir({"/s"});
    EXPECT_EQ(r.out.rfind("bad\nname  -  ", 0), 0u) << r.out;
}

// Only "." and ".." are passed over in the descent; other names of two
// characters, also those starting with a dot, are entered like any other.
TEST_F(Smdir, DotNamesOtherThanDotAndDotDotAreEntered) {
    card_node root =
        build(card_dir("", {card_dir(".a", {card_file("x", 1)}), card_dir("a."), card_dir("...")}));
    write_card();
    tool_result r = smdir();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, VOLUME_LINE + expected_listing(root));
    EXPECT_NE(r.out.find("\n.a:\n\n"), std::string::npos);
}

TEST_F(Smdir, TextsWithoutZeroByteEndWithTheirArea) {
    card_node root;
    ASSERT_TRUE(card_preset("noterm", &card, &root));
    ASSERT_TRUE(card_write(&card, image));
    tool_result r = smdir();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string volume(card.bytes.begin(), card.bytes.begin() + 512);
    const std::string t = " 2000-08-05 12:34:56 ";
    EXPECT_EQ(r.out, "Volume is \"" + volume + "\".\n\n" + "2784       3" + t + ".\n" +
                         "2784       0" + t + "..\n" + "9784       7" + t + std::string(448, 'N') +
                         "\n");
}

TEST_F(Smdir, FailedReadsAreReported) {
    card_node root;
    ASSERT_TRUE(card_preset("demo", &card, &root));
    ASSERT_TRUE(card_write(&card, image));
    const card_node *racing = card_find(root, "RACING-SAVE01");
    const std::string t = " 2000-08-05 12:34:56 ";
    const std::string dots = "2784       5" + t + ".\n2784       0" + t + "..\n";
    const struct {
        int page;
        std::string out;
        std::string err;
    } cases[] = {
        {0, "", "Can not read the superblock (page 0) of SmartMedia.\n"},
        // The table cluster that links the root's first cluster to the next:
        // both passes and the walk meet it, and it is named once.
        {18, VOLUME_LINE + dots, "Pages 18 to 19 could not be read.\n"},
        // A sub-directory's first cluster: its heading is listed, the walk
        // goes on with the next sub-directory.
        {2 * racing->first + 82, "",
         "Pages " + std::to_string(2 * racing->first + 82) + " to " +
             std::to_string(2 * racing->first + 83) + " could not be read.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.page);
        tool_result r = smdir({}, ",read-timeout=" + std::to_string(c.page));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        if (c.page == 2 * racing->first + 82) {
            std::string expected = VOLUME_LINE + expected_listing(root);
            const std::string sub = expected_listing(*racing);
            expected.erase(expected.find(sub), sub.size());
            EXPECT_EQ(r.out, expected);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
}

// Memory shortage, in-process: both allocations come before any card read.
void *refuse(size_t) {
    return nullptr;
}

TEST(SmdirMemory, ShortageIsReportedAndNothingListed) {
    testing::internal::CaptureStderr();
    smdir_allocate = refuse;
    EXPECT_EQ(list_card(0x378, stdout), LIST_NO_MEMORY);
    smdir_allocate = malloc;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can not allocate memory (1056)\n");

    testing::internal::CaptureStderr();
    fat_cache_allocate = refuse;
    EXPECT_EQ(list_card(0x378, stdout), LIST_NO_MEMORY);
    fat_cache_allocate = malloc;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can not allocate memory (1028)\n");
}

} // namespace

namespace {

// mkcard's cards: every page's ECC right, and each preset lists the way its
// description says.
TEST(Mkcard, PresetsListAsDescribed) {
    const struct {
        const char *preset;
        int status;
        const char *err_part; // a text stderr must hold; "" = stderr empty
    } cases[] = {
        {"demo", 0, ""},
        {"sound", 0, ""},
        {"empty", 0, ""},
        {"noterm", 0, ""}, // its own volume text, version 1100
        {"endmark", 0, ""},
        {"loop", 1, "comes back to cluster"},
        {"backlink", 1, "is also in the chain of"},
        {"badroot", 1, "Invalid root sector 40."},
    };
    const std::string dir = make_temp_dir();
    const std::string image = dir + "/card.img";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.preset);
        tool_call make;
        make.tool = "mkcard";
        make.args = {c.preset, image};
        EXPECT_EQ(run_tool(make).status, 0);
        std::string bytes = read_file(image);
        ASSERT_EQ(bytes.size(), IMAGE_BYTES);
        int bad_pages = 0;
        for (size_t p = 0; p < 16384; p++)
            bad_pages += ecc_fix_page(reinterpret_cast<uint8_t *>(&bytes[p * 528])) != 0;
        EXPECT_EQ(bad_pages, 0);

        const sim_run card_run = sim_card(image, "", "", false, ",readonly");
        tool_result r = run_on_sim(card_run, sim_call(card_run, "smdir", {}));
        EXPECT_EQ(r.status, c.status);
        if (*c.err_part)
            EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
    tool_call unknown;
    unknown.tool = "mkcard";
    unknown.args = {"no-such-preset", image};
    EXPECT_EQ(run_tool(unknown).status, 2);
    remove_tree(dir);
}

} // namespace
