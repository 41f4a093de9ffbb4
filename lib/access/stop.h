// The request to stop card work: set from the program's signal handler
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT). Card work loops look at it between
// page and block operations and stop cleanly, never inside one.
#pragma once

#include <csignal>

extern volatile sig_atomic_t card_stop_requested;

inline bool card_stop() {
    return card_stop_requested != 0;
}
