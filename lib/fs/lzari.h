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
