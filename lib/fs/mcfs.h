// The memory-card file system on the card, read only: the superblock check,
// the root directory's place, the fields of a directory entry, and one
// step of the allocation table (by way of the allocation-table cache). The
// layout itself comes from layout.h; chains are followed by the walker
// (walk.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fatcache.h"
#include "layout.h"

// Versions of the volume text the format check knows without a warning:
// 1.1.0.0, and 1.2.0.0, which every console and current tool formats.
constexpr int16_t MCFS_VERSION_1100 = 1100;
constexpr int16_t MCFS_VERSION_1200 = 1200;
inline bool mcfs_version_known(int16_t version) {
    return version == MCFS_VERSION_1100 || version == MCFS_VERSION_1200;
}

// The root sector (the lister's reading of the superblock's 32-bit field at
// SB_ALLOC_OFFSET, the absolute cluster of the root's first cluster) is
// accepted while the root's first cluster lies on the card.
constexpr int16_t ROOT_SECTOR_MIN = MCFS_ALLOC_OFFSET;
constexpr int16_t ROOT_SECTOR_MAX = MCFS_ALLOC_OFFSET + MCFS_CLUSTERS_ON_CARD - 1; // 8191

constexpr size_t NAME_ROOM = ENTRY_BYTES - ENTRY_NAME; // a name ends here at the latest

// Results of the checks below besides a cluster number or version.
constexpr int16_t MCFS_NOT_FORMAT = -1; // page 0 holds no memory-card superblock
constexpr int16_t MCFS_BAD_ROOT = -2;   // root sector out of range
constexpr int16_t MCFS_UNREADABLE = -3; // page 0 could not be read

uint16_t get_le16(const uint8_t *bytes);

// The superblock's version: the decimal digits from byte 16 on (up to a zero
// byte or the end of the data), read as one number in signed 16-bit
// arithmetic, wrapping; -1 when bytes 9..19 do not read "Memory Card". A
// negative version (one that wrapped) counts as no memory card.
int16_t mcfs_superblock_version(const uint8_t *page0);
// The root sector as the lister has always read it: the low 16 bits of the
// 32-bit field, taken as signed.
inline int16_t mcfs_root_sector16(uint32_t field) {
    return int16_t(field & 0xFFFF);
}
// The root's first relative cluster for a root sector read that way, or
// MCFS_BAD_ROOT when that cluster would not lie on the card.
inline int16_t mcfs_root_from_sector(int16_t sector) {
    if (sector < ROOT_SECTOR_MIN || sector > ROOT_SECTOR_MAX) return MCFS_BAD_ROOT;
    return int16_t(sector - ROOT_SECTOR_MIN);
}

// Page 0 as the format check judges it, without a word printed.
struct mcfs_format {
    int16_t status;  // 0 (a memory card), MCFS_NOT_FORMAT or MCFS_UNREADABLE
    bool magic;      // "Memory Card" at bytes 9..19: the volume text means something
    int16_t version; // mcfs_superblock_version
    uint16_t volume_length;
    char volume[512]; // the volume text up to its zero byte or the page's data end
};
// Reads page 0 into *format.
int16_t mcfs_read_format(uint16_t base, mcfs_format *format);

// What the format check gives a tool to print: the volume line for
// standard output, the other lines for standard error (each with its
// newline).
struct mcfs_format_lines {
    std::string out;
    std::string err;
};

// The format check a tool makes before reading anything else of the file
// system, with the lines the reading tools share: mcfs_read_format, then
// the volume line (when with_volume; control bytes shown as '?' when
// safe_volume), then the format message when the check fails or the
// version warning for a version mcfs_version_known does not know. Returns
// 0 (the run goes on), MCFS_NOT_FORMAT (the caller gives the card back) or
// MCFS_UNREADABLE (page 0 could not be read). Prints nothing: the tool
// prints *lines.
int16_t mcfs_check_format(uint16_t base, bool with_volume, bool safe_volume,
                          mcfs_format_lines *lines);
// The root directory's first relative cluster from the root sector of page
// 0 (*sector receives the sector as read), or MCFS_UNREADABLE or
// MCFS_BAD_ROOT, without a word printed.
int16_t mcfs_read_root(uint16_t base, int16_t *sector);
// mcfs_read_root with its messages: MCFS_UNREADABLE or MCFS_BAD_ROOT with
// one line (and its newline) in *err, for the tool to print.
int16_t mcfs_root_cluster(uint16_t base, std::string *err);

// Whether a relative cluster number, as a 32-bit field or table value holds
// it, names a cluster whose pages lie on the card.
inline bool mcfs_cluster_on_card(uint32_t n) {
    return n < uint32_t(MCFS_CLUSTERS_ON_CARD);
}
// Reads relative cluster n (on the card) into buffer (at least 1040 bytes:
// the first page's spare bytes pass through it); false when the read failed.
bool mcfs_read_cluster(uint16_t base, uint8_t *buffer, int32_t n);

// Directory entries.
inline uint16_t entry_mode(const uint8_t *entry) {
    return get_le16(entry + ENTRY_MODE);
}
inline bool ends_directory(const uint8_t *entry) {
    return entry_mode(entry) == 0xFFFF;
}
inline bool entry_in_use(const uint8_t *entry) {
    return entry_mode(entry) & MODE_EXISTS;
}
inline bool entry_is_directory(const uint8_t *entry) {
    return entry_mode(entry) & MODE_DIRECTORY;
}
inline uint32_t entry_length(const uint8_t *entry) {
    return get_le32(entry + ENTRY_LENGTH);
}
inline uint32_t entry_first_cluster(const uint8_t *entry) {
    return get_le32(entry + ENTRY_CLUSTER);
}
// A time field of an entry (ENTRY_CREATED or ENTRY_MODIFIED), as stored.
struct mcfs_time {
    uint8_t second, minute, hour, day, month;
    int16_t year; // signed, as the lister prints it
};
mcfs_time entry_time(const uint8_t *entry, uint16_t field);
// The moment a time field names, in seconds since 1970 (UTC), its values
// read as Japan time as consoles keep them. False for values that name no
// moment (month 13, hour 24, day 0, ...).
bool mcfs_time_unix(const mcfs_time &t, int64_t *unix_seconds);
int name_length(const uint8_t *entry);
inline const char *name_of(const uint8_t *entry) {
    return reinterpret_cast<const char *>(entry + ENTRY_NAME);
}
bool is_dot_name(const uint8_t *entry);
// A save of the root: a directory in use other than "." and "..".
inline bool entry_is_save(const uint8_t *entry) {
    return entry_in_use(entry) && entry_is_directory(entry) && !is_dot_name(entry);
}
// An entry's name for a message or a terminal: control bytes shown as '?',
// so that the message stays one line.
std::string name_shown(const uint8_t *entry);

// One step of the allocation table, for the raw listing's reading of a
// directory (every other chain is followed by the one walker, walk.h).
enum mcfs_chain_result : int16_t {
    CHAIN_STEP_OK = 0,
    CHAIN_STEP_END = 1,         // the chain ended
    CHAIN_STEP_NOT_IN_USE = -2, // the table marks the cluster as not in use
    CHAIN_STEP_READ_FAILED = -4 // its table cluster could not be read
};

// The table entry of cluster n (on the card), all 32 bits of it.
// CHAIN_STEP_OK with *next (the successor, any 31-bit value: the caller
// checks it with mcfs_cluster_on_card), CHAIN_STEP_END for the last cluster
// of its chain, CHAIN_STEP_NOT_IN_USE or CHAIN_STEP_READ_FAILED.
mcfs_chain_result mcfs_successor(fat_cache *cache, uint16_t base, int32_t n, int32_t *next);
