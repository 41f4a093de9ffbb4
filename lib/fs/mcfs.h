// The memory-card file system on the card, read only: the superblock check,
// the root directory's place, the layout of a directory entry, and clusters
// followed through their chains in the allocation table (by way of the
// allocation-table cache), each step checked against a damaged card.
//
// Layout taken as fixed: relative cluster n lies at absolute cluster n + 41
// (page address 2n + 82); a directory cluster holds two 512-byte entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fatcache.h"

constexpr int16_t KNOWN_VERSION = 1100;
constexpr int16_t ROOT_SECTOR_MIN = 41;
constexpr int16_t ROOT_SECTOR_MAX = 8192;

constexpr uint16_t ENTRY_SIZE = 512;
constexpr uint16_t NAME_OFFSET = 64;
constexpr size_t NAME_ROOM = ENTRY_SIZE - NAME_OFFSET; // a name ends here at the latest
constexpr uint16_t MCFS_MODE_EXISTS = 0x8000;          // the entry is in use
constexpr uint8_t MCFS_MODE_DIRECTORY = 0x20;          // in byte 0 of the mode
// Relative clusters that lie on the card (absolute clusters 41..8191).
constexpr int16_t MCFS_CLUSTERS = 8192 - 41;

// Results of the checks below besides a cluster number or version.
constexpr int16_t MCFS_NOT_FORMAT = -1; // page 0 holds no memory-card superblock
constexpr int16_t MCFS_BAD_ROOT = -2;   // root sector out of range
constexpr int16_t MCFS_UNREADABLE = -3; // page 0 could not be read

// The format check a tool makes before reading anything else of the file
// system: reads page 0 and checks for "Memory Card" at bytes 9..19, prints
// the volume line to stdout (when print_volume), then the format message
// when the check fails or the version warning for a version other than
// KNOWN_VERSION. Returns 0 (the run goes on), MCFS_NOT_FORMAT (the caller
// gives the card back) or MCFS_UNREADABLE (page 0 could not be read; one
// line printed).
int16_t mcfs_check_format(uint16_t base, bool print_volume);
// The root directory's first relative cluster, from the root sector of page
// 0; MCFS_UNREADABLE or MCFS_BAD_ROOT (with one line on stderr) otherwise.
int16_t mcfs_root_cluster(uint16_t base);

uint16_t get_le16(const uint8_t *bytes);

// Page address of relative cluster n.
inline uint16_t cluster_page(int16_t n) {
    return uint16_t(2 * n + 82);
}
// Page address of the allocation-table cluster that holds cluster n's entry.
inline uint16_t table_page(int32_t n) {
    return uint16_t(2 * (n >> 8) + 18);
}
// Reads relative cluster n into buffer (at least 1040 bytes: the first
// page's spare bytes pass through it); false when the read failed.
bool mcfs_read_cluster(uint16_t base, uint8_t *buffer, int16_t n);

// Directory entries.
inline bool ends_directory(const uint8_t *entry) {
    return get_le16(entry) == 0xFFFF;
}
inline bool entry_in_use(const uint8_t *entry) {
    return get_le16(entry) & MCFS_MODE_EXISTS;
}
inline bool entry_is_directory(const uint8_t *entry) {
    return entry[0] & MCFS_MODE_DIRECTORY;
}
inline uint32_t entry_length(const uint8_t *entry) {
    return get_le32(entry + 4);
}
inline uint32_t entry_first_cluster(const uint8_t *entry) {
    return get_le32(entry + 16);
}
int name_length(const uint8_t *entry);
inline const char *name_of(const uint8_t *entry) {
    return reinterpret_cast<const char *>(entry + NAME_OFFSET);
}
bool is_dot_name(const uint8_t *entry);
// A name in a message: control bytes shown as '?', so that the message stays
// one line.
void put_name_line_safe(const uint8_t *entry, FILE *f);

// Following one chain of clusters, with every step checked: a cluster off
// the card, a cluster the table marks as not in use, a chain that comes back
// to a cluster it passed, a table cluster that cannot be read.
enum mcfs_chain_result : int16_t {
    CHAIN_STEP_OK = 0,
    CHAIN_STEP_END = 1,         // the chain ended (only from mcfs_chain_next)
    CHAIN_STEP_OUTSIDE = -1,    // the cluster lies outside the card
    CHAIN_STEP_NOT_IN_USE = -2, // the table marks the cluster as not in use
    CHAIN_STEP_LOOP = -3,       // the chain comes back to the cluster
    CHAIN_STEP_READ_FAILED = -4 // its table cluster could not be read
};

struct mcfs_chain {
    uint16_t base;
    fat_cache *cache;
    int32_t cluster;  // the current cluster (the one the last failure names)
    int16_t next;     // its successor, or FAT_END; looked up by mcfs_chain_enter
    int32_t clusters; // clusters entered so far
    uint8_t visited[(MCFS_CLUSTERS + 7) / 8];
};

// Starts a chain at first (the 32-bit first-cluster field of an entry) and
// enters it: checks the cluster and looks up its table entry.
mcfs_chain_result mcfs_chain_start(mcfs_chain *chain, uint16_t base, fat_cache *cache,
                                   uint32_t first);
// Moves to the successor of the current cluster and enters it;
// CHAIN_STEP_END when the current cluster was the last.
mcfs_chain_result mcfs_chain_next(mcfs_chain *chain);
