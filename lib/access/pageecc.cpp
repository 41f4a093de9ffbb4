#include "pageecc.h"

#include <bit>
#include <initializer_list>
#include <strings.h>
#include <cstring>

// The quarter's ECC is linear over XOR in its data, so it is computed from a
// few XOR-folds of the quarter's sixteen 64-bit words instead of one table
// look-up per byte. With i = 8 * word + byte-in-word for the byte index:
//
// - x, the fold of all sixteen words, holds every column of the quarter:
//   folded further into one byte, the parity table gives all column-parity
//   bits at once (and the overall parity in bit 7).
// - Line parity LP1 bit k is the parity of all bytes whose index has bit k
//   set. For k = 0..2 that is the parity of x masked to the bytes-in-word
//   with bit k set; for k = 3..6 it is the parity of the fold of the words
//   whose index has bit k - 3 set.
// - LP0 bit k covers the complementary set of bytes, so it is LP1 bit k
//   XOR the overall parity.
//
// The eight values whose parities (or, for x, whose byte fold) are wanted are
// merged into one 64-bit word, value k into byte k, by a three-level network
// that halves two words' lanes and packs them side by side. The per-byte
// parities of that word are then LP1 and the overall parity, and its byte 7
// is x folded to a byte. ecc_fix_page runs the same steps on the four
// quarters of a page two at a time in the lanes of a vector.

namespace {

constexpr uint8_t parity8(uint32_t v) {
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return uint8_t(v & 1);
}

// Entry b: bits 0-2 the parities of b & 0x55, 0x33, 0x0F; bits 4-6 those of
// b & 0xAA, 0xCC, 0xF0; bit 7 the parity of b; bit 3 is 0.
struct parity_table {
    uint8_t entry[256];
    constexpr parity_table() : entry() {
        for (uint32_t b = 0; b < 256; b++) {
            entry[b] = uint8_t(parity8(b & 0x55) | parity8(b & 0x33) << 1 | parity8(b & 0x0F) << 2 |
                               parity8(b & 0xAA) << 4 | parity8(b & 0xCC) << 5 |
                               parity8(b & 0xF0) << 6 | parity8(b) << 7);
        }
    }
};
constexpr parity_table PARITY{};

// Mask of the bytes of a loaded word whose position in memory has bit k set.
constexpr uint64_t byte_mask(int k) {
    uint64_t mask = 0;
    for (int m = 0; m < 8; m++) {
        if (!(m >> k & 1)) continue;
        int shift = std::endian::native == std::endian::little ? 8 * m : 8 * (7 - m);
        mask |= uint64_t(0xFF) << shift;
    }
    return mask;
}
constexpr uint64_t BYTE_MASK0 = byte_mask(0);
constexpr uint64_t BYTE_MASK1 = byte_mask(1);
constexpr uint64_t BYTE_MASK2 = byte_mask(2);

inline uint64_t load64(const uint8_t *p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Two 64-bit lanes: two neighbouring quarters of a page.
typedef uint64_t lanes2 __attribute__((vector_size(16)));

inline uint64_t load_word(const uint8_t *quarter, int j, uint64_t *) {
    return load64(quarter + 8 * j);
}
inline lanes2 load_word(const uint8_t *quarters, int j, lanes2 *) {
    return lanes2{load64(quarters + 8 * j), load64(quarters + 128 + 8 * j)};
}

// Packs u's and v's s-bit halves side by side: each 2s-bit lane of the result
// holds in its low half the XOR of u's lane halves, in its high half that of
// v's, so parities (and bit positions within a byte) are kept.
template <typename V> inline V merge(V u, V v, int s, uint64_t low) {
    return ((u ^ (u >> s)) & low) | ((v ^ (v << s)) & ~low);
}

// Byte k of the result: for k = 0..6 a value whose parity is LP1 bit k; byte
// 7: x folded to one byte. The source is one quarter (V = uint64_t) or two
// neighbouring quarters (V = lanes2).
template <typename V> inline V quarter_fold(const uint8_t *data) {
    V w[16];
    for (int j = 0; j < 16; j++) w[j] = load_word(data, j, static_cast<V *>(nullptr));

    // Butterfly of folds: odd words, then odd pairs, odd quads, the upper half.
    V d[8], e[4];
    for (int t = 0; t < 8; t++) d[t] = w[2 * t] ^ w[2 * t + 1];
    for (int t = 0; t < 4; t++) e[t] = d[2 * t] ^ d[2 * t + 1];
    const V a0 = w[1] ^ w[3] ^ w[5] ^ w[7] ^ w[9] ^ w[11] ^ w[13] ^ w[15];
    const V a1 = d[1] ^ d[3] ^ d[5] ^ d[7];
    const V a2 = e[1] ^ e[3];
    const V a3 = e[2] ^ e[3];
    const V x = e[0] ^ e[1] ^ a3;

    const V h0 = merge(x & BYTE_MASK0, x & BYTE_MASK1, 8, 0x00FF00FF00FF00FFull);
    const V h1 = merge(x & BYTE_MASK2, a0, 8, 0x00FF00FF00FF00FFull);
    const V h2 = merge(a1, a2, 8, 0x00FF00FF00FF00FFull);
    const V h3 = merge(a3, x, 8, 0x00FF00FF00FF00FFull);
    const V k0 = merge(h0, h1, 16, 0x0000FFFF0000FFFFull);
    const V k1 = merge(h2, h3, 16, 0x0000FFFF0000FFFFull);
    return merge(k0, k1, 32, 0x00000000FFFFFFFFull);
}

// E0 E1 E2 from one folded word.
inline void finish(uint8_t *ecc, uint64_t folded) {
    const uint8_t cp = PARITY.entry[folded >> 56];
    uint64_t y = folded;
    y ^= y >> 4;
    y ^= y >> 2;
    y ^= y >> 1;
    y &= 0x0101010101010101ull;
    // Gathers bit 0 of every byte into one byte, byte k to bit k.
    const uint8_t r = uint8_t((y * 0x0102040810204080ull) >> 56);
    const uint8_t lp1 = uint8_t(r & 0x7F);
    const uint8_t lp0 = uint8_t(lp1 ^ ((r & 0x80) ? 0x7F : 0x00));
    ecc[0] = uint8_t(~cp & 0x77);
    ecc[1] = uint8_t(~lp0 & 0x7F);
    ecc[2] = uint8_t(~lp1 & 0x7F);
}

// The four groups of a page's 512 data bytes into ecc[0..11], two quarters
// folded at a time.
inline void page_groups(uint8_t *ecc, const uint8_t *data) {
    const lanes2 front = quarter_fold<lanes2>(data);
    const lanes2 back = quarter_fold<lanes2>(data + 256);
    const uint64_t folded[4] = {front[0], front[1], back[0], back[1]};
    for (int q = 0; q < 4; q++) finish(ecc + 3 * q, folded[q]);
}

// Whether size bytes (a multiple of 8) are all 0xFF.
bool all_ff(const uint8_t *data, size_t size) {
    uint64_t acc = ~uint64_t(0);
    for (size_t i = 0; i < size; i += 8) acc &= load64(data + i);
    return acc == ~uint64_t(0);
}

} // namespace

void ecc_calc_quarter(uint8_t *ecc, const uint8_t *data) {
    finish(ecc, quarter_fold<uint64_t>(data));
}

int16_t ecc_fix_page(uint8_t *page) {
    uint8_t groups[12];
    page_groups(groups, page);
    int16_t count = 0;
    for (int q = 0; q < 4; q++) {
        const uint8_t *e = groups + 3 * q;
        uint8_t *s = page + 512 + 3 * q;
        // Only the significant bits of the stored bytes take part.
        if ((s[0] & 0x77) != e[0] || (s[1] & 0x7F) != e[1] || (s[2] & 0x7F) != e[2]) {
            s[0] = e[0];
            s[1] = e[1];
            s[2] = e[2];
            count++;
        }
    }
    return count;
}

namespace {

// Classifies a quarter from the XOR of its computed and its (masked) stored
// group. A flipped data bit at byte i, bit b changes the line parities to
// exact complements (E1 by ~i, E2 by i) and the column parities by b in the
// upper half of E0 and ~b in the lower half. A flipped stored bit changes one
// bit only. Everything else cannot be located.
ecc_quarter_result classify(const uint8_t *computed, const uint8_t *stored) {
    const uint8_t d0 = uint8_t((computed[0] ^ stored[0]) & 0x77);
    const uint8_t d1 = uint8_t((computed[1] ^ stored[1]) & 0x7F);
    const uint8_t d2 = uint8_t((computed[2] ^ stored[2]) & 0x7F);
    if ((d0 | d1 | d2) == 0) return {ECC_QUARTER_OK, 0, 0};
    if ((d1 ^ d2) == 0x7F && ((d0 >> 4 ^ d0) & 0x07) == 0x07)
        return {ECC_QUARTER_DATA_BIT, d2, uint8_t(d0 >> 4)};
    if (std::popcount(d0) + std::popcount(d1) + std::popcount(d2) == 1)
        return {ECC_QUARTER_ECC_BIT, 0, 0};
    return {ECC_QUARTER_UNCORRECTABLE, 0, 0};
}

} // namespace

ecc_quarter_result ecc_classify_quarter(const uint8_t *data, const uint8_t *stored) {
    uint8_t e[3];
    ecc_calc_quarter(e, data);
    return classify(e, stored);
}

ecc_page_result ecc_classify_page(const uint8_t *page, uint8_t *fixed) {
    ecc_page_result r{};
    r.erased = all_ff(page, 528);
    if (fixed && fixed != page) std::memcpy(fixed, page, 528);
    if (r.erased) return r;

    uint8_t groups[12];
    page_groups(groups, page);
    for (int q = 0; q < 4; q++) {
        r.quarters[q] = classify(groups + 3 * q, page + 512 + 3 * q);
        if (fixed && r.quarters[q].state == ECC_QUARTER_DATA_BIT)
            fixed[128 * q + r.quarters[q].byte] ^= uint8_t(1u << r.quarters[q].bit);
    }
    return r;
}

ecc_quarter_state ecc_page_worst(const ecc_page_result &result) {
    ecc_quarter_state worst = ECC_QUARTER_OK;
    for (const ecc_quarter_result &q : result.quarters)
        if (q.state > worst) worst = q.state;
    return worst;
}

void ecc_make_programmed_page(uint8_t *page, const uint8_t *data) {
    if (page != data) std::memmove(page, data, 512);
    uint8_t spare[16] = {};
    page_groups(spare, page);
    std::memcpy(page + 512, spare, sizeof spare);
}

bool ecc_make_page(uint8_t *page, const uint8_t *data) {
    if (all_ff(data, 512)) {
        std::memset(page, 0xFF, 528);
        return true;
    }
    ecc_make_programmed_page(page, data);
    return false;
}

void ecc_strip_pages(uint8_t *out, const uint8_t *in, uint32_t count, uint32_t first_page,
                     ecc_convert_counts *counts, ecc_quarter_report report, void *user) {
    for (uint32_t p = 0; p < count; p++, in += 528, out += 512) {
        const ecc_page_result r = ecc_classify_page(in, nullptr);
        std::memcpy(out, in, 512);
        counts->pages++;
        if (r.erased) {
            counts->erased++;
            continue;
        }
        for (int16_t q = 0; q < 4; q++) {
            const ecc_quarter_result &quarter = r.quarters[q];
            switch (quarter.state) {
            case ECC_QUARTER_OK:
                continue;
            case ECC_QUARTER_DATA_BIT:
                out[128 * q + quarter.byte] ^= uint8_t(1u << quarter.bit);
                counts->corrected++;
                break;
            case ECC_QUARTER_ECC_BIT:
                counts->ecc_damaged++;
                break;
            case ECC_QUARTER_UNCORRECTABLE:
                counts->uncorrectable++;
                break;
            }
            if (report) report(first_page + p, q, quarter, user);
        }
    }
}

void ecc_make_pages(uint8_t *out, const uint8_t *in, uint32_t count, ecc_convert_counts *counts) {
    for (uint32_t p = 0; p < count; p++, in += 512, out += 528) {
        counts->pages++;
        if (ecc_make_page(out, in)) counts->erased++;
    }
}

image_name_layout image_name_layout_of(const char *name) {
    const char *dot = strrchr(name, '.');
    if (!dot || strchr(dot, '/')) return IMAGE_NAME_ANY;
    for (const char *ending : {".mc2", ".vmc", ".bin", ".mcd"})
        if (strcasecmp(dot, ending) == 0) return IMAGE_NAME_DATA_ONLY;
    return strcasecmp(dot, ".ps2") == 0 ? IMAGE_NAME_SPARE_AREAS : IMAGE_NAME_ANY;
}
