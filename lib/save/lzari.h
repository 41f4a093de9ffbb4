// LZARI: the LZ77 and arithmetic-coding compression published in 1989 and
// used by .max save files. A 4,096-byte window that starts filled with
// spaces, matches of 3 to 60 bytes, and an adaptive arithmetic coder over
// 314 symbols (the 256 bytes and the match lengths) followed, for a match,
// by its distance under a fixed distribution. The stream here is the coded
// bits alone; the unpacked size travels beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Appends the compressed form of in[0..n) to *out (nothing for n == 0).
void lzari_encode(const uint8_t *in, size_t n, std::vector<uint8_t> *out);

enum lzari_status : int16_t {
    LZARI_OK = 0,
    LZARI_ENDS_EARLY = 1, // the stream ran out before `size` bytes came out
    LZARI_TOO_LONG = 2,   // a match ran past `size` bytes
};

// Decodes exactly `size` bytes from in[0..n) into *out (replacing it).
// *used (when not null) gets the number of input bytes the decoder read.
lzari_status lzari_decode(const uint8_t *in, size_t n, size_t size, std::vector<uint8_t> *out,
                          size_t *used = nullptr);

// The decoder's division of n (below 2^32) by a coder's total (1 to 32767)
// as a multiplication: with magic = 2^47 / total + 1, n * magic / 2^47
// exceeds n / total by less than 2^-15, no more than 1 / total, so its
// floor is the quotient. The product is taken in two halves to stay in 64
// bits. The reciprocal depends on the total alone, known before the value
// the division waits for.
inline uint64_t lzari_reciprocal(uint32_t total) {
    return (uint64_t(1) << 47) / total + 1;
}
inline uint32_t lzari_divide(uint32_t n, uint64_t magic) {
    const uint64_t high_part = uint64_t(n >> 16) * magic;
    const uint64_t low_part = uint64_t(n & 0xFFFF) * magic;
    return uint32_t((high_part + (low_part >> 16)) >> 31);
}
