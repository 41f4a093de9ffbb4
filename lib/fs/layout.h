// The layout of the memory-card file system on an 8 MB card, in one place:
// the superblock's fields and their standard values, clusters and their
// pages, the allocation table and its values. The reader, the writer and
// the lister's walk take the layout from here; a directory entry's bytes,
// which save files share, come from entry.h.
#pragma once

#include <cstdint>

#include "entry.h"

// --- Superblock (page 0 of block 0): byte offsets and standard values ---
constexpr uint16_t SB_MAGIC = 0x00; // "Sony PS2 Memory Card Format " (28 bytes)
constexpr uint16_t SB_MAGIC_LENGTH = 28;
constexpr uint16_t SB_VERSION = 0x1C; // "1.2.0.0", zero-padded (12 bytes)
constexpr uint16_t SB_VERSION_LENGTH = 12;
constexpr uint16_t SB_PAGE_LEN = 0x28;          // 16 bits: 512
constexpr uint16_t SB_PAGES_PER_CLUSTER = 0x2A; // 16 bits: 2
constexpr uint16_t SB_PAGES_PER_BLOCK = 0x2C;   // 16 bits: 16
constexpr uint16_t SB_UNUSED = 0x2E;            // 16 bits: 0xFF00
constexpr uint16_t SB_CLUSTERS_PER_CARD = 0x30; // 32 bits: 8192
constexpr uint16_t SB_ALLOC_OFFSET = 0x34;      // 32 bits: 41
constexpr uint16_t SB_ALLOC_END = 0x38;         // 32 bits: 8135
constexpr uint16_t SB_ROOTDIR_CLUSTER = 0x3C;   // 32 bits: 0
constexpr uint16_t SB_BACKUP_BLOCK1 = 0x40;     // 32 bits: 1023
constexpr uint16_t SB_BACKUP_BLOCK2 = 0x44;     // 32 bits: 1022
constexpr uint16_t SB_IFC_LIST = 0x50;          // 32 × 32 bits: 8, then zeros
constexpr uint16_t SB_BAD_BLOCK_LIST = 0xD0;    // 32 × 32 bits: all 0xFFFFFFFF
constexpr uint16_t SB_CARD_TYPE = 0x150;        // 8 bits: 2
constexpr uint16_t SB_CARD_FLAGS = 0x151;       // 8 bits: 0x2B
constexpr uint16_t SB_LIST_LENGTH = 32;         // entries of ifc_list and bad_block_list

constexpr char SB_MAGIC_TEXT[] = "Sony PS2 Memory Card Format ";
constexpr char SB_VERSION_TEXT[] = "1.2.0.0";
constexpr uint16_t STD_PAGE_LEN = 512;
constexpr uint16_t STD_PAGES_PER_CLUSTER = 2;
constexpr uint16_t STD_PAGES_PER_BLOCK = 16;
constexpr uint16_t STD_UNUSED = 0xFF00;
constexpr uint32_t STD_CLUSTERS_PER_CARD = 8192;
constexpr uint32_t STD_ALLOC_OFFSET = 41;
constexpr uint32_t STD_ALLOC_END = 8135;
constexpr uint32_t STD_ROOTDIR_CLUSTER = 0;
constexpr uint32_t STD_BACKUP_BLOCK1 = 1023;
constexpr uint32_t STD_BACKUP_BLOCK2 = 1022;
constexpr uint32_t STD_IFC_CLUSTER = 8; // absolute cluster of the one indirect table cluster
constexpr uint8_t STD_CARD_TYPE = 2;
constexpr uint8_t STD_CARD_FLAGS = 0x2B;
constexpr uint32_t NO_BAD_BLOCK = 0xFFFFFFFF;

// A superblock field the standard layout fixes (little-endian, as on the
// card), for the check that reports every one that differs and for the
// writers, which take only a card whose layout fields are all standard.
struct sb_field {
    uint16_t offset;
    uint8_t size; // 1, 2 or 4 bytes
    uint32_t standard;
    const char *name;
    bool layout;  // where the tables, the root and the journal lie depends on it
    bool written; // the writers write only where it holds its standard value
};
inline constexpr sb_field SB_FIELDS[] = {
    {SB_PAGE_LEN, 2, STD_PAGE_LEN, "page_len", true, true},
    {SB_PAGES_PER_CLUSTER, 2, STD_PAGES_PER_CLUSTER, "pages_per_cluster", true, true},
    {SB_PAGES_PER_BLOCK, 2, STD_PAGES_PER_BLOCK, "pages_per_block", true, true},
    {SB_UNUSED, 2, STD_UNUSED, "the unused field at 0x2E", false, false},
    {SB_CLUSTERS_PER_CARD, 4, STD_CLUSTERS_PER_CARD, "clusters_per_card", true, true},
    {SB_ALLOC_OFFSET, 4, STD_ALLOC_OFFSET, "alloc_offset", true, true},
    {SB_ALLOC_END, 4, STD_ALLOC_END, "alloc_end", true, true},
    {SB_ROOTDIR_CLUSTER, 4, STD_ROOTDIR_CLUSTER, "rootdir_cluster", true, true},
    {SB_BACKUP_BLOCK1, 4, STD_BACKUP_BLOCK1, "backup_block1", true, true},
    {SB_BACKUP_BLOCK2, 4, STD_BACKUP_BLOCK2, "backup_block2", true, true},
    {SB_IFC_LIST, 4, STD_IFC_CLUSTER, "ifc_list[0]", true, true},
    {SB_CARD_TYPE, 1, STD_CARD_TYPE, "card_type", false, true},
};
// The card's little-endian fields.
inline uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t sb_field_value(const uint8_t *sb, const sb_field &f) {
    if (f.size == 1) return sb[f.offset];
    if (f.size == 2) return le16(sb + f.offset);
    return le32(sb + f.offset);
}

// --- Clusters and pages ---
// A cluster is two pages (1024 data bytes); a block is 16 pages, 8 clusters.
// Relative cluster n is absolute cluster n + 41, at page address 2n + 82.
constexpr uint16_t MCFS_CLUSTER_BYTES = 1024;
constexpr uint16_t MCFS_CLUSTERS_PER_BLOCK = 8;
constexpr int32_t MCFS_ALLOC_OFFSET = 41;
// Relative clusters whose pages lie on the card (absolute 41..8191).
constexpr int32_t MCFS_CLUSTERS_ON_CARD = 8192 - 41; // 8151
// Relative clusters the standard layout allocates (blocks 1022 and 1023,
// the journal's backup blocks, excluded).
constexpr int32_t MCFS_ALLOC_END = 8135;
// The console counts as usable only the first 8,001 good clusters; a writer
// that stays below that index keeps the console's free-space count true.
constexpr int32_t MCFS_USABLE_CLUSTERS = 8001;

inline uint16_t mcfs_cluster_page(int32_t relative) {
    return uint16_t(2 * (relative + MCFS_ALLOC_OFFSET));
}
inline int32_t mcfs_cluster_block(int32_t relative) {
    return (relative + MCFS_ALLOC_OFFSET) / MCFS_CLUSTERS_PER_BLOCK;
}

// --- The allocation table ---
// The indirect table cluster (absolute 8) lists the table clusters
// (absolute 9..40). Entry n is entry n mod 256 of table cluster n div 256.
constexpr uint16_t MCFS_ENTRIES_PER_TABLE_CLUSTER = 256;
constexpr int32_t MCFS_FIRST_TABLE_CLUSTER = 9; // absolute
constexpr int32_t MCFS_TABLE_CLUSTERS = 32;
inline uint16_t mcfs_table_page(int32_t relative) {
    return uint16_t(2 * (MCFS_FIRST_TABLE_CLUSTER + (relative >> 8)));
}
constexpr uint32_t FAT_IN_USE = 0x80000000;   // bit 31: the cluster is in use
constexpr uint32_t FAT_NEXT_MASK = 0x7FFFFFFF; // the next cluster
constexpr uint32_t FAT_LAST = 0xFFFFFFFF;      // in use, the last of its chain
constexpr uint32_t FAT_FREE_FRESH = 0x7FFFFFFF; // free, as a format writes it
constexpr uint32_t FAT_BAD = 0xFFFFFFFD;        // a cluster of a bad block

// --- Directory entries: entry.h; a directory cluster holds two ---

// --- The journal's word in page 0 and page 1 of backup_block2 ---
constexpr uint32_t JOURNAL_PENDING = 0x80000000; // word = block | JOURNAL_PENDING
