#include "psu.h"

#include <cstring>

namespace {

constexpr size_t HEAD_BYTES = 3 * ENTRY_BYTES;
constexpr size_t PAD_BYTES = 1024; // each file's data is padded to a multiple of this

std::string quoted_name(const uint8_t *entry) {
    return "\"" + save_printable(save_entry_name(entry)) + "\"";
}

size_t padded(uint64_t length) {
    return size_t((length + PAD_BYTES - 1) / PAD_BYTES * PAD_BYTES);
}

} // namespace

bool psu_recognised(const uint8_t *bytes, size_t size) {
    if (size < 2) return false;
    return save_is_directory_mode(save_le16(bytes));
}

bool psu_decode(const uint8_t *bytes, size_t size, save_dir *save, std::string *reason) {
    save->files.clear();
    if (size < HEAD_BYTES) {
        *reason = "it ends after " + std::to_string(size) +
                  " bytes, before its first three entries (1536 bytes) are complete";
        return false;
    }
    if (!psu_recognised(bytes, size)) {
        *reason = "its first entry is not a directory";
        return false;
    }
    memcpy(save->entry, bytes, ENTRY_BYTES);
    const uint32_t count = save_entry_length(bytes);
    if (count < 2) {
        *reason = "its directory entry gives " + std::to_string(count) +
                  " entries, fewer than its \".\" and \"..\"";
        return false;
    }
    static const char *const dots[] = {".", ".."};
    for (int k = 0; k < 2; k++) {
        const uint8_t *dot = bytes + ENTRY_BYTES * size_t(k + 1);
        if (save_entry_name(dot) != dots[k]) {
            *reason = std::string("its entry ") + std::to_string(k + 2) + " is not \"" + dots[k] +
                      "\" but " + quoted_name(dot);
            return false;
        }
    }

    size_t at = HEAD_BYTES;
    const uint32_t files = count - 2;
    for (uint32_t k = 1; k <= files; k++) {
        const std::string which = "file " + std::to_string(k) + " of " + std::to_string(files);
        if (size - at < ENTRY_BYTES) {
            *reason =
                "it ends after " + std::to_string(size) + " bytes, inside the entry of " + which;
            return false;
        }
        const uint8_t *e = bytes + at;
        const uint16_t mode = save_entry_mode(e);
        if (!(mode & MODE_EXISTS)) {
            *reason = "the entry of " + which + " is not in use";
            return false;
        }
        if (mode & MODE_DIRECTORY) {
            *reason = "it holds the sub-directory " + quoted_name(e) +
                      ", which a save of this program can not hold";
            return false;
        }
        if (!(mode & MODE_FILE)) {
            *reason = "the entry of " + which + " (" + quoted_name(e) + ") is not a file";
            return false;
        }
        at += ENTRY_BYTES;
        const uint32_t length = save_entry_length(e);
        if (length > size - at) {
            *reason = "file " + quoted_name(e) + " gives " + std::to_string(length) +
                      " bytes, but the file ends after " + std::to_string(size - at) + " of them";
            return false;
        }
        save_file f{};
        memcpy(f.entry, e, ENTRY_BYTES);
        f.data.assign(bytes + at, bytes + at + length);
        save->files.push_back(std::move(f));
        // The last file's padding may be left out: its data is complete.
        const size_t room = padded(length);
        if (room > size - at) {
            if (k == files && length == size - at) {
                at = size;
                break;
            }
            *reason = "it ends inside the padding after file " + quoted_name(e);
            return false;
        }
        at += room;
    }
    if (at != size) {
        *reason = std::to_string(size - at) + " bytes follow the last of its " +
                  std::to_string(files) + " files";
        return false;
    }
    return true;
}

namespace {

save_decode_status decode(const uint8_t *bytes, size_t size, const save_decode_options &,
                          save_dir *save, save_decode_result *result) {
    return psu_decode(bytes, size, save, &result->reason) ? SAVE_DECODED : SAVE_DAMAGED;
}

std::string no_problem(const save_dir &) {
    return {};
}

} // namespace

const save_format_def SAVE_FORMAT_PSU = {"psu",  ".psu",     psu_recognised,
                                         decode, no_problem, psu_encode};

void psu_encode(const save_dir &save, std::vector<uint8_t> *out) {
    uint8_t head[HEAD_BYTES] = {};
    memcpy(head, save.entry, ENTRY_BYTES);
    save_put32(head + ENTRY_LENGTH, uint32_t(save.files.size() + 2));
    for (int k = 1; k <= 2; k++) {
        uint8_t *dot = head + k * ENTRY_BYTES;
        save_put16(dot + ENTRY_MODE, MODE_NEW_DIRECTORY);
        memcpy(dot + ENTRY_CREATED, save.entry + ENTRY_CREATED, ENTRY_TIME_BYTES);
        memcpy(dot + ENTRY_MODIFIED, save.entry + ENTRY_CREATED, ENTRY_TIME_BYTES);
        memcpy(dot + ENTRY_NAME, "..", size_t(k));
    }
    out->insert(out->end(), head, head + HEAD_BYTES);
    for (const save_file &f : save.files) {
        const size_t start = out->size();
        out->insert(out->end(), f.entry, f.entry + ENTRY_BYTES);
        save_put32(out->data() + start + ENTRY_LENGTH, uint32_t(f.data.size()));
        out->insert(out->end(), f.data.begin(), f.data.end());
        out->resize(out->size() + padded(f.data.size()) - f.data.size(), 0);
    }
}
