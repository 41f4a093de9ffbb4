#include "psv.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char MAGIC[] = {'\0', 'V', 'S', 'P'};
constexpr size_t HEADER_WORD_AT = 0x38; // 0x2C
constexpr uint32_t HEADER_WORD = 0x2C;
constexpr size_t TYPE_AT = 0x3C;
constexpr uint32_t TYPE_THIS_CARD = 2;
constexpr uint32_t TYPE_OLDER_CONSOLE = 1;
constexpr size_t COUNT_AT = 0x40 + 9 * 4; // the tenth of the ten words
constexpr size_t DIRECTORY_AT = 0x68;
// A record: created (8), modified (8), size (32 bits), mode (32 bits), name
// (32); a file's is followed by the 32-bit offset of its data.
constexpr size_t R_CREATED = 0x00;
constexpr size_t R_MODIFIED = 0x08;
constexpr size_t R_SIZE = 0x10;
constexpr size_t R_MODE = 0x14;
constexpr size_t R_NAME = 0x18;
constexpr size_t RECORD_BYTES = 0x38;
constexpr size_t FILE_RECORD_BYTES = RECORD_BYTES + 4;
constexpr size_t FILES_AT = DIRECTORY_AT + RECORD_BYTES;

std::string mode_text(uint32_t mode) {
    char text[12];
    snprintf(text, sizeof text, "0x%04X", unsigned(mode));
    return text;
}

// The record's name: its 32 bytes, up to a zero byte.
std::string name_of(const uint8_t *record) {
    const char *name = reinterpret_cast<const char *>(record + R_NAME);
    return std::string(name, strnlen(name, ENTRY_NAME_BYTES));
}

// The same, quoted for a message.
std::string record_name(const uint8_t *record) {
    return "\"" + save_printable(name_of(record)) + "\"";
}

} // namespace

bool psv_recognised(const uint8_t *bytes, size_t size) {
    return size >= sizeof MAGIC && memcmp(bytes, MAGIC, sizeof MAGIC) == 0;
}

bool psv_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason) {
    save->files.clear();
    const std::string ends = "it ends after " + std::to_string(size) + " bytes, inside ";
    if (size < TYPE_AT + 4) {
        *reason = ends + "its header";
        return false;
    }
    const uint32_t type = save_le32(bytes + TYPE_AT);
    if (type == TYPE_OLDER_CONSOLE) {
        *reason = "it holds a save of the older console (type 1), which this card can not hold";
        return false;
    }
    if (type != TYPE_THIS_CARD || save_le32(bytes + HEADER_WORD_AT) != HEADER_WORD) {
        *reason = "its header gives the save type " + std::to_string(type) +
                  ", not 2 (a save of this card's kind)";
        return false;
    }
    if (size < FILES_AT) {
        *reason = ends + "its header";
        return false;
    }
    const uint8_t *dir = bytes + DIRECTORY_AT;
    const uint32_t dir_mode = save_le32(dir + R_MODE);
    if (dir_mode > 0xFFFF || !(dir_mode & MODE_EXISTS) || !(dir_mode & MODE_DIRECTORY) ||
        (dir_mode & MODE_FILE)) {
        *reason = "its directory record has the mode " + mode_text(dir_mode) +
                  ", which is no directory's";
        return false;
    }
    if (const char *why = save_name_problem(dir + R_NAME, ENTRY_NAME_BYTES)) {
        *reason = "the save's name " + record_name(dir) + " can not be a card name: " + why;
        return false;
    }
    const uint32_t count = save_le32(bytes + COUNT_AT);
    if (count > (size - FILES_AT) / FILE_RECORD_BYTES) {
        *reason =
            "its header gives " + std::to_string(count) + " files, but " + ends + "their records";
        return false;
    }
    const size_t records_end = FILES_AT + size_t(count) * FILE_RECORD_BYTES;
    save_entry_init(save->entry, uint16_t(dir_mode), count + 2, dir + R_CREATED, dir + R_MODIFIED,
                    name_of(dir));
    for (uint32_t k = 0; k < count; k++) {
        const uint8_t *r = bytes + FILES_AT + size_t(k) * FILE_RECORD_BYTES;
        const uint32_t mode = save_le32(r + R_MODE);
        if (mode <= 0xFFFF && (mode & MODE_DIRECTORY)) {
            *reason = "it holds the sub-directory " + record_name(r) +
                      ", which a .psv file does not carry";
            return false;
        }
        if (mode > 0xFFFF || !(mode & MODE_EXISTS) || !(mode & MODE_FILE)) {
            *reason = "file " + record_name(r) + " has the mode " + mode_text(mode) +
                      ", which is no file's";
            return false;
        }
        if (const char *why = save_name_problem(r + R_NAME, ENTRY_NAME_BYTES)) {
            *reason = "the name of file " + std::to_string(k + 1) + " (" + record_name(r) +
                      ") can not be a card name: " + why;
            return false;
        }
        const uint32_t length = save_le32(r + R_SIZE);
        const uint32_t offset = save_le32(r + RECORD_BYTES);
        if (offset < records_end) {
            *reason = "file " + record_name(r) + " gives its data at offset " +
                      std::to_string(offset) + ", inside the records, which end at " +
                      std::to_string(records_end);
            return false;
        }
        if (offset > size || length > size - offset) {
            *reason = "file " + record_name(r) + " gives " + std::to_string(length) +
                      " bytes at offset " + std::to_string(offset) + ", but the file ends after " +
                      std::to_string(size) + " bytes";
            return false;
        }
        save_file f{};
        save_entry_init(f.entry, uint16_t(mode), length, r + R_CREATED, r + R_MODIFIED, name_of(r));
        f.data.assign(bytes + offset, bytes + offset + length);
        save->files.push_back(std::move(f));
    }
    return true;
}

namespace {

save_decode_status decode(const uint8_t *bytes, size_t size, const save_decode_options &,
                          save_dir *save, save_decode_result *result) {
    return psv_decode(bytes, size, save, &result->reason) ? SAVE_DECODED : SAVE_DAMAGED;
}

} // namespace

const save_format_def SAVE_FORMAT_PSV = {"psv", ".psv", psv_recognised, decode, nullptr, nullptr};
