// The .psu save file: a run of 512-byte directory entries in the card's
// layout. The save directory's own entry (its length the number of entries
// that follow), "." and "..", then each file's entry followed by its data,
// padded with zero bytes to a multiple of 1024. No magic, no checksum: its
// first two bytes are the directory's mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "savefile.h"

// Whether the first bytes could begin a .psu file: a directory entry in use.
bool psu_recognised(const uint8_t *bytes, size_t size);

// Reads a .psu file into *save, checking its structure (three entries
// first, one entry and its data per file, nothing after the last) and the
// lengths. True when sound; otherwise *reason says what is
// wrong (one phrase, no file name) and *save is unspecified.
bool psu_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason);

// Appends the .psu encoding of save to *out. The directory entry goes out
// as it is but for its length (the files plus "." and ".."); "." and ".."
// carry the directory's mode and its creation time; each file's entry as
// it is but for its length (its data's size).
void psu_encode(const save_dir &save, std::vector<uint8_t> *out);

// The format's row in the table of save-file formats.
extern const save_format_def SAVE_FORMAT_PSU;
