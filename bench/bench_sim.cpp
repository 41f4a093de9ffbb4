// Full-card sequential read on the simulated adapter and card, through the
// library's page read with a callback, in both transfer modes. Reports port
// accesses per second of wall time and the virtual (hardware-estimate) time
// of one full read.
#include <benchmark/benchmark.h>

#include <vector>

#include "adapter.h"
#include "flash.h"
#include "simcard.h"

namespace {

int16_t sum_page(uint8_t *page, void *user) {
    auto *sum = static_cast<uint64_t *>(user);
    *sum += page[0] + page[PAGE_SIZE - 1];
    return 0;
}

// A card image of patterned bytes.
std::vector<uint8_t> patterned_image() {
    std::vector<uint8_t> bytes(static_cast<size_t>(IMAGE_SIZE));
    for (uint32_t b = 0; b < BLOCK_COUNT; b++)
        for (uint32_t i = 0; i < BLOCK_SIZE; i++)
            bytes[size_t(b) * BLOCK_SIZE + i] = uint8_t(i * 7 + b);
    return bytes;
}

void full_card_read(benchmark::State &state) {
    static bench_card_file image(patterned_image());
    auto byte_mode = int16_t(state.range(0));
    sim_state *sim = bench_sim_begin(state, image.path, byte_mode, ADAPTER_OPEN_READ);
    if (!sim) return;

    std::vector<uint8_t> page(PAGE_SIZE);
    uint64_t sum = 0;
    sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        int16_t r =
            flash_read_pages(BENCH_BASE, page.data(), 0, int16_t(PAGE_COUNT), sum_page, &sum);
        benchmark::DoNotOptimize(r);
    }
    sim_totals after = sim_get_totals(sim);
    benchmark::DoNotOptimize(sum);
    double runs = double(state.iterations());
    double accesses = double(after.accesses - before.accesses);
    state.counters["accesses_per_read"] = accesses / runs;
    state.counters["accesses_per_s"] = benchmark::Counter(accesses, benchmark::Counter::kIsRate);
    state.counters["virtual_s_per_read"] =
        double(after.virtual_us - before.virtual_us) / 1e6 / runs;
    state.counters["violations"] = double(after.violations);
    state.SetBytesProcessed(int64_t(state.iterations()) * IMAGE_SIZE);
    bench_sim_end();
}

BENCHMARK(full_card_read)->Arg(0)->Arg(1)->ArgName("byte_mode")->Unit(benchmark::kMillisecond);

} // namespace
