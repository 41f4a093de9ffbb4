#include "xps.h"

#include <cstring>

namespace {

constexpr char MAGIC[] = "SharkPortSave";
constexpr size_t MAGIC_LENGTH = sizeof MAGIC - 1; // 13, the 32-bit number before it

constexpr size_t D_NAME = 0x02;
constexpr size_t D_NAME_BYTES = 64;
constexpr size_t D_LENGTH = 0x42;
constexpr size_t D_MODE = 0x4E; // big-endian, unlike every other field
constexpr size_t D_CREATED = 0x52;
constexpr size_t D_MODIFIED = 0x5A;
constexpr size_t D_MIN_BYTES = D_MODIFIED + ENTRY_TIME_BYTES;
constexpr size_t CHECKSUM_BYTES = 4;

// Bounds-checked reading of the file from the front.
struct cursor {
    const uint8_t *bytes;
    size_t size;
    size_t at;
    bool take(size_t n) {
        if (size - at < n) return false;
        at += n;
        return true;
    }
};

std::string name_in(const uint8_t *d) {
    const char *text = reinterpret_cast<const char *>(d + D_NAME);
    return std::string(text, strnlen(text, D_NAME_BYTES));
}

uint16_t mode_of(const uint8_t *d) {
    return uint16_t(d[D_MODE] << 8 | d[D_MODE + 1]);
}

} // namespace

bool xps_recognised(const uint8_t *bytes, size_t size) {
    return size >= 4 + MAGIC_LENGTH && save_le32(bytes) == MAGIC_LENGTH &&
           memcmp(bytes + 4, MAGIC, MAGIC_LENGTH) == 0;
}

bool xps_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason) {
    save->files.clear();
    cursor c{bytes, size, 0};
    const std::string ends = "it ends after " + std::to_string(size) + " bytes, inside ";
    if (!c.take(4 + MAGIC_LENGTH + 4)) {
        *reason = ends + "its header";
        return false;
    }
    static const char *const texts[] = {"its title", "its date", "its comment"};
    for (const char *what : texts) {
        const size_t field = c.at;
        if (!c.take(4) || !c.take(save_le32(bytes + field))) {
            *reason = ends + what;
            return false;
        }
    }
    const size_t size_field = c.at;
    if (!c.take(4)) {
        *reason = ends + "its header";
        return false;
    }
    const uint32_t archive = save_le32(bytes + size_field);
    const size_t rest = size - c.at;
    if (archive != rest && archive + uint64_t(CHECKSUM_BYTES) != rest) {
        *reason = "its header gives an archive of " + std::to_string(archive) + " bytes, but " +
                  std::to_string(rest) + " follow";
        return false;
    }
    const size_t end = c.at + archive;
    c.size = end;

    // One descriptor: false (reason set) when it does not fit.
    auto descriptor = [&](const std::string &what, const uint8_t **d) {
        const size_t start = c.at;
        if (end - start < 2) {
            *reason = "its archive ends before the descriptor of " + what;
            return false;
        }
        const uint16_t length = save_le16(bytes + start);
        if (length < D_MIN_BYTES) {
            *reason = "the descriptor of " + what + " gives " + std::to_string(length) +
                      " bytes, fewer than its fields take";
            return false;
        }
        if (!c.take(length)) {
            *reason = "its archive ends inside the descriptor of " + what;
            return false;
        }
        *d = bytes + start;
        return true;
    };

    const uint8_t *dir = nullptr;
    if (!descriptor("the directory", &dir)) return false;
    const std::string name = name_in(dir);
    if (!(mode_of(dir) & MODE_DIRECTORY)) {
        *reason = "its first descriptor (\"" + save_printable(name) + "\") is not a directory";
        return false;
    }
    if (!save_is_directory_mode(mode_of(dir))) {
        char text[8];
        snprintf(text, sizeof text, "0x%04X", unsigned(mode_of(dir)));
        *reason = "its directory (\"" + save_printable(name) + "\") has the mode " + text +
                  ", which is no save directory's";
        return false;
    }
    if (const char *why = save_name_problem(dir + D_NAME, D_NAME_BYTES)) {
        *reason = "the save's name \"" + save_printable(name) + "\" can not be a card name: " + why;
        return false;
    }
    save_entry_init(save->entry, mode_of(dir), 0, dir + D_CREATED, dir + D_MODIFIED, name);

    for (size_t k = 1; c.at < end; k++) {
        const uint8_t *d = nullptr;
        if (!descriptor("file " + std::to_string(k), &d)) return false;
        const std::string file_name = name_in(d);
        const uint16_t mode = mode_of(d);
        if (mode & MODE_DIRECTORY) {
            *reason = "it holds the sub-directory \"" + save_printable(file_name) +
                      "\", which a save of this program can not hold";
            return false;
        }
        if (!(mode & MODE_EXISTS) || !(mode & MODE_FILE)) {
            char text[8];
            snprintf(text, sizeof text, "0x%04X", unsigned(mode));
            *reason = "file \"" + save_printable(file_name) + "\" has the mode " + text +
                      ", which is no file's";
            return false;
        }
        if (const char *why = save_name_problem(d + D_NAME, D_NAME_BYTES)) {
            *reason = "the name of file " + std::to_string(k) + " (\"" + save_printable(file_name) +
                      "\") can not be a card name: " + why;
            return false;
        }
        const uint32_t length = save_le32(d + D_LENGTH);
        const size_t data = c.at;
        if (!c.take(length)) {
            *reason = "file \"" + save_printable(file_name) + "\" gives " + std::to_string(length) +
                      " bytes, but its archive ends after " + std::to_string(end - data) +
                      " of them";
            return false;
        }
        save_file f{};
        save_entry_init(f.entry, mode, length, d + D_CREATED, d + D_MODIFIED, file_name);
        f.data.assign(bytes + data, bytes + data + length);
        save->files.push_back(std::move(f));
    }
    save_put32(save->entry + ENTRY_LENGTH, uint32_t(save->files.size() + 2));
    return true;
}

namespace {

save_decode_status decode(const uint8_t *bytes, size_t size, const save_decode_options &,
                          save_dir *save, save_decode_result *result) {
    return xps_decode(bytes, size, save, &result->reason) ? SAVE_DECODED : SAVE_DAMAGED;
}

} // namespace

const save_format_def SAVE_FORMAT_XPS = {"xps",  ".xps .sps", xps_recognised,
                                         decode, nullptr,     nullptr};
