// Port accesses of a save as a folder and of one file of a save, in nibble
// mode. A 100 KB save imported from a folder costs what the same save costs
// as a .psu file (both are put on a fresh card by the writer, the check
// before the write included); one 40 KB file of a save, written by smexport
// (the built program on the simulated card), costs its own clusters and the
// directories on its path, set against one full backup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "adapter.h"
#include "flash.h"
#include "folder.h"
#include "mcfs_write.h"
#include "psu.h"
#include "simcard.h"

std::vector<uint8_t> bench_empty_card();
save_dir bench_hundred_kb_save();

namespace {

// The port accesses of adding the save to a fresh card.
double import_accesses(benchmark::State &state, const save_dir &save) {
    static const std::vector<uint8_t> fresh = bench_empty_card();
    const bench_card_file card(fresh);
    sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_WRITE);
    if (!sim) return -1;
    mcfs_writer w;
    std::string note;
    const uint64_t start = sim_get_totals(sim).accesses;
    if (mcfs_writer_start(&w, BENCH_BASE, false, &note) != MCFS_WRITE_OK ||
        mcfs_add_save(&w, save) != MCFS_WRITE_OK)
        abort();
    mcfs_writer_close(&w);
    const double n = double(sim_get_totals(sim).accesses - start);
    bench_sim_end();
    return n;
}

// The save as a folder on disk, read back as smimport reads one.
save_dir through_a_folder(const save_dir &save) {
    char dir[] = "/tmp/bench_folder_XXXXXX";
    if (!mkdtemp(dir)) abort();
    const std::string folder = std::string(dir) + "/" + save_entry_name(save.entry);
    mkdir(folder.c_str(), 0755);
    for (const save_file &f : save.files) {
        const std::string p = folder + "/" + save_entry_name(f.entry);
        FILE *out = fopen(p.c_str(), "wb");
        if (!out || fwrite(f.data.data(), 1, f.data.size(), out) != f.data.size()) abort();
        fclose(out);
    }
    save_dir read{};
    std::string why;
    if (!folder_read(folder, &read, &why)) abort();
    for (const save_file &f : save.files) unlink((folder + "/" + save_entry_name(f.entry)).c_str());
    rmdir(folder.c_str());
    rmdir(dir);
    return read;
}

save_dir through_a_psu(const save_dir &save) {
    std::vector<uint8_t> bytes;
    psu_encode(save, &bytes);
    save_dir read{};
    std::string why;
    if (!psu_decode(bytes.data(), bytes.size(), &read, &why)) abort();
    return read;
}

void folder_against_psu(benchmark::State &state) {
    const save_dir save = bench_hundred_kb_save();
    const save_dir from_folder = through_a_folder(save), from_psu = through_a_psu(save);
    double folder = 0, psu = 0;
    for (auto _ : state) {
        folder += import_accesses(state, from_folder);
        psu += import_accesses(state, from_psu);
    }
    const double runs = double(state.iterations());
    state.counters["folder_accesses"] = folder / runs;
    state.counters["psu_accesses"] = psu / runs;
    state.counters["difference_percent"] = 100.0 * (folder - psu) / psu;
}
BENCHMARK(folder_against_psu)->Iterations(2)->Unit(benchmark::kMillisecond);

// smexport /c SAVE/PATH of a 40 KB file inside a sub-directory of a save
// on a card that holds another 100 KB save.
void one_file_export(benchmark::State &state) {
    static const std::vector<uint8_t> fresh = bench_empty_card();
    const bench_card_file card(fresh);
    {
        sim_state *sim = bench_sim_begin(state, card.path, 0, ADAPTER_OPEN_WRITE);
        if (!sim) return;
        mcfs_writer w;
        std::string note;
        save_dir other = bench_hundred_kb_save();
        save_dir save{};
        uint8_t time[ENTRY_TIME_BYTES];
        mcfs_time_now(time);
        save_entry_init(save.entry, MODE_NEW_DIRECTORY, 0, time, time, "BESLES-00000FILES");
        save_file sub{}, file{};
        save_entry_init(sub.entry, MODE_NEW_DIRECTORY, 0, time, time, "DATA");
        save_entry_init(file.entry, MODE_NEW_FILE, 40960, time, time, "slot.bin");
        file.data.assign(40960, 0x5A);
        sub.files.push_back(file);
        save.files = other.files;
        save.files.push_back(sub);
        if (mcfs_writer_start(&w, BENCH_BASE, false, &note) != MCFS_WRITE_OK ||
            mcfs_add_save(&w, other) != MCFS_WRITE_OK || mcfs_add_save(&w, save) != MCFS_WRITE_OK)
            abort();
        mcfs_writer_close(&w);
        bench_sim_end();
    }
    const std::string stats = card.path + ".stats";
    const std::string command = std::string("SMLINK_PORT=sim:") + card.path + ",stats=" + stats +
                                " " SMLINK_SMEXPORT
                                " /c BESLES-00000FILES/DATA/slot.bin >/dev/null";
    double accesses = 0;
    for (auto _ : state) {
        if (system(command.c_str()) != 0) abort();
        FILE *f = fopen(stats.c_str(), "r");
        char line[256];
        long n = -1;
        while (f && fgets(line, sizeof line, f))
            if (sscanf(line, "port accesses: %ld", &n) == 1) break;
        if (f) fclose(f);
        if (n < 0) abort();
        accesses += double(n);
    }
    unlink(stats.c_str());
    const double runs = double(state.iterations());
    const double backup = double(flash_card_read_accesses(0));
    state.counters["export_accesses"] = accesses / runs;
    state.counters["backup_accesses"] = backup;
    state.counters["export_percent_of_backup"] = 100.0 * accesses / runs / backup;
}
BENCHMARK(one_file_export)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
