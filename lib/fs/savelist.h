// The saves of the card's root as the console's browser shows them: each
// save's name, title, clusters in use and modified time, and the free space
// as the console counts it. Takes every chain's clusters from the one walk
// of the card; reads besides only the first cluster of each icon.sys and
// the allocation table (and, when asked, each save's normal icon file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fatcache.h"
#include "mcfs.h"
#include "walk.h"

struct save_summary {
    uint8_t entry[ENTRY_BYTES]; // the save's own entry in the root
    int32_t save = -1;          // its index in the walk's saves
    int32_t clusters = 0;       // its directory's, its files' and its sub-directories' own clusters
    bool damaged = false;       // the walk found a fault in its chains: the count is not known
    bool has_title = false;     // an icon.sys with a title was read
    std::string title;          // UTF-8 (icon_sys_title)
    // Listed with icons: icon.sys as read (empty: none), and the file that
    // it names as the normal icon, whole; icon_problem says why the icon's
    // bytes are not there (empty when they are).
    std::vector<uint8_t> icon_sys;
    std::vector<uint8_t> icon;
    std::string icon_problem;
    // A cluster the list read itself (of an icon.sys) that could not be
    // read, as the end of a line: "can not read cluster 5 (page 92) of
    // file "icon.sys"." (control bytes shown as '?'); empty: none. damaged
    // is set then too.
    std::string unread;
    int32_t unread_cluster = -1;
};

struct save_list {
    std::vector<save_summary> saves;  // sorted by name, byte by byte
    bool free_known = false;          // the allocation table was read
    int32_t free_clusters = 0;        // free among the console's usable clusters
    int32_t table_failed_cluster = 0; // when !free_known: the cluster whose entry failed
};

// Fills list from a walk of every chain of the card (walk_card with
// WALK_SAVES, made after the format check, its pages kept by the view in
// use): the saves the walk found in the root, each with the clusters its
// chains hold, as the walk followed them. A save in whose chains the walk
// found a fault the readers report is marked damaged (the walk's lines say
// what). cache must be set up; with MCFS_TABLE_CLUSTERS slots every table
// cluster is read once. With icons, each save's icon.sys is kept (it is
// read for the title anyway) and its normal icon file read whole besides,
// up to SAVE_ICON_MAX_BYTES.
void mcfs_list_saves(uint16_t base, const walk_result &walk, fat_cache *cache, save_list *list,
                     bool with_icons = false);
constexpr uint32_t SAVE_ICON_MAX_BYTES = 512 * 1024;

// Free clusters as the console counts them: among the first
// MCFS_USABLE_CLUSTERS clusters that are not marked bad (FAT_BAD), below
// MCFS_ALLOC_END, those whose entry is not in use. False when a table
// cluster could not be read (*failed_cluster names the entry).
bool mcfs_count_free(uint16_t base, fat_cache *cache, int32_t *free_clusters,
                     int32_t *failed_cluster);
