#include "check.h"

size_t mcfs_check(uint16_t base, check_report *report) {
    *report = check_report{};
    walk_card(base, WALK_CARD, nullptr, &report->walk);
    const walk_result &w = report->walk;
    report->faults = w.faults;
    report->lost = w.lost;
    report->journal = w.view.probe;
    report->formatted = w.formatted;
    report->tables_checked = w.standard;
    for (uint32_t b = 0; b < BLOCK_COUNT; b++)
        if (w.bad_block[b]) report->bad_blocks.push_back(b);
    report->interrupted = w.interrupted;
    report->table = w.table;
    return report->faults.size();
}

std::vector<int32_t> check_unmarked_bad(const check_report &report) {
    std::vector<int32_t> unmarked;
    const walk_result &w = report.walk;
    if (!w.standard || w.table.empty()) return unmarked;
    for (int32_t n = 0; n < w.end; n++) {
        const bool listed = w.bad_block[mcfs_cluster_block(n)] != 0;
        if (w.table[size_t(n)] == FAT_BAD) {
            if (!listed) return {};
            continue;
        }
        if (listed && w.owner[size_t(n)] == WALK_NOBODY) unmarked.push_back(n);
    }
    return unmarked;
}

bool check_only_repairable(const check_report &report) {
    // The table's faults are those of clusters in listed bad blocks only
    // when there are as many of them as such clusters in no chain.
    size_t table_faults = 0;
    for (const check_fault &f : report.faults) {
        if (f.kind == FAULT_TABLE) {
            table_faults++;
            continue;
        }
        // An entry leading beyond the bound that no chain reaches is a lost
        // cluster's: freeing the lost clusters frees it.
        if (f.kind != FAULT_LOST && f.kind != FAULT_JOURNAL && f.kind != FAULT_DIR_LONG &&
            f.kind != FAULT_TABLE_NEXT)
            return false;
    }
    return table_faults == 0 || table_faults == check_unmarked_bad(report).size();
}

std::vector<long_directory> check_long_directories(const check_report &report) {
    std::vector<long_directory> long_dirs;
    const std::vector<walk_chain> &chains = report.walk.chains;
    for (size_t i = 0; i < chains.size(); i++) {
        const walk_chain &c = chains[i];
        if (c.kind == WALK_FILE || !c.whole || c.length < 2) continue;
        const auto keep = size_t((uint64_t(c.length) + 1) / 2);
        if (c.clusters.size() > keep) long_dirs.push_back({int32_t(i), keep});
    }
    return long_dirs;
}

mcfs_write_result mcfs_cut_long_directories(mcfs_writer *w, const check_report &report,
                                            size_t *freed) {
    *freed = 0;
    const std::vector<long_directory> long_dirs = check_long_directories(report);
    for (const long_directory &d : long_dirs) {
        const walk_chain &c = report.walk.chains[size_t(d.chain)];
        if (!mcfs_table_set(w, c.clusters[d.keep - 1], FAT_LAST)) return MCFS_WRITE_FAILED;
    }
    mcfs_write_result r = mcfs_write_changes(w);
    if (r != MCFS_WRITE_OK) return r;
    for (const long_directory &d : long_dirs) {
        const walk_chain &c = report.walk.chains[size_t(d.chain)];
        for (size_t k = d.keep; k < c.clusters.size(); k++) {
            const int32_t n = c.clusters[k];
            if (!mcfs_table_set(w, n, report.table[size_t(n)] & FAT_NEXT_MASK))
                return MCFS_WRITE_FAILED;
            ++*freed;
        }
    }
    return mcfs_write_changes(w);
}

mcfs_write_result mcfs_free_lost(mcfs_writer *w, const check_report &report) {
    // The new values come from the table as it was when checked, so the card must not have changed
    // since. The mask clears bit 31 and keeps the link: 0x80000005 becomes 5. If an entry can not
    // be set, the function returns before mcfs_write_changes is called.
    for (int32_t n : report.lost)
        if (!mcfs_table_set(w, n, report.table[size_t(n)] & FAT_NEXT_MASK))
            return MCFS_WRITE_FAILED;
    return mcfs_write_changes(w);
}

mcfs_write_result mcfs_mark_unmarked_bad(mcfs_writer *w, const std::vector<int32_t> &clusters) {
    for (int32_t n : clusters)
        if (!mcfs_table_set(w, n, FAT_BAD)) return MCFS_WRITE_FAILED;
    return mcfs_write_changes(w);
}
