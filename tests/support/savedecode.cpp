#include "savedecode.h"

#include <cstring>
#include <zlib.h>

#include "cbs.h"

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
    d.format = save_format_extension(r.format);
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

namespace {

void put32(std::string *b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back(char(v >> (8 * i)));
}
// Overwrites four bytes that must already exist, where put32 appends: 0x128 is stored as 28 01 00
// 00.
void set32(std::string *b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*b)[at + size_t(i)] = char(v >> (8 * i));
}

// One 98-byte (0x62) descriptor, its own size in the first two bytes. Each replace swaps equal
// lengths, so later offsets hold.
std::string xps_descriptor(const std::string &entry, uint32_t length) {
    std::string d(0x62, '\0');
    d[0] = 0x62;
    d.replace(2, 32, entry, 0x40, 32);
    set32(&d, 0x42, length);
    // Entry bytes 27 84 are stored as 84 27.
    d[0x4E] = entry[1]; // the mode, byte-swapped
    d[0x4F] = entry[0];
    d.replace(0x52, 8, entry, 0x08, 8);
    d.replace(0x5A, 8, entry, 0x18, 8);
    return d;
}

} // namespace

std::string cbs_file_of(const decoded_save &save) {
    std::string body;
    for (const decoded_file &f : save.files) {
        std::string head(64, '\0');
        head.replace(0, 8, f.entry, 0x08, 8);
        head.replace(8, 8, f.entry, 0x18, 8);
        set32(&head, 16, uint32_t(f.data.size()));
        head[20] = f.entry[0];
        head[21] = f.entry[1];
        head.replace(32, 32, f.entry, 0x40, 32);
        body += head + f.data;
    }
    // compress needs the worst-case room and then puts the real length in packed_size, to which
    // the buffer is cut before it is enciphered.
    uLongf packed_size = compressBound(uLong(body.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress(packed.data(), &packed_size, reinterpret_cast<const Bytef *>(body.data()),
                 uLong(body.size())) != Z_OK)
        return {};
    packed.resize(packed_size);
    cbs_cipher(packed.data(), packed.size());
    std::string file(0x128, '\0');
    // The explicit count of 4 brings in the zero byte, where a plain C string would end.
    file.replace(0, 4, "CFU\0", 4);
    file[4] = 0x1F; // a version word, unread
    // The data offset equals the header's own size, as the packed stream follows directly. The
    // next two words are the sizes before and after compression.
    set32(&file, 0x08, 0x128);
    set32(&file, 0x0C, uint32_t(body.size()));
    set32(&file, 0x10, uint32_t(packed.size()));
    file.replace(0x14, 32, save.entry, 0x40, 32);
    file.replace(0x34, 8, save.entry, 0x08, 8);
    file.replace(0x3C, 8, save.entry, 0x18, 8);
    file[0x48] = save.entry[0];
    file[0x49] = save.entry[1];
    file.replace(0x5C, 7, "A title");
    file.append(packed.begin(), packed.end());
    return file;
}

std::string xps_file_of(const decoded_save &save) {
    std::string file;
    // The length of "SharkPortSave"; each text below has its length in front in the same way.
    put32(&file, 13);
    file += "SharkPortSave";
    put32(&file, 0);
    for (const std::string text : {"A title", "2025-06-08", "made by the test"}) {
        put32(&file, uint32_t(text.size()));
        file += text;
    }
    // The directory's length field is the number of files plus two, so 3 files give 5, though no
    // descriptors are written for the extra two.
    std::string archive = xps_descriptor(save.entry, uint32_t(save.files.size() + 2));
    for (const decoded_file &f : save.files)
        archive += xps_descriptor(f.entry, uint32_t(f.data.size())) + f.data;
    // Counts descriptors and data only, not this word or the closing checksum.
    put32(&file, uint32_t(archive.size()));
    file += archive;
    put32(&file, 0x12345678); // the checksum, which readers ignore
    return file;
}

std::string psv_file_of(const decoded_save &save, uint32_t type) {
    std::string file("\0VSP", 4);
    put32(&file, 0);
    file += std::string(40, '\x5A'); // the signature, which importers ignore
    file += std::string(8, '\0');
    put32(&file, 0x2C);
    put32(&file, type);
    const size_t words = file.size();
    file += std::string(40, '\0'); // the ten words, filled in below
    // A record: created, modified, size, mode (32 bits), name (32).
    auto record = [&](const std::string &entry, uint32_t size) {
        file.append(entry, 0x08, 8);
        file.append(entry, 0x18, 8);
        put32(&file, size);
        put32(&file, uint32_t(uint8_t(entry[0]) | uint8_t(entry[1]) << 8));
        file.append(entry, 0x40, 32);
    };
    uint32_t total = 0;
    for (const decoded_file &f : save.files) total += uint32_t(f.data.size());
    record(save.entry, total);
    uint32_t at = uint32_t(file.size() + 60 * save.files.size());
    for (const decoded_file &f : save.files) {
        record(f.entry, uint32_t(f.data.size()));
        put32(&file, at);
        // The second and third words: icon.sys's offset and size.
        if (f.entry.compare(0x40, 9, std::string("icon.sys\0", 9)) == 0) {
            set32(&file, words + 4, at);
            set32(&file, words + 8, uint32_t(f.data.size()));
        }
        at += uint32_t(f.data.size());
    }
    set32(&file, words + 36, uint32_t(save.files.size()));
    for (const decoded_file &f : save.files) file += f.data;
    return file;
}
