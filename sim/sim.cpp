#include "sim.h"

bool sim_open(const char *, port_binding *b) {
    binding_fail(b, "SMLINK_PORT: the simulated card is not built yet");
    return false;
}
