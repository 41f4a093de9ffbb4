// The .xps and .sps save files (read only): a 32-bit 13, "SharkPortSave",
// a 32-bit zero, three length-prefixed texts (title, date, comment), the
// archive's size, then a descriptor of the directory and, for each file, a
// descriptor followed by its data; a 32-bit checksum may follow. A
// descriptor: its 16-bit length, the name (64 bytes), the length, the mode
// (stored byte-swapped), the created and modified times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "savefile.h"

bool xps_recognised(const uint8_t *bytes, size_t size);

// Reads an .xps/.sps file into *save with the entries' own times and modes.
// A save holding a sub-directory is refused. False with *reason (one
// phrase, no file name) when it can not be read.
bool xps_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason);

// The format's row in the table of save-file formats.
extern const save_format_def SAVE_FORMAT_XPS;
