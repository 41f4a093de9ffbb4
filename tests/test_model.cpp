// smimport and smdelete against a model of the card: from a card formatted
// as a console leaves it, a seeded random run of imports, replaces and
// deletes (saves of one cluster to hundreds, names taken again and again),
// some cut off by a power cut at a random erase or program and then
// recovered the console's way. After every step the test's own walk of the
// card (cardwalk.h) must find no fault and exactly the saves the model holds;
// what a cut left lost stays lost and untouched until smcheck /r frees it,
// and smcheck, after cuts and now and then, sees the card as the walk does;
// at each repair smexport exports every save as the model holds it.
//
// SMLINK_MODEL_SEED and SMLINK_MODEL_STEPS set the run (scripts/model runs a
// long one).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "cardwalk.h"
#include "psubuild.h"
#include "runtool.h"
#include "simrun.h"
#include "testdir.h"

namespace {

uint64_t env_number(const char *name, uint64_t otherwise) {
    const char *v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 10) : otherwise;
}

struct figures {
    int steps = 0, imports = 0, replaces = 0, deletes = 0, refusals = 0, cuts = 0, repairs = 0;
    int cuts_leaving_lost = 0, cuts_leaving_beyond = 0;
};

class Model : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats");
    std::mt19937_64 rng;
    std::map<std::string, std::string> model; // save name -> its view (psu_view)
    std::set<int32_t> lost, beyond;           // what cuts left, carried until a repair
    figures count;

    uint64_t below(uint64_t n) { return rng() % n; }

    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &options = "") {
        const sim_run card = sim_card(image, stats, "", false, options);
        return run_on_sim(card, sim_call(card, tool, args, dir));
    }

    // A file of one cluster to a few hundred, now and then empty or of a
    // few bytes.
    std::string file_data(uint32_t most_clusters) {
        const uint64_t kind = below(10);
        size_t bytes;
        if (kind == 0) {
            bytes = 0;
        } else if (kind < 3) {
            bytes = 1 + below(1024);
        } else {
            const double clusters =
                std::exp(std::uniform_real_distribution<double>(0, std::log(most_clusters))(rng));
            bytes = size_t(clusters) * 1024 - below(1024);
        }
        return random_bytes((bytes + 7) / 8 * 8, rng()).substr(0, bytes);
    }

    std::vector<psu_file> save_files(uint32_t most_clusters) {
        const size_t n = below(5) == 0 ? 4 + below(6) : 1 + below(3);
        std::vector<psu_file> files;
        for (size_t i = 0; i < n; i++)
            files.push_back(
                {i == 0 ? "icon.sys" : "DATA" + std::to_string(i), file_data(most_clusters)});
        return files;
    }

    static uint32_t clusters_of(const std::vector<psu_file> &files) {
        uint32_t n = uint32_t(files.size() + 3) / 2;
        for (const psu_file &f : files) n += uint32_t(f.data.size() + 1023) / 1024;
        return n;
    }

    // The walk after a step: no fault, the model's saves, the carried lost
    // clusters and directory clusters beyond a length (or fewer of these),
    // the journal clear;
    // with_smcheck: smcheck reads the card as the walk does.
    card_walk expect_as_modelled(bool with_smcheck) {
        const card_walk w = walk_card(read_file(image));
        for (const std::string &f : w.faults) ADD_FAILURE() << f;
        EXPECT_TRUE(w.journal_clear);
        const std::map<std::string, std::string> seen = saves_of(w);
        for (const auto &[name, view] : model) {
            const auto it = seen.find(name);
            if (it == seen.end())
                ADD_FAILURE() << name << ": not on the card";
            else
                EXPECT_TRUE(it->second == view) << name << ": not as imported";
        }
        for (const auto &[name, view] : seen)
            if (!model.count(name)) ADD_FAILURE() << name << ": on the card, not in the model";
        EXPECT_EQ(w.lost, lost);
        // A directory's chain beyond its length is taken up when the
        // directory grows into it; nothing else changes it.
        for (int32_t c : w.beyond) EXPECT_TRUE(beyond.count(c)) << "cluster " << c << " beyond";
        beyond = w.beyond;
        if (!with_smcheck) return w;
        const tool_result check = run("smcheck", {"/b"});
        if (lost.empty() && beyond.empty()) {
            EXPECT_EQ(check.out, "No faults found.\n") << check.err;
        } else if (beyond.empty()) {
            EXPECT_TRUE(contains(check.out, "Lost clusters: " + std::to_string(lost.size()) + " ("))
                << check.out;
        }
        return w;
    }

    // smcheck /r, after which smcheck finds nothing and nothing is lost.
    void repair() {
        count.repairs++;
        run("smcheck", {"/b", "/r"});
        const tool_result r = run("smcheck", {"/b"});
        EXPECT_EQ(r.out, "No faults found.\n") << r.err;
        lost.clear();
        beyond.clear();
        expect_as_modelled(true);
        // smexport reads every save as the model holds it.
        const std::string folder = path("exported");
        remove_tree(folder);
        mkdir(folder.c_str(), 0755);
        const tool_result e = run("smexport", {"/b", "/f", "/a", folder}, ",readonly");
        EXPECT_EQ(e.status, 0) << e.err;
        std::map<std::string, std::string> exported;
        for (const std::string &n : names_in(folder))
            exported[n.substr(0, n.size() - 4)] = psu_view_of(read_file(folder + "/" + n));
        EXPECT_TRUE(exported == model)
            << exported.size() << " saves exported, " << model.size() << " in the model";
        remove_tree(folder);
    }

    void step(int n) {
        SCOPED_TRACE("step " + std::to_string(n));
        const card_walk before = walk_card(read_file(image));
        const int32_t in_use = 8135 - before.free_clusters;
        std::vector<std::string> names;
        for (const auto &[name, view] : model) names.push_back(name);

        // The operation: an import of a new name, a replace, a delete, or
        // an import of a name the card holds without /f (refused).
        const uint64_t pick = below(20);
        std::string tool = "smimport", target;
        std::vector<std::string> args = {"/b"};
        std::string after_view; // the target's view after the step; "" none
        bool refused = false;
        uint32_t touched = 8;
        if (names.empty() || pick < 8) {
            target = "BASLUS-2" + std::to_string(1000 + below(40)) + "SAVE";
        } else {
            target = names[below(names.size())];
        }
        const bool held = model.count(target) != 0;
        if (held && pick >= 8 && pick < 13) {
            tool = "smdelete";
            args = {"/b", "/f", target};
            count.deletes++;
        } else {
            std::vector<psu_file> files = save_files(300);
            if (in_use + int32_t(clusters_of(files)) > 7000) files = save_files(8);
            if (in_use + int32_t(clusters_of(files)) > 7000) return;
            touched += clusters_of(files);
            write_file(path("save.psu"), psu_of(target, files));
            if (held && pick == 19) {
                refused = true;
                count.refusals++;
            } else {
                if (held) args.push_back("/f");
                after_view = psu_view(target, files);
                (held ? count.replaces : count.imports)++;
            }
            args.push_back(path("save.psu"));
        }
        const std::string old_view = held ? model[target] : "";
        if (refused) after_view = old_view;

        const bool cut = !refused && below(6) == 0;
        // Half the cuts fall where the data is written, half around where the
        // table, the directory and the root are rewritten through the journal
        // (some 2 operations a cluster go first).
        const uint64_t at = below(2) ? 1 + below(2 * touched + 60)
                                     : 2 * uint64_t(touched) + below(touched / 4 + 200);
        std::string shown = tool;
        for (const std::string &a : args)
            shown += " " + (a == path("save.psu") ? target + ".psu" : a);
        SCOPED_TRACE(shown + (cut ? ", power cut at operation " + std::to_string(at) : ""));
        const std::string card_before = read_file(image);
        const tool_result r = run(tool, args, cut ? ",power-cut=" + std::to_string(at) : "");
        count.steps++;
        if (refused) {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(read_file(image) == card_before) << "a refused import wrote";
        } else if (r.status != 0) {
            ASSERT_TRUE(cut) << tool << " " << target << ": status " << r.status << ", " << r.err;
            count.cuts++;
            std::string card = read_file(image);
            console_recovery(card);
            write_file(image, card);
            const card_walk w = walk_card(card);
            const std::map<std::string, std::string> seen = saves_of(w);
            const auto it = seen.find(target);
            const std::string now = it == seen.end() ? "" : it->second;
            ASSERT_TRUE(now == old_view || now == after_view)
                << target << ": neither as before nor as after a cut at operation " << at;
            after_view = now;
            // A cut loses no more than the step took; what was lost stays.
            for (int32_t c : lost) EXPECT_TRUE(w.lost.count(c)) << "lost cluster " << c;
            if (w.lost.size() > lost.size()) count.cuts_leaving_lost++;
            if (w.beyond.size() > beyond.size()) count.cuts_leaving_beyond++;
            lost = w.lost;
            beyond = w.beyond;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        if (after_view.empty())
            model.erase(target);
        else
            model[target] = after_view;
        expect_as_modelled(r.status != 0 || n % 10 == 0);
    }
};

TEST_F(Model, RandomImportsReplacesDeletesAndCuts) {
    const uint64_t seed = env_number("SMLINK_MODEL_SEED", 23);
    const int steps = int(env_number("SMLINK_MODEL_STEPS", 300));
    const int repair_every = 60;
    SCOPED_TRACE("SMLINK_MODEL_SEED=" + std::to_string(seed));
    rng.seed(seed);
    // A card as a console formats it: only the format's own pages programmed.
    write_file(image, blank_image());
    ASSERT_EQ(run("smformat", {"/b", "/f"}).status, 0);
    expect_as_modelled(true);
    for (int n = 1; n <= steps && !HasFatalFailure(); n++) {
        step(n);
        if (HasFailure()) break;
        if (n % repair_every == 0 || n == steps) repair();
    }
    printf("model run, seed %llu: %d steps (%d imports, %d replaces, %d deletes, %d refused), "
           "%d cut (%d leaving lost clusters, %d a directory longer than its length), "
           "%d repairs by smcheck /r\n",
           static_cast<unsigned long long>(seed), count.steps, count.imports, count.replaces,
           count.deletes, count.refusals, count.cuts, count.cuts_leaving_lost,
           count.cuts_leaving_beyond, count.repairs);
}

} // namespace
