// The title of a save as the console's browser shows it, from the save's
// icon.sys: magic "PS2D" at byte 0, the byte offset of the title's line
// break at 0x06 (16 bits), the title itself at 0xC0, Shift-JIS, at most 68
// bytes up to a zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint16_t ICON_SYS_LINE_BREAK = 0x06;
constexpr uint16_t ICON_SYS_TITLE = 0xC0;
constexpr uint16_t ICON_SYS_TITLE_BYTES = 68;
// The file name of the normal icon, up to a zero byte.
constexpr uint16_t ICON_SYS_NORMAL_ICON = 0x104;
constexpr uint16_t ICON_SYS_NAME_BYTES = 64;
// The bytes of icon.sys a title needs.
constexpr uint16_t ICON_SYS_TITLE_END = ICON_SYS_TITLE + ICON_SYS_TITLE_BYTES;

// The title of an icon.sys whose first `size` bytes are at bytes, in UTF-8:
// decoded with the system's iconv (CP932, or SHIFT_JIS where CP932 is not
// there), the line break shown as a space, full-width ASCII (and the
// ideographic space) shown as ASCII, other control characters as '?', and
// spaces at either end dropped. False (title untouched) when the bytes are
// too few, the magic is not there, or the text is not Shift-JIS.
bool icon_sys_title(const uint8_t *bytes, size_t size, std::string *title);
// The title in ASCII, as save files of other tools carry it: each line's
// spaces at either end dropped, the two lines joined by one space,
// full-width ASCII as ASCII, any other character that is not ASCII as '?',
// cut to limit bytes. False as icon_sys_title.
bool icon_sys_ascii_title(const uint8_t *bytes, size_t size, size_t limit, std::string *title);
