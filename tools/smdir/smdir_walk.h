// smdir's directory walk over the memory-card file system on the card:
// kept apart from the tool's main so that tests and the fuzz target can run
// it in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fatcache.h"
#include "mcfs.h"
#include "walk.h"

constexpr uint16_t DIR_BUFFER_SIZE = 1056;

// list_card results.
constexpr int16_t LIST_DONE = 0;         // listed a sound tree
constexpr int16_t LIST_NO_MEMORY = -1;   // nothing listed
constexpr int16_t LIST_BAD_ROOT = -2;    // root sector out of range, nothing listed
constexpr int16_t LIST_READ_FAILED = -3; // page 0 could not be read, nothing listed
constexpr int16_t LIST_DAMAGED = 1;      // listed, but met damage or a failed read

// State of one listing, shared by every level of the walk.
struct smdir_listing {
    uint16_t base;
    FILE *out;
    bool safe_names; // out is a terminal: control bytes of names show as '?'
    uint8_t *dir_buffer;
    fat_cache cache;
    // One bit per relative cluster: set once the cluster has been listed, so
    // that a damaged card whose chains or sub-directories lead back cannot
    // make the walk go round for ever.
    uint8_t visited[(MCFS_CLUSTERS_ON_CARD + 7) / 8];
};
extern smdir_listing listing;

// Allocator of dir_buffer (malloc unless replaced); released with free.
extern void *(*smdir_allocate)(size_t bytes);

// The format check both listings make first (mcfs_check_format, the volume
// line when print_volume, shown safely on a terminal), with
// *not_memory_card set when page 0 holds no memory card; its result.
int16_t smdir_check(uint16_t base, bool print_volume, bool *not_memory_card);

// Kinds of the readers' own damage lines.
enum smdir_own_kind : uint8_t {
    SMDIR_OWN_READ,  // two pages from page could not be read
    SMDIR_OWN_CHAIN, // a chain leading off the card or back to what was read already
};
// Holds one of a listing's own damage lines (no newline; a line held once
// is not held again) for smdir_verdict, which shows it only where the walk
// named no fault of that page (SMDIR_OWN_READ) or no chain fault at all
// (SMDIR_OWN_CHAIN): each fault is named once, in the walk's words where
// the walk met it.
void smdir_hold_line(smdir_own_kind kind, const std::string &line, int32_t page = -1);
// smdir's work after the card check: the format check (mcfs_check_format,
// with *not_memory_card set when page 0 holds no memory card), the listing
// to out and the walk's verdict (smdir_verdict). 0 when the card was
// listed without damage or a failed read and the walk found no fault,
// else 1.
int16_t smdir_check_and_list(uint16_t base, FILE *out, bool *not_memory_card);
// From now on the pages read so far are not read again (the listing reads
// as it always has; what comes after it takes them as they came).
void smdir_serve_kept();
// After a listing: the walk of the card (the pages the listing read are
// not read again), then on stderr one line each: the held lines it
// shows, its reader faults and the pages whose bits were corrected; 1 when
// a fault was found.
int16_t smdir_verdict(uint16_t base, walk_scope scope);
// The run's walk of the card with scope (after smdir_check): made once, its
// pages kept, and taken by the verdict too.
const walk_result &smdir_walk_card(uint16_t base, walk_scope scope);
// Lists the whole tree from the root directory to out.
int16_t list_card(uint16_t base, FILE *out);
// Lists the directory whose first relative cluster is first (on the card),
// then each of its sub-directories; 0 when nothing went wrong on the way,
// else LIST_DAMAGED (the walk went on with the rest).
int16_t list_directory(int32_t first);
