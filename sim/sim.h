// The simulated adapter and card: a port binding that answers at the level of
// the three parallel-port registers, with the card's flash held in a card
// image file.
#pragma once

#include "../bindings/binding.h"

// Sets up the simulation from the text after "sim:" in SMLINK_PORT
// ("PATH[,OPTION...]"). On success fills *b (base port 0x378 as LPT1) and
// returns true. On failure sets b->error to one line naming the file or
// option, releases whatever it took, and returns false.
bool sim_open(const char *arg, port_binding *b);
