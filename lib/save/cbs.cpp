#include "cbs.h"

#include <cstring>
#include <zlib.h>

namespace {

constexpr char MAGIC[4] = {'C', 'F', 'U', '\0'};
constexpr size_t DATA_OFFSET_AT = 0x08;
constexpr size_t UNPACKED_SIZE_AT = 0x0C;
constexpr size_t COMPRESSED_SIZE_AT = 0x10;
constexpr size_t NAME_AT = 0x14;
constexpr size_t NAME_BYTES = 32;
constexpr size_t CREATED_AT = 0x34;
constexpr size_t MODIFIED_AT = 0x3C;
// The directory's mode: readers differ on which of the two fields holds it.
constexpr size_t MODE_AT = 0x48;
constexpr size_t MODE_AT_TOO = 0x4C;
constexpr size_t FIELDS_END = 0x5C; // the data usually begins at 0x128

// Each file's head in the unpacked data.
constexpr size_t FILE_HEAD_BYTES = 64;
constexpr size_t FILE_CREATED = 0;
constexpr size_t FILE_MODIFIED = 8;
constexpr size_t FILE_SIZE = 16;
constexpr size_t FILE_MODE = 20;
constexpr size_t FILE_NAME = 32;

constexpr uint64_t UNPACKED_LIMIT = 2 * SAVE_MAX_DATA_BYTES;

// The cipher's initial state: a fixed permutation of 0..255.
constexpr uint8_t INITIAL_STATE[256] = {
    0x5f, 0x1f, 0x85, 0x6f, 0x31, 0xaa, 0x3b, 0x18, 0x21, 0xb9, 0xce, 0x1c, 0x07, 0x4c, 0x9c, 0xb4,
    0x81, 0xb8, 0xef, 0x98, 0x59, 0xae, 0xf9, 0x26, 0xe3, 0x80, 0xa3, 0x29, 0x2d, 0x73, 0x51, 0x62,
    0x7c, 0x64, 0x46, 0xf4, 0x34, 0x1a, 0xf6, 0xe1, 0xba, 0x3a, 0x0d, 0x82, 0x79, 0x0a, 0x5c, 0x16,
    0x71, 0x49, 0x8e, 0xac, 0x8c, 0x9f, 0x35, 0x19, 0x45, 0x94, 0x3f, 0x56, 0x0c, 0x91, 0x00, 0x0b,
    0xd7, 0xb0, 0xdd, 0x39, 0x66, 0xa1, 0x76, 0x52, 0x13, 0x57, 0xf3, 0xbb, 0x4e, 0xe5, 0xdc, 0xf0,
    0x65, 0x84, 0xb2, 0xd6, 0xdf, 0x15, 0x3c, 0x63, 0x1d, 0x89, 0x14, 0xbd, 0xd2, 0x36, 0xfe, 0xb1,
    0xca, 0x8b, 0xa4, 0xc6, 0x9e, 0x67, 0x47, 0x37, 0x42, 0x6d, 0x6a, 0x03, 0x92, 0x70, 0x05, 0x7d,
    0x96, 0x2f, 0x40, 0x90, 0xc4, 0xf1, 0x3e, 0x3d, 0x01, 0xf7, 0x68, 0x1e, 0xc3, 0xfc, 0x72, 0xb5,
    0x54, 0xcf, 0xe7, 0x41, 0xe4, 0x4d, 0x83, 0x55, 0x12, 0x22, 0x09, 0x78, 0xfa, 0xde, 0xa7, 0x06,
    0x08, 0x23, 0xbf, 0x0f, 0xcc, 0xc1, 0x97, 0x61, 0xc5, 0x4a, 0xe6, 0xa0, 0x11, 0xc2, 0xea, 0x74,
    0x02, 0x87, 0xd5, 0xd1, 0x9d, 0xb7, 0x7e, 0x38, 0x60, 0x53, 0x95, 0x8d, 0x25, 0x77, 0x10, 0x5e,
    0x9b, 0x7f, 0xd8, 0x6e, 0xda, 0xa2, 0x2e, 0x20, 0x4f, 0xcd, 0x8f, 0xcb, 0xbe, 0x5a, 0xe0, 0xed,
    0x2c, 0x9a, 0xd4, 0xe2, 0xaf, 0xd0, 0xa9, 0xe8, 0xad, 0x7a, 0xbc, 0xa8, 0xf2, 0xee, 0xeb, 0xf5,
    0xa6, 0x99, 0x28, 0x24, 0x6c, 0x2b, 0x75, 0x5d, 0xf8, 0xd3, 0x86, 0x17, 0xfb, 0xc0, 0x7b, 0xb3,
    0x58, 0xdb, 0xc7, 0x4b, 0xff, 0x04, 0x50, 0xe9, 0x88, 0x69, 0xc9, 0x2a, 0xab, 0xfd, 0x5b, 0x1b,
    0x8a, 0xd9, 0xec, 0x27, 0x44, 0x0e, 0x33, 0xc8, 0x6b, 0x93, 0x32, 0x48, 0xb6, 0x30, 0x43, 0xa5,
};

std::string name_in(const uint8_t *field) {
    const char *text = reinterpret_cast<const char *>(field);
    return std::string(text, strnlen(text, NAME_BYTES));
}

// Inflates exactly `size` bytes. 0, or 1 when the stream ends early (or is
// no zlib stream), 2 when it makes more.
int16_t inflate_exactly(const uint8_t *in, size_t n, size_t size, std::vector<uint8_t> *out) {
    out->assign(size + 1, 0); // one byte more shows a stream that makes more
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 1;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = uInt(n);
    z.next_out = out->data();
    z.avail_out = uInt(out->size());
    const int r = inflate(&z, Z_FINISH);
    const size_t made = out->size() - z.avail_out;
    inflateEnd(&z);
    if (made > size) return 2;
    if (r != Z_STREAM_END || made != size) return 1;
    out->resize(size);
    return 0;
}

} // namespace

void cbs_cipher(uint8_t *bytes, size_t size) {
    uint8_t s[256];
    memcpy(s, INITIAL_STATE, sizeof s);
    uint8_t i = 0, j = 0;
    for (size_t k = 0; k < size; k++) {
        i = uint8_t(i + 1);
        j = uint8_t(j + s[i]);
        const uint8_t t = s[i];
        s[i] = s[j];
        s[j] = t;
        bytes[k] ^= s[uint8_t(s[i] + s[j])];
    }
}

bool cbs_recognised(const uint8_t *bytes, size_t size) {
    return size >= sizeof MAGIC && memcmp(bytes, MAGIC, sizeof MAGIC) == 0;
}

bool cbs_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason) {
    save->files.clear();
    if (size < FIELDS_END) {
        *reason = "it ends after " + std::to_string(size) + " bytes, inside its header";
        return false;
    }
    const uint32_t offset = save_le32(bytes + DATA_OFFSET_AT);
    const uint32_t unpacked = save_le32(bytes + UNPACKED_SIZE_AT);
    const uint32_t compressed = save_le32(bytes + COMPRESSED_SIZE_AT);
    if (offset < FIELDS_END || offset > size) {
        *reason = "its header puts the data at offset " + std::to_string(offset) +
                  ", outside the file's " + std::to_string(size) + " bytes";
        return false;
    }
    // Files in circulation count the compressed body alone or the whole
    // file, header included.
    if (compressed != size - offset && compressed != size) {
        *reason = "its header gives " + std::to_string(compressed) + " compressed bytes, but " +
                  std::to_string(size - offset) + " follow";
        return false;
    }
    if (unpacked > UNPACKED_LIMIT) {
        *reason = "its header gives " + std::to_string(unpacked) +
                  " unpacked bytes, more than a card holds";
        return false;
    }
    std::vector<uint8_t> stream(bytes + offset, bytes + size);
    cbs_cipher(stream.data(), stream.size());
    std::vector<uint8_t> body;
    switch (inflate_exactly(stream.data(), stream.size(), unpacked, &body)) {
    case 1:
        *reason = "its compressed data ends before the " + std::to_string(unpacked) +
                  " bytes its header gives, or is damaged";
        return false;
    case 2:
        *reason = "its compressed data makes more than the " + std::to_string(unpacked) +
                  " bytes its header gives";
        return false;
    default:
        break;
    }

    const std::string name = name_in(bytes + NAME_AT);
    if (const char *why = save_name_problem(bytes + NAME_AT, NAME_BYTES)) {
        *reason = "the save's name \"" + save_printable(name) + "\" can not be a card name: " + why;
        return false;
    }
    uint16_t mode = save_le16(bytes + MODE_AT);
    if (!save_is_directory_mode(mode)) mode = save_le16(bytes + MODE_AT_TOO);
    if (!save_is_directory_mode(mode)) mode = MODE_NEW_DIRECTORY;
    save_entry_init(save->entry, mode, 0, bytes + CREATED_AT, bytes + MODIFIED_AT, name);

    size_t at = 0;
    for (size_t k = 1; at < body.size(); k++) {
        if (body.size() - at < FILE_HEAD_BYTES) {
            *reason = "its unpacked data ends inside the head of file " + std::to_string(k);
            return false;
        }
        const uint8_t *head = body.data() + at;
        const std::string file_name = name_in(head + FILE_NAME);
        const uint32_t length = save_le32(head + FILE_SIZE);
        const auto file_mode = uint16_t(save_le32(head + FILE_MODE));
        at += FILE_HEAD_BYTES;
        if (file_mode & MODE_DIRECTORY) {
            *reason = "it holds the sub-directory \"" + save_printable(file_name) +
                      "\", which a save of this program can not hold";
            return false;
        }
        if (const char *why = save_name_problem(head + FILE_NAME, NAME_BYTES)) {
            *reason = "the name of file " + std::to_string(k) + " (\"" + save_printable(file_name) +
                      "\") can not be a card name: " + why;
            return false;
        }
        if (length > body.size() - at) {
            *reason = "file \"" + save_printable(file_name) + "\" gives " + std::to_string(length) +
                      " bytes, but its unpacked data ends after " +
                      std::to_string(body.size() - at) + " of them";
            return false;
        }
        if (!(file_mode & MODE_EXISTS) || !(file_mode & MODE_FILE)) {
            char text[8];
            snprintf(text, sizeof text, "0x%04X", unsigned(file_mode));
            *reason = "file \"" + save_printable(file_name) + "\" has the mode " + text +
                      ", which is no file's";
            return false;
        }
        save_file f{};
        save_entry_init(f.entry, file_mode, length, head + FILE_CREATED, head + FILE_MODIFIED,
                        file_name);
        f.data.assign(body.begin() + long(at), body.begin() + long(at + length));
        save->files.push_back(std::move(f));
        at += length;
    }
    save_put32(save->entry + ENTRY_LENGTH, uint32_t(save->files.size() + 2));
    return true;
}

namespace {

save_decode_status decode(const uint8_t *bytes, size_t size, const save_decode_options &,
                          save_dir *save, save_decode_result *result) {
    return cbs_decode(bytes, size, save, &result->reason) ? SAVE_DECODED : SAVE_DAMAGED;
}

} // namespace

const save_format_def SAVE_FORMAT_CBS = {"cbs", ".cbs", cbs_recognised, decode, nullptr, nullptr};
