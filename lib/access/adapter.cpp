/*
 * Moves bytes to and from the adapter through the data, status and control registers at base, base
 * + 1 and base + 2. adapter_connect negotiates the link and sets transfer_mode, which adapter_read
 * uses to pick the nibble or byte routine. Each transfer reads the control register once and
 * builds its control values from that, with bit 0x04 choosing the adapter register over the card
 * bus. flash_reset sets flash_reset_pending, and adapter_read_byte clears it.
 */
#include "adapter.h"

#include "port.h"

int16_t transfer_mode = 0;
bool flash_reset_pending = false;

const read_routine read_routines[2] = {nibble_read, byte_read};

namespace {

inline uint16_t data_reg(uint16_t base) {
    return base;
}
inline uint16_t status_reg(uint16_t base) {
    return uint16_t(base + 1);
}
inline uint16_t control_reg(uint16_t base) {
    return uint16_t(base + 2);
}

} // namespace

// Control bit 0x20 turns a bidirectional data port to input. Returns 0 if both patterns still read
// back as written, 1 if either differs. 0x55 and 0xAA are complements, so each data line is tried
// at both levels. The saved control value is put back in both cases.
int16_t port_test(uint16_t base) {
    uint8_t saved = port_in(control_reg(base));
    port_out(control_reg(base), uint8_t(saved | 0x20));
    int mismatches = 0;
    port_out(data_reg(base), 0x55);
    if (port_in(data_reg(base)) != 0x55) mismatches++;
    port_out(data_reg(base), 0xAA);
    if (port_in(data_reg(base)) != 0xAA) mismatches++;
    port_out(control_reg(base), saved);
    return mismatches ? 1 : 0;
}

// Returns -1 when a wait fails, otherwise the flag taken from the status reply. transfer_mode is
// assigned only after the last wait, so a failed attempt leaves the earlier mode in place.
int16_t adapter_connect(uint16_t base, int16_t byte_mode) {
    // Steps 1-32: the connect preamble, then the extensibility request byte.
    // Each register write is followed by a write of 0x00 to the status port.
    static const uint8_t preamble[][2] = {
        // {register offset, value}
        {2, 0x0E}, {0, 0xF0}, {2, 0x06}, {0, 0x00}, {2, 0x0E}, {0, 0x50}, {2, 0x06}, {0, 0xA0},
        {2, 0x0E}, {0, 0x50}, {2, 0x06}, {0, 0xA0}, {2, 0x0E}, {2, 0x06}, {0, 0xFF}, {2, 0x06},
    };
    uint8_t request = byte_mode ? 0x01 : 0x00;
    for (const auto &step : preamble) {
        // 0xFF in the data slot stands for the request byte.
        bool is_request = step[0] == 0 && step[1] == 0xFF;
        port_out(uint16_t(base + step[0]), is_request ? request : step[1]);
        port_out(status_reg(base), 0x00);
    }

    // Steps 33-41: the IEEE 1284 negotiation.
    if (wait_status(base, 0x78, 0x38, 1000) < 0) return -1;
    port_out(control_reg(base), 0x07);
    port_out(status_reg(base), 0x00);
    delay_ms(1);
    port_out(control_reg(base), 0x04);
    port_out(status_reg(base), 0x00);
    int16_t r = wait_status(base, 0x28, 0x00, 100);
    if (r < 0) return -1;
    int16_t xflag = (r & 0x10) ? 1 : 0;
    if (wait_status(base, 0x40, 0x40, 100) < 0) return -1;
    // Byte mode needs both the caller's request and the flag. If byte mode was asked for and the
    // flag is 0, the connection still succeeds and reads use nibble mode.
    transfer_mode = (byte_mode && xflag) ? 1 : 0;
    return xflag;
}

// The reset goes first, while the adapter still accepts transfers, then the close byte, then the
// final control value. No status is read here, so flash_reset_pending stays set on return.
int16_t adapter_disconnect(uint16_t base) {
    flash_reset(base);
    adapter_write_byte(base, 1, ADAPTER_CLOSE);
    port_out(control_reg(base), 0x0C);
    return 0;
}

// Each byte takes two request pulses, low nibble first. Status values 0x08 and 0xA0 give 9 and 4,
// so the byte is 0x49.
int16_t nibble_read(uint16_t base, int16_t reg_select, uint8_t *buffer, uint16_t length) {
    uint8_t ctrl = port_in(control_reg(base));
    ctrl = uint8_t((ctrl & ~0x06) | (reg_select ? 0x04 : 0x00));
    const auto ctrl_req = uint8_t(ctrl | 0x02);
    for (uint16_t i = 0; i < length; i++) {
        port_out(control_reg(base), ctrl);
        port_out(control_reg(base), ctrl_req);
        // The status has to be sampled while the request bit is set, before the next write drops
        // it.
        uint8_t first = port_in(status_reg(base));
        port_out(control_reg(base), ctrl);
        port_out(control_reg(base), ctrl_req);
        uint8_t second = port_in(status_reg(base));
        port_out(control_reg(base), ctrl);
        // Status bits 3, 4, 5 carry nibble bits 0-2; bit 7 (inverted Busy)
        // carries nibble bit 3 inverted once more.
        auto lo = uint8_t(((first >> 3) & 0x07) | ((~first >> 4) & 0x08));
        auto hi = uint8_t(((second >> 3) & 0x07) | ((~second >> 4) & 0x08));
        *buffer++ = uint8_t(lo | (hi << 4));
    }
    return 0;
}

int16_t byte_read(uint16_t base, int16_t reg_select, uint8_t *buffer, uint16_t length) {
    uint8_t ctrl = port_in(control_reg(base));
    ctrl = uint8_t((ctrl & ~0x07) | (reg_select ? 0x04 : 0x00));
    for (uint16_t i = 0; i < length; i++) {
        // Turns the data lines to input before the request bit goes up. The closing write of ctrl
        // drops the request and, if bit 0x20 was clear in the value read, turns the lines back to
        // output.
        port_out(control_reg(base), uint8_t(ctrl | 0x20));
        port_out(control_reg(base), uint8_t(ctrl | 0x22));
        *buffer++ = port_in(data_reg(base));
        port_out(control_reg(base), ctrl);
    }
    return 0;
}

int16_t adapter_read(uint16_t base, int16_t reg_select, uint8_t *buffer, uint16_t length) {
    // The index is not range-checked, so transfer_mode must stay 0 or 1.
    return read_routines[transfer_mode](base, reg_select, buffer, length);
}

int16_t adapter_read_byte(uint16_t base, int16_t reg_select) {
    uint8_t value = 0;
    adapter_read(base, reg_select, &value, 1);
    // The adapter status byte shows the card's busy line: clear, any reset
    // has taken effect.
    if (reg_select && !(value & STATUS_BUSY)) flash_reset_pending = false;
    return value;
}

int16_t adapter_write(uint16_t base, int16_t reg_select, const uint8_t *data, uint16_t length) {
    uint8_t ctrl = port_in(control_reg(base));
    // Clears the strobe and select bits left by earlier work. For the card bus with a high nibble
    // of 0, the control writes are 0x00, 0x01, 0x00.
    ctrl = uint8_t((ctrl & 0xF0) | (reg_select ? 0x04 : 0x00));
    const auto ctrl_strobe = uint8_t(ctrl | 0x01);
    for (uint16_t i = 0; i < length; i++) {
        // The data must be on the lines before the strobe pulse that follows.
        port_out(data_reg(base), data[i]);
        port_out(control_reg(base), ctrl);
        port_out(control_reg(base), ctrl_strobe);
        port_out(control_reg(base), ctrl);
    }
    return 0;
}

void adapter_write_byte(uint16_t base, int16_t reg_select, uint16_t value) {
    // Only the low byte is sent: 0x1234 goes out as 0x34.
    auto byte = uint8_t(value & 0xFF);
    adapter_write(base, reg_select, &byte, 1);
}

// In bus_trace tokens this is A00 A91 BFF A90 A00: command state is selected first, so that 0xFF
// is taken as a command and not as data. It returns without waiting for the card.
int16_t flash_reset(uint16_t base) {
    adapter_write_byte(base, 1, ADAPTER_IDLE);
    adapter_write_byte(base, 1, ADAPTER_COMMAND);
    adapter_write_byte(base, 0, 0xFF);
    adapter_write_byte(base, 1, ADAPTER_DATA);
    adapter_write_byte(base, 1, ADAPTER_IDLE);
    flash_reset_pending = true;
    return 0;
}
