// Allocation-table cache of the memory-card file system: the successor of a
// cluster read from the card's allocation table, with the most recently used
// table clusters kept in memory.
#pragma once

#include <cstdint>

struct fat_cache_slot {
    uint16_t tag;  // table cluster held; 0xFFFF = empty
    int8_t prev;   // slot used next more recently, or -1
    int8_t next;   // slot used next less recently, or -1
    uint8_t data[1024];
};

struct fat_cache {
    int16_t count;  // number of slots
    int8_t head;    // most recently used slot, or -1
    int8_t tail;    // least recently used slot, or -1
    fat_cache_slot *slots;
};

int16_t fat_cache_init(fat_cache *cache, int16_t count);
void fat_cache_release(fat_cache *cache);
uint32_t get_le32(const uint8_t *bytes);
int16_t fat_next_cluster(fat_cache *cache, uint16_t base, int16_t n);
uint32_t read_root_sector(uint16_t base);
