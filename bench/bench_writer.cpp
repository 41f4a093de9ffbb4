// Port accesses of putting a save of about 100 KB onto a card formatted the
// way a console leaves it (the fixtures' empty card: every page outside the
// system clusters erased) and of deleting it again, in nibble mode, set
// against the accesses of one full backup (a read of the whole card). Each
// run starts from a fresh card; the import makes the checks smimport makes
// (root entries, free space) before it writes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "adapter.h"
#include "flash.h"
#include "mcfs_write.h"
#include "simcard.h"

// The fixtures' empty card and the save of about 100 KB (their own file:
// the fixtures' names for the mode values differ from the layout's).
std::vector<uint8_t> bench_empty_card();
save_dir bench_hundred_kb_save();

namespace {

void import_then_delete(benchmark::State &state) {
    static const std::vector<uint8_t> fresh = bench_empty_card();
    const save_dir save = bench_hundred_kb_save();
    double import_accesses = 0, delete_accesses = 0;
    for (auto _ : state) {
        const bench_card_file card(fresh);
        sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_WRITE);
        if (!sim) return;
        mcfs_writer w;
        std::string note;
        const uint64_t start = sim_get_totals(sim).accesses;
        std::vector<root_slot> root;
        int32_t free_clusters = 0;
        if (mcfs_writer_start(&w, BENCH_BASE, false, &note) != MCFS_WRITE_OK ||
            !mcfs_root_entries(&w, &root) ||
            !mcfs_free_clusters(&w, &free_clusters, mcfs_save_clusters(save) + 1) ||
            mcfs_add_save(&w, save) != MCFS_WRITE_OK)
            abort();
        mcfs_writer_close(&w);
        const uint64_t imported = sim_get_totals(sim).accesses;
        if (mcfs_writer_start(&w, BENCH_BASE, false, &note) != MCFS_WRITE_OK ||
            !mcfs_root_entries(&w, &root))
            abort();
        const int32_t slot = mcfs_find_save(root, "BESLES-00000BENCH");
        if (slot < 0 || mcfs_delete_save(&w, root[size_t(slot)]) != MCFS_WRITE_OK) abort();
        mcfs_writer_close(&w);
        const sim_totals end = sim_get_totals(sim);
        import_accesses += double(imported - start);
        delete_accesses += double(end.accesses - imported);
        state.counters["violations"] = double(end.violations);
        bench_sim_end();
    }
    const double runs = double(state.iterations());
    const double backup = double(flash_card_read_accesses(0));
    state.counters["import_accesses"] = import_accesses / runs;
    state.counters["delete_accesses"] = delete_accesses / runs;
    state.counters["backup_accesses"] = backup;
    state.counters["import_percent_of_backup"] = 100.0 * import_accesses / runs / backup;
    state.counters["delete_percent_of_backup"] = 100.0 * delete_accesses / runs / backup;
}

BENCHMARK(import_then_delete)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
