// Setting up and tearing down the simulated adapter and card: the option
// text, the card image mapping, the trace and the stats file.
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim.h"
#include "sim_state.h"

using namespace simint;

namespace {

__attribute__((format(printf, 3, 4))) void set_error(char *err, size_t errlen, const char *fmt,
                                                     ...) {
    if (!err || errlen == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errlen, fmt, ap);
    va_end(ap);
}

// A decimal number of at most max, the whole text.
bool parse_number(const std::string &text, uint64_t max, uint64_t *out) {
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

struct fault_option {
    const char *name;
    fault_kind kind;
    uint64_t max_target;
};

const fault_option fault_options[] = {
    {"erase-fails", FAULT_ERASE_FAIL, PAGES / PAGES_PER_BLOCK - 1},
    {"program-fails", FAULT_PROGRAM_FAIL, PAGES - 1},
    {"erase-timeout", FAULT_ERASE_TIMEOUT, PAGES / PAGES_PER_BLOCK - 1},
    {"program-timeout", FAULT_PROGRAM_TIMEOUT, PAGES - 1},
    {"read-timeout", FAULT_READ_TIMEOUT, PAGES - 1},
};

// Applies one option; false with err set when it is unknown or bad.
bool apply_option(sim_state *s, const std::string &opt, char *err, size_t errlen) {
    size_t eq = opt.find('=');
    std::string name = opt.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : opt.substr(eq + 1);
    bool has_value = eq != std::string::npos;

    struct flag_option {
        const char *name;
        bool sim_state::*flag;
    };
    static const flag_option flags[] = {
        {"nocard", &sim_state::no_card},          {"noadapter", &sim_state::no_adapter},
        {"nobytemode", &sim_state::no_byte_mode}, {"busy", &sim_state::always_busy},
        {"readonly", &sim_state::read_only},
    };
    uint64_t n = 0;
    bool known = false;
    bool good = false;
    for (const flag_option &f : flags) {
        if (name != f.name) continue;
        known = true;
        good = !has_value;
        s->*f.flag = true;
    }
    if (known) {
    } else if (name == "connect-fails") {
        known = true;
        good = parse_number(value, INT32_MAX, &n);
        if (good) s->connect_fails = int64_t(n);
    } else if (name == "access-ns") {
        known = true;
        good = parse_number(value, 1000000000, &n);
        if (good) s->access_ns = n;
    } else if (name == "trace" || name == "stats") {
        known = true;
        good = !value.empty();
        if (good && name == "trace") {
            if (s->trace) fclose(s->trace);
            s->trace = fopen(value.c_str(), "w");
            if (!s->trace) {
                set_error(err, errlen, "cannot create trace file \"%s\": %s", value.c_str(),
                          strerror(errno));
                return false;
            }
            setvbuf(s->trace, nullptr, _IOFBF, 1 << 20);
            s->tracing = true;
        } else if (good) {
            // Created now so that a bad path shows before the run starts.
            FILE *f = fopen(value.c_str(), "w");
            if (!f) {
                set_error(err, errlen, "cannot create stats file \"%s\": %s", value.c_str(),
                          strerror(errno));
                return false;
            }
            fclose(f);
            s->stats_path = value;
        }
    } else if (name == "weak-bit") {
        // P:BYTE:BIT[:N]
        known = true;
        std::vector<std::string> fields;
        for (size_t from = 0;;) {
            size_t colon = value.find(':', from);
            fields.push_back(value.substr(from, colon == std::string::npos ? colon : colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        const size_t have = fields.size();
        uint64_t page = 0, byte = 0, bit = 0, times = 0;
        good = (have == 3 || have == 4) && parse_number(fields[0], PAGES - 1, &page) &&
               parse_number(fields[1], PAGE_BYTES - 1, &byte) && parse_number(fields[2], 7, &bit) &&
               (have == 3 || parse_number(fields[3], INT32_MAX, &times));
        if (good)
            s->faults.push_back({FAULT_WEAK_BIT, uint32_t(page), have == 4 ? int64_t(times) : -1,
                                 uint16_t(byte), uint8_t(bit)});
    } else {
        for (const fault_option &f : fault_options) {
            if (name != f.name) continue;
            known = true;
            size_t colon = value.find(':');
            uint64_t target = 0, count = 0;
            good = parse_number(value.substr(0, colon), f.max_target, &target);
            int64_t remaining = -1;
            if (good && colon != std::string::npos) {
                good = parse_number(value.substr(colon + 1), INT32_MAX, &count);
                remaining = int64_t(count);
            }
            if (good) s->faults.push_back({f.kind, uint32_t(target), remaining, 0, 0});
            break;
        }
    }
    if (!known) {
        set_error(err, errlen, "unknown simulated card option \"%s\"", opt.c_str());
        return false;
    }
    if (!good) {
        set_error(err, errlen, "bad value in simulated card option \"%s\"", opt.c_str());
        return false;
    }
    return true;
}

bool map_image(sim_state *s, char *err, size_t errlen) {
    const char *path = s->path.c_str();
    s->fd = open(path, s->read_only ? O_RDONLY : O_RDWR);
    if (s->fd < 0) {
        set_error(err, errlen, "cannot open card image \"%s\": %s", path, strerror(errno));
        return false;
    }
    struct stat st {};
    if (fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != off_t(IMAGE_BYTES)) {
        set_error(err, errlen, "card image \"%s\" must be %u bytes", path, IMAGE_BYTES);
        return false;
    }
    // A private mapping keeps the card's changes in memory only.
    void *m = mmap(nullptr, IMAGE_BYTES, PROT_READ | PROT_WRITE,
                   s->read_only ? MAP_PRIVATE : MAP_SHARED, s->fd, 0);
    if (m == MAP_FAILED) {
        set_error(err, errlen, "cannot map card image \"%s\": %s", path, strerror(errno));
        return false;
    }
    s->mem = static_cast<uint8_t *>(m);
    return true;
}

void free_state(sim_state *s) {
    if (s->mem) munmap(s->mem, IMAGE_BYTES);
    if (s->fd >= 0) close(s->fd);
    if (s->trace) fclose(s->trace);
    delete s;
}

} // namespace

sim_state *sim_create(const char *arg, char *err, size_t errlen) {
    set_error(err, errlen, "%s", "");
    auto *s = new sim_state;
    std::string text = arg ? arg : "";
    size_t comma = text.find(',');
    s->path = text.substr(0, comma);
    if (s->path.empty()) {
        set_error(err, errlen, "no card image given (sim:IMAGE[,OPTION...])");
        free_state(s);
        return nullptr;
    }
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        std::string opt =
            text.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        comma = next;
        if (opt.empty()) continue;
        if (!apply_option(s, opt, err, errlen)) {
            free_state(s);
            return nullptr;
        }
    }
    if (!map_image(s, err, errlen)) {
        free_state(s);
        return nullptr;
    }
    return s;
}

void sim_destroy(sim_state *s) {
    if (!s) return;
    if (s->mem && s->modified && !s->read_only) msync(s->mem, IMAGE_BYTES, MS_SYNC);
    if (!s->stats_path.empty()) {
        if (FILE *f = fopen(s->stats_path.c_str(), "w")) {
            fprintf(f,
                    "port accesses: %" PRIu64 "\nvirtual time: %" PRIu64 " us\n"
                    "protocol violations: %" PRIu64 "\n",
                    s->accesses, sim_now_ns(s) / 1000, s->violations);
            fclose(f);
        }
    }
    free_state(s);
}
