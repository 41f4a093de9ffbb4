#include "scripted.h"

namespace {

uint8_t scripted_in(void *state, uint16_t port) {
    auto *p = static_cast<scripted_port *>(state);
    auto reg = uint8_t(port - p->base);
    uint8_t value;
    if (reg < 3 && !p->script[reg].empty()) {
        value = p->script[reg].front();
        p->script[reg].pop_front();
    } else {
        int v = p->answer ? p->answer(p, reg, p->user) : -1;
        if (v >= 0) value = uint8_t(v);
        else if (reg == 1) value = p->status_value;
        else value = reg < 3 ? p->latch[reg] : 0xFF;
    }
    p->log.push_back({'R', reg, value});
    return value;
}

void scripted_out(void *state, uint16_t port, uint8_t value) {
    auto *p = static_cast<scripted_port *>(state);
    auto reg = uint8_t(port - p->base);
    if (reg < 3) p->latch[reg] = value;
    p->log.push_back({'W', reg, value});
}

int32_t scripted_clock(void *state) {
    auto *p = static_cast<scripted_port *>(state);
    int32_t now = p->clock_ms;
    p->clock_ms += p->clock_step;
    p->clock_reads++;
    return now;
}

} // namespace

void scripted_install(scripted_port *p) {
    port_binding b{};
    b.name = "scripted";
    b.state = p;
    b.in = scripted_in;
    b.out = scripted_out;
    b.clock = scripted_clock;
    for (int i = 0; i < 4; i++) b.lpt_table[i] = p->lpt_table[i];
    port_install(&b);
}
