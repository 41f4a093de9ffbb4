// Fuzz target: smdir's work and smcheck's check on damaged cards, with
// failed reads.
//
// A small sound card is built once and put behind the simulated adapter.
// Each input is a list of records that patch bytes anywhere on the card
// (weighted towards the pages the lister reads: page 0, the allocation
// table, the first directory clusters) and make chosen page reads fail (a
// busy time-out). The tool's own work then runs in-process against that
// card: the format check with its message, the version warning, the
// listing, then the listing of saves; then the file-system check on the same
// card, whose every fault must be one line. Patches and faults are undone
// for the next input.
//
// Records, one after another:
//   [kind][a][b][c][length] then length bytes: a patch (kinds 0-3)
//   [kind][a][b]: a failed read (kinds 4-5)
// kind is taken modulo 6. For a patch, kind picks the region (0 page 0,
// 1 the table pages, 2 the directory pages, 3 the whole card), a and b the
// page within it and c * 4 the byte within the page (spare bytes too);
// length is modulo 64. For a failed read, kind 4 picks a table cluster and
// kind 5 a directory cluster (a low bit of a chooses page 0 instead), b and
// a the cluster, and the read of it fails once.
//
// Run it with -close_fd_mask=3: the listing and the messages go to the
// standard streams, as in the tool.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "../../sim/sim_state.h"
#include "adapter.h"
#include "binding.h"
#include "cardbuild.h"
#include "fuzz_check.h"
#include "smdir_saves.h"
#include "smdir_walk.h"

namespace {

constexpr uint16_t BASE = 0x378;
constexpr size_t PAGE = 528;
constexpr size_t CARD_PAGES = 16384;

sim_state *sim = nullptr; // the simulated card; its flash is patched in place
std::vector<uint8_t> pristine;
std::string work_dir;
FILE *sink = nullptr;

void cleanup() {
    binding_release();
    if (!work_dir.empty()) {
        unlink((work_dir + "/card.img").c_str());
        rmdir(work_dir.c_str());
    }
}

// An icon.sys whose title is two lines of full-width Shift-JIS.
std::string fuzz_icon_sys() {
    std::string b(964, '\0');
    memcpy(&b[0], "PS2D", 4);
    b[6] = 4; // the line break after two characters
    const char title[] = "\x82\x60\x82\x61\x83\x5A\x81\x5B";
    memcpy(&b[0xC0], title, sizeof title - 1);
    return b;
}

card_node fuzz_tree() {
    card_node d = card_dir("D");
    for (int i = 0; i < 7; i++) d.children.push_back(card_file("d" + std::to_string(i), i));
    return card_dir(
        "", {card_dir("A", {card_file_data("icon.sys", fuzz_icon_sys()), card_file("a1", 10),
                            card_dir("B", {card_dir("C", {card_file("c1", 3)})})}),
             d, card_file("f1", 0), card_file("f2", 100)});
}

// The page a patch record lands on.
size_t patch_page(uint8_t kind, uint16_t v) {
    switch (kind) {
    case 0:
        return 0;
    case 1:
        return 18 + v % 64; // the allocation table, absolute clusters 9 to 40
    case 2:
        return 82 + v % 256; // the first 128 directory clusters
    default:
        return v % CARD_PAGES;
    }
}

// The page address whose read a fault record makes fail.
uint16_t failed_page(uint8_t kind, uint8_t a, uint8_t b) {
    if (a & 1) return 0;
    const uint16_t v = uint16_t(b | (a >> 1) << 8);
    if (kind == 4) return uint16_t(18 + 2 * (v % 32));
    return uint16_t(82 + 2 * (v % 8151));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/fuzz-smdir-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    work_dir = tmpl;
    atexit(cleanup);

    card_image image;
    card_init(&image);
    card_node root = fuzz_tree();
    card_build(&image, root);
    card_finish(&image);
    const std::string path = work_dir + "/card.img";
    if (!card_write(&image, path)) abort();
    pristine = image.bytes;

    // Read-only: the patches stay in the simulation's memory.
    port_binding b{};
    binding_select(("sim:" + path + ",readonly").c_str(), &b);
    if (b.error[0]) {
        fprintf(stderr, "%s\n", b.error);
        abort();
    }
    sim = static_cast<sim_state *>(b.state);
    port_install(&b);
    if (adapter_connect(BASE, 1) < 0) abort();
    adapter_write_byte(BASE, 1, ADAPTER_OPEN_READ);
    sink = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<size_t> touched;
    sim->faults.clear();
    size_t at = 0;
    while (at + 3 <= size) {
        const auto kind = uint8_t(data[at] % 6);
        if (kind >= 4) {
            sim->faults.push_back({simint::FAULT_READ_TIMEOUT,
                                   failed_page(kind, data[at + 1], data[at + 2]), 1, 0, 0});
            at += 3;
            continue;
        }
        if (at + 5 > size) break;
        const size_t page = patch_page(kind, uint16_t(data[at + 1] | data[at + 2] << 8));
        size_t offset = size_t(data[at + 3]) * 4 % PAGE;
        const size_t length = data[at + 4] % 64;
        at += 5;
        for (size_t i = 0; i < length && at < size; i++, at++, offset = (offset + 1) % PAGE) {
            const size_t o = page * PAGE + offset;
            sim->mem[o] = data[at];
            touched.push_back(o);
        }
    }

    // Both listings: the tree, and the saves with their titles and sizes.
    bool not_memory_card = false;
    smdir_check_and_list(BASE, sink, &not_memory_card);
    smdir_check_and_list_saves(BASE, sink, &not_memory_card);
    if (!check_card_in_lines(BASE)) abort();
    if (sim->violations) {
        fprintf(stderr, "protocol violation on the simulated card\n");
        abort();
    }

    for (size_t o : touched) sim->mem[o] = pristine[o];
    return 0;
}
