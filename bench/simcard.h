// The simulated card as the benchmarks use it: a card image in a temporary
// file, and the card installed as the port, connected and opened the way the
// tools open it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

// Base port of the simulated card.
constexpr uint16_t BENCH_BASE = SIM_BASE;

// A card image file holding `bytes`, removed at the end.
struct bench_card_file {
    std::string path;
    explicit bench_card_file(const std::vector<uint8_t> &bytes);
    ~bench_card_file();
};

// A gzipped card image (a path ending in .gz) unpacked; aborts when it can
// not be read whole.
std::vector<uint8_t> bench_unpacked_card(const std::string &gz_path);

// Installs the simulated card on `path` as the port, connects (byte mode or
// not) and sends the adapter control byte `open`. Returns the simulation,
// or null after marking the benchmark skipped with the reason. The caller
// ends with bench_sim_end.
sim_state *bench_sim_begin(benchmark::State &state, const std::string &path, int16_t byte_mode,
                           uint8_t open);
// Disconnects and gives the port back.
void bench_sim_end();
