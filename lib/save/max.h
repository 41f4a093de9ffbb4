// The .max save file: a 92-byte header (magic "Ps2PowerSave", CRC32, the
// directory's name, a title, the compressed size, the file count, the
// unpacked size) and an LZARI stream of the files, each a 32-bit size, a
// 32-byte name and its data, the next file beginning where the offset plus
// 8 is a multiple of 16. It keeps no times and no modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "savefile.h"

constexpr char MAX_MAGIC[] = "Ps2PowerSave";

bool max_recognised(const uint8_t *bytes, size_t size);

// What max_decode found besides the save.
enum max_status : int16_t {
    MAX_OK = 0,
    MAX_DAMAGED = 1,
    MAX_WRONG_CRC = 2, // all else sound (or not looked at: reason says which)
};

// Reads a .max file into *save. The CRC32 is checked first; a mismatch is
// MAX_WRONG_CRC unless accept_wrong_crc, when decoding goes on and
// *crc_wrong tells. The save and its files get the console's modes for a
// new directory and file and the time `now` (seconds since 1970, UTC).
// *reason: one phrase, no file name.
max_status max_decode(const uint8_t *bytes, size_t size, int64_t now, bool accept_wrong_crc,
                      save_dir *save, bool *crc_wrong, std::string *reason);

// Why save can not be written as a .max file as it is (a name of 32 bytes
// or more has no room in it); empty when it can.
std::string max_problem(const save_dir &save);

// Appends the .max encoding of save to *out (CRC32 written). The title is
// the icon.sys title in ASCII (icon_sys_ascii_title), empty without one.
// Names are cut to 31 bytes: max_problem tells first.
void max_encode(const save_dir &save, std::vector<uint8_t> *out);

// The format's row in the table of save-file formats.
extern const save_format_def SAVE_FORMAT_MAX;
