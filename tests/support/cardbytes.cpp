#include "cardbytes.h"

#include "pageecc.h"

uint32_t le32(const std::string &bytes, size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

std::string cluster_of(const std::string &image, int32_t relative) {
    // Relative cluster 0 is page 82.
    const size_t page = size_t(2 * (relative + 41));
    return image.substr(page * 528, 512) + image.substr((page + 1) * 528, 512);
}

uint32_t table_entry(const std::string &image, int32_t n) {
    // The 41 cancels cluster_of's offset: n = 300 reads absolute cluster 10, byte 176.
    return le32(cluster_of(image, (n >> 8) + 9 - 41), 4 * size_t(n & 0xFF));
}

std::vector<std::string> entries_in(const std::string &image, const std::vector<int32_t> &chain,
                                    uint32_t count) {
    std::vector<std::string> entries;
    for (int32_t n : chain) {
        const std::string c = cluster_of(image, n);
        // With count 3, the second cluster gives only its first half.
        for (size_t j = 0; j < 2 && entries.size() < count; j++)
            entries.push_back(c.substr(512 * j, 512));
    }
    return entries;
}

void set_table_entry(std::string &image, int32_t n, uint32_t value) {
    const size_t page = size_t(2 * ((n >> 8) + 9)) + size_t(n & 0xFF) / 128;
    uint8_t *p = reinterpret_cast<uint8_t *>(&image[page * 528]);
    for (int i = 0; i < 4; i++) p[4 * size_t(n & 127) + size_t(i)] = uint8_t(value >> (8 * i));
    ecc_make_page(p, p);
}
