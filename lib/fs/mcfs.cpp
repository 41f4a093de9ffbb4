#include "mcfs.h"

#include <cstring>

#include "flash.h"

uint16_t get_le16(const uint8_t *bytes) {
    return uint16_t(bytes[0] | bytes[1] << 8);
}

namespace {

// Reads page 0 and checks for "Memory Card" at bytes 9..19. Prints the
// volume line to stdout (when print_volume) and returns the version number
// (signed 16-bit, wrapping), or -1 when the check fails. When page 0 cannot
// be read it prints one line to stderr, sets *read_failed and returns -1.
int16_t check_superblock(uint16_t base, bool *read_failed, bool print_volume) {
    uint8_t page[PAGE_SIZE];
    memset(page, 0, sizeof page);
    *read_failed = false;
    if (flash_read_pages(base, page, 0, 1, nullptr, nullptr) < 0) {
        fputs("Can not read the superblock (page 0) of SmartMedia.\n", stderr);
        *read_failed = true;
        return -1;
    }
    if (memcmp(page + 9, "Memory Card", 11) != 0) return -1;

    // Texts without a zero byte end with the page's data bytes.
    const char *text = reinterpret_cast<const char *>(page);
    if (print_volume) printf("Volume is \"%.*s\".\n\n", int(strnlen(text, PAGE_DATA_SIZE)), text);

    int16_t v = 0;
    for (uint16_t i = 16; i < PAGE_DATA_SIZE && page[i] != 0; i++) {
        if (page[i] >= '0' && page[i] <= '9') v = int16_t(v * 10 + (page[i] - '0'));
    }
    return v;
}

} // namespace

int16_t mcfs_check_format(uint16_t base, bool print_volume) {
    bool unreadable = false;
    const int16_t version = check_superblock(base, &unreadable, print_volume);
    if (unreadable) return MCFS_UNREADABLE;
    if (version < 0) {
        fputs("This can not be a PlayStation2 format.\n", stderr);
        return MCFS_NOT_FORMAT;
    }
    if (version != KNOWN_VERSION) fprintf(stderr, "Warning:Unknown version: %d\n", version);
    return 0;
}

int16_t mcfs_root_cluster(uint16_t base) {
    int16_t read_result = 0;
    const auto root = int16_t(read_root_sector(base, &read_result) & 0xFFFF);
    if (read_result < 0) {
        fputs("Can not read the superblock (page 0) of SmartMedia.\n", stderr);
        return MCFS_UNREADABLE;
    }
    if (root < ROOT_SECTOR_MIN || root > ROOT_SECTOR_MAX) {
        fprintf(stderr, "Invalid root sector %d.\n", root);
        return MCFS_BAD_ROOT;
    }
    return int16_t(root - ROOT_SECTOR_MIN);
}

bool mcfs_read_cluster(uint16_t base, uint8_t *buffer, int16_t n) {
    return flash_read_cluster(base, buffer, cluster_page(n)) >= 0;
}

int name_length(const uint8_t *entry) {
    return int(strnlen(name_of(entry), NAME_ROOM));
}

bool is_dot_name(const uint8_t *entry) {
    const int len = name_length(entry);
    const char *name = name_of(entry);
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

void put_name_line_safe(const uint8_t *entry, FILE *f) {
    const int len = name_length(entry);
    for (int i = 0; i < len; i++) {
        const uint8_t c = entry[NAME_OFFSET + i];
        fputc(c < 0x20 || c == 0x7F ? '?' : c, f);
    }
}

namespace {

// Checks the current cluster and looks up its successor.
mcfs_chain_result enter(mcfs_chain *chain) {
    const int32_t n = chain->cluster;
    if (n < 0 || n >= MCFS_CLUSTERS) return CHAIN_STEP_OUTSIDE;
    uint8_t &bits = chain->visited[n >> 3];
    const auto bit = uint8_t(1u << (n & 7));
    if (bits & bit) return CHAIN_STEP_LOOP;
    bits |= bit;
    chain->clusters++;
    const int16_t next = fat_next_cluster(chain->cache, chain->base, int16_t(n));
    if (next == FAT_FREE) return CHAIN_STEP_NOT_IN_USE;
    if (next == FAT_READ_FAILED) return CHAIN_STEP_READ_FAILED;
    chain->next = next;
    return CHAIN_STEP_OK;
}

} // namespace

mcfs_chain_result mcfs_chain_start(mcfs_chain *chain, uint16_t base, fat_cache *cache,
                                   uint32_t first) {
    chain->base = base;
    chain->cache = cache;
    chain->cluster = first > uint32_t(INT32_MAX) ? -1 : int32_t(first);
    chain->next = FAT_END;
    chain->clusters = 0;
    memset(chain->visited, 0, sizeof chain->visited);
    return enter(chain);
}

mcfs_chain_result mcfs_chain_next(mcfs_chain *chain) {
    if (chain->next == FAT_END) return CHAIN_STEP_END;
    chain->cluster = chain->next;
    chain->next = FAT_END;
    return enter(chain);
}
