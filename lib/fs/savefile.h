// Save files as people find them, recognised from their first bytes (never
// from the file's name) and read into the in-memory save: .psu, .max,
// .cbs and .xps/.sps. Library code: it returns what it found, the caller
// prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "save.h"

enum save_format : uint8_t {
    SAVE_FORMAT_UNKNOWN,
    SAVE_FORMAT_PSU,
    SAVE_FORMAT_MAX,
    SAVE_FORMAT_CBS,
    SAVE_FORMAT_XPS, // also .sps: the same layout
};

// The line for a file of no known format; %s is the file's name.
constexpr char SAVE_UNKNOWN_LINE[] =
    "%s is not a save file this program knows (.psu, .max, .cbs, .xps, .sps).\n";

enum save_decode_status : int16_t {
    SAVE_DECODED = 0,
    SAVE_NOT_KNOWN = 1, // no known format begins so: print SAVE_UNKNOWN_LINE
    SAVE_DAMAGED = 2,   // reason says what is wrong
    SAVE_WRONG_CRC = 3, // the checksum disagrees (reason says so) and was not accepted
};

struct save_decode_options {
    // The moment of the import in seconds since 1970 (UTC): the times of a
    // save whose format keeps none (their modes are the console's own for
    // a new directory and a new file).
    int64_t now = 0;
    // A checksum that disagrees is accepted (some files in circulation
    // carry wrong ones); the result still tells.
    bool accept_wrong_crc = false;
};

struct save_decode_result {
    save_decode_status status = SAVE_NOT_KNOWN;
    save_format format = SAVE_FORMAT_UNKNOWN;
    bool crc_wrong = false; // the checksum disagreed (also when accepted)
    // For SAVE_DAMAGED and SAVE_WRONG_CRC, and for an accepted wrong
    // checksum: one phrase without the file's name and without a final
    // period, for a line such as "FILE: REASON."
    std::string reason;
};

// Which format the first bytes of a file begin; SAVE_FORMAT_UNKNOWN for none.
save_format save_format_of(const uint8_t *bytes, size_t size);
// The format's usual extension (".psu", ".max", ...), for messages.
const char *save_format_name(save_format format);

// For a file given where a card image was wanted: the line (%s for the
// file's name) naming the tool that takes it when it begins as a save file;
// null otherwise. Reads the file's first bytes from its start.
const char *save_file_hint(FILE *file);
// For a file given where a save file was wanted: the line (%s for the
// file's name) naming the tools that take it when it has the size of a card
// image; null otherwise.
const char *image_file_hint(size_t size);

// Recognises the format and decodes the file into *save. Whatever the
// format, a decoded save has names that can be card names, no name twice
// and no more data than a card holds.
save_decode_result save_decode_any(const uint8_t *bytes, size_t size,
                                   const save_decode_options &options, save_dir *save);
