/*
 * Answers port reads, writes and clock readings from one scripted_port, logs the port accesses
 * there, and turns such a log back into adapter transfers. scripted_install passes the three
 * callbacks to port_install with the scripted_port as their state, so that object must stay alive
 * while it is installed. bus_events drops clock entries and parses the rest: a control register
 * read opens a transfer, and the matchers consume whole byte groups after it. bus_trace then
 * prints the events as one line of tokens that a test can compare.
 */
#include "scripted.h"

#include <cstdio>

namespace {

// The offset is cut to 8 bits, so a port just below base wraps to a high number: with base 0x378,
// port 0x377 is logged as register 255. Registers above 2 have no script or latch and read 0xFF
// unless the callback answers.
uint8_t scripted_in(void *state, uint16_t port) {
    auto *p = static_cast<scripted_port *>(state);
    auto reg = uint8_t(port - p->base);
    uint8_t value;
    if (reg < 3 && !p->script[reg].empty()) {
        value = p->script[reg].front();
        p->script[reg].pop_front();
    } else {
        // Zero is a real answer here; only a negative result declines. A larger result keeps its
        // low 8 bits, so 0x1FF reads as 0xFF.
        int v = p->answer ? p->answer(p, reg, p->user) : -1;
        if (v >= 0)
            value = uint8_t(v);
        else if (reg == 1)
            value = p->status_value;
        else
            value = reg < 3 ? p->latch[reg] : 0xFF;
    }
    p->log.push_back({'R', reg, value});
    return value;
}

void scripted_out(void *state, uint16_t port, uint8_t value) {
    auto *p = static_cast<scripted_port *>(state);
    auto reg = uint8_t(port - p->base);
    // A status write is latched and logged, but a status read does not look at the latch: it falls
    // back to status_value.
    if (reg < 3) p->latch[reg] = value;
    p->log.push_back({'W', reg, value});
}

int32_t scripted_clock(void *state) {
    auto *p = static_cast<scripted_port *>(state);
    if (!p->clock_script.empty()) {
        p->clock_ms = p->clock_script.front();
        p->clock_script.pop_front();
    }
    int32_t now = p->clock_ms;
    // The sum is done unsigned because signed overflow is undefined. With clock_ms at 2147483647
    // and a step of 1, the next reading is -2147483648.
    p->clock_ms = int32_t(uint32_t(p->clock_ms) + uint32_t(p->clock_step));
    p->clock_reads++;
    if (p->log_clock) p->log.push_back({'C', 0, 0});
    return now;
}

std::string describe(const port_access &a) {
    char text[16];
    snprintf(text, sizeof text, "%c%u=%02X", a.op, unsigned(a.reg), unsigned(a.value));
    return text;
}

// Nibble carried by one status register read: bits 3..5 as they are, bit 3
// of the nibble from bit 7 inverted.
uint8_t status_nibble(uint8_t status) {
    // For example, 0x28 has bits 3 and 5 set and bit 7 clear, which gives 5 | 8 = 0xD.
    return uint8_t(((status >> 3) & 0x07) | ((status & 0x80) ? 0x00 : 0x08));
}

// Per-byte group shapes. Each matcher checks one group at log[k] against the
// control value c and returns its length (0 = no match), storing the byte.
using matcher = size_t (*)(const std::vector<port_access> &log, size_t k, uint8_t c, uint8_t *byte);

// The bounds test lets matchers probe past the end, so a log that stops inside a group gives no
// match.
bool is(const std::vector<port_access> &log, size_t k, port_access want) {
    return k < log.size() && log[k] == want;
}
bool is_read(const std::vector<port_access> &log, size_t k, uint8_t reg) {
    return k < log.size() && log[k].op == 'R' && log[k].reg == reg;
}

// Matches data, control c, control c with the strobe bit, control c. The data value is free and
// becomes the byte.
size_t write_group(const std::vector<port_access> &log, size_t k, uint8_t c, uint8_t *byte) {
    if (!(k < log.size() && log[k].op == 'W' && log[k].reg == 0)) return 0;
    if (!is(log, k + 1, W(2, c)) || !is(log, k + 2, W(2, uint8_t(c | 0x01))) ||
        !is(log, k + 3, W(2, c)))
        return 0;
    *byte = log[k].value;
    return 4;
}

size_t byte_read_group(const std::vector<port_access> &log, size_t k, uint8_t c, uint8_t *byte) {
    if (!is(log, k, W(2, uint8_t(c | 0x20))) || !is(log, k + 1, W(2, uint8_t(c | 0x22))) ||
        !is_read(log, k + 2, 0) || !is(log, k + 3, W(2, c)))
        return 0;
    *byte = log[k + 2].value;
    return 4;
}

// The first status read holds the low nibble. Reads of 0x28 and 0x78 give 0xD and 0xF, so the byte
// is 0xFD.
size_t nibble_read_group(const std::vector<port_access> &log, size_t k, uint8_t c, uint8_t *byte) {
    auto req = uint8_t(c | 0x02);
    if (!is(log, k, W(2, c)) || !is(log, k + 1, W(2, req)) || !is_read(log, k + 2, 1) ||
        !is(log, k + 3, W(2, c)) || !is(log, k + 4, W(2, req)) || !is_read(log, k + 5, 1) ||
        !is(log, k + 6, W(2, c)))
        return 0;
    *byte = uint8_t(status_nibble(log[k + 2].value) | (status_nibble(log[k + 5].value) << 4));
    return 7;
}

} // namespace

// For example, R2=0C W0=91 W2=04 W2=05 W2=04 becomes one 'A' event with byte 0x91: the high bits
// of 0x0C are 0, the select bit of the first control write is 4, so c is 0x04.
std::vector<bus_event> bus_events(const std::vector<port_access> &all) {
    std::vector<port_access> log;
    for (const port_access &a : all)
        if (a.op != 'C') log.push_back(a);

    std::vector<bus_event> events;
    size_t i = 0;
    while (i < log.size()) {
        // An access outside a transfer gives its own '?' event, and parsing resumes at the next
        // entry.
        if (!is_read(log, i, 2)) {
            events.push_back({'?', {}, describe(log[i])});
            i++;
            continue;
        }
        uint8_t read = log[i].value;
        i++;
        // The register select is taken from the first control value written;
        // everything else about the control value follows from the value read.
        auto sel_at = [&](size_t k) { return uint8_t(k < log.size() ? log[k].value & 0x04 : 0); };
        struct shape {
            matcher match;
            uint8_t c;
            char kinds[2]; // card bus, adapter register
        };
        // The masks must match the bits that adapter_write, byte_read and nibble_read keep from
        // the control value they read. A write looks one entry further for its select bit because
        // the data write comes first. The shapes exclude each other: a write starts at register 0,
        // and the two reads differ in the register read by their third access.
        const shape shapes[] = {
            {write_group, uint8_t((read & 0xF0) | sel_at(i + 1)), {'B', 'A'}},
            {byte_read_group, uint8_t((read & 0xF8) | sel_at(i)), {'D', 'S'}},
            {nibble_read_group, uint8_t((read & ~0x06) | sel_at(i)), {'D', 'S'}},
        };
        bool matched = false;
        for (const shape &sh : shapes) {
            uint8_t byte = 0;
            size_t len = sh.match(log, i, sh.c, &byte);
            if (!len) continue;
            bus_event e{sh.kinds[(sh.c & 0x04) ? 1 : 0], {}, {}};
            // The same c is used for the whole run, so a group with another select bit is not
            // merged into this event.
            do {
                e.bytes.push_back(byte);
                i += len;
            } while ((len = sh.match(log, i, sh.c, &byte)) != 0);
            events.push_back(e);
            matched = true;
            break;
        }
        // The index stays on the access that failed to match, so the outer loop looks at it again.
        // A broken group therefore gives this event and then a '?' for that access, unless it is a
        // control read that opens the next transfer.
        if (!matched)
            events.push_back(
                {'?', {}, i < log.size() ? "after R2: " + describe(log[i]) : "empty transfer"});
    }
    return events;
}

std::string bus_trace(const std::vector<bus_event> &events) {
    std::string out;
    std::string last;
    int repeat = 0;
    auto flush = [&] {
        if (last.empty()) return;
        if (!out.empty()) out += ' ';
        out += last;
        if (repeat > 1) out += "x" + std::to_string(repeat);
        last.clear();
        repeat = 0;
    };
    for (const bus_event &e : events) {
        char text[32];
        bool is_read_token = e.kind == 'S' || e.kind == 'D';
        if (e.kind == '?') {
            snprintf(text, sizeof text, "?%s", e.what.c_str());
        } else if (is_read_token) {
            snprintf(text, sizeof text, "%c%zu", e.kind, e.bytes.size());
        } else if (e.bytes.size() == 1) {
            snprintf(text, sizeof text, "%c%02X", e.kind, unsigned(e.bytes[0]));
        } else {
            snprintf(text, sizeof text, "%c[%zu]", e.kind, e.bytes.size());
        }
        // Read tokens hold a length but no bytes, so polls that returned different values still
        // merge. Equal write tokens stay separate, which keeps the number of writes visible.
        if (is_read_token && text == last) {
            repeat++;
            continue;
        }
        flush();
        last = text;
        repeat = 1;
    }
    flush();
    return out;
}

void scripted_install(scripted_port *p) {
    port_binding b{};
    b.name = "scripted";
    b.state = p;
    b.in = scripted_in;
    b.out = scripted_out;
    b.clock = scripted_clock;
    // The table is copied now, so later changes to p->lpt_table have no effect on the binding,
    // while the base, scripts and latches are read through p on each access.
    for (int i = 0; i < 4; i++) b.lpt_table[i] = p->lpt_table[i];
    port_install(&b);
}
