// Save files read into a save_dir for the writer: the one place the import
// goes through, whatever the file's format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "save.h"

// Decodes a save file's bytes (recognised by their content) into save.
// False with *why, a phrase that completes "Can not import FILE: ...", when
// the bytes are not a save this card can take: a structure cut short, a
// length beyond the data, a name a card entry can not hold.
bool save_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *why);

// A name a card entry can hold: 1 to 31 bytes before the terminator of the
// 32-byte field, no '/', not "." or "..". False with *why naming the fault.
bool save_name_ok(const uint8_t *name_field, std::string *why);
