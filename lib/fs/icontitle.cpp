#include "icontitle.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace {

// Shift-JIS bytes into UTF-8 with a fresh conversion state; false for an
// invalid or incomplete sequence.
bool sjis_to_utf8(const uint8_t *bytes, size_t n, std::string *out) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == iconv_t(-1)) cd = iconv_open("UTF-8", "SHIFT_JIS");
    if (cd == iconv_t(-1)) return false;
    char in_buf[ICON_SYS_TITLE_BYTES];
    memcpy(in_buf, bytes, n);
    char out_buf[ICON_SYS_TITLE_BYTES * 4 + 4]; // at most 3 UTF-8 bytes per input byte
    char *in = in_buf;
    char *put = out_buf;
    size_t in_left = n, out_left = sizeof out_buf;
    const size_t r = iconv(cd, &in, &in_left, &put, &out_left);
    iconv_close(cd);
    if (r == size_t(-1) || in_left != 0) return false;
    out->append(out_buf, size_t(put - out_buf));
    return true;
}

// The UTF-8 code point at text[*at], moving *at past it (text is iconv's
// output, so well formed).
uint32_t next_code_point(const std::string &text, size_t *at) {
    const auto b = uint8_t(text[*at]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
    (*at)++;
    for (; extra > 0 && *at < text.size(); extra--, (*at)++)
        c = c << 6 | (uint8_t(text[*at]) & 0x3F);
    return c;
}

void put_utf8(uint32_t c, std::string *out) {
    if (c < 0x80) {
        out->push_back(char(c));
    } else if (c < 0x800) {
        out->push_back(char(0xC0 | c >> 6));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out->push_back(char(0xE0 | c >> 12));
        out->push_back(char(0x80 | (c >> 6 & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    } else {
        out->push_back(char(0xF0 | c >> 18));
        out->push_back(char(0x80 | (c >> 12 & 0x3F)));
        out->push_back(char(0x80 | (c >> 6 & 0x3F)));
        out->push_back(char(0x80 | (c & 0x3F)));
    }
}

} // namespace

bool icon_sys_title(const uint8_t *bytes, size_t size, std::string *title) {
    if (size < ICON_SYS_TITLE_END || memcmp(bytes, "PS2D", 4) != 0) return false;
    const uint8_t *text = bytes + ICON_SYS_TITLE;
    const size_t n = strnlen(reinterpret_cast<const char *>(text), ICON_SYS_TITLE_BYTES);
    const size_t split = size_t(bytes[ICON_SYS_LINE_BREAK] | bytes[ICON_SYS_LINE_BREAK + 1] << 8);

    // Each line on its own, so that a break inside a two-byte character
    // shows as an invalid first line: then the title is taken whole.
    std::string decoded;
    bool ok = false;
    if (split > 0 && split < n) {
        std::string second;
        ok = sjis_to_utf8(text, split, &decoded) && sjis_to_utf8(text + split, n - split, &second);
        if (ok) decoded += '\n' + second;
    }
    if (!ok) {
        decoded.clear();
        if (!sjis_to_utf8(text, n, &decoded)) return false;
    }

    std::string shown;
    for (size_t at = 0; at < decoded.size();) {
        uint32_t c = next_code_point(decoded, &at);
        if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFF01 - 0x21; // full-width ASCII
        if (c == 0x3000 || c == '\n') c = ' ';
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = '?';
        put_utf8(c, &shown);
    }
    const size_t first = shown.find_first_not_of(' ');
    if (first == std::string::npos) {
        title->clear();
        return true;
    }
    *title = shown.substr(first, shown.find_last_not_of(' ') - first + 1);
    return true;
}
