// Port access and timing: the lowest layer of the card-access library.
// Everything above reaches the parallel port and the clock only through
// these operations; all waiting is polling.
#pragma once

#include <cstdint>

// One byte in from / out to an I/O port, unbuffered and in program order.
uint8_t port_in(uint16_t port);
void port_out(uint16_t port, uint16_t value); // writes the low byte
// Milliseconds since program start, signed 32-bit.
int32_t now_ms();

// Base port of LPTn for n in 1..4 (0 = no such port), else 0.
uint16_t lpt_base(int16_t n);
// Waits until (status & mask) == value; returns that status byte, or -1 once
// timeout milliseconds have passed since the first failed test.
int16_t wait_status(uint16_t base, uint8_t mask, uint8_t value, int16_t timeout);
// Busy-waits ms milliseconds; returns the milliseconds that elapsed.
int32_t delay_ms(int32_t ms);

// Whether the port can turn its data lines to input, as byte-mode reads
// need (false on a port without bidirectional support).
bool port_can_read_data();

// Whether the clock is the simulated card's (times on it are not the
// wall's and are named so).
bool port_clock_simulated();

// Why there is no port when lpt_base(1) gives 0 because the selected port
// could not be set up (one line, no newline); null when there is no such
// reason to give.
const char *port_error();
// What the port in force is, for reports: the binding SMLINK_PORT chose and
// its device, address or image (one line, no newline).
const char *port_description();

// Port accesses counted against the binding's own clock.
struct access_timing {
    int64_t accesses; // status-register reads made
    int32_t ms;       // milliseconds they took
};
// Reads the status register in batches from a fresh tick of the clock
// until at least ms milliseconds have passed and the clock ticks once more,
// so that both ends sit on a tick: with a millisecond clock the figure is
// exact to about 1/ms.
access_timing port_time_accesses(uint16_t base, int32_t ms);

// Gives the port back at the end of a run (also done at process exit).
void port_release();

// Whether `path` is the very file the port in force (or the one SMLINK_PORT
// selects, when none is yet) works on: the simulated card's image, the
// trace, stats or waveform file it writes, or the port device. Compares device and inode, so links
// and other names of the file count too; the port is not opened for this.
bool port_holds_file(const char *path);
