// Port accesses of a quick backup (smbackup /q: the file system's check,
// then only the blocks it uses) on the simulated card in nibble mode, set
// against one full backup: on the fixtures' empty card (target: at most
// 2 %), on the demo's card (mkcard demo, as ./scripts/demo makes it) and on
// the empty card holding one save of about 100 KB (at most 3 %), and on the outside tool's full card (at
// most 56 %). virtual_s is the simulated port's time at the speed of a
// card adapter on an ISA-speed port: the estimate for hardware.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "adapter.h"
#include "cardread.h"
#include "flash.h"
#include "mcfs_write.h"
#include "quick.h"
#include "simcard.h"

std::vector<uint8_t> bench_empty_card();
std::vector<uint8_t> bench_one_save_card(benchmark::State &state);

namespace {

std::vector<uint8_t> full_card() {
    return bench_unpacked_card(std::string(SMLINK_CARDS_DIR) + "/full.ps2.gz");
}

int16_t ignore_page(const uint8_t *, uint16_t, void *) {
    return 0;
}

void quick_backup(benchmark::State &state, const std::vector<uint8_t> &bytes) {
    const bench_card_file card(bytes);
    sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_READ);
    if (!sim) return;
    const sim_totals before = sim_get_totals(sim);
    quick_plan plan{};
    for (auto _ : state) {
        mcfs_quick_plan_card(BENCH_BASE, &plan);
        if (plan.whole != QUICK_NOT_WHOLE) state.SkipWithError("the card is read whole");
        if (card_read_blocks(BENCH_BASE, plan.read, &plan.known, ignore_page, nullptr, nullptr) !=
            0)
            state.SkipWithError("the read failed");
    }
    const sim_totals after = sim_get_totals(sim);
    const double runs = double(state.iterations());
    const double accesses = double(after.accesses - before.accesses) / runs;
    state.counters["accesses"] = accesses;
    state.counters["percent_of_backup"] = 100.0 * accesses / double(flash_card_read_accesses(0));
    state.counters["blocks_read"] = plan.blocks;
    state.counters["virtual_s"] = double(after.virtual_us - before.virtual_us) / 1e6 / runs;
    state.counters["violations"] = double(after.violations);
    bench_sim_end();
}

// The card mkcard makes for the demo.
std::vector<uint8_t> demo_card() {
    char path[] = "/tmp/bench-demo-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    const std::string cmd = std::string("'") + SMLINK_MKCARD + "' demo '" + path + "'";
    if (system(cmd.c_str()) != 0) abort();
    FILE *f = fopen(path, "rb");
    std::vector<uint8_t> bytes(static_cast<size_t>(IMAGE_SIZE));
    if (!f || fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
    remove(path);
    return bytes;
}

void quick_empty(benchmark::State &state) {
    quick_backup(state, bench_empty_card());
}
void quick_demo(benchmark::State &state) {
    quick_backup(state, demo_card());
}
void quick_one_save(benchmark::State &state) {
    static const std::vector<uint8_t> card = bench_one_save_card(state);
    quick_backup(state, card);
}
void quick_full_card(benchmark::State &state) {
    quick_backup(state, full_card());
}

BENCHMARK(quick_empty)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(quick_demo)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(quick_one_save)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(quick_full_card)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
