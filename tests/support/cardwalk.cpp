#include "cardwalk.h"

#include <cstring>

#include "cardbytes.h"
#include "pageecc.h"

namespace {

constexpr size_t PAGE = 528;
constexpr size_t BLOCK = 16 * PAGE;
constexpr uint32_t IN_USE = 0x80000000, LAST = 0xFFFFFFFF, BAD = 0xFFFFFFFD;
constexpr uint16_t EXISTS = 0x8000, DIRECTORY = 0x0020, FILE_BIT = 0x0010;

uint32_t get32(const std::string &s, size_t at) {
    return le32(s, at);
}
uint16_t get16(const std::string &s, size_t at) {
    return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}

struct walker {
    const std::string &image;
    card_walk &out;
    uint32_t alloc_offset = 0, alloc_end = 0;
    std::vector<uint32_t> table;    // entry n of the allocation table
    std::vector<std::string> owner; // of each relative cluster below alloc_end; "" none

    void fault(const std::string &line) { out.faults.push_back(line); }

    // The 512 data bytes of page p, its ECC checked.
    std::string page(size_t p, const std::string &what) {
        std::string raw = image.substr(p * PAGE, PAGE);
        std::string fixed = raw;
        if (ecc_fix_page(reinterpret_cast<uint8_t *>(&fixed[0])) != 0)
            fault(what + ": page " + std::to_string(p) + " does not match its ECC");
        return raw.substr(0, 512);
    }
    std::string absolute_cluster(uint32_t k, const std::string &what) {
        return page(2 * size_t(k), what) + page(2 * size_t(k) + 1, what);
    }

    bool superblock() {
        const std::string sb = page(0, "superblock");
        if (sb.compare(0, 28, "Sony PS2 Memory Card Format ") != 0) {
            fault("superblock: no magic");
            return false;
        }
        struct field {
            size_t at;
            uint32_t want;
            int bytes;
        };
        const field standard[] = {{0x28, 512, 2},  {0x2A, 2, 2},    {0x2C, 16, 2}, {0x30, 8192, 4},
                                  {0x34, 41, 4},   {0x38, 8135, 4}, {0x3C, 0, 4},  {0x40, 1023, 4},
                                  {0x44, 1022, 4}, {0x50, 8, 4},    {0x150, 2, 1}};
        bool good = true;
        for (const field &f : standard) {
            const uint32_t v = f.bytes == 4   ? get32(sb, f.at)
                               : f.bytes == 2 ? get16(sb, f.at)
                                              : uint8_t(sb[f.at]);
            if (v != f.want) {
                fault("superblock: field at " + std::to_string(f.at) + " is " + std::to_string(v));
                good = false;
            }
        }
        alloc_offset = get32(sb, 0x34);
        alloc_end = get32(sb, 0x38);
        return good;
    }

    void tables() {
        const std::string ifc =
            absolute_cluster(get32(page(0, "superblock"), 0x50), "indirect table");
        table.assign(8192, 0);
        for (size_t t = 0; t < 32; t++) {
            const uint32_t k = get32(ifc, 4 * t);
            if (k < 9 || k >= alloc_offset) {
                fault("indirect table: entry " + std::to_string(t) + " names cluster " +
                      std::to_string(k));
                continue;
            }
            const std::string c = absolute_cluster(k, "allocation table");
            for (size_t i = 0; i < 256; i++) table[256 * t + i] = get32(c, 4 * i);
        }
        owner.assign(alloc_end, "");
    }

    // The chain from first, each cluster taken for `path`; stops at a fault.
    std::vector<uint32_t> chain(uint32_t first, const std::string &path) {
        std::vector<uint32_t> c;
        for (uint32_t n = first;;) {
            if (n >= alloc_end) {
                fault(path + ": its chain leaves the usable clusters at " + std::to_string(n));
                break;
            }
            if (!owner[n].empty()) {
                fault(path + ": its chain runs into cluster " + std::to_string(n) + " of " +
                      owner[n]);
                break;
            }
            const uint32_t v = table[n];
            if (!(v & IN_USE) || v == BAD) {
                fault(path + ": its chain reaches cluster " + std::to_string(n) +
                      ", which is not in use");
                break;
            }
            owner[n] = path;
            c.push_back(n);
            if (v == LAST) break;
            n = v & ~IN_USE;
        }
        return c;
    }

    std::string cluster(uint32_t n, const std::string &path) {
        return absolute_cluster(n + alloc_offset, path);
    }

    // The directory whose own entry is `self` (for the root, its "."):
    // entries "." and ".." checked against the parent, then every existing
    // entry walked.
    void directory(walked_entry &dir, const std::string &path, uint32_t parent_first,
                   uint32_t index_in_parent, const std::string &parent_dot) {
        const uint32_t first = get32(dir.entry, 0x10), length = get32(dir.entry, 4);
        const std::vector<uint32_t> c = chain(first, path.empty() ? "/" : path);
        const std::string shown = path.empty() ? "/" : path;
        const size_t need = (size_t(length) + 1) / 2;
        if (length < 2) fault(shown + ": length " + std::to_string(length));
        if (c.size() < need) {
            fault(shown + ": its chain has " + std::to_string(c.size()) + " clusters, its " +
                  std::to_string(length) + " entries need " + std::to_string(need));
            return;
        }
        for (size_t i = need; i < c.size(); i++) out.beyond.insert(int32_t(c[i]));
        std::vector<std::string> entries;
        for (size_t i = 0; i < need; i++) {
            const std::string bytes = cluster(c[i], shown);
            entries.push_back(bytes.substr(0, 512));
            entries.push_back(bytes.substr(512));
        }
        entries.resize(length);
        const std::string &dot = entries[0], &dotdot = entries[1];
        const bool root = path.empty();
        if (std::strcmp(dot.c_str() + 64, ".") != 0 || std::strcmp(dotdot.c_str() + 64, "..") != 0)
            fault(shown + ": its first two entries are not \".\" and \"..\"");
        if ((get16(dot, 0) & (EXISTS | DIRECTORY)) != (EXISTS | DIRECTORY))
            fault(shown + ": its \".\" entry is no directory");
        if (root) {
            if (get32(dot, 0x10) != 0)
                fault("/: its \".\" entry names cluster " + std::to_string(get32(dot, 0x10)));
        } else {
            if (get32(dot, 0x10) != parent_first || get32(dot, 0x14) != index_in_parent)
                fault(shown + ": its \".\" entry does not name its parent's entry");
            // ".." copies the parent's own "." (cluster and index), or gives
            // cluster 0, entry 0 as outside tools write it.
            const uint32_t c2 = get32(dotdot, 0x10), i2 = get32(dotdot, 0x14);
            if (!(c2 == 0 && i2 == 0) &&
                !(c2 == get32(parent_dot, 0x10) && i2 == get32(parent_dot, 0x14)))
                fault(shown + ": its \"..\" entry names neither its grandparent nor cluster 0");
        }
        for (uint32_t i = 2; i < length; i++) {
            const std::string &e = entries[i];
            const uint16_t mode = get16(e, 0);
            if (!(mode & EXISTS)) continue;
            walked_entry w;
            w.entry = e;
            w.name = std::string(e.c_str() + 64, strnlen(e.c_str() + 64, 32));
            const std::string p = path + (path.empty() ? "" : "/") + w.name;
            if (w.name.empty() || w.name == "." || w.name == ".." ||
                w.name.find('/') != std::string::npos)
                fault(shown + ": entry " + std::to_string(i) + " has the name \"" + w.name + "\"");
            for (const walked_entry &o : dir.inside)
                if (o.name == w.name) fault(p + ": the name is given twice");
            if ((mode & DIRECTORY) && !(mode & FILE_BIT)) {
                directory(w, p, first, i, dot);
            } else if ((mode & FILE_BIT) && !(mode & DIRECTORY)) {
                file(w, p);
            } else {
                fault(p + ": mode " + std::to_string(mode));
            }
            dir.inside.push_back(w);
        }
    }

    void file(walked_entry &f, const std::string &path) {
        const uint32_t first = get32(f.entry, 0x10), length = get32(f.entry, 4);
        if (length == 0) {
            if (first != LAST)
                fault(path + ": an empty file with first cluster " + std::to_string(first));
            return;
        }
        const std::vector<uint32_t> c = chain(first, path);
        const size_t need = (size_t(length) + 1023) / 1024;
        if (c.size() != need) {
            fault(path + ": its chain has " + std::to_string(c.size()) + " clusters, its " +
                  std::to_string(length) + " bytes need " + std::to_string(need));
            return;
        }
        for (uint32_t n : c) f.data += cluster(n, path);
        f.data.resize(length);
    }

    void run() {
        const std::string marks = image.substr(1022 * BLOCK, 2 * PAGE);
        out.journal_clear = marks == std::string(2 * PAGE, '\xFF');
        if (!superblock()) return;
        tables();
        out.root.entry = cluster(0, "/").substr(0, 512);
        directory(out.root, "", 0, 0, out.root.entry);
        for (uint32_t n = 0; n < alloc_end; n++) {
            const uint32_t v = table[n];
            if (!(v & IN_USE))
                out.free_clusters++;
            else if (v != BAD && owner[n].empty())
                out.lost.insert(int32_t(n));
        }
    }
};

// A mark word of backup_block2: 0 erased, 1 set (block in *block), -1
// unreadable (its ECC cannot correct the page) or without its top bit.
int mark_word(const std::string &image, size_t page, uint32_t *block) {
    std::string p = image.substr(page * PAGE, PAGE);
    if (p == std::string(PAGE, '\xFF')) return 0;
    uint8_t fixed[PAGE];
    const ecc_page_result r = ecc_classify_page(reinterpret_cast<const uint8_t *>(p.data()), fixed);
    if (ecc_page_worst(r) == ECC_QUARTER_UNCORRECTABLE) return -1;
    const uint32_t word = uint32_t(fixed[0]) | uint32_t(fixed[1]) << 8 | uint32_t(fixed[2]) << 16 |
                          uint32_t(fixed[3]) << 24;
    if (word == 0xFFFFFFFF) return 0;
    *block = word & 0x7FFFFFFF;
    return (word & 0x80000000) ? 1 : -1;
}

void zero_cluster_field(std::string &e) {
    e.replace(0x10, 4, 4, '\0');
}

} // namespace

card_walk walk_card(const std::string &image) {
    card_walk out;
    walker w{image, out, 0, 0, {}, {}};
    w.run();
    return out;
}

std::string save_view(const walked_entry &save) {
    std::string view = save.entry;
    zero_cluster_field(view);
    for (const walked_entry &f : save.inside) {
        std::string e = f.entry;
        zero_cluster_field(e);
        view += e + f.data;
    }
    return view;
}

std::map<std::string, std::string> saves_of(const card_walk &walk) {
    std::map<std::string, std::string> saves;
    for (const walked_entry &s : walk.root.inside) saves[s.name] = save_view(s);
    return saves;
}

void console_recovery(std::string &image) {
    // A card without the file system's superblock is no memory card to the
    // console: it recovers nothing.
    if (image.compare(0, 28, "Sony PS2 Memory Card Format ") != 0 || get32(image, 0x44) >= 1024 ||
        get32(image, 0x40) >= 1024)
        return;
    const uint32_t copy = get32(image, 0x40), mark = get32(image, 0x44);
    uint32_t b0 = 0, b1 = 0;
    const int w0 = mark_word(image, mark * 16, &b0);
    const int w1 = mark_word(image, mark * 16 + 1, &b1);
    if (w0 == 0 && w1 == 0) return;
    if (w0 == 1 && w1 == 1 && b0 == b1 && b0 < 1024)
        image.replace(b0 * BLOCK, BLOCK, image.substr(copy * BLOCK, BLOCK));
    image.replace(mark * BLOCK, BLOCK, BLOCK, '\xFF');
}
