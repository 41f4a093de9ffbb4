// Setting up and tearing down the simulated adapter and card: the option
// text, the card image file, the trace and the stats file.
//
// The card's flash is read into memory at the start and every erase or
// program is written through to the file at once, so the file always shows
// the card as it is (also after a run killed halfway), and a file cut short
// by someone else during the run cannot fault the program the way a mapping
// would. The file is locked for the run: one program at a time per card.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim.h"
#include "sim_ecc.h"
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

// "MM:DD": the maker and device codes of the card's ID, two hex digits each.
bool parse_id(const std::string &text, uint8_t *id) {
    if (text.size() != 5 || text[2] != ':') return false;
    for (size_t i : {size_t(0), size_t(1), size_t(3), size_t(4)})
        if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
    id[0] = uint8_t(strtoul(text.substr(0, 2).c_str(), nullptr, 16));
    id[1] = uint8_t(strtoul(text.substr(3, 2).c_str(), nullptr, 16));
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
        {"readonly", &sim_state::read_only},      {"spp", &sim_state::spp},
        {"create", &sim_state::create},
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
    } else if (name == "busy-reads") {
        known = true;
        good = parse_number(value, INT32_MAX, &n);
        if (good) s->busy_reads = int64_t(n);
    } else if (name == "power-cut") {
        known = true;
        good = parse_number(value, UINT32_MAX, &n) && n > 0;
        if (good) s->power_cut_at = n;
    } else if (name == "access-ns") {
        known = true;
        good = parse_number(value, 1000000000, &n);
        if (good) s->access_ns = n;
    } else if (name == "id") {
        known = true;
        good = parse_id(value, s->card_id);
    } else if (name == "trace" || name == "stats" || name == "vcd") {
        // Opened once the card image is open and locked, so that none of them
        // can be the image, nor a file another run on the card is writing.
        known = true;
        good = !value.empty();
        if (good)
            (name == "trace"   ? s->trace_path
             : name == "stats" ? s->stats_path
                               : s->vcd_path) = value;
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

// Opens the image for reading and writing; one it may not write is opened
// for reading only, and its erases and programs then fail.
int open_image(sim_state *s) {
    const char *path = s->path.c_str();
    if (s->read_only) return open(path, O_RDONLY | O_CLOEXEC);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = open(path, O_RDONLY | O_CLOEXEC);
        s->file_read_only = fd >= 0;
    }
    return fd;
}

bool read_all(int fd, uint8_t *to, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, to + got, len - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = 0;
            return false;
        }
        got += size_t(n);
    }
    return true;
}

// Whether a file name ends as the data-only images of SD-card devices and
// emulators do (.mc2, .vmc, .bin, .mcd, in any case). The simulator keeps
// its own copy of this, as of the ECC: it stands for hardware, not for the
// library.
bool names_data_only_image(const char *path) {
    const char *dot = strrchr(path, '.');
    if (!dot || strchr(dot, '/')) return false;
    for (const char *ending : {".mc2", ".vmc", ".bin", ".mcd"})
        if (strcasecmp(dot, ending) == 0) return true;
    return false;
}

// Makes a missing image as an erased card: every byte 0xFF, the data bytes
// alone for a name that promises that layout (.mc2, .vmc, .bin, .mcd). An
// image that exists is left as it is. False with err set when it can not be
// made; a part made is removed.
bool create_missing_image(const sim_state *s, char *err, size_t errlen) {
    const char *path = s->path.c_str();
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return true;
        set_error(err, errlen, "cannot create card image \"%s\": %s", path, strerror(errno));
        return false;
    }
    const size_t size =
        names_data_only_image(path) ? DATA_IMAGE_BYTES : IMAGE_BYTES;
    static uint8_t erased[PAGE_BYTES * PAGES_PER_BLOCK];
    memset(erased, 0xFF, sizeof erased);
    bool ok = true;
    for (size_t at = 0; ok && at < size;) {
        const ssize_t n = write(fd, erased, std::min(sizeof erased, size - at));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += size_t(n);
    }
    const int why = ok ? 0 : errno;
    if (close(fd) != 0 && ok) ok = false;
    if (!ok) {
        unlink(path);
        set_error(err, errlen, "cannot create card image \"%s\": %s", path,
                  strerror(why ? why : EIO));
    }
    return ok;
}

bool load_image(sim_state *s, struct stat *st, char *err, size_t errlen) {
    const char *path = s->path.c_str();
    if (s->create && !create_missing_image(s, err, errlen)) return false;
    s->fd = open_image(s);
    if (s->fd < 0) {
        set_error(err, errlen, "cannot open card image \"%s\": %s", path, strerror(errno));
        return false;
    }
    if (flock(s->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            set_error(err, errlen,
                      "card image \"%s\" is in use by another program (one run at a time on a "
                      "card)",
                      path);
        else
            set_error(err, errlen, "cannot lock card image \"%s\": %s", path, strerror(errno));
        return false;
    }
    if (fstat(s->fd, st) != 0 || !S_ISREG(st->st_mode)) {
        set_error(err, errlen, "card image \"%s\" is not a regular file", path);
        return false;
    }
    if (st->st_size != off_t(IMAGE_BYTES) && st->st_size != off_t(DATA_IMAGE_BYTES)) {
        set_error(err, errlen,
                  "card image \"%s\" must be %u bytes (or %u bytes of data only), not %lld", path,
                  IMAGE_BYTES, DATA_IMAGE_BYTES, (long long)st->st_size);
        return false;
    }
    s->data_only = st->st_size == off_t(DATA_IMAGE_BYTES);
    s->file_bytes = uint32_t(st->st_size);
    s->mem = static_cast<uint8_t *>(malloc(IMAGE_BYTES));
    if (!s->mem) {
        set_error(err, errlen, "no memory for card image \"%s\"", path);
        return false;
    }
    if (!read_all(s->fd, s->mem, s->file_bytes)) {
        set_error(err, errlen, "cannot read card image \"%s\": %s", path,
                  errno ? strerror(errno) : "file cut short");
        return false;
    }
    if (s->data_only) {
        // Each page made from its data with the card's own ECC, in place
        // from the last page down (a page's data never lies
        // beyond where the page itself goes).
        uint8_t data[DATA_PAGE_BYTES];
        for (uint32_t p = PAGES; p-- > 0;) {
            memcpy(data, s->mem + size_t(p) * DATA_PAGE_BYTES, DATA_PAGE_BYTES);
            sim_ecc_make_page(s->mem + size_t(p) * PAGE_BYTES, data);
        }
    }
    return true;
}

// Creates the trace, waveform or stats file named by an option, refusing the card
// image itself (also by another name): opening it for writing would empty it.
FILE *create_output(const sim_state *s, const struct stat &image, const char *what,
                    const std::string &name, char *err, size_t errlen) {
    struct stat st {};
    if (stat(name.c_str(), &st) == 0 && st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
        set_error(err, errlen, "%s file \"%s\" is the card image \"%s\"", what, name.c_str(),
                  s->path.c_str());
        return nullptr;
    }
    FILE *f = fopen(name.c_str(), "we");
    if (!f)
        set_error(err, errlen, "cannot create %s file \"%s\": %s", what, name.c_str(),
                  strerror(errno));
    return f;
}

bool open_outputs(sim_state *s, const struct stat &image, char *err, size_t errlen) {
    if (!s->trace_path.empty()) {
        s->trace = create_output(s, image, "trace", s->trace_path, err, errlen);
        if (!s->trace) return false;
        setvbuf(s->trace, nullptr, _IOFBF, 1 << 20);
        s->tracing = true;
    }
    if (!s->vcd_path.empty()) {
        s->vcd = create_output(s, image, "waveform", s->vcd_path, err, errlen);
        if (!s->vcd) return false;
        setvbuf(s->vcd, nullptr, _IOFBF, 1 << 20);
        s->tracing = true;
    }
    if (!s->stats_path.empty()) {
        // Created now so that a bad path shows before the run starts.
        FILE *f = create_output(s, image, "stats", s->stats_path, err, errlen);
        if (!f) return false;
        fclose(f);
    }
    return true;
}

// The path may hold any byte: control characters show as '?' so that a
// message naming it stays one line.
void one_line(char *text) {
    for (char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) *p = '?';
}

__attribute__((format(printf, 2, 3))) void lose_image(sim_state *s, const char *fmt, ...) {
    if (s->image_lost) return;
    s->image_lost = true;
    // The card stops answering: every later operation times out.
    s->always_busy = true;
    char why[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    char line[4400];
    snprintf(line, sizeof line, "sim: card image \"%s\" %s; the card no longer answers",
             s->path.c_str(), why);
    one_line(line);
    fprintf(stderr, "%s\n", line);
}

void free_state(sim_state *s) {
    free(s->mem);
    if (s->fd >= 0) close(s->fd);
    if (s->trace) fclose(s->trace);
    vcd_close(s);
    delete s;
}

} // namespace

bool simint::image_intact(sim_state *s) {
    if (s->image_lost) return false;
    struct stat st {};
    if (fstat(s->fd, &st) != 0) {
        lose_image(s, "cannot be examined: %s", strerror(errno));
        return false;
    }
    if (st.st_size != off_t(s->file_bytes)) {
        lose_image(s, "was changed to %lld bytes by another program", (long long)st.st_size);
        return false;
    }
    return true;
}

// A limit on the size of the program's files (RLIMIT_FSIZE) refuses writes
// past it even within the file; the card is no file of the program's, so
// its bytes then go through a mapping of just that range, which the limit
// does not cover. The file's size was checked just before.
static bool write_mapped(sim_state *s, const uint8_t *from, size_t offset, size_t len) {
    auto page = size_t(sysconf(_SC_PAGESIZE));
    size_t start = offset / page * page;
    size_t span = offset + len - start;
    void *m = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, off_t(start));
    if (m == MAP_FAILED) {
        lose_image(s, "cannot be written: %s", strerror(errno));
        return false;
    }
    memcpy(static_cast<uint8_t *>(m) + (offset - start), from, len);
    munmap(m, span);
    return true;
}

// Writes len bytes from `from` to the file at offset.
static bool write_through(sim_state *s, const uint8_t *from, size_t offset, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(s->fd, from + done, len - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EFBIG) return write_mapped(s, from + done, offset + done, len - done);
        if (n <= 0) {
            lose_image(s, "cannot be written: %s", n < 0 ? strerror(errno) : "no space");
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool simint::store(sim_state *s, size_t offset, size_t len) {
    if (s->read_only || s->file_read_only || len == 0) return true;
    if (!image_intact(s)) return false;
    if (!s->data_only) return write_through(s, s->mem + offset, offset, len);
    // A data-only file keeps the data bytes of every page the change touches
    // (the spare bytes have no place in it), a block's worth at a time.
    uint8_t data[PAGES_PER_BLOCK * DATA_PAGE_BYTES];
    auto page = uint32_t(offset / PAGE_BYTES);
    const auto last = uint32_t((offset + len - 1) / PAGE_BYTES);
    while (page <= last) {
        const uint32_t n = last - page + 1 < PAGES_PER_BLOCK ? last - page + 1 : PAGES_PER_BLOCK;
        for (uint32_t i = 0; i < n; i++)
            memcpy(data + size_t(i) * DATA_PAGE_BYTES, s->mem + size_t(page + i) * PAGE_BYTES,
                   DATA_PAGE_BYTES);
        if (!write_through(s, data, size_t(page) * DATA_PAGE_BYTES, size_t(n) * DATA_PAGE_BYTES))
            return false;
        page += n;
    }
    return true;
}

// Says once that the image may not be written, when the first erase or
// program fails for it.
void simint::tell_read_only(sim_state *s) {
    if (s->told_read_only) return;
    s->told_read_only = true;
    char line[4400];
    snprintf(line, sizeof line,
             "sim: card image \"%s\" is read-only; every erase and program on it fails",
             s->path.c_str());
    one_line(line);
    fprintf(stderr, "%s\n", line);
}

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
    struct stat image {};
    if (!load_image(s, &image, err, errlen) || !open_outputs(s, image, err, errlen)) {
        free_state(s);
        return nullptr;
    }
    if (s->vcd) vcd_start(s);
    return s;
}

void sim_destroy(sim_state *s) {
    if (!s) return;
    if (!s->stats_path.empty()) {
        if (FILE *f = fopen(s->stats_path.c_str(), "w")) {
            fprintf(f,
                    "port accesses: %" PRIu64 "\nvirtual time: %" PRIu64 " us\n"
                    "protocol violations: %" PRIu64 "\nerases and programs: %" PRIu64 "\n",
                    s->accesses, sim_now_ns(s) / 1000, s->violations, s->operations);
            fclose(f);
        }
    }
    free_state(s);
}
