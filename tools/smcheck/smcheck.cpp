// smcheck: checks the memory-card file system on the card and reports each
// fault on one line; with /r it repairs what is safe to repair, which is
// every state a cut write leaves: a pending journal is completed (or
// dropped) as the console does, and when nothing else is wrong a directory
// chain longer than its entries need is cut to that need, lost clusters
// are freed and the clusters of listed bad blocks marked bad.
#include <cstdio>
#include <string>
#include <vector>

#include "adapter.h"
#include "check.h"
#include "frame.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'r', &settings.repair, nullptr, nullptr,
     "Repair what is safe: complete a pending journal, cut long directory chains, free "
     "lost clusters."},
    {},
};

// What a repair run did.
struct repairs {
    size_t found = 0;    // faults found, a journal completed before the check included
    size_t repaired = 0; // of them
};

// Prints the writer's refusal or failure line, if it has one.
void tell_writer(const mcfs_writer &w) {
    if (!w.message.empty()) fprintf(stderr, "%s\n", w.message.c_str());
}

// Completes or drops a pending journal before anything is read, with the
// writing tools' line. False when the card failed; a card whose layout the
// writer does not take is left to the check, which reports its superblock.
bool recover(uint16_t base, repairs *done) {
    mcfs_writer w{};
    std::string note;
    page_view view;
    if (view_open(&view, base) && view.state == VIEW_JOURNAL_REFUSED) {
        // A journal no recovery may replay is dropped, the card left as it is.
        mcfs_write_result r = mcfs_writer_open(&w, base, false);
        if (r == MCFS_WRITE_OK) r = mcfs_drop_journal(&w);
        mcfs_writer_close(&w);
        if (r == MCFS_WRITE_REFUSED) return true;
        if (r != MCFS_WRITE_OK) {
            tell_writer(w);
            return false;
        }
        printf("Dropped %s.\n", view.refusal.substr(0, view.refusal.find(';')).c_str());
        done->found++;
        done->repaired++;
        return true;
    }
    const mcfs_write_result r = mcfs_writer_start(&w, base, false, &note);
    mcfs_writer_close(&w);
    if (r == MCFS_WRITE_REFUSED) return true;
    if (r != MCFS_WRITE_OK) {
        tell_writer(w);
        return false;
    }
    if (note.empty()) return true;
    printf("%s\n", note.c_str());
    fflush(stdout);
    done->found++;
    done->repaired++;
    return true;
}

// Makes one repair with a writer of its own (repair's work on it, given
// user), telling a failure that is not an interrupt. True when it was made.
bool with_writer(uint16_t base, mcfs_write_result (*repair)(mcfs_writer *w, const void *user),
                 const void *user) {
    mcfs_writer w{};
    mcfs_write_result r = mcfs_writer_open(&w, base, false);
    if (r == MCFS_WRITE_OK) r = repair(&w, user);
    if (r != MCFS_WRITE_OK && r != MCFS_WRITE_INTERRUPTED) tell_writer(w);
    mcfs_writer_close(&w);
    return r == MCFS_WRITE_OK;
}

// Frees the lost clusters the check found. False when the card failed or
// the run was interrupted.
bool free_lost(uint16_t base, const check_report &report, repairs *done) {
    const auto repair = [](mcfs_writer *w, const void *user) {
        return mcfs_free_lost(w, *static_cast<const check_report *>(user));
    };
    if (!with_writer(base, repair, &report)) return false;
    const size_t n = report.lost.size();
    printf("Freed %zu lost cluster%s (%zu KB).\n", n, n == 1 ? "" : "s",
           n * MCFS_CLUSTER_BYTES / 1024);
    done->repaired++;
    return true;
}

// Marks the clusters of listed bad blocks that their table entries leave
// unmarked, each of them one fault found. False when the card failed or
// the run was interrupted.
bool mark_unmarked_bad(uint16_t base, const std::vector<int32_t> &clusters, repairs *done) {
    const auto repair = [](mcfs_writer *w, const void *user) {
        return mcfs_mark_unmarked_bad(w, *static_cast<const std::vector<int32_t> *>(user));
    };
    if (!with_writer(base, repair, &clusters)) return false;
    const size_t n = clusters.size();
    printf("Marked %zu cluster%s of the listed bad blocks bad.\n", n, n == 1 ? "" : "s");
    done->repaired += n;
    return true;
}

// Cuts the directory chains longer than their entries need, one line each,
// and frees the clusters past the need. False when the card failed or the
// run was interrupted.
bool cut_long_directories(uint16_t base, const check_report &report,
                          const std::vector<long_directory> &long_dirs, repairs *done) {
    const auto repair = [](mcfs_writer *w, const void *user) {
        size_t freed = 0;
        return mcfs_cut_long_directories(w, *static_cast<const check_report *>(user), &freed);
    };
    if (!with_writer(base, repair, &report)) return false;
    for (const long_directory &d : long_dirs) {
        const walk_chain &c = report.walk.chains[size_t(d.chain)];
        const size_t past = c.clusters.size() - d.keep;
        printf("%s: its chain cut to the %zu cluster%s its %lu entries need; %zu cluster%s "
               "freed.\n",
               c.path.c_str(), d.keep, d.keep == 1 ? "" : "s", (unsigned long)c.length, past,
               past == 1 ? "" : "s");
        done->repaired++;
    }
    fflush(stdout);
    return true;
}

int16_t smcheck_work(tool_run *run) {
    repairs done;
    if (settings.repair && !recover(run->base, &done)) return 1;
    check_report report;
    mcfs_check(run->base, &report);
    if (report.interrupted) return 1;
    for (const check_fault &f : report.faults) printf("%s\n", f.text.c_str());
    // Bits the page ECC corrected: named, not counted as faults.
    for (const std::string &note : report.walk.view.notes) printf("%s\n", note.c_str());
    done.found += report.faults.size();

    if (settings.repair) {
        const std::vector<long_directory> long_dirs = check_long_directories(report);
        const bool mendable = !report.lost.empty() || !long_dirs.empty();
        if (!check_only_repairable(report)) {
            // Freeing clusters is safe only on a card whose every other
            // chain is sound.
            if (mendable)
                printf("%s kept: the other faults may leave a save's data unreached.\n",
                       long_dirs.empty()      ? "The lost clusters are"
                       : report.lost.empty() ? "The directory chains longer than their entries "
                                               "need are"
                                             : "The lost clusters and the directory chains "
                                               "longer than their entries need are");
            printf("The other faults are left as they are: /r mends only a pending journal, "
                   "a directory chain longer than its entries need and lost clusters.\n");
        } else {
            // The clusters past a directory's need go first: cut off, they
            // are lost clusters until freed.
            if (!long_dirs.empty() && !cut_long_directories(run->base, report, long_dirs, &done))
                return 1;
            if (!report.lost.empty() && !free_lost(run->base, report, &done)) return 1;
            // A cluster of a listed bad block freed above as lost is marked
            // bad after it.
            const std::vector<int32_t> unmarked = check_unmarked_bad(report);
            if (!unmarked.empty() && !mark_unmarked_bad(run->base, unmarked, &done)) return 1;
        }
    }

    if (done.found == 0)
        printf("No faults found.\n");
    else if (!settings.repair)
        printf("%zu fault%s found.\n", done.found, done.found == 1 ? "" : "s");
    else
        printf("%zu fault%s found, %zu repaired.\n", done.found, done.found == 1 ? "" : "s",
               done.repaired);
    return done.found == done.repaired ? 0 : 1;
}

bool writes() {
    return settings.repair != 0;
}

const tool_def smcheck_tool = {
    .options = option_table,
    .forms = nullptr,
    .notes = nullptr,
    .plain_args = PLAIN_NONE,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = nullptr,
    .fail_cleanup = nullptr,
    .work = smcheck_work,
    .finish = finish_report,
    .plain_ok = nullptr,
    .steps = STEPS_FRAME,
    .run_writes = writes,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smcheck_tool, argc, argv);
}
