// Damaged cards read the same way by every tool: each card below carries
// one fault that could make a writer free or overwrite what another chain
// still holds. The check names it, every reader stops at it with status 1,
// and every writer refuses the run with one line, leaving the image byte
// for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cardbuild.h"
#include "pageecc.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t BLOCK = 16 * PAGE;

// The sound card every case damages: the root's six entries in three
// clusters, four saves of one or two files.
struct base_card {
    card_image card;
    card_node root;
};

void build(base_card *b) {
    card_init(&b->card);
    b->root =
        card_dir("", {card_dir("A", {card_file("f", 3000), card_file("h", 1200)}),
                      card_dir("B", {card_file("g", 1500)}), card_dir("C", {card_file("k", 700)}),
                      card_dir("D", {card_file("m", 100)})});
    card_build(&b->card, b->root);
}

uint8_t *entry_of(base_card *b, const std::string &path) {
    const card_node *n = card_find(b->root, path);
    return card_entry(&b->card, n->entry_cluster, n->entry_index);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Both journal marks in backup block 2 naming `word` (bit 31 and a block),
// as a write cut after its commit mark leaves them.
void set_marks(base_card *b, uint32_t word) {
    for (int p = 0; p < 2; p++) {
        uint8_t *mark = &b->card.bytes[1022 * BLOCK + size_t(p) * PAGE];
        memset(mark, 0, 512);
        put32(mark, word);
    }
}

struct damage_case {
    const char *what;
    std::function<void(base_card *)> damage;
    const char *fault;  // the line every tool gives (a part of it)
    const char *target; // the save the writers are pointed at
    bool confined;      // the fault lies in the target's own chains: other saves stay writable
    const char *damaged; // the saves whose chains hold a fault: the saves list shows no size
    const char *writer_fault = nullptr; // the line the writers give, when another
};

class Damaged : public TestDir {
  protected:
    std::string image = path("card.img");
    std::string stats = path("stats.txt");

    // The sound card with the damage done, written to the image.
    void put_card(const std::function<void(base_card *)> &damage) {
        base_card b;
        build(&b);
        damage(&b);
        card_finish(&b.card);
        ASSERT_TRUE(card_write(&b.card, image));
    }

    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &options = "") {
        sim_run card = sim_card(image, stats, "", false, options);
        return run_on_sim(card, sim_call(card, tool, args, dir));
    }

    // A .psu of one save with one small file, for the importing runs.
    std::string psu_of(const std::string &save) {
        auto entry = [](uint16_t mode, uint32_t length, const std::string &name) {
            std::string e(512, '\0');
            e[0] = char(mode);
            e[1] = char(mode >> 8);
            for (int i = 0; i < 4; i++) e[4 + size_t(i)] = char(length >> (8 * i));
            e.replace(64, name.size(), name);
            return e;
        };
        std::string psu = entry(0x8427, 3, save) + entry(0x8427, 0, ".") + entry(0x8427, 0, "..") +
                          entry(0x8497, 10, "x") + std::string(10, 'x') + std::string(1014, '\0');
        const std::string file = path(save + ".psu");
        write_file(file, psu);
        return file;
    }
};

const std::vector<damage_case> &cases() {
    static const std::vector<damage_case> list = {
        {"file into file",
         [](base_card *b) {
             const card_node *f = card_find(b->root, "A/f"), *g = card_find(b->root, "B/g");
             card_set_table(&b->card, f->chain.back(), CHAIN_NEXT | uint32_t(g->first));
         },
         "/A/f: its chain has 5 clusters, its length of 3000 bytes needs 3.", "A", false, "AB",
         // A cross-link refuses every write; the reader of A alone sees A's chain.
         "/B/g: cluster"},
        {"directory into root",
         [](base_card *b) {
             const card_node *d = card_find(b->root, "D");
             card_set_table(&b->card, d->chain.back(), CHAIN_NEXT | uint32_t(b->root.chain[1]));
         },
         "is also in the chain of /.", "D", false, "D"},
        {"entry whose chain is the root's",
         [](base_card *b) { put32(entry_of(b, "C") + 0x10, uint32_t(b->root.first)); },
         "/C: cluster 0 of its chain is also in the chain of /.", "C", false, "C"},
        {"chain into the journal's block",
         [](base_card *b) {
             card_set_table(&b->card, b->root.chain.back(), CHAIN_NEXT | 8140u);
             card_set_table(&b->card, 8140, CHAIN_END);
         },
         "/: its chain leads to cluster 8140, outside the allocatable clusters.", "A", false, ""},
        {"journal naming block 0 whose copy is no superblock",
         [](base_card *b) { set_marks(b, 0x80000000u); },
         "a pending write of block 0 whose copy is no superblock of the standard layout", "A",
         false, ""},
        {"root length 0xFFFFFFFF",
         [](base_card *b) { put32(card_entry(&b->card, b->root.first, 0) + 4, 0xFFFFFFFFu); },
         "/: its chain has 3 clusters, its 4294967295 entries need 2147483648.", "A", false, ""},
        {"save length 0xFFFFFFFF", [](base_card *b) { put32(entry_of(b, "B") + 4, 0xFFFFFFFFu); },
         "/B: its chain has 2 clusters, its 4294967295 entries need 2147483648.", "B", true, "B"},
        {"file chain to the first cluster past the bound",
         [](base_card *b) {
             const card_node *k = card_find(b->root, "C/k");
             card_set_table(&b->card, k->chain.back(), CHAIN_NEXT | 8135u);
             card_set_table(&b->card, 8135, CHAIN_END);
         },
         "/C/k: its chain leads to cluster 8135, outside the allocatable clusters.", "C", true,
         "C"},
        {"directory chain into the journal's copy block",
         [](base_card *b) {
             const card_node *a = card_find(b->root, "A");
             card_set_table(&b->card, a->chain.back(), CHAIN_NEXT | 8150u);
             card_set_table(&b->card, 8150, CHAIN_END);
         },
         "/A: its chain leads to cluster 8150, outside the allocatable clusters.", "A", true, "A"},
        {"file chain into the journal's mark block",
         [](base_card *b) {
             const card_node *g = card_find(b->root, "B/g");
             card_set_table(&b->card, g->chain.back(), CHAIN_NEXT | 8136u);
             card_set_table(&b->card, 8136, CHAIN_END);
         },
         "/B/g: its chain leads to cluster 8136, outside the allocatable clusters.", "B", true,
         "B"},
        // The table gives the cluster away: any import may take it and
        // overwrite C's data, so every write is refused.
        {"file chain through a cluster marked free",
         [](base_card *b) {
             card_set_table(&b->card, card_find(b->root, "C/k")->first, CLUSTER_FREE);
         },
         "of its chain is marked free.", "C", false, "C"},
    };
    return list;
}

TEST_F(Damaged, EveryToolGivesTheFaultAndWritersChangeNothing) {
    for (const damage_case &c : cases()) {
        SCOPED_TRACE(c.what);
        put_card(c.damage);
        const std::string before = read_file(image);

        const tool_result check = run("smcheck", {});
        EXPECT_EQ(check.status, 1) << check.out;
        EXPECT_TRUE(contains(check.out, c.fault)) << check.out;
        // A chain that leaves the bounds is named once, by its chain, and
        // not again by the table entry that leads there.
        EXPECT_FALSE(contains(check.out, "beyond the last allocatable cluster")) << check.out;
        if (c.writer_fault) {
            EXPECT_TRUE(contains(check.out, c.writer_fault)) << check.out;
        }

        const std::string out = path("out");
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        const std::vector<std::vector<std::string>> reads = {
            {"smdir"},
            {"smdir", "/s"},
            {"smdir", "/s", "/h" + out + "/card.html"}, // both: one verdict
            {"smexport", c.target, out + "/one.psu"},
            {"smexport", "/a", out},
        };
        const std::vector<std::string> check_lines = lines_of(check.out);
        for (const std::vector<std::string> &w : reads) {
            SCOPED_TRACE(w[0] + " " + (w.size() > 1 ? w[1] : ""));
            const tool_result r = run(w[0], {w.begin() + 1, w.end()});
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_TRUE(contains(r.err, c.fault)) << r.err;
            EXPECT_TRUE(read_file(image) == before) << "the card was changed";
            if (w[0] == "smdir") {
                // The listings name each fault once, as the check does (a
                // journal they do not replay with the readers' line); the
                // page tells of each save without an icon besides.
                const std::vector<std::string> lines = lines_of(r.err);
                for (size_t i = 0; i < lines.size(); i++) {
                    EXPECT_EQ(std::count(lines.begin(), lines.end(), lines[i]), 1) << lines[i];
                    EXPECT_TRUE(contains(check.out, lines[i] + "\n") ||
                                lines[i].rfind("The card's journal holds ", 0) == 0 ||
                                contains(lines[i], ": no icon shown: "))
                        << lines[i];
                }
            } else {
                // Every line names a fault as the walk gives it (smcheck's
                // line), after the save it stopped; or the pending journal.
                for (const std::string &line : lines_of(r.err)) {
                    std::string fault = line;
                    const size_t said = fault.find("\" not exported: ");
                    if (fault.rfind("Save \"", 0) == 0 && said != std::string::npos)
                        fault = fault.substr(said + 16);
                    const bool pending = fault.rfind("The card's journal holds ", 0) == 0;
                    EXPECT_TRUE(pending ||
                                std::count(check_lines.begin(), check_lines.end(), fault))
                        << "a line of the tool's own: " << line;
                }
            }
            if (w.size() < 2 || w[1] != "/s") continue;
            // The list takes each save's clusters from the walk: a save
            // whose chains hold a fault has no size, the others theirs.
            for (const std::string &row : lines_of(r.out)) {
                if (row.size() < 2 || row[1] != ' ' || row.find(" KB ") == std::string::npos)
                    continue;
                const bool damaged = strchr(c.damaged, row[0]) != nullptr;
                EXPECT_EQ(contains(row, "? KB"), damaged) << row;
            }
        }

        const std::string target = c.target;
        std::vector<std::vector<std::string>> writes = {
            {"smimport", "/f", psu_of(target)},
            {"smdelete", "/f", target},
        };
        if (!c.confined) writes.push_back({"smimport", psu_of("NEW")});
        for (const std::vector<std::string> &w : writes) {
            SCOPED_TRACE(w[0] + " " + w[1]);
            const tool_result r = run(w[0], {w.begin() + 1, w.end()});
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_TRUE(contains(r.err, c.writer_fault ? c.writer_fault : c.fault)) << r.err;
            EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
            EXPECT_TRUE(read_file(image) == before) << "the card was changed";
        }
    }
}

// A fault confined to one save's own chain refuses only writes to that
// save: the others are imported and deleted as on a sound card.
TEST_F(Damaged, AFaultInOneSaveLeavesTheOthersWritable) {
    put_card([](base_card *b) {
        const card_node *k = card_find(b->root, "C/k");
        card_set_table(&b->card, k->chain.back(), CHAIN_NEXT | 8135u);
        card_set_table(&b->card, 8135, CHAIN_END);
    });

    const std::string before = read_file(image);
    const std::string fault =
        "/C/k: its chain leads to cluster 8135, outside the allocatable clusters.";
    for (const std::vector<std::string> &w : std::vector<std::vector<std::string>>{
             {"smdelete", "/f", "C"}, {"smimport", "/f", psu_of("C")}}) {
        const tool_result r = run(w[0], {w.begin() + 1, w.end()});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, fault)) << r.err;
        EXPECT_TRUE(read_file(image) == before);
    }
    tool_result r = run("smimport", {psu_of("NEW")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("smdelete", {"/f", "A", "A"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_of(r.out), "A deleted.\n");
    r = run("smcheck", {});
    EXPECT_TRUE(contains(r.out, fault + "\n")) << r.out;
}

// The bound is alloc_end itself: a chain that ends in the last cluster
// below it is sound, and a delete frees it.
TEST_F(Damaged, TheLastClusterBelowTheBoundIsUsable) {
    put_card([](base_card *b) {
        const card_node *k = card_find(b->root, "C/k");
        card_set_table(&b->card, k->chain.back(), CHAIN_NEXT | 8134u);
        card_set_table(&b->card, 8134, CHAIN_END);
        put32(entry_of(b, "C/k") + 4, 1500); // two clusters now
    });
    EXPECT_EQ(run("smcheck", {}).out, "No faults found.\n");
    EXPECT_EQ(run("smdelete", {"/f", "C"}).status, 0);
    EXPECT_EQ(run("smcheck", {}).out, "No faults found.\n");
}

// smcheck /r drops a journal no recovery may replay; the card then checks
// clean and takes writes again.
TEST_F(Damaged, RepairDropsAJournalThatMayNotBeReplayed) {
    for (uint32_t block : {0u, 4000u}) {
        SCOPED_TRACE(block);
        put_card([block](base_card *b) { set_marks(b, 0x80000000u | block); });
        const std::string before = read_file(image);
        tool_result r = run("smcheck", {"/r"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Dropped a pending write of block " + std::to_string(block)))
            << r.out;
        const std::string after = read_file(image);
        EXPECT_TRUE(after.substr(0, 1022 * BLOCK) == before.substr(0, 1022 * BLOCK));
        EXPECT_EQ(run("smcheck", {}).out, "No faults found.\n");
        EXPECT_EQ(run("smdelete", {"/f", "A"}).status, 0);
    }
}

} // namespace

namespace {

// --- reads through the page ECC and the pending journal ---

struct read_case {
    const char *what;
    std::function<void(base_card *)> change; // on the finished image
    bool readers_ok;  // the readers of the save read it as on the sound card
    bool writers_ok;  // the writers work (after completing a journal)
    const char *line; // a line the tools give (a part of it)
    const char *check_line; // the line smcheck gives
    int check_status;
};

size_t page_of_cluster(int32_t relative, int k) {
    return size_t(2 * (relative + 41) + k);
}

TEST_F(Damaged, ReadsGoThroughTheEccAndThePendingJournal) {
    const auto dir_page = [](base_card *b) {
        return page_of_cluster(card_find(b->root, "B")->chain[1], 0); // the entry of B/g
    };
    const std::vector<read_case> cases = {
        {"one flipped bit", [&](base_card *b) { b->card.bytes[dir_page(b) * PAGE + 0x41] ^= 0x04; },
         true, true, "bit 2 of byte 65 was flipped; its ECC corrected it.",
         "bit 2 of byte 65 was flipped; its ECC corrected it.", 0},
        {"a page its ECC can not correct",
         [&](base_card *b) {
             b->card.bytes[dir_page(b) * PAGE + 0x41] ^= 0x04;
             b->card.bytes[dir_page(b) * PAGE + 0x52] ^= 0x10;
         },
         false, false, "its ECC can not correct quarter 0.", "its ECC can not correct quarter 0.",
         1},
        {"a save inside a committed journal's block",
         [](base_card *b) {
             // The block of B's directory: its complete copy in the copy
             // block, the marks, and the block itself erased, as a cut
             // after the erase leaves it.
             const size_t block = size_t(card_find(b->root, "B")->first + 41) / 8;
             std::vector<uint8_t> &bytes = b->card.bytes;
             std::copy(bytes.begin() + long(block * BLOCK), bytes.begin() + long((block + 1) * BLOCK),
                       bytes.begin() + long(1023 * BLOCK));
             std::fill(bytes.begin() + long(block * BLOCK), bytes.begin() + long((block + 1) * BLOCK),
                       0xFF);
             for (int p = 0; p < 2; p++) {
                 uint8_t page[PAGE];
                 memset(page, 0xFF, PAGE);
                 memset(page, 0, 512);
                 put32(page, 0x80000000u | uint32_t(block));
                 ecc_make_page(page, page);
                 memcpy(&bytes[1022 * BLOCK + size_t(p) * PAGE], page, PAGE);
             }
         },
         true, true, "The card holds an interrupted write of block",
         // The pending journal, and nothing else: the card as recovery
         // leaves it is sound.
         "is pending (smcheck /r completes it).\n1 fault found.\n", 1},
    };
    base_card sound;
    build(&sound);
    card_finish(&sound.card);
    ASSERT_TRUE(card_write(&sound.card, image));
    const std::string sound_export = path("sound.psu");
    ASSERT_EQ(run("smexport", {"B", sound_export}).status, 0);

    for (const read_case &c : cases) {
        SCOPED_TRACE(c.what);
        base_card b;
        build(&b);
        card_finish(&b.card);
        c.change(&b);
        ASSERT_TRUE(card_write(&b.card, image));
        const std::string before = read_file(image);

        const std::string out = path("B.psu");
        remove(out.c_str());
        tool_result r = run("smexport", {"B", out});
        EXPECT_EQ(r.status, c.readers_ok ? 0 : 1) << r.err;
        EXPECT_TRUE(contains(r.err, c.line)) << r.err;
        if (c.readers_ok) {
            EXPECT_TRUE(read_file(out) == read_file(sound_export));
        }
        for (const char *listing : {"", "/s"}) {
            r = run("smdir", *listing ? std::vector<std::string>{listing} : std::vector<std::string>{});
            EXPECT_EQ(r.status, c.readers_ok ? 0 : 1) << listing << r.err;
            EXPECT_TRUE(contains(r.err, c.line)) << listing << r.err;
        }
        r = run("smcheck", {});
        EXPECT_EQ(r.status, c.check_status) << r.out;
        EXPECT_TRUE(contains(r.out, c.check_line)) << r.out;
        EXPECT_TRUE(read_file(image) == before) << "a reader changed the card";

        r = run("smdelete", {"/f", "B"});
        EXPECT_EQ(r.status, c.writers_ok ? 0 : 1) << r.err;
        if (c.writers_ok) {
            EXPECT_TRUE(contains(report_of(r.out), "B deleted.\n")) << r.out;
            EXPECT_EQ(run("smcheck", {}).out, "No faults found.\n");
        } else {
            EXPECT_TRUE(contains(r.err, c.line)) << r.err;
            EXPECT_TRUE(read_file(image) == before) << "a writer changed the card";
        }
    }
}

} // namespace

namespace {

// What a cut of a write leaves and smcheck /r mends (lost clusters, a
// directory chain longer than its length) leads no write astray: the
// writers go on past it.
TEST_F(Damaged, CutLeftoversDoNotBlockWrites) {
    const struct {
        const char *what;
        std::function<void(base_card *)> damage;
        const char *fault;
    } cases[] = {
        {"lost clusters", [](base_card *b) { card_set_table(&b->card, 5000, CHAIN_END); },
         "Lost clusters: 1 (1 KB)"},
        {"a root chain longer than its length",
         [](base_card *b) {
             card_set_table(&b->card, b->root.chain.back(), CHAIN_NEXT | 5000u);
             card_set_table(&b->card, 5000, CHAIN_END);
         },
         "/: its chain has 4 clusters, its 6 entries need 3."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put_card(c.damage);
        EXPECT_TRUE(contains(run("smcheck", {}).out, c.fault));
        tool_result r = run("smimport", {psu_of("NEW")});
        EXPECT_EQ(r.status, 0) << r.err;
        r = run("smdelete", {"/f", "A"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Nothing else is wrong afterwards (the import may take the root's
        // spare cluster into use).
        r = run("smcheck", {});
        if (r.out != "No faults found.\n") {
            EXPECT_TRUE(contains(r.out, c.fault)) << r.out;
            EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;
        }
    }
}

} // namespace

namespace {

// A failed erase during a write: the block writer's line, then what the run
// leaves for the save, from the tool; the library prints nothing itself.
TEST_F(Damaged, AFailedWriteNamesTheSaveAndWhatTheCardHolds) {
    put_card([](base_card *) {});
    const struct {
        std::vector<std::string> args;
        const char *line;
    } cases[] = {
        {{psu_of("NEW")}, "NEW is not imported; after smcheck /r the card holds it as before this "
                          "run or as imported.\n"},
        {{"/f", "A"}, "A is not deleted; after smcheck /r the card holds it as before this run or "
                      "deleted.\n"},
    };
    for (const auto &c : cases) {
        const std::string tool = c.args[0] == "/f" ? "smdelete" : "smimport";
        SCOPED_TRACE(tool);
        const tool_result r = run(tool, c.args, ",erase-fails=1023");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("Sorry, failed to erase block#1023\n") + c.line);
    }
}

} // namespace

namespace {

// A pending write of block 0 whose copy is a superblock of the standard
// layout naming one more bad block: the writers complete it, read the new
// list and find that block's clusters not marked bad, so they refuse the
// run. Their line says that nothing else was changed: the completed
// journal was.
TEST_F(Damaged, ARefusalAfterACompletedJournalSaysTheJournalWasWritten) {
    const auto with_journal = [](base_card *b) {
        std::vector<uint8_t> &bytes = b->card.bytes;
        std::copy(bytes.begin(), bytes.begin() + long(BLOCK), bytes.begin() + long(1023 * BLOCK));
        put32(&bytes[1023 * BLOCK + 0xD0], 900);
        set_marks(b, 0x80000000u);
    };
    const struct {
        std::vector<std::string> args;
    } cases[] = {{{"smdelete", "/f", "A"}}, {{"smimport", "NEW.psu"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        put_card(with_journal);
        psu_of("NEW");
        tool_result r = run(c.args[0], {c.args.begin() + 1, c.args.end()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(report_of(r.out), "Completed an interrupted write of block 0.\n");
        EXPECT_EQ(r.err, "The card has a fault (smcheck lists them): Allocation table: cluster "
                         "7159 lies in bad block 900 but is not marked bad. Nothing else was "
                         "changed.\n");
        // With the journal completed, the same refusal changes nothing.
        r = run(c.args[0], {c.args.begin() + 1, c.args.end()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "not marked bad. Nothing was changed.\n")) << r.err;
    }
}

} // namespace

namespace {

// Two saves of one name: a write by that name could take either, so the
// writers refuse it with the check's line; writes to other saves go on.
TEST_F(Damaged, TwoSavesOfOneNameAreNotWrittenByThatName) {
    put_card([](base_card *b) { memcpy(entry_of(b, "D") + 0x40, "B", 2); });
    const std::string fault = "/B: a second entry of that name (entry 5).";
    EXPECT_TRUE(contains(run("smcheck", {}).out, fault + "\n"));
    const std::string before = read_file(image);
    for (const std::vector<std::string> &w : std::vector<std::vector<std::string>>{
             {"smdelete", "/f", "B"}, {"smimport", "/f", psu_of("B")}}) {
        SCOPED_TRACE(w[0]);
        const tool_result r = run(w[0], {w.begin() + 1, w.end()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The card has a fault (smcheck lists them): " + fault +
                             " Nothing was changed.\n");
        EXPECT_TRUE(read_file(image) == before);
    }
    EXPECT_EQ(run("smimport", {psu_of("NEW")}).status, 0);
    EXPECT_EQ(run("smdelete", {"/f", "A"}).status, 0);
}

} // namespace

namespace {

// An erased entry in the middle of the root ends what every reader lists,
// while the root's length still counts the saves after it. The check names
// it; smcheck /r keeps their clusters (they hold those saves' data), and
// the writers refuse: a new entry would be appended after the erased one,
// where no reader finds it.
TEST_F(Damaged, AnErasedEntryInsideTheRootsLengthKeepsWhatFollowsIt) {
    put_card([](base_card *b) { memset(entry_of(b, "B"), 0xFF, 2); });
    const std::string fault = "/: entry 3 is erased and ends the directory, but entry 4 after it, "
                              "inside its length of 6 entries, is in use.";
    const std::string before = read_file(image);
    tool_result r = run("smcheck", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, fault + "\n")) << r.out;
    r = run("smcheck", {"/r"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "The lost clusters are kept")) << r.out;
    EXPECT_TRUE(read_file(image) == before);
    for (const std::vector<std::string> &w : std::vector<std::vector<std::string>>{
             {"smimport", psu_of("NEW")}, {"smdelete", "/f", "A"}}) {
        SCOPED_TRACE(w[0]);
        r = run(w[0], {w.begin() + 1, w.end()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The card has a fault (smcheck lists them): " + fault +
                             " Nothing was changed.\n");
        EXPECT_TRUE(read_file(image) == before);
    }
}

} // namespace

namespace {

// A table entry in use that no chain reaches and that leads beyond the
// bound: the table's line names it beside the lost clusters, and smcheck /r
// frees it with them.
TEST_F(Damaged, AnUnreachedEntryLeadingBeyondTheBoundIsTheTables) {
    put_card([](base_card *b) { card_set_table(&b->card, 5000, CHAIN_NEXT | 8140u); });
    tool_result r = run("smcheck", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "Allocation table: cluster 5000 leads to cluster 8140, beyond the "
                                "last allocatable cluster 8134.\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "Lost clusters: 1 (1 KB)")) << r.out;
    run("smcheck", {"/r"});
    r = run("smcheck", {});
    EXPECT_EQ(r.out, "No faults found.\n") << r.out;
}

} // namespace
