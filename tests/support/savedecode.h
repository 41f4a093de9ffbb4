// The library's save-file decoding for tests that also build cards (whose
// fixture names collide with the file-system layout's): a save file's
// bytes in, the save as plain strings out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct decoded_file {
    std::string entry; // 512 bytes
    std::string data;
};
struct decoded_save {
    int status = -1;    // save_decode_status: 0 decoded, 1 not known, 2 damaged, 3 wrong CRC
    std::string format; // ".psu", ".max", ...
    std::string reason; // what was wrong
    bool crc_wrong = false;
    std::string entry; // the save directory's 512-byte entry
    std::vector<decoded_file> files;
};

decoded_save decode_save_bytes(const std::string &bytes, int64_t now,
                               bool accept_wrong_crc = false);
// The .psu encoding of a decoded save.
std::string encode_psu_bytes(const decoded_save &save);
