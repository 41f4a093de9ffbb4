#include "sim_ecc.h"

#include <cstring>

namespace simint {

namespace {

uint8_t odd(uint32_t bits) {
    return uint8_t(__builtin_popcount(bits) & 1);
}

} // namespace

void sim_ecc_quarter(const uint8_t *data, uint8_t group[3]) {
    // columns: every byte folded into one, so bit b is the parity of bit b
    // of all 128 bytes. clear, set: bit k is the parity of all the bits of
    // the bytes whose index has bit k clear, or set (a byte counts when it
    // holds an odd number of ones).
    uint32_t columns = 0, clear = 0, set = 0;
    for (uint32_t i = 0; i < 128; i++) {
        columns ^= data[i];
        if (odd(data[i])) {
            set ^= i;
            clear ^= ~i & 0x7F;
        }
    }
    // E0 bits 0-2: the bit numbers with bit 0, 1, 2 clear; bits 4-6: set.
    const uint8_t e0 =
        uint8_t(odd(columns & 0x55) | odd(columns & 0x33) << 1 | odd(columns & 0x0F) << 2 |
                odd(columns & 0xAA) << 4 | odd(columns & 0xCC) << 5 | odd(columns & 0xF0) << 6);
    // Stored complemented, the bits without meaning zero.
    group[0] = uint8_t(~e0 & 0x77);
    group[1] = uint8_t(~clear & 0x7F);
    group[2] = uint8_t(~set & 0x7F);
}

void sim_ecc_make_page(uint8_t *page, const uint8_t *data) {
    bool erased = true;
    for (int i = 0; i < 512 && erased; i++) erased = data[i] == 0xFF;
    if (erased) {
        memset(page, 0xFF, 528);
        return;
    }
    memcpy(page, data, 512);
    memset(page + 512, 0, 16);
    for (int q = 0; q < 4; q++) sim_ecc_quarter(data + 128 * q, page + 512 + 3 * q);
}

} // namespace simint
