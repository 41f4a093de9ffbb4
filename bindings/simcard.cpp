#include "simcard.h"

#include <cstdio>

#include "../sim/sim.h"

namespace {

int32_t sim_binding_clock(void *state) {
    return sim_clock_ms(static_cast<sim_state *>(state));
}

void sim_binding_release(void *state) {
    sim_destroy(static_cast<sim_state *>(state));
}

} // namespace

bool sim_open(const char *arg, port_binding *b) {
    char err[sizeof b->error - 16];
    sim_state *s = sim_create(arg, err, sizeof err);
    if (!s) {
        snprintf(b->error, sizeof b->error, "SMLINK_PORT: %s", err);
        return false;
    }
    *b = {.name = "sim",
          .state = s,
          .in = sim_port_in,
          .out = sim_port_out,
          .clock = sim_binding_clock,
          .release = sim_binding_release,
          .lpt_table = {SIM_BASE, 0, 0, 0},
          .error = {},
          .data_output_only = sim_data_output_only(s),
          .description = {},
          .simulated_clock = true};
    snprintf(b->description, sizeof b->description, "simulated card image %s", sim_image_path(s));
    return true;
}
