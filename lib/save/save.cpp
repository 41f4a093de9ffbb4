#include "save.h"

#include <cstring>
#include <ctime>
#include <set>

std::string save_entry_name(const uint8_t *entry) {
    const char *name = reinterpret_cast<const char *>(entry + ENTRY_NAME);
    return std::string(name, strnlen(name, ENTRY_BYTES - ENTRY_NAME));
}

const char *save_name_problem(const uint8_t *field, size_t room) {
    const char *name = reinterpret_cast<const char *>(field);
    const size_t len = strnlen(name, room);
    if (len == 0) return "it is empty";
    if (len >= ENTRY_NAME_BYTES) return "it is longer than 31 bytes";
    if (memchr(name, '/', len)) return "it holds a '/'";
    if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.'))
        return "it is \".\" or \"..\"";
    return nullptr;
}

std::string save_printable(const std::string &name) {
    std::string shown = name;
    for (char &c : shown) {
        const auto u = uint8_t(c);
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return shown;
}

void save_time_field(int64_t unix_seconds, uint8_t field[ENTRY_TIME_BYTES]) {
    const time_t t = time_t(unix_seconds + CONSOLE_UTC_OFFSET_S);
    struct tm tm {};
    gmtime_r(&t, &tm);
    field[0] = 0;
    field[1] = uint8_t(tm.tm_sec);
    field[2] = uint8_t(tm.tm_min);
    field[3] = uint8_t(tm.tm_hour);
    field[4] = uint8_t(tm.tm_mday);
    field[5] = uint8_t(tm.tm_mon + 1);
    save_put16(field + 6, uint16_t(tm.tm_year + 1900));
}

void save_entry_init(uint8_t entry[ENTRY_BYTES], uint16_t mode, uint32_t length,
                     const uint8_t created[ENTRY_TIME_BYTES],
                     const uint8_t modified[ENTRY_TIME_BYTES], const std::string &name) {
    memset(entry, 0, ENTRY_BYTES);
    save_put16(entry + ENTRY_MODE, mode);
    save_put32(entry + ENTRY_LENGTH, length);
    memcpy(entry + ENTRY_CREATED, created, ENTRY_TIME_BYTES);
    memcpy(entry + ENTRY_MODIFIED, modified, ENTRY_TIME_BYTES);
    memcpy(entry + ENTRY_NAME, name.data(), name.size() < 31 ? name.size() : 31);
}

bool save_is_directory_mode(uint16_t mode) {
    return (mode & MODE_EXISTS) && (mode & MODE_DIRECTORY) && !(mode & MODE_FILE);
}

std::string save_problem(const save_dir &save) {
    if (const char *why = save_name_problem(save.entry + ENTRY_NAME, ENTRY_NAME_BYTES))
        return "the save's name \"" + save_printable(save_entry_name(save.entry)) +
               "\" can not be a card name: " + why;
    uint64_t bytes = 0;
    std::set<std::string> names;
    for (size_t i = 0; i < save.files.size(); i++) {
        const save_file &f = save.files[i];
        const std::string name = save_entry_name(f.entry);
        if (const char *why = save_name_problem(f.entry + ENTRY_NAME, ENTRY_NAME_BYTES))
            return "the name of file " + std::to_string(i + 1) + " (\"" + save_printable(name) +
                   "\") can not be a card name: " + why;
        if (!names.insert(name).second)
            return "two files are named \"" + save_printable(name) + "\"";
        bytes += f.data.size();
    }
    if (bytes > SAVE_MAX_DATA_BYTES)
        return "its " + std::to_string(bytes) + " bytes of data are more than a card holds";
    return {};
}
