// Adapter byte transport: connect (preamble and IEEE 1284 negotiation),
// reads in nibble or byte mode, strobed writes, register select, card reset
// and disconnect.
#pragma once

#include <cstdint>

// Adapter control bytes, written with reg_select 1 as whole values.
constexpr uint8_t ADAPTER_IDLE = 0x00;
constexpr uint8_t ADAPTER_DATA = 0x90;
constexpr uint8_t ADAPTER_COMMAND = 0x91;
constexpr uint8_t ADAPTER_ADDRESS = 0x92;
constexpr uint8_t ADAPTER_OPEN_WRITE = 0x9C;
constexpr uint8_t ADAPTER_OPEN_READ = 0x1C;
constexpr uint8_t ADAPTER_CLOSE = 0x18;

// Bits of the adapter status byte (read with reg_select 1).
constexpr uint8_t STATUS_BUSY = 0x80;
constexpr uint8_t STATUS_CARD_SET = 0x04;
constexpr uint8_t STATUS_FAIL = 0x01; // right after the read-status command

// 0 nibble mode (at program start), 1 byte mode; set only by adapter_connect.
extern int16_t transfer_mode;

using read_routine = int16_t (*)(uint16_t base, int16_t reg_select, uint8_t *buffer,
                                 uint16_t length);
// Indexed by transfer_mode: nibble_read, byte_read.
extern const read_routine read_routines[2];

// Port accesses the transfers below make, for time estimates: one
// control-register read per call, then per byte four for a strobed write
// (data, control, strobe, control), seven for a nibble-mode read (two
// request pulses of two control writes, two status reads, a closing
// control write) and four for a byte-mode read.
constexpr int64_t write_accesses(int64_t length) {
    return 1 + 4 * length;
}
constexpr int64_t read_accesses(int16_t mode, int64_t length) {
    return 1 + (mode ? 4 : 7) * length;
}

int16_t port_test(uint16_t base);
int16_t adapter_connect(uint16_t base, int16_t byte_mode);
int16_t adapter_disconnect(uint16_t base);
int16_t nibble_read(uint16_t base, int16_t reg_select, uint8_t *buffer, uint16_t length);
int16_t byte_read(uint16_t base, int16_t reg_select, uint8_t *buffer, uint16_t length);
int16_t adapter_read(uint16_t base, int16_t reg_select, uint8_t *buffer, uint16_t length);
int16_t adapter_read_byte(uint16_t base, int16_t reg_select);
int16_t adapter_write(uint16_t base, int16_t reg_select, const uint8_t *data, uint16_t length);
void adapter_write_byte(uint16_t base, int16_t reg_select, uint16_t value);
int16_t flash_reset(uint16_t base);

// Set by flash_reset: the card may still be carrying out the reset, and it
// ignores any command but read status and reset until it is ready. Cleared
// by adapter_read_byte when the adapter status byte shows the card not busy.
// While it is set, the flash layer waits for the card (one busy poll) before
// its next command.
extern bool flash_reset_pending;
