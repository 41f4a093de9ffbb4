// The saves of the card's root as the console's browser shows them: each
// save's name, title, clusters in use and modified time, and the free space
// as the console counts it. Reads only the root, each save's directory, the
// first cluster of each icon.sys and the allocation table (and, when asked,
// each save's normal icon file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fatcache.h"
#include "mcfs.h"

// A chain step that failed (a mcfs_chain_result) or, besides those, a
// cluster whose data could not be read.
constexpr int16_t SAVE_DATA_READ_FAILED = -5;

struct save_damage {
    int16_t what = CHAIN_STEP_OK; // CHAIN_STEP_OK: none
    int32_t cluster = 0;          // the cluster it names
    std::string file;             // the file whose chain it is; empty: the directory
};

struct save_summary {
    uint8_t entry[ENTRY_BYTES]; // the save's own entry in the root
    int32_t clusters = 0;       // its directory's and its files' clusters
    bool has_title = false;     // an icon.sys with a title was read
    std::string title;          // UTF-8 (icon_sys_title)
    save_damage damage;         // what stopped the count, if anything
    // Listed with icons: icon.sys as read (empty: none), and the file that
    // it names as the normal icon, whole; icon_problem says why the icon's
    // bytes are not there (empty when they are).
    std::vector<uint8_t> icon_sys;
    std::vector<uint8_t> icon;
    std::string icon_problem;
};

struct save_list {
    std::vector<save_summary> saves;  // sorted by name, byte by byte
    save_damage root_damage;          // damage met in the root (the saves before it are listed)
    bool free_known = false;          // the allocation table was read
    int32_t free_clusters = 0;        // free among the console's usable clusters
    int32_t table_failed_cluster = 0; // when !free_known: the cluster whose entry failed
};

// Fills list from the card after the format check; root is the root's first
// relative cluster (mcfs_root_cluster). cache must be set up; with
// MCFS_TABLE_CLUSTERS slots every table cluster is read once.
// With icons, each save's icon.sys is kept (it is read for the title
// anyway) and its normal icon file read whole besides, up to
// SAVE_ICON_MAX_BYTES.
void mcfs_list_saves(uint16_t base, fat_cache *cache, int32_t root, save_list *list,
                     bool with_icons = false);
constexpr uint32_t SAVE_ICON_MAX_BYTES = 512 * 1024;

// Free clusters as the console counts them: among the first
// MCFS_USABLE_CLUSTERS clusters that are not marked bad (FAT_BAD), below
// MCFS_ALLOC_END, those whose entry is not in use. False when a table
// cluster could not be read (*failed_cluster names the entry).
bool mcfs_count_free(uint16_t base, fat_cache *cache, int32_t *free_clusters,
                     int32_t *failed_cluster);
