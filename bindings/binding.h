// A port binding: what "the parallel port" is for this run.
//
// The library reaches hardware only through port_in, port_out and now_ms
// (lib/access/port.h). Behind those sits exactly one binding, a plain table of
// function pointers with a state pointer, chosen once per run from the
// SMLINK_PORT environment variable. Real ports, the simulated adapter and
// card, and the scripted test port all fill in the same table.
#pragma once

#include <cstddef>
#include <cstdint>

struct port_binding {
    const char *name; // short name for messages ("none", "sim", "ppdev", ...)
    void *state;      // owned by the binding
    uint8_t (*in)(void *state, uint16_t port);
    void (*out)(void *state, uint16_t port, uint8_t value);
    int32_t (*clock)(void *state); // milliseconds since program start
    void (*release)(void *state);  // may be null; called once at the end of the run
    // Base ports of LPT1..LPT4 as the system reports them; 0 = no such port.
    // lpt_base reads this table in place of the PC's BIOS data area.
    uint16_t lpt_table[4];
    // One line (no newline) saying why the binding could not be set up; empty
    // when it was. A binding that fails leaves lpt_table all 0.
    char error[256];
    // The data lines cannot be turned to input (a port without bidirectional
    // support): a byte-mode read would find the PC still driving them.
    bool data_output_only = false;
    // What the port is, for reports (e.g. "ppdev device /dev/parport0");
    // empty: the name says it all.
    char description[160] = {};
    // The clock is the simulated card's own, not the wall's: times on it
    // are named as simulated time.
    bool simulated_clock = false;
};

// Fills *b from an SMLINK_PORT value (null: the variable is not set).
// Always yields a usable binding: on failure the "none" binding with
// b->error set. Adding a binding means adding one entry to the table in
// select.cpp.
void binding_select(const char *setting, port_binding *b);

// The files the binding of an SMLINK_PORT value works on, read from the
// value alone, without opening anything: n = 0 is the card image of
// "sim:IMAGE,..." or the device of "ppdev:"; n = 1, 2, ... are the files the
// simulated card writes (trace=, stats=, vcd=). False when there is no n-th.
bool binding_file(const char *setting, int n, char *path, size_t size);

// The "none" binding: no parallel port at all (lpt_base(1) gives 0).
void binding_none(port_binding *b);

// Monotonic clock in milliseconds since program start, for bindings that
// drive real hardware (and "none").
int32_t binding_monotonic_ms(void *state);

// Sets b->error to a formatted one-line message. binding_select shows any
// control character in it as '?', so that a setting value echoed in it
// keeps the message on one line.
void binding_fail(port_binding *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Shows every control character in text as '?' (a setting may hold any
// byte), so that a message that repeats it stays one line on a terminal.
void binding_one_line(char *text);

// The binding in force for this run. Only the port access layer
// (lib/access/port.cpp) reads it; nothing above that layer touches a binding.
extern port_binding binding_active;
extern bool binding_ready;

// Selects binding_active from SMLINK_PORT unless a binding is already in
// force. Called by the port layer on its first use.
void binding_select_once();

// Releases the binding in force (idempotent); the next use selects again.
// Also run at process exit, so that a real port is always given back.
void binding_release();

// Installs a binding for the rest of the run, replacing any earlier one
// (which is released first). Tests use it to put the scripted port in place.
void port_install(const port_binding *b);
