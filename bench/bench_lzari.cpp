// LZARI, the .max files' compression, both ways over 1 MiB of three kinds
// of data: random bytes (what the shared cards' saves hold, and the worst
// case: every byte a literal), English-like text, and data like a game's
// save (runs of zeros between small numbers). bytes/s counts the unpacked
// data.
#include "lzari.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t SIZE = 1 << 20;

std::vector<uint8_t> data_of(int64_t kind) {
    std::mt19937 rng(5);
    std::vector<uint8_t> d;
    d.reserve(SIZE + 64);
    static const char *const words[] = {"the ",   "memory ", "card ", "holds ", "a ",
                                        "save ",  "of ",     "game ", "level ", "and ",
                                        "score ", "player ", "time ", "\n"};
    while (d.size() < SIZE) {
        if (kind == 0) {
            d.push_back(uint8_t(rng()));
        } else if (kind == 1) {
            for (const char *w = words[rng() % 14]; *w; w++) d.push_back(uint8_t(*w));
        } else {
            d.insert(d.end(), rng() % 24, 0);
            for (auto k = uint32_t(rng() % 6); k > 0; k--) d.push_back(uint8_t(rng() % 16));
        }
    }
    d.resize(SIZE);
    return d;
}

const char *kind_name(int64_t kind) {
    return kind == 0 ? "random" : kind == 1 ? "text" : "save-like";
}

void BM_LzariEncode(benchmark::State &state) {
    const std::vector<uint8_t> in = data_of(state.range(0));
    std::vector<uint8_t> out;
    for (auto _ : state) {
        out.clear();
        lzari_encode(in.data(), in.size(), &out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(std::string(kind_name(state.range(0))) + ", packed to " +
                   std::to_string(100 * out.size() / in.size()) + " %");
}

void BM_LzariDecode(benchmark::State &state) {
    const std::vector<uint8_t> in = data_of(state.range(0));
    std::vector<uint8_t> packed, out;
    lzari_encode(in.data(), in.size(), &packed);
    for (auto _ : state) {
        if (lzari_decode(packed.data(), packed.size(), in.size(), &out) != LZARI_OK)
            state.SkipWithError("the stream did not decode");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != in) state.SkipWithError("the stream decoded to other bytes");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(kind_name(state.range(0)));
}

BENCHMARK(BM_LzariEncode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzariDecode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
