// A preloaded observer of the calls that make a file replacement durable:
// fsync, fdatasync, rename and renameat each add one line to a log, so a
// test can see that the new file reaches the disk before it takes the old
// one's place, and that the folder follows. It can also refuse the rename,
// as a folder that lets files be created but not replaced would, and fail
// the close of a file written to, as a disk that reports a late write error
// (EIO) at the close would.
//
// Environment:
//   SMLINK_CALLS_LOG     file that receives the lines:
//                          "fsync file NAME" / "fsync folder NAME"
//                          "rename FROM TO" (last path components only),
//                          after "locked TO" when an existing TO is
//                          held locked (flock) at that moment
//   SMLINK_CALLS_REFUSE  calls to refuse, separated by commas:
//                          "rename": every rename fails with EPERM
//                          "fclose": fclose of a regular file open for
//                          writing closes it and fails with EIO
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

template <typename F> F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char *last_part(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

void log_line(const char *a, const char *b, const char *c) {
    const char *path = getenv("SMLINK_CALLS_LOG");
    if (!path) return;
    int saved = errno;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[1024];
        int n = snprintf(line, sizeof line, "%s %s %s\n", a, b, c);
        if (n > 0 && write(fd, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1) < 0) {
        }
        close(fd);
    }
    errno = saved;
}

void log_sync(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    struct stat st {};
    bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    log_line("fsync", folder ? "folder" : "file", last_part(target));
}

bool refuses(const char *call) {
    const char *list = getenv("SMLINK_CALLS_REFUSE");
    const size_t length = strlen(call);
    for (const char *p = list; p && *p;) {
        const char *end = strchr(p, ',');
        const size_t n = end ? size_t(end - p) : strlen(p);
        if (n == length && strncmp(p, call, n) == 0) return true;
        p = end ? end + 1 : nullptr;
    }
    return false;
}

bool refuse_rename() {
    return refuses("rename");
}

// A stream whose close is failed: a regular file open for writing.
bool written_file(FILE *stream) {
    const int fd = stream ? fileno(stream) : -1;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// "locked TO" when the existing file TO is held locked: a lock of its own
// on a new open of the file fails then.
void log_lock(int dir, const char *name) {
    const int saved = errno;
    const int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            log_line("locked", last_part(name), "");
        close(fd);
    }
    errno = saved;
}

} // namespace

SHIM_EXPORT int fsync(int fd) {
    log_sync(fd);
    return real<int (*)(int)>("fsync")(fd);
}

SHIM_EXPORT int fdatasync(int fd) {
    log_sync(fd);
    return real<int (*)(int)>("fdatasync")(fd);
}

SHIM_EXPORT int rename(const char *from, const char *to) {
    log_line("rename", last_part(from), last_part(to));
    if (refuse_rename()) {
        errno = EPERM;
        return -1;
    }
    return real<int (*)(const char *, const char *)>("rename")(from, to);
}

SHIM_EXPORT int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    log_lock(to_dir, to);
    log_line("rename", last_part(from), last_part(to));
    if (refuse_rename()) {
        errno = EPERM;
        return -1;
    }
    return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
                                                                           to);
}

SHIM_EXPORT int fclose(FILE *stream) {
    const bool fail = refuses("fclose") && written_file(stream);
    const int result = real<int (*)(FILE *)>("fclose")(stream);
    if (!fail) return result;
    errno = EIO;
    return EOF;
}
