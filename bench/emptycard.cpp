// The fixtures' empty card and a save of about 100 KB, for the benchmarks
// that write to a card formatted the way a console leaves it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adapter.h"
#include "cardbuild.h"
#include "flash.h"
#include "mcfs_write.h"
#include "simcard.h"

std::vector<uint8_t> bench_preset_card(const char *name);

std::vector<uint8_t> bench_empty_card() {
    return bench_preset_card("empty");
}

// The card of one of the fixtures' presets.
std::vector<uint8_t> bench_preset_card(const char *name) {
    card_image card;
    card_node root;
    if (!card_preset(name, &card, &root)) abort();
    return card.bytes;
}

namespace {

save_file make_file(const char *name, size_t size) {
    save_file f{};
    f.entry[0] = uint8_t(MODE_NEW_FILE & 0xFF);
    f.entry[1] = uint8_t(MODE_NEW_FILE >> 8);
    strcpy(reinterpret_cast<char *>(f.entry + ENTRY_NAME), name);
    f.data.resize(size);
    for (size_t i = 0; i < size; i++) f.data[i] = uint8_t(i * 131 + 7);
    return f;
}

} // namespace

// A game save: icon.sys, an icon and one data file, 100 KB in all.
save_dir bench_hundred_kb_save() {
    save_dir save{};
    save.entry[0] = uint8_t(MODE_NEW_DIRECTORY & 0xFF);
    save.entry[1] = uint8_t(MODE_NEW_DIRECTORY >> 8);
    strcpy(reinterpret_cast<char *>(save.entry + ENTRY_NAME), "BESLES-00000BENCH");
    save.files = {make_file("icon.sys", 964), make_file("icon.ico", 33688),
                  make_file("DATA0", 67584)};
    return save;
}

// The fixtures' empty card holding that save, put on by the writer.
std::vector<uint8_t> bench_one_save_card(benchmark::State &state) {
    const bench_card_file file(bench_empty_card());
    sim_state *sim = bench_sim_begin(state, file.path, 0, ADAPTER_OPEN_WRITE);
    if (!sim) abort();
    mcfs_writer w;
    std::string note;
    if (mcfs_writer_start(&w, BENCH_BASE, false, &note) != MCFS_WRITE_OK ||
        mcfs_add_save(&w, bench_hundred_kb_save()) != MCFS_WRITE_OK)
        abort();
    mcfs_writer_close(&w);
    bench_sim_end();
    FILE *f = fopen(file.path.c_str(), "rb");
    std::vector<uint8_t> bytes(static_cast<size_t>(IMAGE_SIZE));
    if (!f || fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) abort();
    fclose(f);
    return bytes;
}
