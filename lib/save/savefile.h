// Save files as people find them, recognised from their first bytes (never
// from the file's name) and read into the in-memory save, in one table of
// formats: each format's file gives its row (name, recognition, decoder,
// encoder or none, extensions), and save_formats lists the rows in the
// order they are tried. Library code: it returns what it found, the
// caller prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "save.h"

enum save_decode_status : int16_t {
    SAVE_DECODED = 0,
    SAVE_NOT_KNOWN = 1, // no known format begins so: print save_unknown_line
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

struct save_format_def;

struct save_decode_result {
    save_decode_status status = SAVE_NOT_KNOWN;
    const save_format_def *format = nullptr; // null: no known format
    bool crc_wrong = false;                  // the checksum disagreed (also when accepted)
    // For SAVE_DAMAGED and SAVE_WRONG_CRC, and for an accepted wrong
    // checksum: one phrase without the file's name and without a final
    // period, for a line such as "FILE: REASON."
    std::string reason;
};

// One save-file format.
struct save_format_def {
    const char *name; // "psu": what a program's option or message calls it
    // Its file extensions, each with its dot and a space between them; the
    // first is the one written (".xps .sps").
    const char *extensions;
    // Whether the first bytes could begin a file of this format.
    bool (*recognise)(const uint8_t *bytes, size_t size);
    // Reads a file of this format into *save (cleared first), setting
    // result->reason and result->crc_wrong; returns SAVE_DECODED,
    // SAVE_DAMAGED or SAVE_WRONG_CRC. The names, sizes and counts every
    // save must have are checked after it, once for all formats.
    save_decode_status (*decode)(const uint8_t *bytes, size_t size,
                                 const save_decode_options &options, save_dir *save,
                                 save_decode_result *result);
    // Null for a format only read. Otherwise why save can not be written
    // in the format as it is (empty when it can), and its encoding
    // appended to *out.
    std::string (*problem)(const save_dir &save);
    void (*encode)(const save_dir &save, std::vector<uint8_t> *out);
};

// Every format, in the order recognition tries them and messages list
// them; ended by a null.
extern const save_format_def *const save_formats[];

// The format of that name; null for none.
const save_format_def *save_format_named(const char *name);
// Which format the first bytes of a file begin; null for none.
const save_format_def *save_format_of(const uint8_t *bytes, size_t size);
// The format's first extension (".psu", ...), "unknown" for null.
const char *save_format_extension(const save_format_def *format);

// The line for a file of no known format, naming the extensions of every
// format: "NAME is not a save file this program knows (.psu, ...).\n"
std::string save_unknown_line(const std::string &file);

// For a file given where a card image was wanted: the line (%s for the
// file's name) naming the tool that takes it when it begins as a save file;
// null otherwise. Reads the file's first bytes from its start.
const char *save_file_hint(FILE *file);
// For a file given where a save file was wanted: the line (%s for the
// file's name) naming the tools that take it when it has the size of a card
// image (8,650,752 bytes, or 8,388,608 of data alone); null otherwise.
const char *image_file_hint(size_t size);

// Recognises the format and decodes the file into *save. Whatever the
// format, a decoded save has names that can be card names, no name twice
// and no more data than a card holds.
save_decode_result save_decode_any(const uint8_t *bytes, size_t size,
                                   const save_decode_options &options, save_dir *save);
