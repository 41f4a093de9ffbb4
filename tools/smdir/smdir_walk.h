// smdir's format check and directory walk over the memory-card file system
// on the card: kept apart from the tool's main so that tests and the fuzz
// target can run them in-process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fatcache.h"

constexpr uint16_t DIR_BUFFER_SIZE = 1056;
constexpr int16_t KNOWN_VERSION = 1100;
constexpr int16_t ROOT_SECTOR_MIN = 41;
constexpr int16_t ROOT_SECTOR_MAX = 8192;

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
    uint8_t *dir_buffer;
    fat_cache cache;
    // One bit per relative cluster: set once the cluster has been listed, so
    // that a damaged card whose chains or sub-directories lead back cannot
    // make the walk go round for ever.
    uint8_t visited[32768 / 8];
};
extern smdir_listing listing;

// Allocator of dir_buffer (malloc unless replaced); released with free.
extern void *(*smdir_allocate)(size_t bytes);

// Reads page 0 and checks for "Memory Card" at bytes 9..19. Prints the
// volume line to stdout and returns the version number (signed 16-bit,
// wrapping), or -1 when the check fails. When page 0 cannot be read it
// prints one line to stderr, sets *read_failed (if given) and returns -1.
int16_t check_superblock(uint16_t base, bool *read_failed = nullptr);
// smdir's work after the card check: the format check, with the format
// message and *not_memory_card set when page 0 holds no memory card; the
// version warning for a version other than KNOWN_VERSION; the listing to
// out. 0 when the card was listed without damage or a failed read, else 1.
int16_t smdir_check_and_list(uint16_t base, FILE *out, bool *not_memory_card);
// Lists the whole tree from the root directory to out.
int16_t list_card(uint16_t base, FILE *out);
// Lists the directory whose first relative cluster is first, then each of
// its sub-directories; 0 when nothing went wrong on the way, else
// LIST_DAMAGED (the walk went on with the rest).
int16_t list_directory(int16_t first);
uint16_t get_le16(const uint8_t *bytes);
