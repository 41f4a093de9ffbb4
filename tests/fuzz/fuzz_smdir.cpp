// Fuzz target: smdir's format check and walk on damaged cards.
//
// A small sound card is built once and put behind the simulated adapter.
// Each input is a list of patches onto the parts the lister reads: page 0's
// data, the first two allocation-table clusters and the first 32 directory
// clusters. The lister then runs in-process against the patched card, and
// the patches are undone for the next input.
//
// Input: records of [target][offset low][offset high][length] then length
// bytes; target picks the area (modulo the area count), offset is taken
// modulo the area's size, length modulo 64.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "adapter.h"
#include "binding.h"
#include "cardbuild.h"
#include "smdir_walk.h"

namespace {

constexpr uint16_t BASE = 0x378;
constexpr size_t PAGE = 528;
constexpr int DIR_AREAS = 32;
constexpr int AREAS = 1 + 2 + DIR_AREAS;

uint8_t *card = nullptr; // the simulated card's flash, shared with the simulation
std::vector<uint8_t> pristine;
std::string work_dir;
FILE *sink = nullptr;

struct area {
    size_t first_page; // absolute page address of the area's first data byte
    size_t size;       // data bytes (spare areas are skipped)
};

area area_of(int index) {
    if (index == 0) return {0, 512};
    if (index <= 2) return {size_t(18 + 2 * (index - 1)), 1024};
    return {size_t(82 + 2 * (index - 3)), 1024};
}

inline size_t image_offset(const area &a, size_t i) {
    return (a.first_page + i / 512) * PAGE + i % 512;
}

void cleanup() {
    binding_release();
    if (!work_dir.empty()) {
        unlink((work_dir + "/card.img").c_str());
        rmdir(work_dir.c_str());
    }
}

card_node fuzz_tree() {
    card_node d = card_dir("D");
    for (int i = 0; i < 7; i++) d.children.push_back(card_file("d" + std::to_string(i), i));
    return card_dir("", {card_dir("A", {card_file("a1", 10),
                                        card_dir("B", {card_dir("C", {card_file("c1", 3)})})}),
                         d, card_file("f1", 0), card_file("f2", 100)});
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

    port_binding b{};
    binding_select(("sim:" + path).c_str(), &b);
    if (b.error[0]) {
        fprintf(stderr, "%s\n", b.error);
        abort();
    }
    port_install(&b);
    if (adapter_connect(BASE, 1) < 0) abort();
    adapter_write_byte(BASE, 1, ADAPTER_OPEN_READ);

    // A second mapping of the same file: patches written here are what the
    // simulated card holds.
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) abort();
    void *m = mmap(nullptr, pristine.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) abort();
    card = static_cast<uint8_t *>(m);
    sink = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<size_t> touched;
    size_t at = 0;
    while (at + 4 <= size) {
        const area a = area_of(data[at] % AREAS);
        size_t offset = size_t(data[at + 1] | data[at + 2] << 8) % a.size;
        size_t length = data[at + 3] % 64;
        at += 4;
        for (size_t i = 0; i < length && at < size; i++, at++, offset = (offset + 1) % a.size) {
            const size_t o = image_offset(a, offset);
            card[o] = data[at];
            touched.push_back(o);
        }
    }

    bool unreadable = false;
    if (check_superblock(BASE, &unreadable) >= 0 && !unreadable) list_card(BASE, sink);

    for (size_t o : touched) card[o] = pristine[o];
    return 0;
}
