#include "fatcache.h"

#include <cstdlib>

#include "flash.h"
#include "layout.h"
#include "pageview.h"

void *(*fat_cache_allocate)(size_t bytes) = malloc;

namespace {

constexpr int8_t NONE = -1;

// A link names a slot only when it lies in 0..count-1; anything else is none.
inline bool is_slot(const fat_cache *cache, int8_t link) {
    return link >= 0 && link < cache->count;
}

// Takes slot s out of the list, keeping head and tail right.
void unlink_slot(fat_cache *cache, int8_t s) {
    fat_cache_slot &slot = cache->slots[s];
    if (is_slot(cache, slot.prev)) {
        cache->slots[slot.prev].next = slot.next;
    } else {
        cache->head = is_slot(cache, slot.next) ? slot.next : NONE;
    }
    if (is_slot(cache, slot.next)) {
        cache->slots[slot.next].prev = slot.prev;
    } else {
        cache->tail = is_slot(cache, slot.prev) ? slot.prev : NONE;
    }
    slot.prev = NONE;
    slot.next = NONE;
}

// Puts slot s (out of the list) in front, as the most recently used.
void push_head(fat_cache *cache, int8_t s) {
    fat_cache_slot &slot = cache->slots[s];
    slot.prev = NONE;
    slot.next = cache->head;
    if (is_slot(cache, cache->head)) {
        cache->slots[cache->head].prev = s;
    } else {
        cache->tail = s;
    }
    cache->head = s;
}

// Puts slot s (out of the list) at the end, where empty slots wait.
void push_tail(fat_cache *cache, int8_t s) {
    fat_cache_slot &slot = cache->slots[s];
    slot.next = NONE;
    slot.prev = cache->tail;
    if (is_slot(cache, cache->tail)) {
        cache->slots[cache->tail].next = s;
    } else {
        cache->head = s;
    }
    cache->tail = s;
}

} // namespace

int16_t fat_cache_init(fat_cache *cache, int16_t count) {
    if (count < 1) return 0;
    if (count > FAT_MAX_SLOTS) count = FAT_MAX_SLOTS;
    void *block = nullptr;
    for (; count > 0; count--) {
        block = fat_cache_allocate(size_t(count) * sizeof(fat_cache_slot));
        if (block) break;
    }
    if (!block) return -1;

    cache->count = count;
    cache->slots = static_cast<fat_cache_slot *>(block);
    // The list runs from slot count-1 down to slot 0, so that refills from
    // the tail use slots 0, 1, 2, ... before any filled slot is reused.
    for (int16_t i = 0; i < count; i++) {
        fat_cache_slot &slot = cache->slots[i];
        slot.tag = FAT_SLOT_EMPTY;
        slot.prev = i + 1 < count ? int8_t(i + 1) : NONE;
        slot.next = int8_t(i - 1);
    }
    cache->head = int8_t(count - 1);
    cache->tail = 0;
    return count;
}

void fat_cache_release(fat_cache *cache) {
    free(cache->slots);
    cache->slots = nullptr;
    cache->count = 0;
    cache->head = NONE;
    cache->tail = NONE;
}

uint32_t get_le32(const uint8_t *bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

int16_t fat_entry(fat_cache *cache, uint16_t base, int16_t n, uint32_t *value) {
    const auto cluster = uint16_t(uint16_t(n) & 0x7FFF);
    const auto t = uint16_t(cluster / MCFS_ENTRIES_PER_TABLE_CLUSTER);
    const auto e = uint16_t(cluster % MCFS_ENTRIES_PER_TABLE_CLUSTER);

    int8_t s = cache->head;
    for (int16_t steps = 0; is_slot(cache, s) && steps < cache->count; steps++) {
        if (cache->slots[s].tag == t) break;
        s = cache->slots[s].next;
    }
    if (is_slot(cache, s) && cache->slots[s].tag == t) {
        if (s != cache->head) {
            unlink_slot(cache, s);
            push_head(cache, s);
        }
    } else {
        s = cache->tail;
        if (!is_slot(cache, s)) return FAT_READ_FAILED; // no slot to read into
        unlink_slot(cache, s);
        fat_cache_slot &slot = cache->slots[s];
        page_view *view = view_in_use(base);
        if (view ? view_read(view, slot.data, mcfs_table_page(cluster), 2) != 0
                 : flash_read_cluster(base, slot.data, mcfs_table_page(cluster)) < 0) {
            // Nothing trustworthy arrived: the slot goes back empty, behind
            // every filled slot.
            slot.tag = FAT_SLOT_EMPTY;
            push_tail(cache, s);
            return FAT_READ_FAILED;
        }
        slot.tag = t;
        push_head(cache, s);
    }
    *value = get_le32(cache->slots[s].data + 4 * e);
    return 0;
}

int16_t fat_next_cluster(fat_cache *cache, uint16_t base, int16_t n) {
    uint32_t v = 0;
    if (fat_entry(cache, base, n, &v) < 0) return FAT_READ_FAILED;
    if (v == FAT_LAST) return FAT_END;
    if (!(v & FAT_IN_USE)) return FAT_FREE;
    return int16_t(v & 0x7FFF);
}

uint32_t read_root_sector(uint16_t base, int16_t *read_result) {
    uint8_t page[PAGE_SIZE] = {};
    page_view *view = view_in_use(base);
    const int16_t r = view ? (view_read(view, page, 0, 1) == 0 ? 0 : -1)
                           : flash_read_pages(base, page, 0, 1, nullptr, nullptr);
    if (read_result) *read_result = r;
    return get_le32(page + SB_ALLOC_OFFSET);
}
