#include "ppdev.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if __has_include(<linux/ppdev.h>)
#define SMLINK_HAVE_PPDEV 1
#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// What every "no port" line ends with: how to pick another port.
const char *const CHOOSE_HINT = "set SMLINK_PORT=ppdev:/dev/parportN, io:0xBASE or sim:IMAGE";

// The last path component, e.g. "parport1" for /dev/parport1.
const char *device_name(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool read_small_file(const char *path, char *text, size_t size) {
    FILE *f = fopen(path, "re");
    if (!f) return false;
    size_t got = fread(text, 1, size - 1, f);
    fclose(f);
    text[got] = '\0';
    return got > 0;
}

} // namespace

// /proc/sys/dev/parport/parportN/base-addr holds the base and the ECP base in
// decimal ("888\t1912"); the first number is the base.
uint16_t ppdev_base_from_sysctl(const char *text) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text || errno != 0 || v > 0xFFFF) return 0;
    return uint16_t(v);
}

// /proc/ioports lists "  0378-037a : parport0" (all zeros for unprivileged
// readers on some systems, which reads as "not known").
uint16_t ppdev_base_from_ioports(const char *text, const char *name) {
    size_t name_len = strlen(name);
    for (const char *line = text; line && *line;) {
        const char *eol = strchr(line, '\n');
        size_t len = eol ? size_t(eol - line) : strlen(line);
        const char *colon = static_cast<const char *>(memchr(line, ':', len));
        if (colon) {
            const char *owner = colon + 1;
            while (*owner == ' ') owner++;
            size_t owner_len = len - size_t(owner - line);
            if (owner_len == name_len && memcmp(owner, name, name_len) == 0) {
                char *end = nullptr;
                unsigned long v = strtoul(line, &end, 16);
                if (end != line && *end == '-' && v <= 0xFFFF) return uint16_t(v);
                return 0;
            }
        }
        line = eol ? eol + 1 : nullptr;
    }
    return 0;
}

uint16_t ppdev_base_address(const char *path) {
    const char *name = device_name(path);
    if (strncmp(name, "parport", 7) != 0 || name[7] == '\0') return 0;
    char file[512];
    char text[8192];
    snprintf(file, sizeof file, "/proc/sys/dev/parport/%s/base-addr", name);
    if (read_small_file(file, text, sizeof text)) {
        uint16_t base = ppdev_base_from_sysctl(text);
        if (base) return base;
    }
    if (read_small_file("/proc/ioports", text, sizeof text))
        return ppdev_base_from_ioports(text, name);
    return 0;
}

#ifdef SMLINK_HAVE_PPDEV

namespace {

struct ppdev_state {
    int fd;
    uint16_t base;
    bool claimed;
    // Control bit 5 (data direction) as last set: the kernel keeps the
    // direction apart from the control lines and does not report it back.
    uint8_t direction;
    // The four control lines as last written; -1 before the first write.
    int16_t lines;
};

uint8_t ppdev_in(void *state, uint16_t port) {
    auto *s = static_cast<ppdev_state *>(state);
    unsigned char v = 0xFF;
    // A failed ioctl (port gone) reads as all lines high: nothing answers.
    switch (uint16_t(port - s->base)) {
    case 0:
        if (ioctl(s->fd, PPRDATA, &v) != 0) v = 0xFF;
        break;
    case 1:
        if (ioctl(s->fd, PPRSTATUS, &v) != 0) v = 0xFF;
        break;
    case 2:
        // The driver reports only the four control lines (bits 0-3); bit 4
        // (interrupt enable) is never turned on here, so it reads as 0.
        if (ioctl(s->fd, PPRCONTROL, &v) != 0) v = 0x0F;
        v = uint8_t((v & 0x0F) | s->direction);
        break;
    default:
        break;
    }
    return uint8_t(v);
}

void set_direction(ppdev_state *s, uint8_t direction) {
    int reverse = direction ? 1 : 0;
    ioctl(s->fd, PPDATADIR, &reverse);
    s->direction = direction;
}

void ppdev_out(void *state, uint16_t port, uint8_t value) {
    auto *s = static_cast<ppdev_state *>(state);
    switch (uint16_t(port - s->base)) {
    case 0: {
        unsigned char v = value;
        ioctl(s->fd, PPWDATA, &v);
        break;
    }
    case 1:
        // The status register of a standard port is read-only, and the
        // driver offers no way to write it: the write is dropped.
        break;
    case 2: {
        // One control write on a PC port sets the lines and the data
        // direction together; the driver takes them in two calls. Turning
        // the data lines to input goes first and turning them back to output
        // goes last, so the port never drives the lines while the
        // peripheral may still be driving them. Bit 4 (interrupt enable)
        // stays off.
        // Setting the direction writes the control register with the lines
        // as they are, so a write that only turns the data lines to input
        // needs nothing more.
        unsigned char lines = value & 0x0F;
        auto direction = uint8_t(value & 0x20);
        if (direction && !s->direction) {
            set_direction(s, direction);
            if (s->lines == lines) break;
        }
        ioctl(s->fd, PPWCONTROL, &lines);
        s->lines = lines;
        if (!direction && s->direction) set_direction(s, direction);
        break;
    }
    default:
        break;
    }
}

void ppdev_release(void *state) {
    auto *s = static_cast<ppdev_state *>(state);
    if (s->claimed) ioctl(s->fd, PPRELEASE);
    close(s->fd);
    free(s);
}

} // namespace

bool ppdev_open(const char *path, port_binding *b) {
    if (!path || !*path) path = PPDEV_DEFAULT_DEVICE;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        switch (err) {
        case ENOENT:
            binding_fail(b,
                         "no parallel port LPT1: %s does not exist (load parport_pc and ppdev, "
                         "or %s)",
                         path, CHOOSE_HINT);
            break;
        case EACCES:
        case EPERM:
            binding_fail(b,
                         "no parallel port LPT1: permission denied on %s (add your user to the "
                         "lp group and log in again, run as root, or %s)",
                         path, CHOOSE_HINT);
            break;
        case ENXIO:
        case ENODEV:
            binding_fail(b, "no parallel port LPT1: no port behind %s (load parport_pc, or %s)",
                         path, CHOOSE_HINT);
            break;
        default:
            binding_fail(b, "no parallel port LPT1: cannot open %s: %s (%s)", path, strerror(err),
                         CHOOSE_HINT);
            break;
        }
        return false;
    }
    // Exclusive: no other driver may use the port while the adapter is
    // connected, since any foreign access would break the handshake.
    if (ioctl(fd, PPEXCL) != 0 || ioctl(fd, PPCLAIM) != 0) {
        int err = errno;
        close(fd);
        if (err == ENOTTY || err == EINVAL)
            binding_fail(b, "no parallel port LPT1: %s is not a parallel port device (%s)", path,
                         CHOOSE_HINT);
        else if (err == EBUSY || err == ENXIO)
            // With exclusive access asked for, the driver refuses the claim
            // while any other driver has the port registered.
            binding_fail(b,
                         "no parallel port LPT1: %s is busy: another driver holds the port "
                         "(unload the lp printer driver with \"rmmod lp\", or %s)",
                         path, CHOOSE_HINT);
        else
            binding_fail(b, "no parallel port LPT1: cannot claim %s: %s (%s)", path, strerror(err),
                         CHOOSE_HINT);
        return false;
    }

    auto *s = static_cast<ppdev_state *>(calloc(1, sizeof(ppdev_state)));
    if (!s) {
        ioctl(fd, PPRELEASE);
        close(fd);
        binding_fail(b, "no parallel port LPT1: out of memory");
        return false;
    }
    // A port without bidirectional support ignores PPDATADIR and keeps
    // driving the data lines. A driver that cannot tell the modes is taken
    // at its word when byte mode is asked for.
    unsigned int modes = 0;
    bool output_only = ioctl(fd, PPGETMODES, &modes) == 0 && !(modes & PARPORT_MODE_TRISTATE);
    uint16_t base = ppdev_base_address(path);
    s->fd = fd;
    s->base = base ? base : PPDEV_NOMINAL_BASE;
    s->claimed = true;
    s->lines = -1;
    // Start from a known direction: data lines as output, as after a
    // disconnect.
    set_direction(s, 0);

    *b = {.name = "ppdev",
          .state = s,
          .in = ppdev_in,
          .out = ppdev_out,
          .clock = binding_monotonic_ms,
          .release = ppdev_release,
          .lpt_table = {s->base, 0, 0, 0},
          .error = {},
          .data_output_only = output_only};
    snprintf(b->description, sizeof b->description, "ppdev device %s", path);
    return true;
}

#else

bool ppdev_open(const char *path, port_binding *b) {
    binding_fail(b, "no parallel port LPT1: ppdev (%s) is not available on this system (%s)",
                 path && *path ? path : PPDEV_DEFAULT_DEVICE, CHOOSE_HINT);
    return false;
}

#endif
