// Full-card sequential read on the simulated adapter and card, through the
// library's page read with a callback, in both transfer modes. Reports port
// accesses per second of wall time and the virtual (hardware-estimate) time
// of one full read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "adapter.h"
#include "binding.h"
#include "flash.h"
#include "port.h"
#include "sim.h"

namespace {

constexpr uint16_t BASE = 0x378;

int16_t sum_page(uint8_t *page, void *user) {
    auto *sum = static_cast<uint64_t *>(user);
    *sum += page[0] + page[PAGE_SIZE - 1];
    return 0;
}

// A card image in a temporary file, removed at the end.
struct temp_image {
    std::string path;
    temp_image() {
        char tmpl[] = "/tmp/smlink-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        std::vector<uint8_t> block(BLOCK_SIZE);
        for (uint32_t b = 0; b < BLOCK_COUNT; b++) {
            for (uint32_t i = 0; i < BLOCK_SIZE; i++) block[i] = uint8_t(i * 7 + b);
            if (write(fd, block.data(), block.size()) != ssize_t(block.size())) abort();
        }
        close(fd);
        path = tmpl;
    }
    ~temp_image() { unlink(path.c_str()); }
};

void full_card_read(benchmark::State &state) {
    static temp_image image;
    auto byte_mode = int16_t(state.range(0));
    port_binding b{};
    binding_select(("sim:" + image.path).c_str(), &b);
    if (b.error[0]) {
        state.SkipWithError(b.error);
        return;
    }
    auto *sim = static_cast<sim_state *>(b.state);
    port_install(&b);
    if (adapter_connect(BASE, byte_mode) != byte_mode) {
        state.SkipWithError("connect failed");
        return;
    }
    adapter_write_byte(BASE, 1, ADAPTER_OPEN_READ);

    std::vector<uint8_t> page(PAGE_SIZE);
    uint64_t sum = 0;
    sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        int16_t r = flash_read_pages(BASE, page.data(), 0, int16_t(PAGE_COUNT), sum_page, &sum);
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
    adapter_disconnect(BASE);
    port_release();
}

BENCHMARK(full_card_read)->Arg(0)->Arg(1)->ArgName("byte_mode")->Unit(benchmark::kMillisecond);

} // namespace
