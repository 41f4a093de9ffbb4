#include "folder.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string reason(const std::string &path, int error) {
    return save_printable(path) + ": " + strerror(error);
}

// Whether name can be a card name; otherwise *why names the path.
bool card_name(const std::string &name, const std::string &path, std::string *why) {
    uint8_t field[ENTRY_NAME_BYTES + 1] = {};
    memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
    const char *problem = save_name_problem(field, sizeof field);
    if (!problem) return true;
    *why = "the name of " + save_printable(path) + " can not be a card name: " + problem;
    return false;
}

// The names in an open folder, "." and ".." left out, in byte order.
bool names_in(int fd, std::vector<std::string> *names, int *error) {
    names->clear();
    const int copy = dup(fd);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        *error = errno;
        if (copy >= 0) close(copy);
        return false;
    }
    errno = 0;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
        errno = 0;
    }
    *error = errno;
    closedir(d);
    std::sort(names->begin(), names->end());
    return *error == 0;
}

bool read_data(int fd, size_t size, std::vector<uint8_t> *data) {
    data->resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, data->data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    uint8_t extra;
    return read(fd, &extra, 1) == 0; // the file did not grow meanwhile
}

void entry_for(save_file *f, uint16_t mode, uint32_t length, const struct stat &st,
               const std::string &name) {
    uint8_t time[ENTRY_TIME_BYTES];
    save_time_field(int64_t(st.st_mtim.tv_sec), time);
    save_entry_init(f->entry, mode, length, time, time, name);
}

bool read_folder(int fd, const std::string &path, std::vector<save_file> *files, uint64_t *bytes,
                 std::string *why) {
    std::vector<std::string> names;
    int error = 0;
    if (!names_in(fd, &names, &error)) {
        *why = reason(path, error);
        return false;
    }
    for (const std::string &name : names) {
        const std::string inner = path + "/" + name;
        if (!card_name(name, inner, why)) return false;
        struct stat st {};
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *why = reason(inner, errno);
            return false;
        }
        const bool dir = S_ISDIR(st.st_mode);
        if (!dir && !S_ISREG(st.st_mode)) {
            *why = save_printable(inner) + " is neither a file nor a folder";
            return false;
        }
        const int sub =
            openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (dir ? O_DIRECTORY : 0));
        if (sub < 0 || fstat(sub, &st) != 0) {
            *why = reason(inner, errno);
            if (sub >= 0) close(sub);
            return false;
        }
        save_file f{};
        bool ok = true;
        if (dir) {
            entry_for(&f, MODE_NEW_DIRECTORY, 0, st, name);
            ok = read_folder(sub, inner, &f.files, bytes, why);
        } else if (uint64_t(st.st_size) + *bytes > SAVE_MAX_DATA_BYTES) {
            *why = "its files hold more data than a card holds";
            ok = false;
        } else {
            entry_for(&f, MODE_NEW_FILE, uint32_t(st.st_size), st, name);
            ok = read_data(sub, size_t(st.st_size), &f.data);
            if (!ok) *why = save_printable(inner) + " changed or could not be read";
            *bytes += uint64_t(st.st_size);
        }
        close(sub);
        if (!ok) return false;
        files->push_back(std::move(f));
    }
    return true;
}

bool write_all(int fd, const std::vector<uint8_t> &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Dates an open file or folder with the entry's modified time and syncs it.
bool date_and_sync(int fd, const uint8_t *entry) {
    const int64_t t = save_time_unix(entry + ENTRY_MODIFIED);
    const struct timespec times[2] = {{time_t(t), 0}, {time_t(t), 0}};
    return futimens(fd, times) == 0 && fsync(fd) == 0;
}

bool write_folder(int fd, const std::string &path, const std::vector<save_file> &files,
                  std::string *why) {
    for (const save_file &f : files) {
        const std::string name = save_entry_name(f.entry);
        const std::string inner = path + "/" + name;
        if (!card_name(name, inner, why)) return false;
        const bool dir = save_file_is_directory(f);
        if (dir && mkdirat(fd, name.c_str(), 0777) != 0) {
            *why = reason(inner, errno);
            return false;
        }
        const int sub =
            dir ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                : openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0666);
        if (sub < 0) {
            *why = reason(inner, errno);
            return false;
        }
        bool ok = dir ? write_folder(sub, inner, f.files, why) : write_all(sub, f.data);
        if (ok && !date_and_sync(sub, f.entry)) ok = false;
        if (!ok && why->empty()) *why = reason(inner, errno);
        close(sub);
        if (!ok) return false;
    }
    return true;
}

// Removes the entry `name` of folder fd with everything below it, never
// following a link.
void remove_entry(int fd, const std::string &name) {
    if (unlinkat(fd, name.c_str(), 0) == 0) return;
    const int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
        std::vector<std::string> names;
        int error = 0;
        names_in(sub, &names, &error);
        for (const std::string &n : names) remove_entry(sub, n);
        close(sub);
    }
    unlinkat(fd, name.c_str(), AT_REMOVEDIR);
}

std::string temp_name() {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[6] = {};
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
        for (uint8_t &r : random) r = uint8_t(rand());
    std::string name = ".smtmp";
    for (uint8_t r : random) name += letters[r % (sizeof letters - 1)];
    return name;
}

} // namespace

bool folder_read(const std::string &path, save_dir *save, std::string *why) {
    why->clear();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::string name =
        trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
    if (name == "." || name == "..") {
        char *real = realpath(trimmed.c_str(), nullptr);
        if (real) {
            const std::string r = real;
            free(real);
            name = r.substr(r.rfind('/') + 1);
        }
    }
    uint8_t field[ENTRY_NAME_BYTES + 1] = {};
    memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
    if (const char *problem = save_name_problem(field, sizeof field)) {
        *why = "the folder's name \"" + save_printable(name) +
               "\" can not be a save's name: " + problem;
        return false;
    }
    const int fd = open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *why = reason(path, errno);
        if (fd >= 0) close(fd);
        return false;
    }
    *save = save_dir{};
    uint8_t time[ENTRY_TIME_BYTES];
    save_time_field(int64_t(st.st_mtim.tv_sec), time);
    save_entry_init(save->entry, MODE_NEW_DIRECTORY, 0, time, time, name);
    uint64_t bytes = 0;
    const bool ok = read_folder(fd, trimmed, &save->files, &bytes, why);
    close(fd);
    if (!ok) return false;
    *why = save_problem(*save);
    return why->empty();
}

bool folder_read_file(const std::string &path, const std::string &name, save_file *file,
                      std::string *why) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        *why = reason(path, errno);
        if (fd >= 0) close(fd);
        return false;
    }
    bool ok = false;
    if (!S_ISREG(st.st_mode))
        *why = save_printable(path) + " is not a file";
    else if (uint64_t(st.st_size) > SAVE_MAX_DATA_BYTES)
        *why = save_printable(path) + " holds more data than a card holds";
    else if (!(ok = read_data(fd, size_t(st.st_size), &file->data)))
        *why = save_printable(path) + " changed or could not be read";
    close(fd);
    if (!ok) return false;
    file->files.clear();
    entry_for(file, MODE_NEW_FILE, uint32_t(st.st_size), st, name);
    return true;
}

bool folder_entry_exists(int parent, const std::string &name) {
    struct stat st {};
    return fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool folder_write(int parent, const std::string &name, const save_dir &save, folder_out *out,
                  std::string *why) {
    why->clear();
    out->parent = parent;
    out->name = name;
    out->temp.clear();
    for (int tries = 0; tries < 100; tries++) {
        const std::string t = temp_name();
        if (mkdirat(parent, t.c_str(), 0777) == 0) {
            out->temp = t;
            break;
        }
        if (errno != EEXIST) {
            *why = reason(name, errno);
            return false;
        }
    }
    if (out->temp.empty()) {
        *why = reason(name, EEXIST);
        return false;
    }
    const int fd =
        openat(parent, out->temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && write_folder(fd, name, save.files, why);
    if (ok && !date_and_sync(fd, save.entry)) {
        *why = reason(name, errno);
        ok = false;
    }
    if (fd < 0) *why = reason(name, errno);
    if (fd >= 0) close(fd);
    if (!ok) folder_discard(out);
    return ok;
}

bool folder_commit(folder_out *out, bool replace, bool *exists, std::string *why) {
    *exists = false;
    const char *temp = out->temp.c_str(), *name = out->name.c_str();
    int r = -1;
    if (replace) {
        r = renameat2(out->parent, temp, out->parent, name, RENAME_EXCHANGE);
        if (r == 0) {
            // The old folder now has the temporary name.
            remove_entry(out->parent, out->temp);
            out->temp.clear();
        } else if (errno == ENOENT) {
            replace = false; // gone meanwhile: put the new one in its place
        }
    }
    if (!replace) {
        r = renameat2(out->parent, temp, out->parent, name, RENAME_NOREPLACE);
        if (r == 0) out->temp.clear();
        if (r != 0 && errno == EEXIST) *exists = true;
    }
    if (r != 0) {
        *why = reason(out->name, errno);
        folder_discard(out);
        return false;
    }
    if (fsync(out->parent) != 0 && errno != EINVAL && errno != EBADF) {
        *why = reason(out->name, errno);
        return false;
    }
    return true;
}

void folder_discard(folder_out *out) {
    if (out->parent >= 0 && !out->temp.empty()) remove_entry(out->parent, out->temp);
    out->temp.clear();
}
