#include "replace.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Links followed before giving up, as the system's own path lookup does.
constexpr int MAX_LINKS = 40;

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The system's link protection: in a sticky folder that everyone may
// write, a link is followed only when it belongs to the user following it
// or to the folder's owner.
bool may_follow(const std::string &link, const struct stat &link_st) {
    if (link_st.st_uid == geteuid()) return true;
    struct stat folder {};
    if (stat(folder_of(link).c_str(), &folder) != 0) return false;
    const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
    return !shared || link_st.st_uid == folder.st_uid;
}

// The file that writing `name` would reach: links followed one by one, so
// that a dangling link gives the path of the file it names. 0; -1 (errno
// set) when the path cannot be followed; REPLACE_LINK_REFUSED (errno
// EACCES) at a link that is not followed.
int16_t resolve(const char *name, std::string *path) {
    *path = name;
    for (int hops = 0; hops <= MAX_LINKS; hops++) {
        struct stat st {};
        if (lstat(path->c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
        if (!S_ISLNK(st.st_mode)) return 0;
        if (!may_follow(*path, st)) {
            errno = EACCES;
            return REPLACE_LINK_REFUSED;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(path->c_str(), link, sizeof link - 1);
        if (n < 0) return -1;
        link[n] = '\0';
        if (link[0] == '/')
            *path = link;
        else
            *path = folder_of(*path) + "/" + link;
    }
    errno = ELOOP;
    return -1;
}

// A temporary name not taken in the folder, created there empty.
int create_temp(replace_file *r) {
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const size_t prefix = sizeof REPLACE_TEMP_PREFIX - 1;
    const size_t random_part = REPLACE_TEMP_LENGTH - prefix;
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char bytes[REPLACE_TEMP_LENGTH];
        if (getrandom(bytes, random_part, GRND_NONBLOCK) != ssize_t(random_part)) {
            // No entropy yet: the clock and the process still make clashes rare,
            // and O_EXCL makes them harmless.
            timespec t{};
            clock_gettime(CLOCK_REALTIME, &t);
            unsigned long seed =
                unsigned(t.tv_nsec) ^ (unsigned(getpid()) << 16) ^ unsigned(attempt);
            for (size_t i = 0; i < random_part; i++) {
                seed = seed * 6364136223846793005UL + 1442695040888963407UL;
                bytes[i] = uint8_t(seed >> 56);
            }
        }
        memcpy(r->temp, REPLACE_TEMP_PREFIX, prefix);
        for (size_t i = 0; i < random_part; i++)
            r->temp[prefix + i] = digits[bytes[i] % (sizeof digits - 1)];
        r->temp[REPLACE_TEMP_LENGTH] = '\0';
        int fd = openat(r->folder, r->temp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) r->temp[0] = '\0';
            return fd;
        }
    }
    r->temp[0] = '\0';
    return -1;
}

int16_t give_up(replace_file *r, int16_t result = -1) {
    int saved = errno;
    if (r->folder >= 0) close(r->folder);
    r->folder = -1;
    if (r->lock >= 0) close(r->lock);
    r->lock = -1;
    errno = saved;
    return result;
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

bool replace_target_exists(const char *name) {
    std::string path;
    struct stat st {};
    return resolve(name, &path) == 0 && stat(path.c_str(), &st) == 0;
}

bool replace_target_is_file(const char *name) {
    std::string path;
    struct stat st {};
    return resolve(name, &path) == 0 && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int16_t replace_open(replace_file *r, const char *name) {
    r->file = nullptr;
    r->folder = -1;
    r->lock = -1;
    r->direct = false;
    r->is_stdout = false;
    r->name[0] = '\0';
    r->temp[0] = '\0';
    std::string path;
    if (*name == '\0') {
        errno = ENOENT;
        return -1;
    }
    // A special file (a device, a pipe) has no old content to keep and is
    // written in place. Opened by the name as given, since a pipe reached
    // through /dev/fd or /dev/stdout has no path that a link could lead to.
    struct stat target {};
    if (stat(name, &target) == 0 && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode)) {
        int fd = open(name, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || !(r->file = fdopen(fd, "wb"))) {
            if (fd >= 0) close(fd);
            return -1;
        }
        r->direct = true;
        struct stat out {};
        r->is_stdout = fstat(STDOUT_FILENO, &out) == 0 && fstat(fd, &target) == 0 &&
                       out.st_dev == target.st_dev && out.st_ino == target.st_ino;
        return 0;
    }
    if (const int16_t followed = resolve(name, &path); followed != 0) return followed;
    const size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty() || base.size() > NAME_MAX) {
        errno = base.empty() ? EISDIR : ENAMETOOLONG;
        return -1;
    }
    memcpy(r->name, base.c_str(), base.size() + 1);
    const std::string folder = folder_of(path);
    r->folder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that may be written but not listed still takes the file;
    // only its final sync is lost.
    if (r->folder < 0 && errno == EACCES)
        r->folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (r->folder < 0) return -1;

    struct stat st {};
    const bool exists = fstatat(r->folder, r->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    mode_t mode = new_file_mode();
    if (exists) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return give_up(r);
        }
        if (!S_ISREG(st.st_mode)) {
            // Became a special file since the check above.
            errno = EEXIST;
            return give_up(r);
        }
        // The same test an open for writing makes, without emptying the file.
        r->lock = openat(r->folder, r->name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (r->lock < 0) return give_up(r);
        // A simulated card holds this lock on its image while it runs: a file
        // put in the image's place under it would lose that run's work, and
        // the card would lose this one. Held until the rename, so that no
        // card starts on the old file meanwhile. A file system without locks
        // does not stop the replacement.
        if (flock(r->lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            return give_up(r, REPLACE_IN_USE);
        mode = st.st_mode & 07777;
    }

    int fd = create_temp(r);
    if (fd < 0) return give_up(r);
    // Keep an existing file's owner and mode; a new one gets the mode a
    // plain create would give.
    if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed to give the file away: the new file stays ours.
    }
    fchmod(fd, mode);
    r->file = fdopen(fd, "wb");
    if (!r->file) {
        int saved = errno;
        close(fd);
        unlinkat(r->folder, r->temp, 0);
        r->temp[0] = '\0';
        errno = saved;
        return give_up(r);
    }
    return 0;
}

void replace_tell_not_opened(const char *name, int16_t result) {
    const int why = errno;
    if (result == REPLACE_IN_USE)
        fprintf(stderr, "Can not replace file \"%s\": another program is using it.\n", name);
    else if (result == REPLACE_LINK_REFUSED)
        fprintf(stderr,
                "Can not write file \"%s\": a link in a shared folder that belongs to another "
                "user is not followed.\n",
                name);
    else {
        // The system's reason on a line of its own under the file's line.
        fprintf(stderr, "Can not open file \"%s\".\n", name);
        fprintf(stderr, "%s\n", why != 0 ? strerror(why) : "It can not be written.");
    }
}

std::string replace_path_at(int folder, const char *name, const std::string &fallback) {
    const std::string link = "/proc/self/fd/" + std::to_string(folder);
    struct stat st {};
    if (stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fallback;
    return link + "/" + name;
}

void replace_tell_kept(const char *name) {
    fprintf(stderr, "The old file %s could not be replaced and was kept.\n", name);
}

void replace_discard(replace_file *r) {
    if (r->file) fclose(r->file);
    r->file = nullptr;
    if (r->folder >= 0) {
        if (r->temp[0]) unlinkat(r->folder, r->temp, 0);
        close(r->folder);
    }
    r->folder = -1;
    r->temp[0] = '\0';
    if (r->lock >= 0) close(r->lock);
    r->lock = -1;
}

int16_t replace_commit(replace_file *r) {
    bool ok = fflush(r->file) == 0;
    int saved = errno;
    if (ok && !r->direct && fsync(fileno(r->file)) != 0) {
        ok = false;
        saved = errno;
    }
    if (fclose(r->file) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    r->file = nullptr;
    if (r->direct) {
        errno = saved;
        return ok ? 0 : REPLACE_WRITE_FAILED;
    }
    int16_t result = ok ? 0 : REPLACE_WRITE_FAILED;
    if (ok && renameat(r->folder, r->temp, r->folder, r->name) != 0) {
        result = REPLACE_RENAME_REFUSED;
        saved = errno;
    }
    if (result == 0) {
        r->temp[0] = '\0';
        // Makes the rename itself survive a crash; a failure here loses
        // nothing that the rename did not already give.
        fsync(r->folder);
    }
    replace_discard(r);
    errno = saved;
    return result;
}

FILE *replace_report_stream(const replace_file *r) {
    return r->is_stdout ? stderr : stdout;
}
