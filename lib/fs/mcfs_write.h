// The memory-card file system written in place: saves added, replaced and
// deleted in an order that a cut at any instant cannot turn into a half save,
// with every block that holds anything reachable besides one file's own data
// rewritten through the console's one-block journal.
//
// The writer holds the blocks it reads and changes in memory (block_image of
// the block writer) and writes them in steps: a step's changed blocks are
// written before the next step changes anything, so the card passes only
// through states in which every reachable structure is whole.
//
// Library code: every refusal and failure is returned with one line of text
// in the writer's message (a failure of the block writer with its line,
// block_write_failure); the tools print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cardwrite.h"
#include "layout.h"
#include "mcfs.h"
#include "save.h"
#include "walk.h"

struct mcfs_writer {
    uint16_t base;
    bool verify;                       // read back every written block (/v)
    journal_blocks journal;            // the superblock's backup blocks
    int32_t usable_end;                // relative clusters below this are the console's usable ones
    uint8_t bad_block[1024];           // 1: the bad-block list names the block
    std::vector<block_image *> blocks; // one per block, null until first read or changed
    std::vector<uint8_t> own; // per relative cluster: written or removed by the current change
    write_progress progress;  // the caller's per-block callback
    std::string message;      // the line of the last refusal or failure
    // The check: the walk of the whole card as it stood before the current
    // change (mcfs_writer_check), whose owner map says which clusters a
    // save owns alone. Every chain the writer follows (the root's, a
    // directory's, the chains of what it frees) is taken from it.
    walk_result walk;
    bool walked = false; // walk is the card as it stands: nothing was written since it was made
    bool recovered = false; // mcfs_writer_start completed or dropped a pending journal
};

// Results of the writer's calls.
enum mcfs_write_result : int8_t {
    MCFS_WRITE_OK = 0,
    MCFS_WRITE_REFUSED = -1, // a check failed before anything was written (message)
    MCFS_WRITE_FAILED =
        -2, // the card failed or did not answer (message)
    MCFS_WRITE_INTERRUPTED = -3, // a stop request: the block being written was finished
};

// Checks page 0's layout fields (512 data bytes) against the standard 8 MB
// layout of layout.h; false with one line in *why naming the first field
// that differs.
bool mcfs_layout_is_standard(const uint8_t *page0, std::string *why);

// Reads the superblock and checks its layout (mcfs_check_format of the
// reader has found the magic before), takes the backup blocks and the
// bad-block list. The card is not written. REFUSED for a layout other than
// the standard one.
mcfs_write_result mcfs_writer_open(mcfs_writer *w, uint16_t base, bool verify);
// Opens the writer (mcfs_writer_open), then completes or drops a pending
// journal (mcfs_recover) and, when that wrote anything, reads the
// superblock again; *note receives the line that says which, or stays
// empty when none was pending. A journal that no recovery may replay (its
// block off the card, or block 0 with a copy that is no superblock of the
// standard layout) refuses the card: smcheck /r drops it.
mcfs_write_result mcfs_writer_start(mcfs_writer *w, uint16_t base, bool verify, std::string *note);

// How a writing tool's run begins, with the lines for the tool to print.
struct mcfs_write_begin {
    int16_t format = 0; // mcfs_check_format's result: below 0 no writer was opened
    mcfs_write_result opened = MCFS_WRITE_FAILED;
    // The format check's lines; then on out the start's note, or on err
    // the pending journal's line when the run only reads.
    mcfs_format_lines lines;
};
// The format check (mcfs_check_format, no volume line), then the writer:
// started (mcfs_writer_start) when the run writes, only opened when it
// reads, a pending journal then named and left as it is.
void mcfs_writer_begin(mcfs_writer *w, uint16_t base, bool verify, bool writes,
                       mcfs_write_begin *begin);
// Drops a pending journal without replaying it: the mark block is erased.
// For the one a recovery may not replay (smcheck /r).
mcfs_write_result mcfs_drop_journal(mcfs_writer *w);

// The check before a write: walks the whole card (walk.h) into w->walk,
// unless the walk made since the writer last wrote the card stands.
// REFUSED (one line in the message, naming the fault and smcheck) for a
// fault that makes any write unsafe (mcfs_writer_allows(w, -1));
// INTERRUPTED when a stop request ended the walk.
mcfs_write_result mcfs_writer_check(mcfs_writer *w);
// Whether the last check lets a write touch the save whose root entry has
// index `root_index` (-1: a new save); REFUSED with one line in the
// message naming the fault and smcheck.
mcfs_write_result mcfs_writer_allows(mcfs_writer *w, int32_t root_index);

// Gives back the held blocks.
void mcfs_writer_close(mcfs_writer *w);

// Completes or drops a pending journal as the console does (cardwrite's
// journal_recover); *block names the block. Called right after opening.
journal_recovery mcfs_recover(mcfs_writer *w, int16_t *block);

// --- The allocation table (format and the checker use these too) ---
// Entry of relative cluster n (0..8191); false when its table cluster could
// not be read.
bool mcfs_table_get(mcfs_writer *w, int32_t n, uint32_t *value);
// Sets the entry in memory; written by the next mcfs_write_changes.
bool mcfs_table_set(mcfs_writer *w, int32_t n, uint32_t value);
// Writes every changed block, lowest first: through the journal unless every
// cluster of the block is free or the current change's own. Stops after the
// block being written when a stop was requested.
mcfs_write_result mcfs_write_changes(mcfs_writer *w);

// --- Directory entries and clusters as the writer holds them ---
// Entry `half` (0 or 1) of relative cluster `cluster`; false when the
// cluster could not be read (message).
bool mcfs_entry_get(mcfs_writer *w, int32_t cluster, int32_t half, uint8_t *entry);
// Sets the entry in memory; written by the next mcfs_write_changes.
bool mcfs_entry_put(mcfs_writer *w, int32_t cluster, int32_t half, const uint8_t *entry);

// --- Saves of the root, and directories at any depth ---
struct root_slot {
    int32_t index;   // entry index in its directory (0 is ".")
    int32_t cluster; // relative cluster holding it
    uint8_t entry[ENTRY_BYTES];
};
// The root's entries up to its length (from its "." entry), in order. False
// when the root's chain is damaged or a cluster could not be read.
bool mcfs_root_entries(mcfs_writer *w, std::vector<root_slot> *entries);
// The slot of the save of that name in the root (an existing directory), or
// -1; the name as the listing reads it (up to its zero or its room's end).
int32_t mcfs_find_save(const std::vector<root_slot> &entries, const char *name);

// A directory of the card as read: its chain, its entries up to its length,
// and the entry that holds its length and time (its own entry in its
// parent; the root's "." entry).
struct mcfs_dir {
    std::string path; // "" for the root, "SAVE", "SAVE/SUB", ...
    std::vector<int32_t> chain;
    std::vector<root_slot> entries;
    int32_t holder_cluster = 0;
    int32_t holder_half = 0;
    int32_t save_index = -1; // the root index of the save it lies in or is; -1: the root
    std::vector<int32_t> slots; // the entry index of each directory on the way from the root
};
// The root directory; false (message) when its chain is damaged or a
// cluster could not be read.
bool mcfs_open_root(mcfs_writer *w, mcfs_dir *dir);
// The directory (a save, or a sub-directory) in slot of parent.
bool mcfs_open_dir(mcfs_writer *w, const mcfs_dir &parent, int32_t slot, mcfs_dir *dir);
// The slot of the entry in use of that name (a file or a directory; never
// "." or ".."), or -1.
int32_t mcfs_find_entry(const mcfs_dir &dir, const std::string &name);
// Whether the directory holds no entry in use besides "." and "..".
bool mcfs_dir_is_empty(const mcfs_dir &dir);
// How many entries the directory takes without a new cluster.
bool mcfs_dir_free_slots(const mcfs_dir &dir, int32_t *slots);

// Free clusters below the console's usable limit (one cluster = 1 KB).
// With enough >= 0 the count stops once it reaches enough (the table is
// read only as far as needed); the count is exact when below it.
bool mcfs_free_clusters(mcfs_writer *w, int32_t *free_clusters, int32_t enough = -1);
// Clusters the save takes: its directories' and its files' at every depth
// (not a new root cluster).
int32_t mcfs_save_clusters(const save_dir &save);
// Clusters a file or a sub-directory (with everything in it) takes.
int32_t mcfs_entry_clusters(const save_file &node);
// Clusters of the existing save in slot (its directories' and files'), as
// its chains hold them; false on a damaged chain (message).
bool mcfs_existing_clusters(mcfs_writer *w, const root_slot &slot, int32_t *clusters);
// How many entries the root takes without a new cluster: its slots not in
// use and the room its clusters hold beyond its length.
bool mcfs_root_free_slots(mcfs_writer *w, const std::vector<root_slot> &entries, int32_t *slots);

// Every write below allocates as the console does: an entry is created
// (taking the next cluster of its directory when the entry needs one),
// then its data: a file's clusters, or a directory's first cluster and then
// each of its entries in turn, first-fit from the lowest free cluster; a
// save's directory clusters and its files' data interleave as a console
// leaves them. The new clusters are written first, then the table, then
// the entry, the directory's length grown last. The caller has checked
// names and space.

// Adds the save to the root.
mcfs_write_result mcfs_add_save(mcfs_writer *w, const save_dir &save);
// Replaces the save in the root slot: the new save under its own clusters,
// one journaled switch of the root entry, then the old clusters freed.
mcfs_write_result mcfs_replace_save(mcfs_writer *w, const root_slot &slot, const save_dir &save);
// Deletes the save in the root slot: the entry loses 0x8000, every entry
// below it is marked deleted, then every chain of the save is freed.
mcfs_write_result mcfs_delete_save(mcfs_writer *w, const root_slot &slot);
// The same for a file or a sub-directory (with everything in it) inside a
// directory: added, replaced in a slot, deleted from a slot.
mcfs_write_result mcfs_add_entry(mcfs_writer *w, const mcfs_dir &dir, const save_file &node);
mcfs_write_result mcfs_replace_entry(mcfs_writer *w, const mcfs_dir &dir, int32_t slot,
                                     const save_file &node);
mcfs_write_result mcfs_delete_entry(mcfs_writer *w, const mcfs_dir &dir, int32_t slot);

// The console's time stamp of now (Japan time) into 8 bytes.
void mcfs_time_now(uint8_t *time);

// A path inside a save (save_path_split's parts, the save's name first)
// looked up on the card: dirs[0] is the root, dirs[k] the directory named
// by parts[k - 1].
enum mcfs_place_result : int8_t {
    PLACE_FOUND,   // the last part is the entry in slot of dirs.back()
    PLACE_MISSING, // parts[missing] and those after it are not there; dirs.back() is
                   // the directory that would hold parts[missing]
    PLACE_NOT_DIR, // parts[missing] is a file where the path needs a directory
};
struct mcfs_place {
    std::vector<mcfs_dir> dirs;
    int32_t slot = -1;
    size_t missing = 0;
};
// False (message) when a directory on the way could not be read.
bool mcfs_find_place(mcfs_writer *w, const std::vector<std::string> &parts, mcfs_place *place,
                     mcfs_place_result *result);
// --- Entries inside saves, by path ---
// Where an entry lies: the relative cluster of the directory holding it,
// which of the cluster's two entries it is, and its bytes.
struct mcfs_entry_place {
    int32_t save_index; // the root entry's index of the save it lies in
    int32_t cluster;
    int32_t half;
    uint8_t entry[ENTRY_BYTES];
};
// Finds the entry that path names: its first component a save of the
// root, each further one a file or sub-directory (in use, not "." or "..")
// of the directory before it, names matched whole as the listing reads
// them. 1 found, 0 no such entry, -1 a directory on the way could not be
// read or its chain is damaged (message).
int8_t mcfs_find_entry(mcfs_writer *w, const std::vector<std::string> &path,
                       mcfs_entry_place *place);
// Puts place's entry (changed by the caller) into its directory cluster in
// memory; written by the next mcfs_write_changes, through the journal.
bool mcfs_entry_set(mcfs_writer *w, const mcfs_entry_place &place);
