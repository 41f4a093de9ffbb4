#include "psubuild.h"

namespace {

void put32(std::string &s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + size_t(i)] = char(v >> (8 * i));
}

} // namespace

std::string psu_entry(uint16_t mode, uint32_t length, const std::string &name) {
    std::string e(512, '\0');
    e[0] = char(mode);
    e[1] = char(mode >> 8);
    put32(e, 4, length);
    const char time[8] = {0, 56, 34, 12, 5, 8, char(2000 & 0xFF), char(2000 >> 8)};
    e.replace(8, 8, time, 8);
    e.replace(24, 8, time, 8);
    e.replace(64, name.size(), name);
    return e;
}

std::string psu_of(const std::string &save, const std::vector<psu_file> &files) {
    std::string psu = psu_entry(0x8427, uint32_t(files.size() + 2), save) +
                      psu_entry(0x8427, 0, ".") + psu_entry(0x8427, 0, "..");
    for (const psu_file &f : files) {
        psu += psu_entry(0x8497, uint32_t(f.data.size()), f.name) + f.data;
        psu.resize(psu.size() + (1024 - f.data.size() % 1024) % 1024, '\0');
    }
    return psu;
}

std::string psu_view(const std::string &save, const std::vector<psu_file> &files) {
    std::string view = psu_entry(0x8427, uint32_t(files.size() + 2), save);
    for (const psu_file &f : files)
        view += psu_entry(0x8497, uint32_t(f.data.size()), f.name) + f.data;
    return view;
}
