// The simulated run as a Value Change Dump (IEEE 1364): one wire per line of
// the parallel connector at its electrical level (1 = high), on the
// simulation's virtual clock, for waveform viewers and logic-analyzer
// software.
//
// The register bits that the port inverts (control bits 0, 1 and 3, status
// bit 7) are turned back into line levels here. The data lines carry the
// host's byte while they are output and the adapter's while they are input,
// as the host would read them.
#include <cinttypes>
#include <cstdio>

#include "sim_state.h"

using namespace simint;

namespace {

struct vcd_wire {
    const char *name;
    uint8_t control_bit; // 0xFF: not a control line
    uint8_t status_bit;  // 0xFF: not a status line
    bool inverted;       // the register bit is 1 when the line is low
};

// Line order is bit order in sim_state::vcd_lines; D0-D7 come first.
const vcd_wire wires[] = {
    {"D0", 0xFF, 0xFF, false},     {"D1", 0xFF, 0xFF, false},  {"D2", 0xFF, 0xFF, false},
    {"D3", 0xFF, 0xFF, false},     {"D4", 0xFF, 0xFF, false},  {"D5", 0xFF, 0xFF, false},
    {"D6", 0xFF, 0xFF, false},     {"D7", 0xFF, 0xFF, false},  {"nStrobe", 0, 0xFF, true},
    {"nAutoFd", 1, 0xFF, true},    {"nInit", 2, 0xFF, false},  {"nSelectIn", 3, 0xFF, true},
    {"DataInput", 5, 0xFF, false}, {"nFault", 0xFF, 3, false}, {"Select", 0xFF, 4, false},
    {"PError", 0xFF, 5, false},    {"nAck", 0xFF, 6, false},   {"Busy", 0xFF, 7, true},
};
constexpr int WIRE_COUNT = sizeof wires / sizeof wires[0];
constexpr int DATA_INPUT_WIRE = 12;

char wire_code(int i) {
    return char('!' + i);
}

uint32_t lines_of(const sim_state *s, uint8_t status) {
    uint32_t lines = sim_data_lines(s);
    for (int i = 8; i < WIRE_COUNT; i++) {
        const vcd_wire &w = wires[i];
        bool bit = w.control_bit != 0xFF ? (s->control >> w.control_bit) & 1
                                         : (status >> w.status_bit) & 1;
        if (bit != w.inverted) lines |= 1u << i;
    }
    // Without bidirectional support the direction bit turns nothing.
    if (s->spp) lines &= ~(1u << DATA_INPUT_WIRE);
    return lines;
}

void write_lines(sim_state *s, uint64_t time_ns, uint32_t lines) {
    uint32_t changed = lines ^ s->vcd_lines;
    if (!changed) return;
    if (time_ns > s->vcd_time) fprintf(s->vcd, "#%" PRIu64 "\n", time_ns / s->vcd_unit);
    s->vcd_time = time_ns;
    for (int i = 0; i < WIRE_COUNT; i++)
        if (changed & (1u << i))
            fprintf(s->vcd, "%c%c\n", (lines >> i) & 1 ? '1' : '0', wire_code(i));
    s->vcd_lines = lines;
}

} // namespace

void vcd_start(sim_state *s) {
    // Every time is a whole number of microseconds unless an access takes
    // a fraction of one.
    s->vcd_unit = s->access_ns % 1000 == 0 ? 1000 : 1;
    fprintf(s->vcd, "$version smlink simulated adapter and card $end\n");
    fprintf(s->vcd, "$timescale %s $end\n", s->vcd_unit == 1000 ? "1 us" : "1 ns");
    fprintf(s->vcd, "$scope module parallel_port $end\n");
    for (int i = 0; i < WIRE_COUNT; i++)
        fprintf(s->vcd, "$var wire 1 %c %s $end\n", wire_code(i), wires[i].name);
    fprintf(s->vcd, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    s->vcd_lines = lines_of(s, s->status);
    for (int i = 0; i < WIRE_COUNT; i++)
        fprintf(s->vcd, "%c%c\n", (s->vcd_lines >> i) & 1 ? '1' : '0', wire_code(i));
    fprintf(s->vcd, "$end\n");
    s->vcd_time = 0;
}

void vcd_before(sim_state *s) {
    // The adapter raises nAck by itself a while after its negotiation answer;
    // the engine notices only at the next access, the wire changed earlier.
    if (s->link == LINK_NEG_ANSWER && sim_now_ns(s) >= s->neg_ack_at)
        write_lines(s, s->neg_ack_at, lines_of(s, sim_linked_status(s->xflag)));
}

void vcd_after(sim_state *s) {
    write_lines(s, sim_now_ns(s), lines_of(s, s->status));
}

void vcd_close(sim_state *s) {
    if (!s->vcd) return;
    uint64_t end = sim_now_ns(s) / s->vcd_unit;
    if (end > s->vcd_time / s->vcd_unit) fprintf(s->vcd, "#%" PRIu64 "\n", end);
    fclose(s->vcd);
    s->vcd = nullptr;
}
