// A full restore of a card formatted the way a console leaves it (almost
// every page erased: the demo card) onto the simulated card, once as the
// restore works now (no program operation for a page of 528 bytes 0xFF, which
// the block erase already gave) and once programming every page. Reports the
// port accesses and program operations of each, and the virtual time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "adapter.h"
#include "binding.h"
#include "cardbuild.h"
#include "flash.h"
#include "frame.h"
#include "port.h"
#include "sim.h"

namespace {

constexpr uint16_t BASE = 0x378;

// A file for the simulated card, removed at the end.
struct temp_card {
    std::string path;
    temp_card() {
        char tmpl[] = "/tmp/smlink-bench-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0) abort();
        std::vector<uint8_t> zeros(IMAGE_SIZE, 0);
        if (write(fd, zeros.data(), zeros.size()) != ssize_t(zeros.size())) abort();
        close(fd);
        path = tmpl;
    }
    ~temp_card() { unlink(path.c_str()); }
};

void full_restore(benchmark::State &state) {
    const bool skip_erased = state.range(0) != 0;
    static card_image demo;
    if (demo.bytes.empty()) {
        card_node root;
        if (!card_preset("demo", &demo, &root)) abort();
    }
    temp_card card;
    port_binding b{};
    binding_select(("sim:" + card.path).c_str(), &b);
    if (b.error[0]) {
        state.SkipWithError(b.error);
        return;
    }
    auto *sim = static_cast<sim_state *>(b.state);
    port_install(&b);
    if (adapter_connect(BASE, 0) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    adapter_write_byte(BASE, 1, ADAPTER_OPEN_WRITE);

    int64_t programs = 0;
    const sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
            if (!erase_block_attempts(BASE, block)) abort();
            for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++) {
                const auto address = uint16_t(block * PAGES_PER_BLOCK + p);
                const uint8_t *page = demo.bytes.data() + size_t(address) * PAGE_SIZE;
                const bool ok = skip_erased ? program_page_unless_erased(BASE, page, address)
                                            : program_page_attempts(BASE, page, address);
                if (!ok) abort();
                programs += !skip_erased || !page_is_erased(page);
            }
        }
    }
    const sim_totals after = sim_get_totals(sim);
    const double runs = double(state.iterations());
    state.counters["accesses_per_restore"] = double(after.accesses - before.accesses) / runs;
    state.counters["programs_per_restore"] = double(programs) / runs;
    state.counters["virtual_s_per_restore"] =
        double(after.virtual_us - before.virtual_us) / 1e6 / runs;
    state.counters["violations"] = double(after.violations);
    adapter_disconnect(BASE);
    port_release();
}

BENCHMARK(full_restore)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("skip_erased")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
