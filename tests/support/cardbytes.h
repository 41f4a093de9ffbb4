// A card image's file system read directly from its bytes, the tests' own
// view of the layout: pages of 528 bytes (512 data bytes, then the spare
// area), clusters of two pages, relative cluster n at absolute cluster
// n + 41, and the allocation table's clusters from absolute cluster 9 on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The little-endian 32-bit value at byte `at`.
uint32_t le32(const std::string &bytes, size_t at);

// The 1024 data bytes of relative cluster n.
std::string cluster_of(const std::string &image, int32_t relative);

// Entry n of the allocation table.
uint32_t table_entry(const std::string &image, int32_t n);

// The first `count` entries of a directory (512 bytes each, two to a
// cluster) whose clusters are `chain`.
std::vector<std::string> entries_in(const std::string &image, const std::vector<int32_t> &chain,
                                    uint32_t count);

// Sets entry n of the allocation table, the page's ECC made to fit again.
void set_table_entry(std::string &image, int32_t n, uint32_t value);
