#include "max.h"

#include <cstring>
#include <zlib.h>

#include "icontitle.h"
#include "lzari.h"

namespace {

constexpr size_t HEADER_BYTES = 0x5C;
constexpr size_t CRC_AT = 0x0C;
constexpr size_t NAME_AT = 0x10;
constexpr size_t TITLE_AT = 0x30;
constexpr size_t FIELD_BYTES = 32;
constexpr size_t COMPRESSED_SIZE_AT = 0x50; // counts from UNPACKED_SIZE_AT to the end
constexpr size_t COUNT_AT = 0x54;
constexpr size_t UNPACKED_SIZE_AT = 0x58;
constexpr size_t FILE_HEAD_BYTES = 4 + FIELD_BYTES;
// A stream may carry a few bytes more than its decoder reads (a coder that
// flushes whole words); more than this is no longer a flush.
constexpr size_t STREAM_SLACK_BYTES = 4;
// The largest unpacked size believed: a card's data and more than enough
// room for the file heads.
constexpr uint64_t UNPACKED_LIMIT = 2 * SAVE_MAX_DATA_BYTES;

uint32_t crc_of(const uint8_t *bytes, size_t size) {
    static const uint8_t zero[4] = {};
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, bytes, uInt(CRC_AT));
    crc = crc32(crc, zero, 4);
    // In pieces, as the length parameter is 32 bits wide.
    for (size_t at = CRC_AT + 4; at < size;) {
        const size_t n = size - at < (1u << 30) ? size - at : (1u << 30);
        crc = crc32(crc, bytes + at, uInt(n));
        at += n;
    }
    return uint32_t(crc);
}

// Where the file after one ending at `end` begins.
size_t next_file(size_t end) {
    return (end + 8 + 15) / 16 * 16 - 8;
}

std::string hex32(uint32_t v) {
    char text[11];
    snprintf(text, sizeof text, "0x%08X", unsigned(v));
    return text;
}

} // namespace

bool max_recognised(const uint8_t *bytes, size_t size) {
    return size >= sizeof MAX_MAGIC - 1 && memcmp(bytes, MAX_MAGIC, sizeof MAX_MAGIC - 1) == 0;
}

max_status max_decode(const uint8_t *bytes, size_t size, int64_t now, bool accept_wrong_crc,
                      save_dir *save, bool *crc_wrong, std::string *reason) {
    save->files.clear();
    *crc_wrong = false;
    if (size < HEADER_BYTES) {
        *reason = "it ends after " + std::to_string(size) + " bytes, inside its 92-byte header";
        return MAX_DAMAGED;
    }
    const uint32_t compressed = save_le32(bytes + COMPRESSED_SIZE_AT);
    if (compressed != size - UNPACKED_SIZE_AT) {
        *reason = "its header gives " + std::to_string(compressed) + " compressed bytes, but " +
                  std::to_string(size - UNPACKED_SIZE_AT) + " follow";
        return MAX_DAMAGED;
    }
    const uint32_t stored_crc = save_le32(bytes + CRC_AT);
    const uint32_t crc = crc_of(bytes, size);
    if (crc != stored_crc) {
        *crc_wrong = true;
        *reason = "its CRC32 is " + hex32(stored_crc) + ", but its contents give " + hex32(crc);
        if (!accept_wrong_crc) return MAX_WRONG_CRC;
    }

    const uint32_t unpacked = save_le32(bytes + UNPACKED_SIZE_AT);
    const uint32_t count = save_le32(bytes + COUNT_AT);
    if (unpacked > UNPACKED_LIMIT) {
        *reason = "its header gives " + std::to_string(unpacked) +
                  " unpacked bytes, more than a card holds";
        return MAX_DAMAGED;
    }
    std::vector<uint8_t> body;
    size_t used = 0;
    const size_t stream = size - HEADER_BYTES;
    switch (lzari_decode(bytes + HEADER_BYTES, stream, unpacked, &body, &used)) {
    case LZARI_ENDS_EARLY:
        *reason = "its compressed data ends before the " + std::to_string(unpacked) +
                  " bytes its header gives";
        return MAX_DAMAGED;
    case LZARI_TOO_LONG:
        *reason = "its compressed data makes more than the " + std::to_string(unpacked) +
                  " bytes its header gives";
        return MAX_DAMAGED;
    case LZARI_OK:
        break;
    }
    if (stream - used > STREAM_SLACK_BYTES) {
        *reason = "its compressed data ends " + std::to_string(stream - used) +
                  " bytes before the file does";
        return MAX_DAMAGED;
    }

    uint8_t when[ENTRY_TIME_BYTES];
    save_time_field(now, when);
    const std::string name(reinterpret_cast<const char *>(bytes + NAME_AT),
                           strnlen(reinterpret_cast<const char *>(bytes + NAME_AT), FIELD_BYTES));
    if (const char *why = save_name_problem(bytes + NAME_AT, FIELD_BYTES)) {
        *reason = "the save's name \"" + save_printable(name) + "\" can not be a card name: " + why;
        return MAX_DAMAGED;
    }
    save_entry_init(save->entry, MODE_NEW_DIRECTORY, 0, when, when, name);

    size_t at = 0;
    for (uint32_t k = 1; k <= count; k++) {
        const std::string which = "file " + std::to_string(k) + " of " + std::to_string(count);
        if (body.size() - at < FILE_HEAD_BYTES) {
            *reason = "its unpacked data ends inside the head of " + which;
            return MAX_DAMAGED;
        }
        const uint8_t *head = body.data() + at;
        const uint32_t length = save_le32(head);
        const std::string file_name(reinterpret_cast<const char *>(head + 4),
                                    strnlen(reinterpret_cast<const char *>(head + 4), FIELD_BYTES));
        at += FILE_HEAD_BYTES;
        if (length > body.size() - at) {
            *reason = "file \"" + save_printable(file_name) + "\" gives " + std::to_string(length) +
                      " bytes, but its unpacked data ends after " +
                      std::to_string(body.size() - at) + " of them";
            return MAX_DAMAGED;
        }
        save_file f{};
        save_entry_init(f.entry, MODE_NEW_FILE, length, when, when, file_name);
        if (const char *why = save_name_problem(head + 4, FIELD_BYTES)) {
            *reason = "the name of " + which + " (\"" + save_printable(file_name) +
                      "\") can not be a card name: " + why;
            return MAX_DAMAGED;
        }
        f.data.assign(body.begin() + long(at), body.begin() + long(at + length));
        save->files.push_back(std::move(f));
        at += length;
        const size_t next = next_file(at);
        if (k == count) {
            if (body.size() > next) {
                *reason = std::to_string(body.size() - at) +
                          " unpacked bytes follow the last of its " + std::to_string(count) +
                          " files";
                return MAX_DAMAGED;
            }
            at = body.size();
        } else {
            at = next < body.size() ? next : body.size();
        }
    }
    if (at != body.size()) {
        *reason =
            "its header gives no file, but " + std::to_string(body.size()) + " unpacked bytes";
        return MAX_DAMAGED;
    }
    save_put32(save->entry + ENTRY_LENGTH, uint32_t(save->files.size() + 2));
    if (*crc_wrong)
        *reason = "its CRC32 is " + hex32(stored_crc) + ", but its contents give " + hex32(crc);
    return MAX_OK;
}

std::string max_problem(const save_dir &save) {
    const std::string name = save_entry_name(save.entry);
    if (name.size() >= FIELD_BYTES) return "its name is longer than the 31 bytes a .max file holds";
    for (const save_file &f : save.files) {
        const std::string file = save_entry_name(f.entry);
        if (file.size() >= FIELD_BYTES)
            return "the name of its file \"" + save_printable(file) +
                   "\" is longer than the 31 bytes a .max file holds";
    }
    return {};
}

void max_encode(const save_dir &save, std::vector<uint8_t> *out) {
    std::vector<uint8_t> body;
    for (const save_file &f : save.files) {
        const size_t at = body.size();
        body.resize(at + FILE_HEAD_BYTES, 0);
        save_put32(body.data() + at, uint32_t(f.data.size()));
        const std::string name = save_entry_name(f.entry);
        memcpy(body.data() + at + 4, name.data(), name.size() < FIELD_BYTES ? name.size() : 31);
        body.insert(body.end(), f.data.begin(), f.data.end());
        body.resize(next_file(body.size()), 0);
    }
    const size_t start = out->size();
    out->resize(start + HEADER_BYTES, 0);
    uint8_t *h = out->data() + start;
    memcpy(h, MAX_MAGIC, sizeof MAX_MAGIC - 1);
    const std::string name = save_entry_name(save.entry);
    memcpy(h + NAME_AT, name.data(), name.size() < FIELD_BYTES ? name.size() : 31);
    for (const save_file &f : save.files) {
        std::string title;
        if (save_entry_name(f.entry) == "icon.sys" &&
            icon_sys_ascii_title(f.data.data(), f.data.size(), FIELD_BYTES, &title))
            memcpy(h + TITLE_AT, title.data(), title.size());
    }
    save_put32(h + COUNT_AT, uint32_t(save.files.size()));
    save_put32(h + UNPACKED_SIZE_AT, uint32_t(body.size()));
    lzari_encode(body.data(), body.size(), out);
    h = out->data() + start;
    save_put32(h + COMPRESSED_SIZE_AT, uint32_t(out->size() - start - UNPACKED_SIZE_AT));
    save_put32(h + CRC_AT, crc_of(h, out->size() - start));
}

namespace {

save_decode_status decode(const uint8_t *bytes, size_t size, const save_decode_options &options,
                          save_dir *save, save_decode_result *result) {
    switch (max_decode(bytes, size, options.now, options.accept_wrong_crc, save, &result->crc_wrong,
                       &result->reason)) {
    case MAX_OK:
        return SAVE_DECODED;
    case MAX_WRONG_CRC:
        return SAVE_WRONG_CRC;
    default:
        return SAVE_DAMAGED;
    }
}

} // namespace

const save_format_def SAVE_FORMAT_MAX = {"max",  ".max",      max_recognised,
                                         decode, max_problem, max_encode};
