// The scripted test port: a binding for unit tests. It records every port
// access, answers reads from a per-register script, a callback or the
// register's last written value, and has a clock that the test controls.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "binding.h"

struct port_access {
    char op;       // 'R' read, 'W' write, 'C' clock reading (only with log_clock)
    uint8_t reg;   // register offset from the base: 0 data, 1 status, 2 control
    uint8_t value; // value read or written
    bool operator==(const port_access &) const = default;
};

struct scripted_port {
    uint16_t base = 0x378;
    uint16_t lpt_table[4] = {0x378, 0x278, 0x3BC, 0x2BC};
    std::vector<port_access> log;

    // Reads take the next scripted value of their register first.
    std::deque<uint8_t> script[3];
    // With an empty script, a callback may answer (return -1 to decline).
    int (*answer)(scripted_port *port, uint8_t reg, void *user) = nullptr;
    void *user = nullptr;
    // Otherwise data and control read back what was last written to them,
    // and status reads give status_value.
    uint8_t latch[3] = {0, 0, 0};
    uint8_t status_value = 0x00;

    // Clock: each reading returns clock_ms and then advances it by clock_step,
    // wrapping around as a 32-bit counter does. Readings in clock_script come
    // first; each sets clock_ms to the reading plus clock_step.
    std::deque<int32_t> clock_script;
    int32_t clock_ms = 0;
    int32_t clock_step = 0;
    int clock_reads = 0;
    // When set, each clock reading is also logged as {'C', 0, 0}, so that a
    // test sees where the readings fall between the port accesses.
    bool log_clock = false;
};

// Installs p as the binding of this run (see port_install).
void scripted_install(scripted_port *p);

// Shorthand for building expected access lists in tests.
inline port_access R(uint8_t reg, uint8_t value) {
    return {'R', reg, value};
}
inline port_access W(uint8_t reg, uint8_t value) {
    return {'W', reg, value};
}
inline port_access C() {
    return {'C', 0, 0};
}

// One adapter transfer recovered from the access log: a call of the write or
// read routines of the adapter transport, seen on the port.
struct bus_event {
    // 'A' write with the adapter register selected, 'B' write to the card bus,
    // 'S' read of the adapter register (status byte), 'D' read from the card
    // bus, '?' accesses that do not form a complete transfer.
    char kind;
    std::vector<uint8_t> bytes; // bytes written or read, in order
    std::string what;           // for '?': the offending access
};

// Splits a log into transfers. Each transfer is one control register read
// followed by whole per-byte groups of one of the three shapes: strobed
// write, nibble-mode read, byte-mode read. Clock entries are skipped.
std::vector<bus_event> bus_events(const std::vector<port_access> &log);
// The events as one line of tokens: "A91" / "B60" for one byte written,
// "B[528]" for several, "S1" / "D528" for reads, with a run of identical
// read tokens merged into "S1x10000".
std::string bus_trace(const std::vector<bus_event> &events);
inline std::string bus_trace(const std::vector<port_access> &log) {
    return bus_trace(bus_events(log));
}
