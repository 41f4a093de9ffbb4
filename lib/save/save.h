// One save (a directory of the card's root and its files) held in memory:
// what every save-file codec reads into and writes from, and what the
// writer puts onto the card. Also the small helpers the codecs share:
// entries built and read field by field, the card-name rule, time fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "entry.h"

struct save_file {
    // The file's directory entry as the card keeps it: mode, length (the
    // data's size), created and modified times, attributes, name. Its
    // first-cluster field means nothing here; the writer sets it.
    uint8_t entry[ENTRY_BYTES];
    std::vector<uint8_t> data;
};

struct save_dir {
    // The save directory's own entry (mode, times, attributes, name); its
    // length and first cluster are the writer's to set.
    uint8_t entry[ENTRY_BYTES];
    std::vector<save_file> files;
};

// The most data a save can hold: every cluster of 1024 bytes the card
// allocates (8135), less the save directory's own first cluster. No codec
// accepts a save larger than this, whatever its file says. (The writer
// checks the figure against the card's layout.)
constexpr uint64_t SAVE_MAX_DATA_BYTES = uint64_t(8135 - 1) * 1024;

// Little-endian fields.
inline uint16_t save_le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t save_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void save_put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void save_put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

inline uint16_t save_entry_mode(const uint8_t *entry) {
    return save_le16(entry + ENTRY_MODE);
}
inline uint32_t save_entry_length(const uint8_t *entry) {
    return save_le32(entry + ENTRY_LENGTH);
}

// The name of an entry (up to its zero byte or the end of its room).
std::string save_entry_name(const uint8_t *entry);

// Why the name in `field` (room bytes, zero-terminated unless it fills the
// room) can not be a card name: empty, longer than 31 bytes, holding a '/',
// or "." or "..". Null when it can be one.
const char *save_name_problem(const uint8_t *field, size_t room);

// Whether a mode is a save directory's: it exists and is a directory, and
// not a file as well (the card's readers take such an entry as a file).
bool save_is_directory_mode(uint16_t mode);

// A name for a message: control bytes shown as '?', so that the message
// stays one line.
std::string save_printable(const std::string &name);

// A time field (byte 0 zero, second, minute, hour, day, month, 16-bit
// year) for a moment given in seconds since 1970 (UTC), in the console's
// convention: Japan time.
void save_time_field(int64_t unix_seconds, uint8_t field[ENTRY_TIME_BYTES]);

// An entry with every field zero but mode, length, both times and the name
// (at most 31 bytes are taken).
void save_entry_init(uint8_t entry[ENTRY_BYTES], uint16_t mode, uint32_t length,
                     const uint8_t created[ENTRY_TIME_BYTES],
                     const uint8_t modified[ENTRY_TIME_BYTES], const std::string &name);

// Why a decoded save can not go onto a card as it is: a name that can not
// be a card name, a name given twice, more data than a card holds. Empty
// when it can.
std::string save_problem(const save_dir &save);
