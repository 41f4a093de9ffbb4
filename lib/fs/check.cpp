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

bool check_only_repairable(const check_report &report) {
    for (const check_fault &f : report.faults)
        if (f.kind != FAULT_LOST && f.kind != FAULT_JOURNAL) return false;
    return true;
}

mcfs_write_result mcfs_free_lost(mcfs_writer *w, const check_report &report) {
    for (int32_t n : report.lost)
        if (!mcfs_table_set(w, n, report.table[size_t(n)] & FAT_NEXT_MASK))
            return MCFS_WRITE_FAILED;
    return mcfs_write_changes(w);
}
