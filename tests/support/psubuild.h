// .psu save files made by the tests: the save's entry, "." and "..", then
// each file's entry and its data padded to whole clusters of 1024 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct psu_file {
    std::string name;
    std::string data;
};

// A 512-byte entry: mode, length, a fixed creation and modification time
// and the name; every other field zero.
std::string psu_entry(uint16_t mode, uint32_t length, const std::string &name);

// The .psu of a save (mode 0x8427) holding the files (mode 0x8497).
std::string psu_of(const std::string &save, const std::vector<psu_file> &files);

// The save as saves_of (cardwalk.h) shows it once the .psu is imported.
std::string psu_view(const std::string &save, const std::vector<psu_file> &files);
// The same view of any .psu (an exported one): the save's entry, then each
// file's entry and data, first-cluster fields zeroed; "" when it is cut short.
std::string psu_view_of(const std::string &psu);
