// The direct port I/O binding: the parallel port's three registers reached
// with in/out instructions after the kernel granted access to them (x86
// Linux; needs root or CAP_SYS_RAWIO).
#pragma once

#include "binding.h"

// Parses the base address of "io:0xBASE" (the text after "io:"): hexadecimal
// with 0x, or decimal; the three registers must fit below 0x10000 and the
// base may not be 0. Returns 0 for text that is no such base.
uint16_t directio_parse_base(const char *text);

// Asks the kernel for the three registers at the base in arg and fills *b
// with LPT1 at that base. Touches no port while opening. On failure sets
// b->error to one line and returns false.
bool directio_open(const char *arg, port_binding *b);
