// Bringing back deleted saves and files while their clusters are still
// free. A delete clears only the entry's "exists" bit and the "in use" bit of
// every table entry of its chains (the last becomes 0x7FFFFFFF); every link
// stays. A deleted entry can come back when each of its chains can still be
// followed through free clusters to its end, exactly as long as its length
// needs, no cluster reads erased or damaged, and a directory still holds its
// own "." entry. That is all that can be known: a free cluster may have been
// written and freed again since, and its data is compared with nothing.
//
// The writer's order keeps a cut harmless: the table entries first (a cut
// there leaves lost clusters, which smcheck /r frees), then the entries
// inside a directory brought back, then the entry itself, which makes it
// reachable. Every block written is journaled: the table's and the
// directories', since what they hold is in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout.h"
#include "mcfs_write.h"
#include "walk.h"

// One deleted entry judged: what a recovery sets, or why there is none.
struct undelete_plan {
    // Where the entry lies: its directory's first cluster and its index
    // there, and the directory cluster holding it.
    int32_t parent_first = 0;
    int32_t index = 0;
    int32_t cluster = 0;
    uint8_t entry[ENTRY_BYTES] = {};
    std::string shown; // the name as messages show it (SAVE or SAVE/PATH)

    bool recoverable = false;
    std::string reason; // when not: the first reason, one clause ("cluster 215 ... is in use")

    // Every chain brought back, each in chain order.
    std::vector<std::vector<int32_t>> chains;
    // The entries inside a directory brought back (cluster, half).
    std::vector<std::pair<int32_t, int32_t>> inner;
    int32_t files = 0;  // files brought back, in sub-directories too
    uint64_t bytes = 0; // their lengths
    int32_t clusters = 0;
    bool has_title = false; // a save's icon.sys gave a title
    std::string title;      // UTF-8
};

// Judges the deleted entry (a save's directory or a file) that lies at index
// of the directory whose first cluster is parent_first, in directory cluster
// `cluster`, on the walk of the whole card. False when the card did not
// answer a read (*failure says which); a save that can not come back is
// true with plan->recoverable false.
bool undelete_judge(walk_result *walk, const uint8_t *entry, int32_t parent_first, int32_t index,
                    int32_t cluster, const std::string &shown, undelete_plan *plan,
                    std::string *failure);

// Plans brought back in one run must not claim one cluster twice: each of
// two that do loses its recoverable mark, naming the other.
void undelete_check_together(std::vector<undelete_plan> *plans);

// Brings back a recoverable plan: the table entries with their "in use"
// bit (the last of each chain 0xFFFFFFFF), then the entries inside, then
// the entry itself.
mcfs_write_result mcfs_undelete(mcfs_writer *w, const undelete_plan &plan);

// A name as a message shows it: control bytes as '?'.
std::string undelete_shown_name(const uint8_t *entry);
// Whether the entry carries exactly this name.
bool undelete_name_is(const uint8_t *entry, const std::string &name);

// An entry of a directory: its index, the directory cluster holding it.
struct undelete_slot {
    int32_t index;
    int32_t cluster;
    uint8_t entry[ENTRY_BYTES];
};
// The entries of a directory the walk followed whole (chain c of the walk),
// read through its view. False when it can not be read (*failure).
bool undelete_dir_entries(walk_result *walk, size_t c, std::vector<undelete_slot> *entries,
                          std::string *failure);

// A deleted entry that may come back: not "." or "..", a file or a
// directory.
bool undelete_is_deleted(const undelete_slot &slot);
// Whether an entry in use of the directory carries the name of `entry`.
bool undelete_name_in_use(const std::vector<undelete_slot> &entries, const uint8_t *entry);

enum undelete_find_result : int8_t {
    UNDELETE_FOUND = 0,
    UNDELETE_REFUSED = -1, // the line is in *refusal
    UNDELETE_FAILED = -2,  // the card did not answer (the line is in *refusal)
};
// Finds and judges what `path` names on the walk: SAVE, a deleted save of
// the root, or SAVE/PATH, a deleted file or directory inside the save SAVE
// (through its sub-directories in use). With slot >= 0 the deleted entry in
// that slot of its directory is taken; without, a name that several deleted
// entries carry is refused naming their slots. Refused too: nothing deleted
// of that name, and a name an entry in use carries again. A plan found may
// still not be recoverable (its reason). *save receives the walk's index of
// the save a SAVE/PATH lies in (WALK_NO_SAVE for a save of the root).
undelete_find_result undelete_find(walk_result *walk, const std::string &path, int32_t slot,
                                   undelete_plan *plan, int32_t *save, std::string *refusal);
