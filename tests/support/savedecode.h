// Save files for tests, as plain strings: the library's decoding (usable
// beside the card-building fixtures, whose names collide with the file
// system's layout), and small writers of the formats the library only
// reads, made from their published layout.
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

// A .cbs file of the save: the header (data at 0x128, the directory's
// name, times and mode, a title), then the zlib stream of the files' 64-byte
// heads and data, enciphered.
std::string cbs_file_of(const decoded_save &save);
// An .xps file of the save: the 13 and "SharkPortSave" header, three texts,
// the archive of descriptors (mode byte-swapped) and data, a checksum word.
// The archive starts at offset 70, the first file's descriptor at 168.
std::string xps_file_of(const decoded_save &save);
// A .psv file of the save, of the given save type (2 this card's kind): the
// "\0VSP" header, the ten words (icon.sys's offset and size, the file
// count), the directory's record at 0x68, the files' records (60 bytes
// each) from 0xA0, then the files' data one after another.
std::string psv_file_of(const decoded_save &save, uint32_t type = 2);
