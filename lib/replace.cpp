#include "replace.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Makes the rename itself survive a crash; a failure here loses nothing that
// the rename did not already give.
void sync_folder(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

} // namespace

int16_t replace_open(replace_file *r, const char *name) {
    r->file = nullptr;
    r->path = name;
    r->temp.clear();
    r->direct = false;
    struct stat st {};
    bool exists = lstat(name, &st) == 0;
    mode_t mode = new_file_mode();
    if (exists && S_ISLNK(st.st_mode)) {
        // Replace the file the link points to, not the link itself.
        char resolved[PATH_MAX];
        if (!realpath(name, resolved) || stat(resolved, &st) != 0) return -1;
        r->path = resolved;
    }
    if (exists) {
        if (S_ISDIR(st.st_mode)) return -1;
        if (!S_ISREG(st.st_mode)) {
            r->file = fopen(r->path.c_str(), "wb");
            if (!r->file) return -1;
            r->direct = true;
            return 0;
        }
        // The same test an open for writing makes, without emptying the file.
        int fd = open(r->path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return -1;
        close(fd);
        mode = st.st_mode & 07777;
    }

    std::string temp = r->path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return -1;
    r->temp = temp;
    // Keep an existing file's owner and mode; a new one gets the mode a
    // plain create would give.
    if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed to give the file away: the new file stays ours.
    }
    fchmod(fd, mode);
    r->file = fdopen(fd, "wb");
    if (!r->file) {
        close(fd);
        unlink(r->temp.c_str());
        r->temp.clear();
        return -1;
    }
    return 0;
}

void replace_discard(replace_file *r) {
    if (r->file) fclose(r->file);
    r->file = nullptr;
    if (!r->direct && !r->temp.empty()) unlink(r->temp.c_str());
    r->temp.clear();
}

int16_t replace_commit(replace_file *r) {
    bool ok = fflush(r->file) == 0;
    if (ok && !r->direct) ok = fsync(fileno(r->file)) == 0;
    ok = fclose(r->file) == 0 && ok;
    r->file = nullptr;
    int16_t result = ok ? 0 : REPLACE_WRITE_FAILED;
    if (ok && !r->direct && rename(r->temp.c_str(), r->path.c_str()) != 0)
        result = REPLACE_RENAME_REFUSED;
    if (result != 0) {
        if (!r->direct) unlink(r->temp.c_str());
        r->temp.clear();
        return result;
    }
    if (!r->direct) sync_folder(r->path);
    r->temp.clear();
    return 0;
}
