// The .cbs save file (read only): a header (magic "CFU\0", the data's
// offset, the unpacked and compressed sizes, the directory's name, times and
// mode, a title), then a zlib stream enciphered with RC4 from a fixed
// initial state. Unpacked, each file is a 64-byte head (created, modified,
// size, mode, name) and its data, unpadded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "savefile.h"

bool cbs_recognised(const uint8_t *bytes, size_t size);

// Reads a .cbs file into *save with the entries' own times and modes.
// False with *reason (one phrase, no file name) when it is damaged.
bool cbs_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason);

// The format's cipher, both ways (RC4 from the fixed state, no key).
void cbs_cipher(uint8_t *bytes, size_t size);

// The format's row in the table of save-file formats.
extern const save_format_def SAVE_FORMAT_CBS;
