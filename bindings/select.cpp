/*
 * Turns an SMLINK_PORT setting into a port_binding and holds the process's one active binding.
 * binding_select_once reads the environment, binding_select finds the opener by prefix and runs
 * it, and port_install stores the result and arranges its release at exit. A failed selection
 * yields the "none" binding with a message in error, so in, out and clock remain callable.
 * binding_file parses the same setting on its own, opening nothing, to name the files involved.
 */
#include "binding.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "simcard.h"
#include "directio.h"
#include "ppdev.h"

namespace {

struct binding_entry {
    const char *prefix; // matched against the start of SMLINK_PORT
    bool (*open)(const char *arg, port_binding *b);
};

// "none" takes nothing after it.
bool open_none(const char *arg, port_binding *b) {
    // The table compares prefixes only, so a setting such as "nonesuch" also arrives here and has
    // to be turned down by its tail.
    binding_none(b);
    if (*arg == '\0') return true;
    binding_fail(b,
                 "SMLINK_PORT: unknown port \"none%s\" (use ppdev:/dev/parportN, io:0xBASE, "
                 "sim:IMAGE or none)",
                 arg);
    return false;
}

const binding_entry entries[] = {
    {"none", open_none},
    {"sim:", sim_open},
    {"ppdev:", ppdev_open},
    {"io:", directio_open},
};

// The function-local static fixes the origin at the first call, even if that call comes from
// another unit's static initialization before program_start is set.
timespec start_time() {
    static timespec start = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    return start;
}

// Record the start instant during program start-up.
const timespec program_start = start_time();

} // namespace

int32_t binding_monotonic_ms(void *) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec start = start_time();
    // The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 2.1 s is
    // 1000 - 800 = 200 ms. The 32-bit result wraps after about 24.8 days.
    int64_t ms =
        (int64_t(now.tv_sec) - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    return int32_t(ms);
}

static uint8_t none_in(void *, uint16_t) {
    return 0xFF;
}
static void none_out(void *, uint16_t, uint8_t) {}

void binding_none(port_binding *b) {
    *b = {.name = "none",
          .state = nullptr,
          .in = none_in,
          .out = none_out,
          .clock = binding_monotonic_ms,
          .release = nullptr,
          .lpt_table = {0, 0, 0, 0},
          .error = {},
          .data_output_only = false};
}

void binding_fail(port_binding *b, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(b->error, sizeof b->error, fmt, ap);
    va_end(ap);
}

port_binding binding_active{};
bool binding_ready = false;

static void release_at_exit() {
    binding_release();
}

void binding_release() {
    if (!binding_ready) return;
    // Clearing the flag before the callback makes a nested or later call return at once, so one
    // installed binding is released once. Resetting to "none" afterwards drops the stale state
    // pointer.
    binding_ready = false;
    if (binding_active.release) binding_active.release(binding_active.state);
    binding_none(&binding_active);
}

// The old binding is released before the new one is copied in, and the exit handler is registered
// on the first call only. b must not point at binding_active, which the release resets.
void port_install(const port_binding *b) {
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(release_at_exit);
    }
    binding_release();
    binding_active = *b;
    binding_ready = true;
}

// Does nothing when a binding is already installed, such as a scripted port. A failed selection is
// installed too, so it is not tried again.
void binding_select_once() {
    if (binding_ready) return;
    port_binding b{};
    binding_select(getenv("SMLINK_PORT"), &b);
    port_install(&b);
}

void binding_one_line(char *text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 paths, from comparing as negative and being
    // replaced where char is signed.
    for (char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
}

static void select_binding(const char *setting, port_binding *b) {
    binding_none(b);
    // Unset (or empty): the first parallel port through ppdev.
    if (!setting || !*setting) setting = "ppdev:";
    for (const binding_entry &e : entries) {
        size_t n = strlen(e.prefix);
        if (strncmp(setting, e.prefix, n) == 0) {
            // The opener fills a separate binding, so after a failure only its error text reaches
            // the caller and no half-filled fields do.
            port_binding tried{};
            binding_none(&tried);
            if (e.open(setting + n, &tried)) {
                *b = tried;
            } else {
                char why[sizeof b->error];
                snprintf(why, sizeof why, "%s", tried.error);
                binding_none(b);
                snprintf(b->error, sizeof b->error, "%s", why);
            }
            return;
        }
    }
    binding_fail(
        b,
        "SMLINK_PORT: unknown port \"%s\" (use ppdev:/dev/parportN, io:0xBASE, sim:IMAGE or none)",
        setting);
}

void binding_select(const char *setting, port_binding *b) {
    select_binding(setting, b);
    binding_one_line(b->error);
}

// Writes the path of file number n, counted from 0, and returns false when there is none. For
// "sim:card.img,trace=t.log", 0 gives card.img, 1 gives t.log and 2 gives false.
bool binding_file(const char *setting, int n, char *path, size_t size) {
    if (!setting || !*setting) setting = "ppdev:";
    if (strncmp(setting, "ppdev:", 6) == 0) {
        if (n != 0) return false;
        snprintf(path, size, "%s", setting[6] ? setting + 6 : PPDEV_DEFAULT_DEVICE);
        return *path != '\0';
    }
    if (strncmp(setting, "sim:", 4) != 0) return false;
    // The image first, then each option that names a file the card writes.
    const char *const image = setting + 4;
    int index = 0;
    for (const char *item = image;; item += strcspn(item, ",") + 1) {
        const size_t len = strcspn(item, ",");
        size_t key = 0;
        for (const char *k : {"trace=", "stats=", "vcd="})
            if (item != image && strncmp(item, k, strlen(k)) == 0) key = strlen(k);
        // The first item is the image even if it begins like an option. Options that name no file
        // are passed over without using up a number.
        if (item == image || key != 0) {
            if (index++ == n) {
                snprintf(path, size, "%.*s", int(len - key), item + key);
                return *path != '\0';
            }
        }
        if (item[len] != ',') return false;
    }
}
