// Allocation-table cache of the memory-card file system: the successor of a
// cluster read from the card's allocation table, with the most recently used
// table clusters kept in memory.
//
// Layout taken as fixed (layout.h): table cluster t is absolute cluster
// 9 + t (page address 2t + 18); it holds 256 little-endian 32-bit entries,
// the entry of cluster n being entry n & 0xFF of table cluster n >> 8.
#pragma once

#include <cstddef>
#include <cstdint>

struct fat_cache_slot {
    uint16_t tag; // table cluster held; 0xFFFF = empty
    int8_t prev;  // slot used next more recently; out of 0..count-1 = none
    int8_t next;  // slot used next less recently; out of 0..count-1 = none
    uint8_t data[1024];
};
static_assert(sizeof(fat_cache_slot) == 1028);

struct fat_cache {
    int16_t count; // number of slots (0 before set-up and after release)
    int8_t head;   // most recently used slot, or none
    int8_t tail;   // least recently used slot, or none
    fat_cache_slot *slots;
};

constexpr uint16_t FAT_SLOT_EMPTY = 0xFFFF;
constexpr int16_t FAT_MAX_SLOTS = 128; // slot links are signed 8-bit

// fat_next_cluster results besides a next cluster (0..32767).
constexpr int16_t FAT_END = -1;         // the entry ends its chain
constexpr int16_t FAT_FREE = -2;        // the entry marks the cluster as not in use
constexpr int16_t FAT_READ_FAILED = -3; // the table cluster could not be read

// Allocator of the slot block (malloc unless replaced); released with free.
// Tests point it at an allocator that refuses large requests.
extern void *(*fat_cache_allocate)(size_t bytes);

// Sets up count slots (at most FAT_MAX_SLOTS), lowering the request one slot
// at a time while memory is short. Returns the slots obtained, 0 when count
// is below 1, -1 when not even one slot could be had; in the last two cases
// the cache is left as it was.
int16_t fat_cache_init(fat_cache *cache, int16_t count);
void fat_cache_release(fat_cache *cache);
uint32_t get_le32(const uint8_t *bytes);
// The cluster after n (0..32767) in its chain, or FAT_END, FAT_FREE or
// FAT_READ_FAILED. A slot whose read failed is left empty, so a later lookup
// in that table cluster reads it again.
int16_t fat_next_cluster(fat_cache *cache, uint16_t base, int16_t n);
// The whole 32-bit table entry of cluster n (0..32767) into *value: 0, or
// FAT_READ_FAILED (the slot is left empty, as above). The same lookup as
// fat_next_cluster, for callers that judge all 32 bits.
int16_t fat_entry(fat_cache *cache, uint16_t base, int16_t n, uint32_t *value);
// The root sector: the 32-bit value at data offset 52 of page 0. When
// read_result is given it receives the page read's result (0, or -1 when
// the read failed and the value means nothing).
uint32_t read_root_sector(uint16_t base, int16_t *read_result = nullptr);
