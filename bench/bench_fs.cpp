// The file-system tools' port accesses on the simulated card in nibble
// mode, against the whole-card runs they stand beside: smcheck of the
// outside tool's full card against a full backup (target: at most 2 %), the
// listing of its saves with their titles (smdir /s) against a full backup
// (target: at most 3 %), the saves with their icons as smdir /h reads them
// (target: at most 5 %), and smformat against a full restore of that full
// card, measured in the same run (target: at most 20 %).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The reader's header first: format.h's mcfs_format_card() would hide its
// struct mcfs_format.
#include "mcfs.h"
#include "savelist.h"

#include "adapter.h"
#include "cardwrite.h"
#include "check.h"
#include "flash.h"
#include "format.h"
#include "mcfs.h"
#include "render.h"
#include "savelist.h"
#include "simcard.h"

namespace {

// The outside tool's full card (twelve saves, chains across every table
// cluster), unpacked.
std::vector<uint8_t> full_card() {
    return bench_unpacked_card(std::string(SMLINK_CARDS_DIR) + "/full.ps2.gz");
}

void report(benchmark::State &state, const sim_totals &before, const sim_totals &after,
            int64_t reference) {
    const double runs = double(state.iterations());
    const double accesses = double(after.accesses - before.accesses) / runs;
    state.counters["accesses"] = accesses;
    state.counters["percent_of_reference"] = 100.0 * accesses / double(reference);
    state.counters["virtual_s"] = double(after.virtual_us - before.virtual_us) / 1e6 / runs;
    state.counters["violations"] = double(after.violations);
}

void smcheck_full_card(benchmark::State &state) {
    static bench_card_file card(full_card());
    sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_READ);
    if (!sim) return;
    const sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        check_report r;
        if (mcfs_check(BENCH_BASE, &r) != 0) state.SkipWithError("the full card has faults");
    }
    report(state, before, sim_get_totals(sim), flash_card_read_accesses(0));
    bench_sim_end();
}

// The format check and the saves of the root listed, as smdir /s and /h
// read them; false (the benchmark marked) when that failed.
bool list_saves(benchmark::State &state, save_list *list, bool with_icons) {
    mcfs_format_lines lines;
    if (mcfs_check_format(BENCH_BASE, false, false, &lines) != 0)
        state.SkipWithError("no memory card");
    std::string err;
    const int16_t root = mcfs_root_cluster(BENCH_BASE, &err);
    fat_cache cache{};
    if (root < 0 || fat_cache_init(&cache, MCFS_TABLE_CLUSTERS) < 0) {
        state.SkipWithError("no root");
        return false;
    }
    // The walk of every chain first, its pages kept for the list.
    static page_view view;
    if (!view_open(&view, BENCH_BASE, true)) state.SkipWithError("page 0 not read");
    view.serve = true;
    view_use(&view);
    static walk_result walk;
    walk_card(BENCH_BASE, WALK_SAVES, nullptr, &walk);
    mcfs_list_saves(BENCH_BASE, walk, &cache, list, with_icons);
    view_use(nullptr);
    fat_cache_release(&cache);
    if (list->saves.empty() || !list->free_known) state.SkipWithError("no saves listed");
    return true;
}

// What smdir /s reads: the format check, the root, each save's directory
// and icon.sys, the allocation table for the free space.
void smdir_saves_full_card(benchmark::State &state) {
    static bench_card_file card(full_card());
    sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_READ);
    if (!sim) return;
    static save_list list;
    const sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        if (!list_saves(state, &list, false)) break;
    }
    report(state, before, sim_get_totals(sim), flash_card_read_accesses(0));
    state.counters["saves"] = double(list.saves.size());
    bench_sim_end();
}

// What smdir /h reads: as smdir /s, and each save's normal icon besides;
// every icon drawn (target: at most 5 % of a full backup's accesses).
void smdir_report_full_card(benchmark::State &state) {
    static bench_card_file card(full_card());
    sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_READ);
    if (!sim) return;
    static save_list list;
    const sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        if (!list_saves(state, &list, true)) break;
        std::vector<uint8_t> rgba;
        std::string why;
        for (const save_summary &s : list.saves) icon_draw_save(s.icon_sys, s.icon, &rgba, &why);
    }
    report(state, before, sim_get_totals(sim), flash_card_read_accesses(0));
    state.counters["saves"] = double(list.saves.size());
    bench_sim_end();
}

// A full restore of the full card as smrestore makes it (every block
// erased, every page that is not erased programmed): its port accesses.
int64_t full_restore(sim_state *sim, const std::vector<uint8_t> &image) {
    const sim_totals before = sim_get_totals(sim);
    for (int16_t block = 0; block < int16_t(BLOCK_COUNT); block++) {
        if (!erase_block_attempts(BENCH_BASE, block)) abort();
        for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++) {
            const auto address = uint16_t(block * PAGES_PER_BLOCK + p);
            if (!program_page_unless_erased(BENCH_BASE, image.data() + size_t(address) * PAGE_SIZE,
                                            address))
                abort();
        }
    }
    return sim_get_totals(sim).accesses - before.accesses;
}

void smformat_card(benchmark::State &state) {
    static const std::vector<uint8_t> image = full_card();
    static bench_card_file card(image);
    sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_WRITE);
    if (!sim) return;
    const int64_t restore = full_restore(sim, image);
    state.counters["full_restore_accesses"] = double(restore);
    const sim_totals before = sim_get_totals(sim);
    for (auto _ : state) {
        // As the tool: the card read first, so that a card holding a file
        // system (every run here) is formatted through the journal.
        format_plan plan;
        format_plan_init(&plan);
        std::string note;
        int16_t kept = 0;
        int32_t block = 0;
        if (format_read_card(BENCH_BASE, &plan, false, &note, &kept, &block) != FORMAT_DONE ||
            !plan.journaled ||
            mcfs_format_card(BENCH_BASE, &plan, false, {}, &block) != FORMAT_DONE)
            state.SkipWithError("the format failed");
    }
    report(state, before, sim_get_totals(sim), restore);
    bench_sim_end();
}

BENCHMARK(smcheck_full_card)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(smdir_saves_full_card)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(smdir_report_full_card)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(smformat_card)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
