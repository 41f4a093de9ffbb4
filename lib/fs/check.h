// Checking the whole memory-card file system on the card: the walk of
// walk.h over every chain (the superblock's fields, the indirect and
// allocation tables, every directory entry's chain against its length, the
// "." and ".." entries, clusters in use that no chain reaches, a pending
// journal), kept for the repair. The check only reads; it returns what it
// found, one fault per line of text, for the tool to print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardwrite.h"
#include "layout.h"
#include "mcfs_write.h"
#include "walk.h"

using check_fault = walk_fault;

struct check_report {
    std::vector<check_fault> faults;
    // Relative clusters marked in use that no chain reaches, ascending.
    std::vector<int32_t> lost;
    // The journal's marks in the backup blocks, as the block writer reads them.
    journal_probe_result journal{JOURNAL_CLEAR, -1, false, false};
    // Page 0 begins with the superblock's magic text: the card is formatted.
    bool formatted = false;
    // The layout was standard, so the tables and directories were checked.
    bool tables_checked = false;
    // The blocks the superblock's bad-block list names, where they lie on
    // the card.
    std::vector<uint32_t> bad_blocks;
    bool interrupted = false; // a stop request ended the check early
    // The allocation table as read (8192 entries), for a repair.
    std::vector<uint32_t> table;
    // The whole walk: the owner map, the chains, how the pages were read.
    walk_result walk;
};

// Checks the file system of the card; fills report. Returns the number of
// faults (report->faults.size()).
size_t mcfs_check(uint16_t base, check_report *report);

// True when every fault is of a kind the repair mends (lost clusters, a
// directory chain longer than its length needs, a pending journal, the
// clusters of check_unmarked_bad):
// freeing clusters is safe only then, since a fault elsewhere may leave a
// chain unreached that still holds a save's data, or run into the clusters
// a directory holds past its need.
bool check_only_repairable(const check_report &report);

// Clusters of blocks the bad-block list names whose table entries are not
// marked bad, each in no chain: what a format cut between the superblock
// that lists a block it found bad and the table that marks it leaves.
// Ascending; empty when any cluster is marked bad outside the listed
// blocks (then the list, not the table, may be what is wrong).
std::vector<int32_t> check_unmarked_bad(const check_report &report);
// A directory chain longer than its length needs (a cut between the table
// link of a new directory cluster and the length's growth leaves one): the
// walk's chain and the clusters its entries need.
struct long_directory {
    int32_t chain; // index into report.walk.chains
    size_t keep;   // clusters its entries need; the rest are past the need
};
std::vector<long_directory> check_long_directories(const check_report &report);

// Cuts each of the report's long directory chains after the clusters its
// entries need and frees the clusters past them, as a checker of FAT file
// systems truncates a chain longer than its file. Two journaled steps: the
// new end marks first, so that a cut before the second leaves the clusters
// past them merely lost (the next repair frees them); then the freeing.
// *freed receives the clusters freed. The caller has made sure the repair
// is safe (check_only_repairable).
mcfs_write_result mcfs_cut_long_directories(mcfs_writer *w, const check_report &report,
                                            size_t *freed);

// Frees the report's lost clusters: each table entry loses bit 31 (the
// last of a chain becomes 0x7FFFFFFF), and the changed table blocks are
// written through the journal. The caller has made sure that freeing them
// is safe (check_only_repairable).
mcfs_write_result mcfs_free_lost(mcfs_writer *w, const check_report &report);
// Marks the clusters of check_unmarked_bad bad (0xFFFFFFFD), the changed
// table blocks written through the journal; safe under the same condition.
mcfs_write_result mcfs_mark_unmarked_bad(mcfs_writer *w, const std::vector<int32_t> &clusters);
