#include "savedecode.h"

#include <cstring>

#include "psu.h"
#include "savefile.h"

decoded_save decode_save_bytes(const std::string &bytes, int64_t now, bool accept_wrong_crc) {
    save_decode_options o;
    o.now = now;
    o.accept_wrong_crc = accept_wrong_crc;
    save_dir s{};
    const save_decode_result r =
        save_decode_any(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), o, &s);
    decoded_save d;
    d.status = r.status;
    d.format = save_format_name(r.format);
    d.reason = r.reason;
    d.crc_wrong = r.crc_wrong;
    if (r.status != SAVE_DECODED) return d;
    d.entry.assign(reinterpret_cast<const char *>(s.entry), ENTRY_BYTES);
    for (const save_file &f : s.files)
        d.files.push_back({std::string(reinterpret_cast<const char *>(f.entry), ENTRY_BYTES),
                           std::string(f.data.begin(), f.data.end())});
    return d;
}

std::string encode_psu_bytes(const decoded_save &d) {
    save_dir s{};
    memcpy(s.entry, d.entry.data(), ENTRY_BYTES);
    for (const decoded_file &f : d.files) {
        save_file file{};
        memcpy(file.entry, f.entry.data(), ENTRY_BYTES);
        file.data.assign(f.data.begin(), f.data.end());
        s.files.push_back(file);
    }
    std::vector<uint8_t> out;
    psu_encode(s, &out);
    return std::string(out.begin(), out.end());
}
