// The simulated adapter and card (sim/) as a port binding: SMLINK_PORT=
// sim:IMAGE[,OPTION...].
#pragma once

#include "binding.h"

// Sets up the simulation from the text after "sim:" ("PATH[,OPTION...]").
// On success fills *b (base port 0x378 as LPT1) and returns true. On failure
// sets b->error to one line naming the file or option ("SMLINK_PORT: ..."),
// releases whatever it took, and returns false.
bool sim_open(const char *arg, port_binding *b);
