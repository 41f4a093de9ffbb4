// The .psv save file (read only), as a later console's own save manager
// writes it: magic "\0VSP", a 32-bit version, a 40-byte signature (checked
// only by that console), 8 bytes, a 32-bit 0x2C and a 32-bit save type (2 a
// save of this card's kind, 1 an older console's). A type-2 file goes on
// with ten 32-bit words (the icons' offsets and sizes, the file count
// last), the directory's record (created, modified, 32-bit size, 32-bit
// mode, 32-byte name) and, per file, a record of the same shape with the
// 32-bit offset of its data in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "savefile.h"

bool psv_recognised(const uint8_t *bytes, size_t size);

// Reads a type-2 .psv file into *save with the entries' own times and
// modes. An older console's save (type 1) and a save holding a
// sub-directory are refused; so is a record or data that lies past the end
// of the file or data that lies inside the records. False with *reason (one
// phrase, no file name) when it can not be read.
bool psv_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason);

// The format's row in the table of save-file formats.
extern const save_format_def SAVE_FORMAT_PSV;
