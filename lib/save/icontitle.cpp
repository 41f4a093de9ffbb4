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

namespace {

// The title decoded to UTF-8, the line break as '\n'; false as icon_sys_title.
bool decode_title(const uint8_t *bytes, size_t size, std::string *decoded) {
    if (size < ICON_SYS_TITLE_END || memcmp(bytes, "PS2D", 4) != 0) return false;
    const uint8_t *text = bytes + ICON_SYS_TITLE;
    const size_t n = strnlen(reinterpret_cast<const char *>(text), ICON_SYS_TITLE_BYTES);
    const size_t split = size_t(bytes[ICON_SYS_LINE_BREAK] | bytes[ICON_SYS_LINE_BREAK + 1] << 8);

    // Each line on its own, so that a break inside a two-byte character
    // shows as an invalid first line: then the title is taken whole.
    bool ok = false;
    if (split > 0 && split < n) {
        std::string second;
        ok = sjis_to_utf8(text, split, decoded) && sjis_to_utf8(text + split, n - split, &second);
        if (ok) *decoded += '\n' + second;
    }
    if (!ok) {
        decoded->clear();
        if (!sjis_to_utf8(text, n, decoded)) return false;
    }
    return true;
}

// A code point as a title shows it: full-width ASCII and the ideographic
// space as ASCII, control characters as '?'; the line break is kept.
uint32_t shown_code_point(uint32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFF01 - 0x21; // full-width ASCII
    if (c == 0x3000) c = ' ';
    if (c == '\n') return c;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) c = '?';
    return c;
}

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

} // namespace

bool icon_sys_title(const uint8_t *bytes, size_t size, std::string *title) {
    std::string decoded;
    if (!decode_title(bytes, size, &decoded)) return false;
    std::string shown;
    for (size_t at = 0; at < decoded.size();) {
        const uint32_t c = shown_code_point(next_code_point(decoded, &at));
        put_utf8(c == '\n' ? ' ' : c, &shown);
    }
    *title = trimmed(shown);
    return true;
}

bool icon_sys_ascii_title(const uint8_t *bytes, size_t size, size_t limit, std::string *title) {
    std::string decoded;
    if (!decode_title(bytes, size, &decoded)) return false;
    std::string lines[2];
    int line = 0;
    for (size_t at = 0; at < decoded.size();) {
        const uint32_t c = shown_code_point(next_code_point(decoded, &at));
        if (c == '\n')
            line = 1;
        else
            lines[line].push_back(c < 0x80 ? char(c) : '?');
    }
    const std::string first = trimmed(lines[0]), second = trimmed(lines[1]);
    *title = first.empty() || second.empty() ? first + second : first + ' ' + second;
    if (title->size() > limit) title->resize(limit);
    return true;
}
