// A stand-in for the kernel's ppdev driver, for tests: preloaded into a tool
// (LD_PRELOAD), it answers open, ioctl and close for one chosen device path
// and drives the simulated adapter and card with every register access, so
// the ppdev binding runs unchanged on a machine without a parallel port.
//
// Environment:
//   SMLINK_SHIM_DEVICE  the device path it stands in for (nothing else is
//                       touched; every other path goes to the real system)
//   SMLINK_SHIM_SIM     the simulated card: IMAGE[,OPTION...] as after "sim:"
//   SMLINK_SHIM_LOG     file that receives one line per open, management
//                       ioctl (PPEXCL, PPCLAIM, PPRELEASE, ...), misuse and
//                       close, and the register ioctl counts at close
//   SMLINK_SHIM_FAIL    step=ERRNO[,...] makes a step fail the way the
//                       kernel would: open, excl, claim (e.g. claim=EBUSY)
//   SMLINK_SHIM_MODES   the port's modes as PPGETMODES reports them, a
//                       number (default 0x3: PCSPP and TRISTATE, a
//                       bidirectional port; 0x1 is a port without it)
//
// It behaves as the driver does where the binding could go wrong: register
// ioctls need the port claimed, PPWCONTROL takes only the four control
// lines, PPRCONTROL reports those four lines as last written, the data
// direction is set only through PPDATADIR, and a close releases a port that
// is still claimed.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <unistd.h>

#include "sim.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using open_fn = int (*)(const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);

template <typename F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct errno_name {
    const char *name;
    int value;
};
const errno_name errno_names[] = {
    {"EACCES", EACCES}, {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EBUSY", EBUSY},
    {"ENXIO", ENXIO},   {"ENODEV", ENODEV}, {"ENOTTY", ENOTTY}, {"EIO", EIO},
};

const char *errno_text(int e) {
    for (const errno_name &n : errno_names)
        if (n.value == e) return n.name;
    return "E?";
}

// Register ioctls counted for the closing log line.
enum counter { C_WDATA, C_RDATA, C_RSTATUS, C_WCONTROL, C_RCONTROL, C_DATADIR, C_COUNT };
const char *const counter_names[C_COUNT] = {"PPWDATA",    "PPRDATA",    "PPRSTATUS",
                                            "PPWCONTROL", "PPRCONTROL", "PPDATADIR"};

struct shim_state {
    int fd = -1; // the open stand-in device (a descriptor of /dev/null)
    sim_state *sim = nullptr;
    bool exclusive = false;
    bool claimed = false;
    uint8_t control = 0x0C; // the four control lines as last written
    uint8_t reverse = 0;    // data direction: 1 = input
    long counts[C_COUNT] = {};
} shim;

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...) {
    const char *path = getenv("SMLINK_SHIM_LOG");
    if (!path || !*path) return;
    FILE *f = fopen(path, "ae");
    if (!f) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

// The errno that SMLINK_SHIM_FAIL gives for a step, or 0.
int injected(const char *step) {
    const char *setting = getenv("SMLINK_SHIM_FAIL");
    if (!setting) return 0;
    size_t n = strlen(step);
    for (const char *p = setting; p && *p; p = strchr(p, ',') ? strchr(p, ',') + 1 : nullptr) {
        if (strncmp(p, step, n) != 0 || p[n] != '=') continue;
        const char *e = p + n + 1;
        for (const errno_name &en : errno_names) {
            size_t len = strlen(en.name);
            if (strncmp(e, en.name, len) == 0 && (e[len] == ',' || e[len] == '\0')) return en.value;
        }
        return EIO;
    }
    return 0;
}

bool is_device(const char *path) {
    const char *dev = getenv("SMLINK_SHIM_DEVICE");
    return path && dev && *dev && strcmp(path, dev) == 0;
}

int fail(int e) {
    errno = e;
    return -1;
}

int open_device(const char *path) {
    if (shim.fd >= 0) {
        // One open at a time, as with an exclusive port.
        log_line("open %s -> EBUSY (already open)", path);
        return fail(EBUSY);
    }
    if (int e = injected("open")) {
        log_line("open %s -> %s", path, errno_text(e));
        return fail(e);
    }
    const char *setting = getenv("SMLINK_SHIM_SIM");
    char err[256] = "";
    sim_state *sim = sim_create(setting ? setting : "", err, sizeof err);
    if (!sim) {
        fprintf(stderr, "ppdev shim: %s\n", err);
        log_line("open %s -> EIO (%s)", path, err);
        return fail(EIO);
    }
    int fd = real<open_fn>("open")("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        sim_destroy(sim);
        return -1;
    }
    shim = shim_state{};
    shim.fd = fd;
    shim.sim = sim;
    log_line("open %s", path);
    return fd;
}

void out_control() {
    sim_out(shim.sim, 2, uint8_t(shim.control | (shim.reverse ? 0x20 : 0x00)));
}

int device_ioctl(unsigned long request, void *arg) {
    auto *byte = static_cast<unsigned char *>(arg);
    switch (request) {
    case PPEXCL:
        if (shim.claimed) {
            log_line("PPEXCL -> EINVAL (after PPCLAIM)");
            return fail(EINVAL);
        }
        if (int e = injected("excl")) {
            log_line("PPEXCL -> %s", errno_text(e));
            return fail(e);
        }
        shim.exclusive = true;
        log_line("PPEXCL");
        return 0;
    case PPCLAIM:
        if (shim.claimed) {
            log_line("PPCLAIM -> EINVAL (already claimed)");
            return fail(EINVAL);
        }
        if (int e = injected("claim")) {
            log_line("PPCLAIM -> %s", errno_text(e));
            return fail(e);
        }
        shim.claimed = true;
        log_line("PPCLAIM");
        return 0;
    case PPGETMODES: {
        // Answered without a claim, as the driver does.
        const char *modes = getenv("SMLINK_SHIM_MODES");
        *static_cast<unsigned int *>(arg) =
            modes && *modes ? unsigned(strtoul(modes, nullptr, 0))
                            : unsigned(PARPORT_MODE_PCSPP | PARPORT_MODE_TRISTATE);
        return 0;
    }
    case PPRELEASE:
        if (!shim.claimed) {
            log_line("PPRELEASE -> EINVAL (not claimed)");
            return fail(EINVAL);
        }
        shim.claimed = false;
        log_line("PPRELEASE");
        return 0;
    default:
        break;
    }

    counter c = C_COUNT;
    switch (request) {
    case PPWDATA:
        c = C_WDATA;
        break;
    case PPRDATA:
        c = C_RDATA;
        break;
    case PPRSTATUS:
        c = C_RSTATUS;
        break;
    case PPWCONTROL:
        c = C_WCONTROL;
        break;
    case PPRCONTROL:
        c = C_RCONTROL;
        break;
    case PPDATADIR:
        c = C_DATADIR;
        break;
    default:
        log_line("ioctl 0x%lx -> EINVAL (not expected)", request);
        return fail(EINVAL);
    }
    if (!shim.claimed) {
        log_line("%s -> EINVAL (port not claimed)", counter_names[c]);
        return fail(EINVAL);
    }
    shim.counts[c]++;
    switch (c) {
    case C_WDATA:
        sim_out(shim.sim, 0, *byte);
        break;
    case C_RDATA:
        *byte = sim_in(shim.sim, 0);
        break;
    case C_RSTATUS:
        *byte = sim_in(shim.sim, 1);
        break;
    case C_WCONTROL:
        // The driver ignores everything but the four lines; asking it for
        // more is a fault of the caller.
        if (*byte & 0xF0) log_line("PPWCONTROL 0x%02X: bits beyond the control lines", *byte);
        shim.control = *byte & 0x0F;
        out_control();
        break;
    case C_RCONTROL:
        *byte = shim.control;
        break;
    case C_DATADIR:
        shim.reverse = *static_cast<int *>(arg) ? 1 : 0;
        out_control();
        break;
    case C_COUNT:
        break;
    }
    return 0;
}

void close_device() {
    if (shim.claimed) log_line("close while claimed (released by the driver)");
    log_line("close PPWDATA=%ld PPRDATA=%ld PPRSTATUS=%ld PPWCONTROL=%ld PPRCONTROL=%ld "
             "PPDATADIR=%ld",
             shim.counts[C_WDATA], shim.counts[C_RDATA], shim.counts[C_RSTATUS],
             shim.counts[C_WCONTROL], shim.counts[C_RCONTROL], shim.counts[C_DATADIR]);
    sim_destroy(shim.sim);
    int fd = shim.fd;
    shim = shim_state{};
    real<close_fn>("close")(fd);
}

int mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

} // namespace

SHIM_EXPORT int open(const char *path, int flags, ...) {
    if (is_device(path)) return open_device(path);
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return real<open_fn>("open")(path, flags, mode);
}

SHIM_EXPORT int open64(const char *path, int flags, ...) {
    if (is_device(path)) return open_device(path);
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return real<open_fn>("open64")(path, flags, mode);
}

SHIM_EXPORT int __open_2(const char *path, int flags) {
    if (is_device(path)) return open_device(path);
    return real<open2_fn>("__open_2")(path, flags);
}

SHIM_EXPORT int __open64_2(const char *path, int flags) {
    if (is_device(path)) return open_device(path);
    return real<open2_fn>("__open64_2")(path, flags);
}

SHIM_EXPORT int close(int fd) {
    if (fd >= 0 && fd == shim.fd) {
        close_device();
        return 0;
    }
    return real<close_fn>("close")(fd);
}

SHIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (fd >= 0 && fd == shim.fd) return device_ioctl(request, arg);
    return real<ioctl_fn>("ioctl")(fd, request, arg);
}
