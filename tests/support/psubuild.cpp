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

std::string psu_view_of(const std::string &psu) {
    auto zeroed = [&](size_t at) {
        return psu.substr(at, 16) + std::string(4, '\0') + psu.substr(at + 20, 492);
    };
    auto get32 = [&](size_t at) {
        return uint32_t(uint8_t(psu[at])) | uint32_t(uint8_t(psu[at + 1])) << 8 |
               uint32_t(uint8_t(psu[at + 2])) << 16 | uint32_t(uint8_t(psu[at + 3])) << 24;
    };
    if (psu.size() < 1536) return "";
    std::string view = zeroed(0);
    size_t at = 1536;
    for (uint32_t i = 2; i < get32(4); i++) {
        if (at + 512 > psu.size()) return "";
        const size_t length = get32(at + 4);
        if (at + 512 + length > psu.size()) return "";
        view += zeroed(at) + psu.substr(at + 512, length);
        at += 512 + (length + 1023) / 1024 * 1024;
    }
    return view;
}
