// A full restore of a card formatted the way a console leaves it (almost
// every page erased: the demo card) onto the simulated card, once as the
// restore works now (no program operation for a page of 528 bytes 0xFF, which
// the block erase already gave) and once programming every page. Reports the
// port accesses and program operations of each, and the virtual time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "adapter.h"
#include "cardbuild.h"
#include "flash.h"
#include "cardwrite.h"
#include "frame.h"
#include "simcard.h"

namespace {

void full_restore(benchmark::State &state) {
    const bool skip_erased = state.range(0) != 0;
    static card_image demo;
    if (demo.bytes.empty()) {
        card_node root;
        if (!card_preset("demo", &demo, &root)) abort();
    }
    const bench_card_file card(std::vector<uint8_t>(size_t(IMAGE_SIZE), 0));
    sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_WRITE);
    if (!sim) return;

    int64_t programs = 0;
    const sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
            if (!erase_block_attempts(BENCH_BASE, block)) abort();
            for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++) {
                const auto address = uint16_t(block * PAGES_PER_BLOCK + p);
                const uint8_t *page = demo.bytes.data() + size_t(address) * PAGE_SIZE;
                const bool ok = skip_erased ? program_page_unless_erased(BENCH_BASE, page, address)
                                            : program_page_attempts(BENCH_BASE, page, address);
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
    bench_sim_end();
}

BENCHMARK(full_restore)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("skip_erased")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace
