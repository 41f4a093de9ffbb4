/*
 * Turns a port base given as text into a binding that reads and writes with single inb and outb
 * instructions. directio_open parses the base, gets the ports from the kernel, then allocates the
 * state, which keeps the base only so that directio_release can hand the same ports back. Without
 * sys/io.h, directio_open just reports an error.
 */
#include "directio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<sys/io.h>)
#define SMLINK_HAVE_SYS_IO 1
#include <sys/io.h>
#endif

uint16_t directio_parse_base(const char *text) {
    // strtoul would itself accept a sign or a leading space, so they are refused first.
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return 0;
    char *end = nullptr;
    errno = 0;
    // Base 0 lets the prefix choose: "0x378" and "888" both give 888, while "0378" is read as
    // octal, stops at the 8 and is refused.
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0') return 0;
    // The highest base is 0xFFFD, whose third register is 0xFFFF.
    if (v == 0 || v > 0xFFFD) return 0;
    return uint16_t(v);
}

#ifdef SMLINK_HAVE_SYS_IO

namespace {

struct directio_state {
    uint16_t base;
};

uint8_t directio_in(void *, uint16_t port) {
    return inb(port);
}
void directio_out(void *, uint16_t port, uint8_t value) {
    outb(value, port);
}

void directio_release(void *state) {
    auto *s = static_cast<directio_state *>(state);
    // Withdraws the access to the three ports; this needs s->base, so it comes before the free.
    ioperm(s->base, 3, 0);
    free(s);
}

} // namespace

bool directio_open(const char *arg, port_binding *b) {
    uint16_t base = directio_parse_base(arg);
    if (!base) {
        binding_fail(b,
                     "SMLINK_PORT: \"io:%s\" names no port base (write it as io:0x378, "
                     "io:0x278 or io:0x3BC)",
                     arg);
        return false;
    }
    if (ioperm(base, 3, 1) != 0) {
        int err = errno;
        if (err == EPERM || err == EACCES)
            binding_fail(b,
                         "no parallel port LPT1: access to I/O ports 0x%X-0x%X refused (direct "
                         "port I/O needs root or CAP_SYS_RAWIO; or use ppdev:/dev/parportN)",
                         base, base + 2u);
        else
            binding_fail(b,
                         "no parallel port LPT1: I/O ports 0x%X-0x%X not granted: %s (use "
                         "ppdev:/dev/parportN instead)",
                         base, base + 2u, strerror(err));
        return false;
    }
    auto *s = static_cast<directio_state *>(calloc(1, sizeof(directio_state)));
    if (!s) {
        // The binding is not filled in yet, so no release would return the ports later.
        ioperm(base, 3, 0);
        binding_fail(b, "no parallel port LPT1: out of memory");
        return false;
    }
    s->base = base;
    *b = {.name = "io",
          .state = s,
          .in = directio_in,
          .out = directio_out,
          .clock = binding_monotonic_ms,
          .release = directio_release,
          .lpt_table = {base, 0, 0, 0},
          .error = {},
          .data_output_only = false};
    snprintf(b->description, sizeof b->description, "direct port I/O at 0x%X", base);
    return true;
}

#else

bool directio_open(const char *arg, port_binding *b) {
    binding_fail(b,
                 "SMLINK_PORT: direct port I/O (io:%s) is not available on this system (use "
                 "ppdev:/dev/parportN)",
                 arg);
    return false;
}

#endif
