// The save-file codecs of the file-system half, without a card: LZARI both
// ways, .psu and .max both ways, .cbs and .xps read from files made here by
// small writers of those formats, the outside tool's .max files, and a
// table of damaged files, each of which must be refused with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "cbs.h"
#include "psv.h"
#include "xps.h"
#include "lzari.h"
#include "max.h"
#include "psu.h"
#include "runtool.h"
#include "savedecode.h"
#include "savefile.h"

namespace {

using bytes_t = std::vector<uint8_t>;

bytes_t bytes_of(const std::string &s) {
    return bytes_t(s.begin(), s.end());
}

// --- LZARI ---

bytes_t squeeze(const bytes_t &in) {
    bytes_t out;
    lzari_encode(in.data(), in.size(), &out);
    return out;
}

TEST(Lzari, RoundTrips) {
    std::string text;
    while (text.size() < 300000)
        text += "The memory card holds 8,000 KB; a save of " + std::to_string(text.size() % 977) +
                " bytes fits in it.\n";
    std::string runs;
    for (int k = 0; k < 200; k++) runs += std::string(size_t(k * 37 % 300 + 1), char(k % 7));
    std::string every_byte;
    for (int k = 0; k < 4 * 256; k++) every_byte += char(k * 31 % 256);
    const std::string far = random_bytes(4000, 3);
    const struct {
        const char *what;
        std::string data;
        size_t most; // the compressed size is below this (0: any)
    } cases[] = {
        {"empty", "", 1},
        {"one byte", "x", 0},
        {"three spaces", "   ", 0},
        {"runs", runs, 2000},
        {"one long run", std::string(100000, 'z'), 4000},
        {"random", random_bytes(200000, 7), 0},
        {"text", text, 30000},
        {"every byte value", every_byte, 0},
        // A repeat as far back as the window reaches.
        {"repeats far apart", far + far + "tail", 4600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const bytes_t in = bytes_of(c.data);
        const bytes_t z = squeeze(in);
        bytes_t back;
        size_t used = 0;
        ASSERT_EQ(lzari_decode(z.data(), z.size(), in.size(), &back, &used), LZARI_OK);
        EXPECT_TRUE(back == in);
        EXPECT_EQ(used, z.size()); // a decoder reads the whole stream
        if (c.most) {
            EXPECT_LT(z.size(), c.most);
        }
    }
}

// The decoder's division by a reciprocal is exact for every total a coder
// reaches, at the quotients' edges above all.
TEST(Lzari, DivisionByReciprocalIsExact) {
    for (uint32_t total = 1; total <= 32767; total++) {
        const uint64_t magic = lzari_reciprocal(total);
        const uint32_t top = uint32_t(0xFFFFFFFFu / total);
        for (uint32_t q : {0u, 1u, 2u, top / 3, top / 2, top - 1, top}) {
            const uint64_t base = uint64_t(q) * total;
            for (uint64_t n : {base, base + total - 1, base + total / 2}) {
                if (n > 0xFFFFFFFFu) continue;
                ASSERT_EQ(lzari_divide(uint32_t(n), magic), uint32_t(n / total))
                    << n << " / " << total;
            }
        }
    }
}

// The window starts filled with spaces: a text of spaces is one match into
// the window before any byte was written, and decodes to spaces.
TEST(Lzari, WindowStartsWithSpaces) {
    const bytes_t spaces(60, ' ');
    const bytes_t z = squeeze(spaces);
    EXPECT_LE(z.size(), 3u); // one match symbol and its distance, no literal
    bytes_t back;
    ASSERT_EQ(lzari_decode(z.data(), z.size(), spaces.size(), &back), LZARI_OK);
    EXPECT_TRUE(back == spaces);
    // The same stream, asked for more bytes, goes on from the spaces.
    const bytes_t mixed = bytes_of(std::string(30, ' ') + "abc" + std::string(4000, ' '));
    const bytes_t z2 = squeeze(mixed);
    ASSERT_EQ(lzari_decode(z2.data(), z2.size(), mixed.size(), &back), LZARI_OK);
    EXPECT_TRUE(back == mixed);
}

TEST(Lzari, DamagedStreams) {
    const bytes_t in = bytes_of(random_bytes(20000, 11) + std::string(5000, 'q'));
    const bytes_t z = squeeze(in);
    bytes_t back;
    // Cut short: the decoder runs out of input.
    EXPECT_EQ(lzari_decode(z.data(), z.size() - 40, in.size(), &back), LZARI_ENDS_EARLY);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(lzari_decode(z.data(), 0, 10, &back), LZARI_ENDS_EARLY);
    // Garbage decodes to something or fails, but never reads or writes out
    // of bounds (the sanitizers watch).
    for (uint64_t seed = 1; seed <= 20; seed++) {
        const bytes_t junk = bytes_of(random_bytes(512, seed));
        const lzari_status s = lzari_decode(junk.data(), junk.size(), 3000, &back);
        EXPECT_TRUE(s == LZARI_OK || s == LZARI_ENDS_EARLY || s == LZARI_TOO_LONG);
    }
    // A match that runs past the size asked for.
    const bytes_t run(600, 'r');
    const bytes_t zr = squeeze(run);
    EXPECT_EQ(lzari_decode(zr.data(), zr.size(), 30, &back), LZARI_TOO_LONG);
    const bytes_t short_run(33, 'r'); // a literal and a match of 32, asked for 30
    const bytes_t zs = squeeze(short_run);
    EXPECT_EQ(lzari_decode(zs.data(), zs.size(), 30, &back), LZARI_TOO_LONG);
}

// --- saves made here ---

void put32(bytes_t *b, uint32_t v) {
    for (int i = 0; i < 4; i++) b->push_back(uint8_t(v >> (8 * i)));
}

void time_of(uint8_t *t, int second, int day) {
    const uint8_t v[8] = {0, uint8_t(second), 30, 12, uint8_t(day), 6, 0xE9, 0x07}; // 2025
    memcpy(t, v, 8);
}

// A save of three files (one empty) with their own times and modes.
save_dir known_save() {
    save_dir s{};
    uint8_t created[8], modified[8];
    time_of(created, 1, 2);
    time_of(modified, 3, 4);
    save_entry_init(s.entry, 0x8423, 5, created, modified, "BESLES-12345GAME"); // no x bit
    const struct {
        const char *name;
        uint16_t mode;
        std::string data;
    } files[] = {
        {"icon.sys", 0x8497, random_bytes(968, 1).substr(0, 964)},
        {"GAME0", 0x8417, random_bytes(5000, 2) + std::string(3000, '\0')},
        {"empty", 0x8497, ""},
    };
    int second = 10;
    for (const auto &f : files) {
        save_file file{};
        time_of(created, second++, 7);
        time_of(modified, second++, 8);
        save_entry_init(file.entry, f.mode, uint32_t(f.data.size()), created, modified, f.name);
        file.data = bytes_of(f.data);
        s.files.push_back(file);
    }
    return s;
}

std::string entry_name(const uint8_t *e) {
    return save_entry_name(e);
}

// Two saves hold the same files: names, data and (where the format keeps
// them) modes and times.
void expect_same_save(const save_dir &got, const save_dir &want, bool times_and_modes) {
    EXPECT_EQ(entry_name(got.entry), entry_name(want.entry));
    ASSERT_EQ(got.files.size(), want.files.size());
    if (times_and_modes) {
        EXPECT_EQ(save_entry_mode(got.entry), save_entry_mode(want.entry));
        EXPECT_EQ(memcmp(got.entry + ENTRY_CREATED, want.entry + ENTRY_CREATED, 8), 0);
        EXPECT_EQ(memcmp(got.entry + ENTRY_MODIFIED, want.entry + ENTRY_MODIFIED, 8), 0);
    }
    for (size_t i = 0; i < want.files.size(); i++) {
        const save_file &g = got.files[i], &w = want.files[i];
        SCOPED_TRACE(entry_name(w.entry));
        EXPECT_EQ(entry_name(g.entry), entry_name(w.entry));
        EXPECT_TRUE(g.data == w.data);
        EXPECT_EQ(save_entry_length(g.entry), w.data.size());
        if (times_and_modes) {
            EXPECT_EQ(save_entry_mode(g.entry), save_entry_mode(w.entry));
            EXPECT_EQ(memcmp(g.entry + ENTRY_CREATED, w.entry + ENTRY_CREATED, 8), 0);
            EXPECT_EQ(memcmp(g.entry + ENTRY_MODIFIED, w.entry + ENTRY_MODIFIED, 8), 0);
        }
    }
}

// The save as plain strings, for the small writers of the test support.
decoded_save plain(const save_dir &s) {
    decoded_save d;
    d.entry.assign(reinterpret_cast<const char *>(s.entry), ENTRY_BYTES);
    for (const save_file &f : s.files)
        d.files.push_back({std::string(reinterpret_cast<const char *>(f.entry), ENTRY_BYTES),
                           std::string(f.data.begin(), f.data.end())});
    return d;
}
bytes_t cbs_file(const save_dir &s) {
    return bytes_of(cbs_file_of(plain(s)));
}
bytes_t xps_file(const save_dir &s) {
    return bytes_of(xps_file_of(plain(s)));
}
bytes_t psv_file(const save_dir &s) {
    return bytes_of(psv_file_of(plain(s)));
}

// Readers differ on where a .cbs keeps the directory's mode: 0x48 or 0x4C.
bytes_t cbs_mode_moved(bytes_t b) {
    b[0x4C] = b[0x48];
    b[0x4D] = b[0x49];
    b[0x48] = b[0x49] = 0;
    return b;
}

// The other form of a .cbs header's compressed size: the whole file's.
bytes_t cbs_size_of_whole_file(bytes_t b) {
    const auto size = uint32_t(b.size());
    for (int i = 0; i < 4; i++) b[0x10 + size_t(i)] = uint8_t(size >> (8 * i));
    return b;
}

bytes_t psu_file(const save_dir &s) {
    bytes_t out;
    psu_encode(s, &out);
    return out;
}
bytes_t max_file(const save_dir &s) {
    bytes_t out;
    max_encode(s, &out);
    return out;
}

constexpr int64_t NOW = 1750000000; // 2025-06-15 15:06:40 UTC, 2025-06-16 00:06:40 in Japan

save_decode_result decode(const bytes_t &file, save_dir *s, bool accept_wrong_crc = false) {
    save_decode_options o;
    o.now = NOW;
    o.accept_wrong_crc = accept_wrong_crc;
    return save_decode_any(file.data(), file.size(), o, s);
}

// The .cbs cipher's first bytes of key stream from its fixed state, worked
// out apart from the code under test.
TEST(SaveFiles, CbsCipherKeyStream) {
    uint8_t bytes[16] = {};
    cbs_cipher(bytes, sizeof bytes);
    const uint8_t want[16] = {0xcf, 0x46, 0x18, 0x61, 0x5b, 0xf1, 0xad, 0xd0,
                              0xc7, 0x19, 0x3d, 0x9c, 0x6d, 0x58, 0x59, 0xbe};
    EXPECT_EQ(memcmp(bytes, want, sizeof want), 0);
}

TEST(SaveFiles, EachFormatGivesTheSaveBack) {
    const save_dir want = known_save();
    const struct {
        const char *what;
        bytes_t file;
        const save_format_def *format;
        bool times_and_modes;
    } cases[] = {
        {".psu", psu_file(want), &SAVE_FORMAT_PSU, true},
        {".max", max_file(want), &SAVE_FORMAT_MAX, false},
        {".cbs", cbs_file(want), &SAVE_FORMAT_CBS, true},
        {".cbs, the mode at 0x4C", cbs_mode_moved(cbs_file(want)), &SAVE_FORMAT_CBS, true},
        {".cbs, its compressed size the whole file's", cbs_size_of_whole_file(cbs_file(want)),
         &SAVE_FORMAT_CBS, true},
        {".xps", xps_file(want), &SAVE_FORMAT_XPS, true},
        {".psv", psv_file(want), &SAVE_FORMAT_PSV, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        save_dir got{};
        const save_decode_result r = decode(c.file, &got);
        ASSERT_EQ(r.status, SAVE_DECODED) << r.reason;
        EXPECT_EQ(r.format, c.format);
        EXPECT_FALSE(r.crc_wrong);
        expect_same_save(got, want, c.times_and_modes);
        EXPECT_EQ(save_entry_length(got.entry), want.files.size() + 2);
        if (!c.times_and_modes) {
            // The console's modes and the import time, in Japan time.
            const uint8_t now[8] = {0, 40, 6, 0, 16, 6, 0xE9, 0x07};
            EXPECT_EQ(save_entry_mode(got.entry), 0x8427);
            for (const save_file &f : got.files) EXPECT_EQ(save_entry_mode(f.entry), 0x8497);
            for (const uint8_t *e : {got.entry, got.files[1].entry}) {
                EXPECT_EQ(memcmp(e + ENTRY_CREATED, now, 8), 0);
                EXPECT_EQ(memcmp(e + ENTRY_MODIFIED, now, 8), 0);
            }
        }
    }
    // A .psu keeps every byte of the entries: encoding what was decoded
    // gives the same file.
    save_dir got{};
    ASSERT_EQ(decode(psu_file(want), &got).status, SAVE_DECODED);
    EXPECT_TRUE(psu_file(got) == psu_file(want));
    // A .psu whose last file's padding was left out still reads.
    save_dir two = known_save();
    two.files.pop_back(); // GAME0, 8000 bytes, is the last
    bytes_t unpadded = psu_file(two);
    unpadded.resize(unpadded.size() - 192);
    ASSERT_EQ(decode(unpadded, &got).status, SAVE_DECODED);
    expect_same_save(got, two, true);
    // A save without files, in both writable formats.
    save_dir bare = known_save();
    bare.files.clear();
    for (const bytes_t &file : {psu_file(bare), max_file(bare)}) {
        ASSERT_EQ(decode(file, &got).status, SAVE_DECODED);
        expect_same_save(got, bare, false);
    }
    // And a .max made from a decoded .max is the same file.
    ASSERT_EQ(decode(max_file(want), &got).status, SAVE_DECODED);
    EXPECT_TRUE(max_file(got) == max_file(want));
}

// The .max title field: the icon.sys title in ASCII, its two lines joined
// by one space, full-width forms as their ASCII letters, cut to 32 bytes.
TEST(SaveFiles, MaxTitleFromIconSys) {
    const struct {
        const char *what;
        std::string title; // Shift-JIS bytes at 0xC0
        uint16_t line_break;
        std::string want; // the field's 32 bytes up to the first zero
    } cases[] = {
        {"two lines in full width, padded with ideographic spaces",
         "\x82\x65\x82\x68\x82\x66\x82\x67\x82\x73\x81\x40\x82\x62\x82\x6B\x82\x74\x82\x61", 12,
         "FIGHT CLUB"},
        {"ASCII with spaces at the line's end", "Racing    Champions", 10, "Racing Champions"},
        {"a kanji is no ASCII",
         "\x93\xFA"
         "A",
         0, "?A"},
        {"cut to 32 bytes", std::string(40, 'x'), 0, std::string(32, 'x')},
        {"no title", "", 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        save_dir s = known_save();
        std::vector<uint8_t> &icon = s.files[0].data;
        std::fill(icon.begin(), icon.end(), 0);
        memcpy(icon.data(), "PS2D", 4);
        icon[6] = uint8_t(c.line_break);
        memcpy(icon.data() + 0xC0, c.title.data(), c.title.size());
        const bytes_t file = max_file(s);
        const std::string field(reinterpret_cast<const char *>(file.data()) + 0x30, 32);
        EXPECT_EQ(field.substr(0, field.find('\0')), c.want);
        // The title is outside the data the save is read back from.
        save_dir got{};
        ASSERT_EQ(decode(file, &got).status, SAVE_DECODED);
        expect_same_save(got, s, false);
    }
    // A save without an icon.sys has an empty title.
    save_dir bare = known_save();
    bare.files.erase(bare.files.begin());
    const bytes_t file = max_file(bare);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(file.data()) + 0x30, 32),
              std::string(32, '\0'));
}

TEST(SaveFiles, RecognisedByContentNotName) {
    const save_dir s = known_save();
    EXPECT_EQ(save_format_of(psu_file(s).data(), 1536), &SAVE_FORMAT_PSU);
    EXPECT_EQ(save_format_of(max_file(s).data(), 16), &SAVE_FORMAT_MAX);
    EXPECT_EQ(save_format_of(cbs_file(s).data(), 16), &SAVE_FORMAT_CBS);
    EXPECT_EQ(save_format_of(xps_file(s).data(), 17), &SAVE_FORMAT_XPS);
    EXPECT_EQ(save_format_of(psv_file(s).data(), 4), &SAVE_FORMAT_PSV);
    for (const std::string &other : {std::string(""), std::string("hello"), std::string(1536, '\0'),
                                     std::string("Ps2PowerSav")}) {
        save_dir got{};
        EXPECT_EQ(decode(bytes_of(other), &got).status, SAVE_NOT_KNOWN) << other.size();
    }
}

// One damaged file and what decoding it must say. (.xps offsets: the
// archive of the test's writer begins at 70, the first file's descriptor
// at 168.)
struct damage {
    const char *what;
    bytes_t file;
    save_decode_status status;
    std::string reason;
};

bytes_t cut(bytes_t b, size_t n) {
    b.resize(b.size() - n);
    return b;
}
bytes_t with32(bytes_t b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = uint8_t(v >> (8 * i));
    return b;
}
bytes_t with_byte(bytes_t b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}
bytes_t plus(bytes_t b, const std::string &more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
}
// A .max whose header sizes and CRC are made right again after a change.
bytes_t resealed_max(bytes_t b) {
    b = with32(b, 0x50, uint32_t(b.size() - 0x58));
    b = with32(b, 0x0C, 0);
    return with32(b, 0x0C, uint32_t(crc32(0, b.data(), uInt(b.size()))));
}
bytes_t max_of_body(const bytes_t &body, uint32_t count) {
    bytes_t b(0x5C, 0);
    memcpy(b.data(), "Ps2PowerSave", 12);
    memcpy(b.data() + 0x10, "SAVE", 4);
    b = with32(b, 0x54, count);
    b = with32(b, 0x58, uint32_t(body.size()));
    lzari_encode(body.data(), body.size(), &b);
    return resealed_max(b);
}
bytes_t cbs_resealed(bytes_t b) {
    return with32(b, 0x10, uint32_t(b.size() - 0x128));
}

// Where text first begins in bytes.
size_t find_at(const bytes_t &bytes, const std::string &text) {
    return size_t(std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) -
                  bytes.begin());
}

TEST(SaveFiles, DamageIsOneReason) {
    const save_dir s = known_save();
    const bytes_t psu = psu_file(s), max = max_file(s), cbs = cbs_file(s), xps = xps_file(s),
                  psv = psv_file(s);
    const uint32_t max_crc = save_le32(max.data() + 0x0C);
    char crc_text[64];
    {
        bytes_t flipped = max;
        flipped[0x30] ^= 1; // in the title, which nothing else reads
        snprintf(crc_text, sizeof crc_text, "its CRC32 is 0x%08X, but its contents give 0x%08X",
                 unsigned(max_crc),
                 unsigned(crc32(0, with32(flipped, 0x0C, 0).data(), uInt(flipped.size()))));
    }
    bytes_t flipped = max;
    flipped[0x30] ^= 1;
    bytes_t name_with_slash = psu;
    name_with_slash[1536 + 0x40] = '/';
    bytes_t long_name = psu;
    memset(long_name.data() + 0x40, 'N', 32);
    bytes_t dot_name = psu;
    memcpy(dot_name.data() + 0x40, "..\0", 3);
    bytes_t twice = psu;
    memcpy(twice.data() + 1536 + 1024 + 512 + 0x40, "icon.sys\0", 9); // GAME0 renamed
    bytes_t sub = psu;
    bytes_t psv_twice = psv;
    memcpy(psv_twice.data() + 0xDC + 0x18, "icon.sys\0", 9); // GAME0 renamed
    sub[1536 + 1024 + 512] = 0x27; // GAME0 a directory
    bytes_t file_body;             // a .max body of one file
    put32(&file_body, 100);
    for (int i = 0; i < 32; i++) file_body.push_back(i < 4 ? uint8_t('D') : 0);
    file_body.resize(file_body.size() + 100, 7);
    bytes_t bad_max_name = file_body;
    bad_max_name[4] = '/';

    const damage cases[] = {
        // .psu
        {".psu truncated in the head", cut(psu, psu.size() - 1000), SAVE_DAMAGED,
         "it ends after 1000 bytes, before its first three entries (1536 bytes) are complete"},
        {".psu truncated in an entry", cut(psu, psu.size() - 2000), SAVE_DAMAGED,
         "it ends after 2000 bytes, inside the entry of file 1 of 3"},
        {".psu truncated in a file's data", cut(psu, psu.size() - 2548), SAVE_DAMAGED,
         "file \"icon.sys\" gives 964 bytes, but the file ends after 500 of them"},
        {".psu ending where a file's padding begins", cut(psu, psu.size() - 11584), SAVE_DAMAGED,
         "it ends inside the padding after file \"GAME0\""},
        {".psu with a length beyond its data", with32(psu, 1536 + 4, 999999), SAVE_DAMAGED,
         "file \"icon.sys\" gives 999999 bytes, but the file ends after 10240 of them"},
        {".psu with more entries than it holds", with32(psu, 4, 6), SAVE_DAMAGED,
         "it ends after 12288 bytes, inside the entry of file 4 of 4"},
        {".psu with bytes after the last file", plus(psu, "x"), SAVE_DAMAGED,
         "1 bytes follow the last of its 3 files"},
        {".psu with fewer than two entries", with32(psu, 4, 1), SAVE_DAMAGED,
         "its directory entry gives 1 entries, fewer than its \".\" and \"..\""},
        {".psu with a name holding /", name_with_slash, SAVE_DAMAGED,
         "the name of file 1 (\"/con.sys\") can not be a card name: it holds a '/'"},
        {".psu with a save name of 32 bytes", long_name, SAVE_DAMAGED,
         "the save's name \"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN\" can not be a card name: it is "
         "longer than 31 bytes"},
        {".psu with a save named ..", dot_name, SAVE_DAMAGED,
         "the save's name \"..\" can not be a card name: it is \".\" or \"..\""},
        {".psu with a name twice", twice, SAVE_DAMAGED, "two files are named \"icon.sys\""},
        {".psu with a sub-directory", sub, SAVE_DAMAGED,
         "it holds the sub-directory \"GAME0\", which a save of this program can not hold"},
        // .max
        {".max truncated in the header", cut(max, max.size() - 50), SAVE_DAMAGED,
         "it ends after 50 bytes, inside its 92-byte header"},
        {".max truncated", cut(max, 10), SAVE_DAMAGED,
         "its header gives " + std::to_string(max.size() - 0x58) + " compressed bytes, but " +
             std::to_string(max.size() - 0x58 - 10) + " follow"},
        {".max truncated, sizes made to agree", resealed_max(cut(max, 10)), SAVE_DAMAGED,
         "its compressed data ends before the 9096 bytes its header gives"},
        {".max with a wrong CRC", flipped, SAVE_WRONG_CRC, crc_text},
        {".max with a wrong unpacked size", resealed_max(with32(max, 0x58, 9000)), SAVE_DAMAGED,
         "its compressed data makes more than the 9000 bytes its header gives"},
        {".max with a wrong file count", resealed_max(with32(max, 0x54, 4)), SAVE_DAMAGED,
         "its unpacked data ends inside the head of file 4 of 4"},
        {".max with too few files", resealed_max(with32(max, 0x54, 2)), SAVE_DAMAGED,
         "60 unpacked bytes follow the last of its 2 files"},
        {".max with a file beyond its data", max_of_body(with32(file_body, 0, 101), 1),
         SAVE_DAMAGED,
         "file \"DDDD\" gives 101 bytes, but its unpacked data ends after 100 of them"},
        {".max with a bad name", max_of_body(bad_max_name, 1), SAVE_DAMAGED,
         "the name of file 1 of 1 (\"/DDD\") can not be a card name: it holds a '/'"},
        {".max with a huge unpacked size", resealed_max(with32(max, 0x58, 0x7FFFFFFF)),
         SAVE_DAMAGED, "its header gives 2147483647 unpacked bytes, more than a card holds"},
        {".max with bytes after its stream", resealed_max(plus(max, "0123456789")), SAVE_DAMAGED,
         "its compressed data ends 8 bytes before the file does"},
        // .cbs
        {".cbs truncated in the header", cut(cbs, cbs.size() - 40), SAVE_DAMAGED,
         "it ends after 40 bytes, inside its header"},
        {".cbs truncated", cut(cbs, 5), SAVE_DAMAGED,
         "its header gives " + std::to_string(cbs.size() - 0x128) + " compressed bytes, but " +
             std::to_string(cbs.size() - 0x128 - 5) + " follow"},
        {".cbs truncated, sizes made to agree", cbs_resealed(cut(cbs, 5)), SAVE_DAMAGED,
         "its compressed data ends before the 9156 bytes its header gives, or is damaged"},
        {".cbs with a wrong unpacked size", with32(cbs, 0x0C, 9000), SAVE_DAMAGED,
         "its compressed data makes more than the 9000 bytes its header gives"},
        {".cbs with a data offset outside", with32(cbs, 0x08, 0xFFFFFF), SAVE_DAMAGED,
         "its header puts the data at offset 16777215, outside the file's " +
             std::to_string(cbs.size()) + " bytes"},
        {".cbs not enciphered", with_byte(cbs, 0x128, uint8_t(cbs[0x128] ^ 0x55)), SAVE_DAMAGED,
         "its compressed data ends before the 9156 bytes its header gives, or is damaged"},
        // .xps
        {".xps truncated in the header", cut(xps, xps.size() - 20), SAVE_DAMAGED,
         "it ends after 20 bytes, inside its header"},
        {".xps truncated in a text", cut(xps, xps.size() - 25), SAVE_DAMAGED,
         "it ends after 25 bytes, inside its title"},
        {".xps truncated", cut(xps, 10), SAVE_DAMAGED,
         "its header gives an archive of " + std::to_string(xps.size() - 4 - 70) + " bytes, but " +
             std::to_string(xps.size() - 70 - 10) + " follow"},
        {".xps with a file beyond its archive", with32(xps, 168 + 0x42, 10000), SAVE_DAMAGED,
         "file \"icon.sys\" gives 10000 bytes, but its archive ends after 9160 of them"},
        {".xps with a short descriptor", with_byte(xps, 168, 0x20), SAVE_DAMAGED,
         "the descriptor of file 1 gives 32 bytes, fewer than its fields take"},
        {".xps with a sub-directory", with_byte(xps, 168 + 0x4F, 0x27), SAVE_DAMAGED,
         "it holds the sub-directory \"icon.sys\", which a save of this program can not hold"},
        {".xps whose directory's mode has the file bit too",
         with_byte(xps, find_at(xps, "BESLES-12345GAME") - 2 + 0x4F, 0x33), SAVE_DAMAGED,
         "its directory (\"BESLES-12345GAME\") has the mode 0x8433, which is no save "
         "directory's"},
        // .psv (the test's writer: icon.sys's record at 0xA0 with its data
        // at 340, GAME0's at 0xDC with its 8000 bytes at 1304; 9304 bytes)
        {".psv of the older console", with32(psv, 0x3C, 1), SAVE_DAMAGED,
         "it holds a save of the older console (type 1), which this card can not hold"},
        {".psv with a sub-directory", with32(psv, 0xDC + 0x14, 0x8427), SAVE_DAMAGED,
         "it holds the sub-directory \"GAME0\", which a .psv file does not carry"},
        {".psv with a size beyond the file", with32(psv, 0xA0 + 0x10, 10000), SAVE_DAMAGED,
         "file \"icon.sys\" gives 10000 bytes at offset 340, but the file ends after 9304 bytes"},
        {".psv with an offset beyond the file", with32(psv, 0xA0 + 0x38, 9000), SAVE_DAMAGED,
         "file \"icon.sys\" gives 964 bytes at offset 9000, but the file ends after 9304 bytes"},
        {".psv with an offset inside its records", with32(psv, 0xA0 + 0x38, 0x40), SAVE_DAMAGED,
         "file \"icon.sys\" gives its data at offset 64, inside the records, which end at 340"},
        {".psv with a file past its end", cut(psv, 100), SAVE_DAMAGED,
         "file \"GAME0\" gives 8000 bytes at offset 1304, but the file ends after 9204 bytes"},
        {".psv with more files than records", with32(psv, 0x64, 1000), SAVE_DAMAGED,
         "its header gives 1000 files, but it ends after 9304 bytes, inside their records"},
        {".psv truncated in the header", cut(psv, psv.size() - 0x50), SAVE_DAMAGED,
         "it ends after 80 bytes, inside its header"},
        {".psv of an unknown type", with32(psv, 0x3C, 3), SAVE_DAMAGED,
         "its header gives the save type 3, not 2 (a save of this card's kind)"},
        {".psv whose directory is a file", with32(psv, 0x68 + 0x14, 0x8497), SAVE_DAMAGED,
         "its directory record has the mode 0x8497, which is no directory's"},
        {".psv with a file that is no file", with32(psv, 0xA0 + 0x14, 0x0497), SAVE_DAMAGED,
         "file \"icon.sys\" has the mode 0x0497, which is no file's"},
        // The common check after the decoder.
        {".psv with a name twice", psv_twice, SAVE_DAMAGED, "two files are named \"icon.sys\""},
        // Wrong magic: no format at all.
        {"a .max with a wrong magic", with_byte(max, 0, 'p'), SAVE_NOT_KNOWN, ""},
        {"a .cbs with a wrong magic", with_byte(cbs, 3, 1), SAVE_NOT_KNOWN, ""},
        {"an .xps with a wrong magic", with_byte(xps, 4, 's'), SAVE_NOT_KNOWN, ""},
        {"a .psv with a wrong magic", with_byte(psv, 1, 'v'), SAVE_NOT_KNOWN, ""},
    };
    for (const damage &d : cases) {
        SCOPED_TRACE(d.what);
        save_dir got{};
        const save_decode_result r = decode(d.file, &got);
        EXPECT_EQ(r.status, d.status);
        EXPECT_EQ(r.reason, d.reason);
    }
    // A wrong CRC taken on purpose: the save comes out, and the result
    // still says the CRC was wrong.
    save_dir got{};
    const save_decode_result r = decode(flipped, &got, true);
    EXPECT_EQ(r.status, SAVE_DECODED);
    EXPECT_TRUE(r.crc_wrong);
    EXPECT_EQ(r.reason, crc_text);
    // Damage beyond the CRC is still damage when the CRC is overridden.
    EXPECT_EQ(decode(with32(max, 0x58, 9000), &got, true).status, SAVE_DAMAGED);
}

// A save's data may fill every cluster a card has for data, and not one
// byte more.
TEST(SaveFiles, DataUpToWhatACardHolds) {
    save_dir s = known_save();
    const uint64_t others = s.files[0].data.size();
    for (const uint64_t extra : {uint64_t(0), uint64_t(1)}) {
        SCOPED_TRACE(extra);
        s.files[1].data.assign(size_t(SAVE_MAX_DATA_BYTES - others + extra), 0);
        const std::string why = save_problem(s);
        if (extra == 0)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find("more than a card holds"), std::string::npos) << why;
    }
}

// Files changed at random (bytes flipped, cut anywhere) decode or are
// refused with a reason; never a read or write out of bounds (the
// sanitizers watch) and never a save that breaks the card's rules.
TEST(SaveFiles, RandomDamageNeverBreaksTheDecoder) {
    const save_dir s = known_save();
    const bytes_t files[] = {psu_file(s), max_file(s), cbs_file(s), xps_file(s)};
    uint64_t seed = 99;
    auto next = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return uint32_t(seed >> 33);
    };
    for (const bytes_t &original : files) {
        for (int round = 0; round < 150; round++) {
            bytes_t b = original;
            if (round % 3 == 0) b.resize(next() % b.size());
            for (uint32_t k = next() % 4; k > 0 && !b.empty(); k--)
                b[next() % b.size()] ^= uint8_t(1 + next() % 255);
            save_dir got{};
            const save_decode_result r = decode(b, &got, round % 2 == 0);
            if (r.status == SAVE_DECODED) {
                EXPECT_EQ(save_problem(got), "");
            } else {
                EXPECT_TRUE(r.status == SAVE_NOT_KNOWN || !r.reason.empty()) << r.status;
            }
        }
    }
}

} // namespace
