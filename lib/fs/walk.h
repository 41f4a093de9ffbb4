// The one reading of the memory-card file system: every chain (the root's,
// each directory's, each file's) followed with one set of bounds, every
// cluster given to the one chain that reaches it first (the owner map), and
// every fault found described in one line, the same line in every tool.
// The checker reports the faults, the writer decides from them whether it
// may write and which clusters a save owns alone, and the readers give the
// same verdict on the same card.
//
// Every page is read through a page_view (pageview.h): through its ECC, and
// with a committed journal's block read from the journal's copy, so that the
// walk sees the card as the console's recovery will leave it.
//
// The bounds: a chain may use relative clusters 0 .. end-1, where end is
// the superblock's alloc_end (8135 on the standard layout, the first cluster
// of the journal's backup blocks), never more; a cluster in a block of the
// bad-block list belongs to no chain. A walk is made only on the standard
// layout (mcfs_layout_is_standard); on any other the superblock's faults
// are all it reports.
//
// Entries without the exists bit (deleted saves and files) own no clusters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardwrite.h"
#include "layout.h"
#include "pageview.h"

// What a fault is about. The writer's check and the repair judge by the
// kind; the text is for people.
enum check_fault_kind : uint8_t {
    FAULT_READ,       // a page could not be read, or its ECC could not correct it
    FAULT_SUPERBLOCK, // a superblock field differs from the standard layout
    FAULT_INDIRECT,   // the indirect table does not list the table clusters
    FAULT_TABLE,      // an allocation-table entry that no card can hold
    FAULT_TABLE_NEXT, // an entry in use no chain reaches leads beyond the bound
    FAULT_OUTSIDE,    // a chain leads outside the bounds (or into a bad block)
    FAULT_LOOP,       // a chain comes back to a cluster it passed
    FAULT_CROSS,      // a cluster reached by two chains
    FAULT_FREE,       // a chain runs into a cluster the table marks free (or bad)
    FAULT_LENGTH,     // a length that does not fit its chain (a directory's too short)
    FAULT_DIR_LONG,   // a directory chain longer than its length needs
    FAULT_ENTRY,      // an entry's mode or name, a second entry of one name
    FAULT_DOTS,       // a directory's "." or ".." entry
    FAULT_LOST,       // clusters in use that no chain reaches
    FAULT_JOURNAL,    // the backup blocks hold a pending journal
    FAULT_END_MARK,   // an erased entry ends a directory before entries in use its length counts
};

// No save: a fault of the card, its tables or its root.
constexpr int32_t WALK_NO_SAVE = -1;

struct walk_fault {
    check_fault_kind kind;
    int32_t save;     // index into walk_result::saves of the save it lies in, or WALK_NO_SAVE
    int32_t cluster;  // FAULT_TABLE_NEXT: the cluster whose entry it is; else -1
    std::string text; // one line, without its newline
};

enum walk_chain_kind : uint8_t { WALK_ROOT, WALK_DIRECTORY, WALK_FILE };

struct walk_chain {
    walk_chain_kind kind;
    int32_t save;     // the save it belongs to, or WALK_NO_SAVE (the root and its files)
    std::string path; // "/", "/SAVE", "/SAVE/file" (control bytes shown as '?')
    int32_t parent;   // the chain of the directory holding its entry; -1 for the root
    int32_t index;    // its entry's index in that directory
    uint32_t first;   // the entry's first cluster, as stored
    uint32_t length;  // the entry's length (bytes; entries of a directory)
    std::vector<int32_t> clusters; // owned clusters in chain order, up to the first fault
    bool whole;                    // the chain ended at its last-cluster mark without a fault
};

struct walk_save {
    int32_t index;   // its entry's index in the root
    int32_t cluster; // the root cluster holding that entry
    uint8_t entry[ENTRY_BYTES];
    int32_t chain; // its directory's chain (walk_result::chains)
};

// Which chains a walk follows.
// WALK_CARD reads the tables whole; the others read a table cluster when a
// chain first needs it, and only the readers' faults are theirs to find.
enum walk_scope : uint8_t {
    WALK_CARD,    // every chain, the tables and the lost clusters (the checker, the writer)
    WALK_SAVES,   // every chain: the whole owner map (a reader of every save)
    WALK_LISTING, // every directory's chain, no file's (the raw listing)
    WALK_ONE,     // the root and one save's chains (a reader of one save)
};

// Owner map values besides a chain index.
constexpr int32_t WALK_NOBODY = -1;

struct walk_result {
    page_view view;           // how the pages were read (journal, corrected bits)
    bool formatted = false;   // page 0 begins with the superblock's magic text
    bool standard = false;    // the superblock has the standard layout: the tables were read
    bool interrupted = false; // a stop request ended the walk early
    int32_t end = 0;          // the bound: chains stay below this relative cluster
    uint8_t bad_block[BLOCK_COUNT] = {}; // 1: the bad-block list names the block
    std::vector<uint32_t> table;         // the allocation table as read (8192 entries; see loaded)
    uint8_t loaded[MCFS_TABLE_CLUSTERS] = {}; // 1: that table cluster's entries are in table
    std::vector<int32_t> owner;     // per relative cluster below end: its chain, or WALK_NOBODY
    std::vector<walk_chain> chains; // chains[0] is the root's
    std::vector<walk_save> saves;   // the saves of the root, in root order
    std::vector<walk_fault> faults; // in the order found
    std::vector<int32_t> lost;      // WALK_CARD: clusters in use no chain reaches, ascending
    bool lost_known = false;        // every directory was read, so lost clusters are known
};

// Walks the card's file system. With WALK_ONE only the save named `save`
// (its name as the listing reads it) is followed below the root, and the
// root is read only up to it; no save of that name is no fault
// (walk_find_save then gives -1). Returns the number of faults.
size_t walk_card(uint16_t base, walk_scope scope, const char *save, walk_result *result);

// The save whose name reads as `name` (the bytes up to the name's zero or
// its room's end), or -1.
int32_t walk_find_save(const walk_result &result, const char *name);

// Whether cluster n (relative) belongs to a chain of save s alone: its owner
// is one of that save's chains (WALK_NO_SAVE: the root's own chains).
bool walk_owned_by(const walk_result &result, int32_t n, int32_t s);

// The first fault that makes a write unsafe when the write touches save s
// (-1: a new save, touching only the root and free clusters), or null.
// Every fault blocks except lost clusters, a directory chain longer than its
// length and a pending journal (the writer completes it first), and a fault
// confined to another save's own chains or entries (or a root entry's odd
// name or mode, which belongs to no save). A cross-link blocks
// every write: it makes both owners uncertain; so does a page that can not
// be read, and a chain's cluster that the table marks free (the allocation
// may take it for any save). A fault of a save that shares its name with
// the target blocks too (a second entry of one name). An entry leading beyond the
// bound blocks nothing itself: reached, its chain's fault says the same;
// unreached, it is a lost cluster's.
const walk_fault *walk_blocking_fault(const walk_result &result, int32_t s);

// Whether the readers (the listings, the export) report the fault: the
// faults that make what they read wrong or uncertain (a page that could not
// be read, a chain leaving the bounds, coming back or crossing another, a
// cluster marked free or bad in a chain, a length that does not fit).
// Faults of the superblock's less important fields, of the tables alone, of
// names and "." entries, lost clusters and a pending journal are the
// checker's to report.
bool walk_reader_fault(const walk_fault &f);

// The reader faults (walk_reader_fault) of save s, or of the card and its
// root alone (WALK_NO_SAVE), or every one (WALK_ANY_SAVE), one line each.
constexpr int32_t WALK_ANY_SAVE = -2;
std::vector<std::string> walk_reader_lines(const walk_result &result, int32_t s);

// --- the chains as the readers and the writer take them ---

// The chain of entry `index` of the directory whose chain is `parent`, or
// -1 when the walk followed none for it (an entry not in use, a file
// without a cluster counts as followed: its chain is empty and whole; an
// entry whose mode makes it neither a file nor a directory, or one the
// walk did not reach).
int32_t walk_entry_chain(const walk_result &result, int32_t parent, int32_t index);

// The chain of save s's directory, or -1 when the walk followed none.
int32_t walk_save_chain(const walk_result &result, int32_t s);

// The entries of the directory whose chain is c, read from the chain's
// clusters through the view in use (walk_card's pages are kept there, so
// they are served rather than read again): entry 0 up to the directory's
// length, up to an entry of mode 0xFFFF, or up to what the chain's
// clusters hold. False when a cluster could not be read (*failed names
// it).
bool walk_read_dir(uint16_t base, const walk_result &result, int32_t c,
                   std::vector<uint8_t> *entries, int32_t *failed);

// The first fault of the walk whose line is about `path` ("/SAVE/file":
// its line begins with the path and a colon), or null.
const walk_fault *walk_fault_of(const walk_result &result, const std::string &path);
