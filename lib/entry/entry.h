// The byte layout of a directory entry (512 bytes), as the card keeps it
// and as save files copy it: its fields, the mode bits, the time field.
// Both the card's file system and the save-file formats take it from here.
#pragma once

#include <cstdint>

constexpr uint16_t ENTRY_BYTES = 512;
constexpr uint16_t ENTRY_MODE = 0x00;       // 16 bits
constexpr uint16_t ENTRY_LENGTH = 0x04;     // 32 bits: bytes, or entries of a directory
constexpr uint16_t ENTRY_CREATED = 0x08;    // 8 bytes
constexpr uint16_t ENTRY_CLUSTER = 0x10;    // 32 bits: first cluster
constexpr uint16_t ENTRY_DIR_ENTRY = 0x14;  // 32 bits: a "." entry's index in the parent
constexpr uint16_t ENTRY_MODIFIED = 0x18;   // 8 bytes
constexpr uint16_t ENTRY_ATTRIBUTES = 0x20; // 32 bits
constexpr uint16_t ENTRY_NAME = 0x40;       // zero-terminated
constexpr uint16_t ENTRY_NAME_BYTES = 32;   // a card name's room, terminator included
constexpr uint16_t ENTRY_TIME_BYTES = 8;
constexpr uint32_t EMPTY_FILE_CLUSTER = 0xFFFFFFFF;

constexpr uint16_t MODE_READ = 0x0001;
constexpr uint16_t MODE_WRITE = 0x0002;
constexpr uint16_t MODE_EXECUTE = 0x0004;
constexpr uint16_t MODE_PROTECTED = 0x0008; // the console's browser will not copy it
constexpr uint16_t MODE_FILE = 0x0010;
constexpr uint16_t MODE_DIRECTORY = 0x0020;
constexpr uint16_t MODE_CLOSED = 0x0080;  // closed cleanly
constexpr uint16_t MODE_CONSOLE = 0x0400; // always set by the console
constexpr uint16_t MODE_HIDDEN = 0x2000;
constexpr uint16_t MODE_EXISTS = 0x8000;
// Modes the console gives a new save directory (also its "." and "..") and a
// new file; the root's ".." entry.
constexpr uint16_t MODE_NEW_DIRECTORY = 0x8427;
constexpr uint16_t MODE_NEW_FILE = 0x8497;
constexpr uint16_t MODE_ROOT_DOTDOT = 0xA426;

// A time field: byte 0 zero, then second, minute, hour, day, month (1-12),
// year (16 bits). Consoles keep Japan time (UTC+9).
constexpr int32_t CONSOLE_UTC_OFFSET_S = 9 * 3600;
