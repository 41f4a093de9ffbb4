// A preloaded observer of the calls that make a file replacement durable:
// fsync, fdatasync, rename and renameat each add one line to a log, so a
// test can see that the new file reaches the disk before it takes the old
// one's place, and that the folder follows. It can also refuse the rename,
// as a folder that lets files be created but not replaced would.
//
// Environment:
//   SMLINK_CALLS_LOG     file that receives the lines:
//                          "fsync file NAME" / "fsync folder NAME"
//                          "rename FROM TO" (last path components only)
//   SMLINK_CALLS_REFUSE  "rename": every rename fails with EPERM
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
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

bool refuse_rename() {
    const char *refuse = getenv("SMLINK_CALLS_REFUSE");
    return refuse && strcmp(refuse, "rename") == 0;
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
    log_line("rename", last_part(from), last_part(to));
    if (refuse_rename()) {
        errno = EPERM;
        return -1;
    }
    return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir,
                                                                           to);
}
