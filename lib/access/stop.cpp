#include "stop.h"

// Alone in its object, so that the frame's signal handler can set it in a
// program that links no card code.
volatile sig_atomic_t card_stop_requested = 0;
