// The register engine of the simulated adapter and card.
//
// Every port access lands in sim_in and sim_out or in sim_port_in and
// sim_port_out. While a connection stands and no trace is written, the
// accesses of a page read (control writes that raise or drop nAutoFd, status
// and data reads) take short inline paths behind one flag test, up to the
// end of the page; connecting, strobed bytes, card commands and everything
// unusual go through out-of-line code.
#include "sim.h"

#include <cstdarg>
#include <cstring>
#include <iterator>

#include "sim_state.h"

using namespace simint;

namespace {

// Status lines presenting a nibble: bits 0-2 on nFault, Select and PError,
// bit 3 on the Busy line (read inverted in bit 7); nAck stays high.
constexpr uint8_t nibble_status_of(unsigned n) {
    return uint8_t(((n & 7) << 3) | ((n & 8) ? 0x00 : 0x80) | 0x40);
}
constexpr uint8_t nibble_status[16] = {
    nibble_status_of(0),  nibble_status_of(1),  nibble_status_of(2),  nibble_status_of(3),
    nibble_status_of(4),  nibble_status_of(5),  nibble_status_of(6),  nibble_status_of(7),
    nibble_status_of(8),  nibble_status_of(9),  nibble_status_of(10), nibble_status_of(11),
    nibble_status_of(12), nibble_status_of(13), nibble_status_of(14), nibble_status_of(15),
};

// Status lines of an adapter that is not connected: every line pulled high.
constexpr uint8_t STATUS_IDLE = 0x7F;
// The negotiation's first answer: nAck low, PError, Select and nFault high.
constexpr uint8_t STATUS_NEG_ACK = 0x38;

// A data (D) or control (C) register write as the connect records it.
constexpr uint16_t D(uint8_t v) {
    return v;
}
constexpr uint16_t C(uint8_t v) {
    return uint16_t(0x200 | v);
}
// The connect preamble: the data and control writes that wake the adapter,
// in this order and with nothing between them. The last one raises
// nSelectIn with nAutoFd low, and the adapter answers the negotiation.
constexpr uint16_t connect_writes[14] = {C(0x0E), D(0xF0), C(0x06), D(0x00), C(0x0E),
                                         D(0x50), C(0x06), D(0xA0), C(0x0E), D(0x50),
                                         C(0x06), D(0xA0), C(0x0E), C(0x06)};
static_assert(sizeof connect_writes == sizeof(sim_state::connect_seen));

const char *const violation_text[V_KIND_COUNT] = {
    "card-bus byte 0x%02x with no command, address or data mode in force",
    "address byte 0x%02x outside an address phase",
    "card command 0x%02x before the address cycles were complete",
    "data byte 0x%02x written outside a page-program data phase",
    "more than 528 data bytes for one page program (byte 0x%02x)",
    "card read while the card outputs nothing",
    "card read while the card is busy",
    "page read past the last page of the card",
    "data-register write 0x%02x while the data lines are input",
    "nStrobe pulsed while the data lines are input (control 0x%02x)",
    "nibble-mode byte broken off after its first nibble (control 0x%02x)",
    "byte-mode read on a connection negotiated in nibble mode (control 0x%02x)",
    "nibble-mode read on a connection negotiated in byte mode (control 0x%02x)",
    "unknown card command 0x%02x",
    "confirm command 0x%02x without its setup and address",
    "card command 0x%02x while the card is busy",
    "unknown adapter control byte 0x%02x",
    "unsupported negotiation request 0x%02x",
    "access to register offset %u, beyond the port's three registers",
    "card read under adapter control byte 0x%02x, not 0x90 (data)",
    "byte-mode read on a port that cannot read its data lines (control 0x%02x)",
};

void trace_text(sim_state *s, const char *text) {
    fprintf(s->trace, "# %s\n", text);
}

__attribute__((format(printf, 2, 3))) void note(sim_state *s, const char *fmt, ...) {
    if (!s->trace) return;
    char line[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    trace_text(s, line);
}

__attribute__((noinline, cold)) void violation(sim_state *s, violation_kind kind, unsigned arg) {
    s->violations++;
    char what[160];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(what, sizeof what, violation_text[kind], arg);
#pragma GCC diagnostic pop
    if (!(s->reported & (1u << kind))) {
        s->reported |= 1u << kind;
        fprintf(stderr, "sim: protocol: %s\n", what);
    }
    if (s->trace) note(s, "protocol: %s", what);
}

// One line per port access: virtual microseconds, R or W, register, value.
void trace_access(sim_state *s, char op, uint8_t reg, uint8_t value) {
    static const char hex[] = "0123456789abcdef";
    char line[40];
    char digits[24];
    int n = 0;
    uint64_t us = sim_now_ns(s) / 1000;
    do {
        digits[n++] = char('0' + us % 10);
        us /= 10;
    } while (us);
    int len = 0;
    while (n) line[len++] = digits[--n];
    line[len++] = ' ';
    line[len++] = op;
    line[len++] = ' ';
    line[len++] = char('0' + (reg < 10 ? reg : 9));
    line[len++] = ' ';
    line[len++] = hex[value >> 4];
    line[len++] = hex[value & 15];
    line[len++] = '\n';
    fwrite(line, 1, size_t(len), s->trace);
}

// ---- the card ----

bool card_busy(const sim_state *s) {
    return s->always_busy || s->stuck || sim_now_ns(s) < s->busy_until;
}

// Whether a fault of this kind hits this target now; uses up one attempt.
bool fault_hits(sim_state *s, fault_kind kind, uint32_t target) {
    for (fault &f : s->faults) {
        if (f.kind != kind || f.target != target || f.remaining == 0) continue;
        if (f.remaining > 0) f.remaining--;
        return true;
    }
    return false;
}

void stop_output(sim_state *s) {
    s->out = OUT_NONE;
    s->out_cur = s->out_end = nullptr;
}

// The fail bit holds only once the operation has ended: while the card is
// busy its outcome is not known yet.
uint8_t card_status_byte(const sim_state *s) {
    // Bit 0 the last erase or program failed, bit 6 ready, bit 7 not protected.
    bool busy = card_busy(s);
    return uint8_t((s->fail && !busy ? 0x01 : 0x00) | (busy ? 0x00 : 0x40) |
                   (s->write_enabled ? 0x80 : 0x00));
}

uint8_t adapter_status(sim_state *s) {
    if (s->no_card) return 0x00;
    uint8_t st = 0x04;
    bool settling = s->busy_reads > 0; // a card just set, still settling
    if (settling) s->busy_reads--;
    if (settling || card_busy(s))
        st |= 0x80;
    else if (s->cmd == 0x70 && s->fail)
        st |= 0x01;
    return st;
}

uint32_t page_of(const sim_state *s) {
    return uint32_t(s->addr[1] | (s->addr[2] << 8)) & (PAGES - 1);
}

void unplug(sim_state *s);

// Why an erase or program fails other than by a fault option, for the trace.
const char *refusal(const sim_state *s) {
    return !s->write_enabled ? " (write-protected)" : s->file_read_only ? " (image read-only)" : "";
}

// Counts an erase or program that begins; true when it is the one the power
// is cut in (power-cut=N).
bool power_cut_now(sim_state *s) {
    return ++s->operations == s->power_cut_at;
}

// Start of a command that takes address cycles.
void expect_address(sim_state *s, uint8_t cmd, uint8_t count) {
    s->cmd = cmd;
    s->addr_need = count;
    s->addr_have = 0;
    s->addr_done = false;
    s->prog_loading = false;
    stop_output(s);
}

// A reset breaks off what the card is doing; the card is busy a short while
// after it, longer when it breaks off an erase or a program.
void card_reset(sim_state *s) {
    bool aborting = s->writing && card_busy(s);
    s->busy_until = sim_now_ns(s) + (aborting ? RESET_ABORT_NS : RESET_NS);
    s->writing = false;
    note(s, aborting ? "card reset, breaking off an erase or program" : "card reset");
    s->cmd = 0xFF;
    s->addr_need = s->addr_have = 0;
    s->addr_done = false;
    s->prog_loading = false;
    s->stuck = false;
    s->fail = false;
    stop_output(s);
}

void erase_confirm(sim_state *s) {
    uint32_t block = (uint32_t(s->addr[0] | (s->addr[1] << 8)) & (PAGES - 1)) / PAGES_PER_BLOCK;
    s->cmd = 0xD0;
    s->addr_done = false;
    s->writing = true;
    if (power_cut_now(s)) {
        // Cut part way: the first half of the block's pages are erased.
        size_t at = size_t(block) * PAGES_PER_BLOCK * PAGE_BYTES;
        const size_t len = PAGES_PER_BLOCK / 2 * PAGE_BYTES;
        if (s->write_enabled && !s->file_read_only) {
            memset(s->mem + at, 0xFF, len);
            store(s, at, len);
        }
        note(s, "erase block %u: power cut after %u of its pages", block, PAGES_PER_BLOCK / 2);
        unplug(s);
        return;
    }
    if (s->always_busy || fault_hits(s, FAULT_ERASE_TIMEOUT, block)) {
        s->stuck = true;
        note(s, "erase block %u: stays busy", block);
        return;
    }
    s->busy_until = sim_now_ns(s) + ERASE_NS;
    if (!s->write_enabled || s->file_read_only || fault_hits(s, FAULT_ERASE_FAIL, block)) {
        s->fail = true;
        if (s->write_enabled && s->file_read_only) tell_read_only(s);
        note(s, "erase block %u: failed%s", block, refusal(s));
        return;
    }
    s->fail = false;
    size_t at = size_t(block) * PAGES_PER_BLOCK * PAGE_BYTES;
    memset(s->mem + at, 0xFF, PAGES_PER_BLOCK * PAGE_BYTES);
    store(s, at, PAGES_PER_BLOCK * PAGE_BYTES);
    note(s, "erase block %u", block);
}

void program_confirm(sim_state *s) {
    uint32_t page = page_of(s);
    s->cmd = 0x10;
    s->addr_done = false;
    s->prog_loading = false;
    s->writing = true;
    if (power_cut_now(s)) {
        // Cut part way: the first half of the page's bytes are programmed.
        uint8_t *dst = s->mem + size_t(page) * PAGE_BYTES;
        if (s->write_enabled && !s->file_read_only) {
            for (uint32_t i = 0; i < PAGE_BYTES / 2; i++) dst[i] &= s->prog_buf[i];
            store(s, size_t(page) * PAGE_BYTES, PAGE_BYTES / 2);
        }
        note(s, "program page %u: power cut after %u of its bytes", page, PAGE_BYTES / 2);
        unplug(s);
        return;
    }
    if (s->always_busy || fault_hits(s, FAULT_PROGRAM_TIMEOUT, page)) {
        s->stuck = true;
        note(s, "program page %u: stays busy", page);
        return;
    }
    s->busy_until = sim_now_ns(s) + PROGRAM_NS;
    if (!s->write_enabled || s->file_read_only || fault_hits(s, FAULT_PROGRAM_FAIL, page)) {
        s->fail = true;
        if (s->write_enabled && s->file_read_only) tell_read_only(s);
        note(s, "program page %u: failed%s", page, refusal(s));
        return;
    }
    s->fail = false;
    // Programming can only clear bits.
    uint8_t *dst = s->mem + size_t(page) * PAGE_BYTES;
    for (uint32_t i = 0; i < PAGE_BYTES; i++) dst[i] &= s->prog_buf[i];
    note(s, "program page %u", page);
    // A weak cell loses its charge at once: the bit reads as 1 whatever was
    // programmed, for as many programs of the page as the fault lasts.
    for (fault &f : s->faults) {
        if (f.kind != FAULT_WEAK_BIT || f.target != page || f.remaining == 0) continue;
        if (f.remaining > 0) f.remaining--;
        dst[f.byte] = uint8_t(dst[f.byte] | 1u << f.bit);
        note(s, "page %u byte %u bit %u: weak", page, f.byte, f.bit);
    }
    store(s, size_t(page) * PAGE_BYTES, PAGE_BYTES);
}

// Column where the read or program pointer starts within the page.
uint32_t start_column(const sim_state *s) {
    switch (s->cmd) {
    case 0x01:
        return 256u + s->addr[0];
    case 0x50:
        return 512u + (s->addr[0] & 15u);
    default:
        return s->addr[0];
    }
}

void address_complete(sim_state *s) {
    s->addr_done = true;
    switch (s->cmd) {
    case 0x90:
        s->out = OUT_ID;
        s->out_index = 0;
        break;
    case 0x00:
    case 0x01:
    case 0x50: {
        uint32_t page = page_of(s);
        s->writing = false;
        image_intact(s); // a file gone wrong leaves the card busy from here on
        s->out = OUT_PAGE;
        // Empty until the card is ready; then it runs to the end of the card.
        s->out_cur = s->out_end = s->mem + size_t(page) * PAGE_BYTES + start_column(s);
        if (fault_hits(s, FAULT_READ_TIMEOUT, page)) {
            s->stuck = true;
            note(s, "read from page %u: stays busy", page);
        } else {
            s->busy_until = sim_now_ns(s) + READ_NS;
            note(s, "read from page %u", page);
        }
        break;
    }
    case 0x80:
        s->prog_loading = true;
        s->prog_col = start_column(s);
        memset(s->prog_buf, 0xFF, sizeof s->prog_buf);
        break;
    default:
        break; // erase: waits for its confirm
    }
}

void card_command(sim_state *s, uint8_t c) {
    if (c != 0x70 && c != 0xFF && !s->always_busy && card_busy(s))
        violation(s, V_COMMAND_WHILE_BUSY, c);
    if (s->addr_need && s->addr_have < s->addr_need) violation(s, V_ADDRESS_INCOMPLETE, c);
    bool ext = s->ext_pending;
    s->ext_pending = false;
    switch (c) {
    case 0xFF:
        card_reset(s);
        return;
    case 0x90:
        expect_address(s, c, 1);
        return;
    case 0x70:
        s->cmd = c;
        s->addr_need = s->addr_have = 0;
        s->prog_loading = false;
        stop_output(s);
        s->out = OUT_STATUS;
        return;
    case 0x00:
    case 0x01:
    case 0x50:
    case 0x80:
        expect_address(s, c, 3);
        return;
    case 0x60:
        expect_address(s, c, 2);
        return;
    case 0x10:
        if (s->cmd == 0x80 && s->addr_done)
            program_confirm(s);
        else
            violation(s, V_CONFIRM_WITHOUT_SETUP, c);
        return;
    case 0xD0:
        if (s->cmd == 0x60 && s->addr_done)
            erase_confirm(s);
        else
            violation(s, V_CONFIRM_WITHOUT_SETUP, c);
        return;
    case 0x5A:
        // First of a command pair that this card accepts and ignores.
        s->ext_pending = true;
        return;
    case 0xB5:
        if (ext) return;
        [[fallthrough]];
    default:
        violation(s, V_UNKNOWN_COMMAND, c);
        return;
    }
}

void card_address(sim_state *s, uint8_t b) {
    if (s->addr_have >= s->addr_need) {
        violation(s, V_ADDRESS_OUTSIDE, b);
        return;
    }
    s->addr[s->addr_have++] = b;
    if (s->addr_have == s->addr_need) address_complete(s);
}

__attribute__((noinline)) void card_bus(sim_state *s, uint8_t b) {
    if (s->no_card) return; // nothing on the bus to take it
    switch (s->bus) {
    case BUS_DATA:
        if (!s->prog_loading)
            violation(s, V_DATA_OUTSIDE, b);
        else if (s->prog_col >= PAGE_BYTES)
            violation(s, V_DATA_OVERFLOW, b);
        else
            s->prog_buf[s->prog_col++] = b;
        return;
    case BUS_COMMAND:
        card_command(s, b);
        return;
    case BUS_ADDRESS:
        card_address(s, b);
        return;
    case BUS_NONE:
        violation(s, V_BUS_NO_MODE, b);
        return;
    }
}

__attribute__((noinline)) uint8_t card_read_slow(sim_state *s) {
    if (s->no_card) return 0xFF;
    // The adapter passes the card's output on only in data mode.
    if (s->bus != BUS_DATA) {
        violation(s, V_READ_NOT_DATA, s->bus_byte);
        return 0xFF;
    }
    switch (s->out) {
    case OUT_PAGE: {
        if (s->image_lost) return 0xFF; // a card that stopped answering drives nothing
        if (card_busy(s)) {
            violation(s, V_READ_BUSY, 0);
            return 0xFF;
        }
        if (s->out_cur >= s->mem + IMAGE_BYTES) {
            violation(s, V_READ_PAST_END, 0);
            return 0xFF;
        }
        // The inline paths run to the end of the page only, so that the
        // file is checked again before each page of a long read.
        if (!image_intact(s)) return 0xFF;
        const auto at = size_t(s->out_cur - s->mem);
        s->out_end = s->mem + (at / PAGE_BYTES + 1) * PAGE_BYTES;
        return *s->out_cur++;
    }
    case OUT_ID:
        if (s->out_index < sizeof s->card_id) return s->card_id[s->out_index++];
        break;
    case OUT_STATUS:
        return card_status_byte(s);
    case OUT_NONE:
        break;
    }
    violation(s, V_READ_NOTHING, 0);
    return 0xFF;
}

// ---- the adapter ----

// Sets what the adapter passes card-bus bytes on as. Outside data mode the
// card's output is not passed on, so the inline read paths are closed to it
// (card_read_slow opens them again).
void set_bus(sim_state *s, bus_mode mode) {
    s->bus = mode;
    if (mode != BUS_DATA) s->out_end = s->out_cur;
}

void link_down(sim_state *s, const char *why) {
    s->link = LINK_OFF;
    s->fast = false;
    s->status = STATUS_IDLE;
    s->data_in = 0xFF;
    set_bus(s, BUS_NONE);
    s->bus_byte = 0;
    s->nibble_half = false;
    s->write_enabled = false;
    note(s, "connection ended: %s", why);
    // Keep the trace whole up to here even if the process ends abruptly later.
    if (s->trace) fflush(s->trace);
}

// The power is cut: the adapter drops the connection and from then on
// answers nothing, as if unplugged (the status lines float high).
void unplug(sim_state *s) {
    s->no_adapter = true;
    s->stuck = false;
    s->busy_until = 0;
    link_down(s, "power cut");
}

void link_up(sim_state *s) {
    s->link = LINK_UP;
    // A port that cannot read its data lines takes the general paths.
    s->fast = !s->tracing && !s->spp;
    s->byte_link = s->request == 0x01 && s->xflag;
    s->status = sim_linked_status(s->xflag);
    set_bus(s, BUS_NONE);
    s->bus_byte = 0;
    s->nibble_half = false;
    s->write_enabled = false;
    s->data_in = 0xFF;
    note(s, "connected in %s mode", s->byte_link ? "byte" : "nibble");
}

__attribute__((noinline)) void adapter_control(sim_state *s, uint8_t b) {
    s->bus_byte = b;
    switch (b) {
    case 0x00:
        set_bus(s, BUS_NONE);
        return;
    case 0x90:
        set_bus(s, BUS_DATA);
        return;
    case 0x91:
        set_bus(s, BUS_COMMAND);
        return;
    case 0x92:
        set_bus(s, BUS_ADDRESS);
        return;
    case 0x9C:
        set_bus(s, BUS_NONE);
        s->write_enabled = true;
        note(s, "adapter open for writing");
        return;
    case 0x1C:
        set_bus(s, BUS_NONE);
        s->write_enabled = false;
        note(s, "adapter open for reading (card write-protected)");
        return;
    case 0x18:
        link_down(s, "adapter closed");
        return;
    default:
        violation(s, V_UNKNOWN_CONTROL_BYTE, b);
        return;
    }
}

void start_negotiation(sim_state *s) {
    if (s->no_adapter) return;
    if (s->connect_fails > 0) {
        s->connect_fails--;
        note(s, "negotiation not answered");
        return;
    }
    s->link = LINK_NEG_REQ;
    s->status = STATUS_NEG_ACK;
}

void answer_negotiation(sim_state *s) {
    switch (s->request) {
    case 0x00:
        s->xflag = 0;
        break;
    case 0x01:
        s->xflag = s->no_byte_mode ? 0 : 1;
        break;
    default:
        violation(s, V_BAD_REQUEST, s->request);
        s->xflag = 0;
        break;
    }
    note(s, "negotiation request 0x%02x, XFlag %u", s->request, s->xflag);
    s->link = LINK_NEG_ANSWER;
    s->status = uint8_t(s->xflag << 4); // nAck low, PError and nFault low
    s->neg_ack_at = sim_now_ns(s) + NEG_ACK_NS;
}

void settle_negotiation(sim_state *s) {
    if (s->link == LINK_NEG_ANSWER && sim_now_ns(s) >= s->neg_ack_at) link_up(s);
}

__attribute__((noinline)) void strobe_check(sim_state *s, uint8_t v) {
    if (s->nibble_half) {
        violation(s, V_HALF_BYTE, v);
        s->nibble_half = false;
    }
    if (v & 0x20) violation(s, V_STROBE_INPUT, v);
}

__attribute__((noinline)) void byte_read_check(sim_state *s, uint8_t v) {
    if (s->nibble_half) {
        violation(s, V_HALF_BYTE, v);
        s->nibble_half = false;
    }
    if (!s->byte_link) violation(s, V_BYTE_READ_NIBBLE_LINK, v);
}

uint8_t next_byte(sim_state *s, uint8_t v) {
    if (v & 0x04) {
        uint8_t st = adapter_status(s);
        note(s, "adapter status 0x%02x", st);
        return st;
    }
    if (s->out_cur < s->out_end) return *s->out_cur++;
    return card_read_slow(s);
}

// Control writes while connected, past the inline cases of control_write:
// nAutoFd asserted asks for the next nibble (or, with the data lines turned
// to input, the next byte); nStrobe asserted latches the data lines for the
// adapter (nInit high) or the card bus (nInit low).
__attribute__((noinline)) void control_up(sim_state *s, uint8_t old, uint8_t v) {
    auto rise = uint8_t(v & ~old);
    if (rise & 0x02) {
        if (v & 0x20) {
            if (s->spp) violation(s, V_BYTE_READ_SPP, v);
            if (!s->byte_link || s->nibble_half) byte_read_check(s, v);
            s->data_in = next_byte(s, v);
        } else if (s->nibble_half) {
            s->status = s->status_hi;
            s->nibble_half = false;
        } else {
            if (s->byte_link) violation(s, V_NIBBLE_READ_BYTE_LINK, v);
            uint8_t b = next_byte(s, v);
            s->status = nibble_status[b & 15];
            s->status_hi = nibble_status[b >> 4];
            s->nibble_half = true;
        }
    }
    if (rise & 0x01) {
        if (s->nibble_half || (v & 0x20)) strobe_check(s, v);
        if (v & 0x04)
            adapter_control(s, s->data_out);
        else
            card_bus(s, s->data_out);
    }
}

// A data or control write while not connected: the steps of the connect.
// The preamble is recognised from the writes themselves, every one of them
// in order; the negotiation then takes the request byte, control 0x06, the
// nStrobe pulse (0x07) and its release with nAutoFd (0x04), in that order.
// Any other write breaks a negotiation off.
__attribute__((noinline)) void connect_write(sim_state *s, uint16_t w) {
    settle_negotiation(s);
    if (s->link == LINK_UP) return; // the negotiation has just ended: a data write as any
    switch (s->link) {
    case LINK_NEG_REQ:
        if (w < 0x100) {
            s->request = uint8_t(w);
            s->link = LINK_NEG_DATA;
            return;
        }
        break;
    case LINK_NEG_DATA:
        if (w == C(0x06)) {
            s->link = LINK_NEG_READY;
            return;
        }
        break;
    case LINK_NEG_READY:
        if (w == C(0x07)) {
            s->link = LINK_NEG_STROBE;
            return;
        }
        break;
    case LINK_NEG_STROBE:
        if (w == C(0x04)) {
            answer_negotiation(s);
            return;
        }
        break;
    default:
        break;
    }
    if (s->link != LINK_OFF) {
        note(s, "negotiation broken off");
        s->link = LINK_OFF;
        s->status = STATUS_IDLE;
    }
    memmove(s->connect_seen, s->connect_seen + 1, sizeof s->connect_seen - sizeof(uint16_t));
    s->connect_seen[std::size(s->connect_seen) - 1] = w;
    if (memcmp(s->connect_seen, connect_writes, sizeof connect_writes) == 0) start_negotiation(s);
}

__attribute__((noinline)) void control_slow(sim_state *s, uint8_t old, uint8_t v) {
    settle_negotiation(s);
    if (s->link == LINK_UP) {
        if (!(v & 0x08)) {
            control_up(s, old, v);
            return;
        }
        link_down(s, "nSelectIn low");
    }
    connect_write(s, C(v));
}

// Control writes while connected that change no request line, the second
// nibble of a byte, and the next page byte in either mode are handled inline,
// with nothing but tail calls beyond them.
inline void control_fast(sim_state *s, uint8_t v) {
    uint8_t old = s->control;
    s->control = v;
    auto rise = uint8_t(v & ~old);
    if (!(rise & 0x03)) return;
    if (rise == 0x02) {
        if ((v & 0x24) == 0) { // nibble request for the card's output
            if (s->nibble_half) {
                s->status = s->status_hi;
                s->nibble_half = false;
                return;
            }
            if (!s->byte_link && s->out_cur < s->out_end) {
                uint8_t b = *s->out_cur++;
                s->status = nibble_status[b & 15];
                s->status_hi = nibble_status[b >> 4];
                s->nibble_half = true;
                return;
            }
        } else if ((v & 0x24) == 0x20) { // byte request for the card's output
            if (s->byte_link && !s->nibble_half && s->out_cur < s->out_end) {
                s->data_in = *s->out_cur++;
                return;
            }
        }
    }
    return control_up(s, old, v);
}

void control_write(sim_state *s, uint8_t v) {
    if (s->link == LINK_UP && !(v & 0x08) && !s->spp) return control_fast(s, v);
    uint8_t old = s->control;
    s->control = v;
    control_slow(s, old, v);
}

__attribute__((noinline)) uint8_t bad_register(sim_state *s, uint8_t reg) {
    violation(s, V_BAD_REGISTER, reg);
    return 0xFF;
}

__attribute__((noinline)) uint8_t status_slow(sim_state *s) {
    settle_negotiation(s);
    return s->status;
}

__attribute__((noinline)) void data_write_input(sim_state *s, uint8_t v) {
    if (s->link == LINK_UP) violation(s, V_DATA_WRITE_INPUT, v);
}

uint8_t read_register(sim_state *s, uint8_t reg) {
    if (reg == 1) {
        if (s->link != LINK_UP) return status_slow(s);
        return s->status;
    }
    // Without bidirectional support the data lines read back the PC's own latch.
    if (reg == 0) return sim_data_lines(s);
    if (reg == 2) return s->control;
    return bad_register(s, reg);
}

void write_register(sim_state *s, uint8_t reg, uint8_t v) {
    if (reg == 2) return control_write(s, v);
    if (reg == 0) {
        s->data_out = v;
        if (s->link != LINK_UP) return connect_write(s, D(v));
        if (s->control & 0x20) data_write_input(s, v);
        return;
    }
    if (reg != 1) bad_register(s, reg); // status writes reach no line
}

__attribute__((noinline)) uint8_t read_general(sim_state *s, uint8_t reg) {
    if (s->vcd) vcd_before(s);
    uint8_t v = read_register(s, reg);
    if (s->trace) trace_access(s, 'R', reg, v);
    if (s->vcd) vcd_after(s);
    return v;
}

__attribute__((noinline)) void write_general(sim_state *s, uint8_t reg, uint8_t v) {
    if (s->vcd) vcd_before(s);
    if (s->trace) trace_access(s, 'W', reg, v);
    write_register(s, reg, v);
    if (s->vcd) vcd_after(s);
}

// One flag test (connected, not tracing) guards the inline paths.
inline uint8_t port_read(sim_state *s, uint8_t reg) {
    s->accesses++;
    if (s->fast) {
        if (reg == 1) return s->status;
        if (reg == 0) return sim_data_lines(s);
    }
    return read_general(s, reg);
}

inline void port_write(sim_state *s, uint8_t reg, uint8_t v) {
    s->accesses++;
    if (reg == 2 && s->fast && !(v & 0x08)) return control_fast(s, v);
    write_general(s, reg, v);
}

inline uint8_t reg_of(uint16_t port) {
    auto reg = uint16_t(port - SIM_BASE);
    return reg < 3 ? uint8_t(reg) : uint8_t(3);
}

} // namespace

uint8_t sim_in(sim_state *s, uint8_t reg) {
    return port_read(s, reg);
}

void sim_out(sim_state *s, uint8_t reg, uint8_t value) {
    port_write(s, reg, value);
}

int32_t sim_clock_ms(sim_state *s) {
    s->clock_reads++;
    return int32_t(sim_now_ns(s) / 1000000);
}

sim_totals sim_get_totals(const sim_state *s) {
    return sim_totals{s->accesses, sim_now_ns(s) / 1000, s->violations, s->operations};
}

uint8_t sim_port_in(void *s, uint16_t port) {
    return port_read(static_cast<sim_state *>(s), reg_of(port));
}

void sim_port_out(void *s, uint16_t port, uint8_t value) {
    port_write(static_cast<sim_state *>(s), reg_of(port), value);
}

const char *sim_image_path(const sim_state *s) {
    return s->path.c_str();
}

bool sim_data_output_only(const sim_state *s) {
    return s->spp;
}
