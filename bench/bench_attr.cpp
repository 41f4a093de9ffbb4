// Port accesses of smattr on one save (target: at most 1.5 % of one full
// backup), in nibble mode: the same library calls as the tool, the format
// check, the journal's recovery, the name looked up, the check of the whole
// card before writing and the one journaled block write of the changed
// entry. On the fixtures' empty card holding one save of about 100 KB, and
// on the outside tool's full card (its first save). Each run starts from a
// fresh copy of the card.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter.h"
#include "flash.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "simcard.h"

std::vector<uint8_t> bench_one_save_card(benchmark::State &state);

namespace {

// smattr +p on the card's first save.
void protect_first_save(benchmark::State &state, const std::vector<uint8_t> &fresh) {
    double accesses = 0;
    for (auto _ : state) {
        const bench_card_file card(fresh);
        sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_WRITE);
        if (!sim) return;
        const uint64_t start = sim_get_totals(sim).accesses;
        mcfs_writer w;
        std::string note;
        std::vector<root_slot> root;
        mcfs_format_lines format_lines;
        if (mcfs_check_format(BENCH_BASE, false, false, &format_lines) < 0 ||
            mcfs_writer_start(&w, BENCH_BASE, false, &note) != MCFS_WRITE_OK ||
            !mcfs_root_entries(&w, &root) || root.size() < 3)
            abort();
        const std::vector<std::string> path = {reinterpret_cast<const char *>(root[2].entry) +
                                               ENTRY_NAME};
        mcfs_entry_place place{};
        if (mcfs_find_entry(&w, path, &place) != 1 || mcfs_writer_check(&w) != MCFS_WRITE_OK ||
            mcfs_find_entry(&w, path, &place) != 1 ||
            mcfs_writer_allows(&w, place.save_index) != MCFS_WRITE_OK)
            abort();
        place.entry[ENTRY_MODE] |= uint8_t(MODE_PROTECTED);
        if (!mcfs_entry_set(&w, place) || mcfs_write_changes(&w) != MCFS_WRITE_OK) abort();
        mcfs_writer_close(&w);
        const sim_totals end = sim_get_totals(sim);
        accesses += double(end.accesses - start);
        state.counters["violations"] = double(end.violations);
        bench_sim_end();
    }
    const double runs = double(state.iterations());
    const double backup = double(flash_card_read_accesses(0));
    state.counters["accesses"] = accesses / runs;
    state.counters["backup_accesses"] = backup;
    state.counters["percent_of_backup"] = 100.0 * accesses / runs / backup;
}

void attr_one_save(benchmark::State &state) {
    static const std::vector<uint8_t> card = bench_one_save_card(state);
    protect_first_save(state, card);
}
void attr_full_card(benchmark::State &state) {
    static const std::vector<uint8_t> card = bench_unpacked_card(std::string(SMLINK_CARDS_DIR) + "/full.ps2.gz");
    protect_first_save(state, card);
}

BENCHMARK(attr_one_save)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(attr_full_card)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
