/*
 * Reads a .psu file into a save_dir, applying the name rule as each entry is met. save_decode
 * hands the bytes to psu_decode, which checks the directory entry, then steps through the file
 * entries and stops at the first problem with a phrase in *why. The save is filled along the way,
 * so after a false return it may hold only some of the files and must not be used.
 */
#include "save_decode.h"

#include <cstring>

namespace {

uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Stops at a zero byte or at the field's end, so it also serves a name with no terminator.
std::string shown(const uint8_t *name_field) {
    std::string s;
    for (size_t i = 0; i < ENTRY_NAME_BYTES && name_field[i]; i++)
        s += name_field[i] < 0x20 || name_field[i] == 0x7F ? '?' : char(name_field[i]);
    return s;
}

// A .psu file: the directory's entry (its length the entries that follow),
// "." and "..", then each file's entry and its data padded to whole
// clusters.
bool psu_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *why) {
    if (size < 3 * size_t(ENTRY_BYTES)) {
        *why = "it is too short for a .psu file";
        return false;
    }
    const uint16_t mode = le16(bytes + ENTRY_MODE);
    if ((mode & (MODE_EXISTS | MODE_DIRECTORY)) != (MODE_EXISTS | MODE_DIRECTORY)) {
        *why = "its first entry is not a save directory";
        return false;
    }
    if (!save_name_ok(bytes + ENTRY_NAME, why)) return false;
    const uint32_t entries = le32(bytes + ENTRY_LENGTH);
    if (entries < 2) {
        *why = "its directory entry gives fewer than two entries";
        return false;
    }
    // The first write to *save: the failures above leave it untouched.
    memcpy(save->entry, bytes, ENTRY_BYTES);
    save->files.clear();
    size_t at = 3 * size_t(ENTRY_BYTES);
    // i counts entries from "." as 0, so the first file has i = 2, and messages call it file 1 or
    // entry 3.
    for (uint32_t i = 2; i < entries; i++) {
        if (size - at < ENTRY_BYTES) {
            *why = "it ends before the entry of its file " + std::to_string(i - 1);
            return false;
        }
        const uint8_t *e = bytes + at;
        const uint16_t m = le16(e + ENTRY_MODE);
        if (!(m & MODE_EXISTS) || (m & MODE_DIRECTORY) || !(m & MODE_FILE)) {
            *why = "its entry " + std::to_string(i + 1) + " is not a file";
            return false;
        }
        if (!save_name_ok(e + ENTRY_NAME, why)) return false;
        for (const save_file &f : save->files)
            if (memcmp(f.entry + ENTRY_NAME, e + ENTRY_NAME, ENTRY_NAME_BYTES) == 0) {
                *why = "it holds the file \"" + shown(e + ENTRY_NAME) + "\" twice";
                return false;
            }
        const uint32_t length = le32(e + ENTRY_LENGTH);
        at += ENTRY_BYTES;
        // at is at most size here, so the subtraction can not wrap, and passing this test keeps
        // the copy below inside the input.
        if (length > size - at) {
            *why = "the file \"" + shown(e + ENTRY_NAME) + "\" has " + std::to_string(length) +
                   " bytes, but only " + std::to_string(size - at) + " follow its entry";
            return false;
        }
        save_file f;
        memcpy(f.entry, e, ENTRY_BYTES);
        f.data.assign(bytes + at, bytes + at + length);
        save->files.push_back(std::move(f));
        const size_t padded = (size_t(length) + 1023) / 1024 * 1024;
        // Padding cut short by the end of the input is accepted by stopping at size. If more files
        // are due, the next pass finds no room for an entry and fails.
        at = padded > size - at ? size : at + padded;
    }
    return true;
}

} // namespace

bool save_name_ok(const uint8_t *name_field, std::string *why) {
    // strnlen returns the full field size when it finds no zero, so 31 bytes and a zero pass while
    // 32 filled bytes are too long.
    const size_t length = strnlen(reinterpret_cast<const char *>(name_field), ENTRY_NAME_BYTES);
    if (length == ENTRY_NAME_BYTES) {
        *why = "the name \"" + shown(name_field) + "...\" is longer than 31 bytes";
        return false;
    }
    if (length == 0) {
        *why = "an entry has an empty name";
        return false;
    }
    const std::string name(reinterpret_cast<const char *>(name_field), length);
    if (name.find('/') != std::string::npos) {
        *why = "the name \"" + shown(name_field) + "\" holds a /";
        return false;
    }
    if (name == "." || name == "..") {
        *why = "the name \"" + name + "\" can not be a save's or a file's";
        return false;
    }
    return true;
}

bool save_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *why) {
    return psu_decode(bytes, size, save, why);
}
