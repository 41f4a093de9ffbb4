#include "port.h"

#include "binding.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

uint8_t port_in(uint16_t port) {
    if (!binding_ready) binding_select_once();
    return binding_active.in(binding_active.state, port);
}

void port_out(uint16_t port, uint16_t value) {
    if (!binding_ready) binding_select_once();
    binding_active.out(binding_active.state, port, uint8_t(value & 0xFF));
}

int32_t now_ms() {
    if (!binding_ready) binding_select_once();
    return binding_active.clock(binding_active.state);
}

uint16_t lpt_base(int16_t n) {
    // A number out of range is answered before the binding is touched, so it selects nothing. LPT1
    // is entry 0 of the table.
    if (n < 1 || n > 4) return 0;
    if (!binding_ready) binding_select_once();
    return binding_active.lpt_table[n - 1];
}

int16_t wait_status(uint16_t base, uint8_t mask, uint8_t value, int16_t timeout) {
    auto status_port = uint16_t(base + 1);
    uint8_t status = port_in(status_port);
    // A status that already matches returns without a clock reading. Matches are 0 to 255, so -1
    // can not be mistaken for one.
    if ((status & mask) == value) return status;
    // Deadlines are 32-bit sums compared as signed numbers; the unsigned
    // addition wraps the way the hardware clock arithmetic does.
    auto deadline = int32_t(uint32_t(now_ms()) + uint32_t(int32_t(timeout)));
    for (;;) {
        status = port_in(status_port);
        if ((status & mask) == value) return status;
        // The clock is asked only after a failed read, so even a timeout of 0 gets a second read
        // of the status.
        if (!(now_ms() < deadline)) return -1;
    }
}

int32_t delay_ms(int32_t ms) {
    int32_t start = now_ms();
    auto deadline = int32_t(uint32_t(start) + uint32_t(ms));
    while (now_ms() < deadline) {
    }
    return int32_t(uint32_t(now_ms()) - uint32_t(start));
}

bool port_can_read_data() {
    if (!binding_ready) binding_select_once();
    return !binding_active.data_output_only;
}

bool port_clock_simulated() {
    if (!binding_ready) binding_select_once();
    return binding_active.simulated_clock;
}

const char *port_error() {
    if (!binding_ready) binding_select_once();
    return binding_active.error[0] ? binding_active.error : nullptr;
}

const char *port_description() {
    if (!binding_ready) binding_select_once();
    return binding_active.description[0] ? binding_active.description : binding_active.name;
}

access_timing port_time_accesses(uint16_t base, int32_t ms) {
    // Large batches keep the clock readings (which take time of their own)
    // to a small share of the total; small ones then run on to the next tick
    // so that both ends of the measurement sit on a tick.
    auto status_port = uint16_t(base + 1);
    access_timing t{0, 0};
    const int32_t first = now_ms();
    int32_t start = first;
    while (start == first) start = now_ms();
    int32_t batch = 1024;
    int32_t last = start;
    for (;;) {
        for (int32_t i = 0; i < batch; i++) port_in(status_port);
        t.accesses += batch;
        int32_t now = now_ms();
        // batch also marks the phase: 1024 until ms has passed, then 16 until the reading differs
        // from last. The accesses of both phases count, and t.ms runs from start to that final
        // tick.
        if (batch == 1024 && int32_t(uint32_t(now) - uint32_t(start)) >= ms) {
            batch = 16;
            last = now;
        } else if (batch == 16 && now != last) {
            t.ms = int32_t(uint32_t(now) - uint32_t(start));
            return t;
        }
    }
}

void port_release() {
    binding_release();
}

bool port_holds_file(const char *path) {
    struct stat mine {};
    if (stat(path, &mine) != 0) return false;
    char held[PATH_MAX];
    // Files are asked for by index until binding_file returns false; one that stat can not examine
    // is passed over.
    for (int n = 0; binding_file(getenv("SMLINK_PORT"), n, held, sizeof held); n++) {
        struct stat port {};
        if (stat(held, &port) == 0 && mine.st_dev == port.st_dev && mine.st_ino == port.st_ino)
            return true;
    }
    return false;
}
