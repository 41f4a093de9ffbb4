// The allocation-table cache against the simulated card, in-process. A thin
// recording binding in front of the simulation decodes the page address of
// every read command, so each case can say exactly which table clusters
// were read from the card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "adapter.h"
#include "binding.h"
#include "cardbuild.h"
#include "fatcache.h"
#include "runtool.h"
#include "testdir.h"

namespace {

constexpr uint16_t BASE = 0x378;

struct recorder {
    port_binding inner;
    uint8_t data = 0;
    uint8_t control = 0;
    uint8_t adapter_mode = 0; // last adapter control byte
    bool reading = false;     // a read command awaits its address bytes
    int address_bytes = 0;
    uint8_t address[3] = {};
    std::vector<uint16_t> reads; // page address of every read command
};

// A byte strobed to the adapter (nInit high) or to the card's bus.
void strobed(recorder *r, uint8_t byte, bool to_adapter) {
    if (to_adapter) {
        r->adapter_mode = byte;
        return;
    }
    if (r->adapter_mode == ADAPTER_COMMAND) {
        r->reading = byte == 0x00;
        r->address_bytes = 0;
    } else if (r->adapter_mode == ADAPTER_ADDRESS && r->reading) {
        r->address[r->address_bytes++] = byte;
        if (r->address_bytes == 3) {
            r->reads.push_back(uint16_t(r->address[1] | r->address[2] << 8));
            r->reading = false;
        }
    }
}

uint8_t rec_in(void *s, uint16_t port) {
    auto *r = static_cast<recorder *>(s);
    return r->inner.in(r->inner.state, port);
}

void rec_out(void *s, uint16_t port, uint8_t value) {
    auto *r = static_cast<recorder *>(s);
    if (port == BASE) r->data = value;
    if (port == BASE + 2) {
        if (!(r->control & 0x01) && (value & 0x01)) strobed(r, r->data, value & 0x04);
        r->control = value;
    }
    r->inner.out(r->inner.state, port, value);
}

int32_t rec_clock(void *s) {
    auto *r = static_cast<recorder *>(s);
    return r->inner.clock(r->inner.state);
}

void rec_release(void *s) {
    auto *r = static_cast<recorder *>(s);
    if (r->inner.release) r->inner.release(r->inner.state);
}

// Fails every request larger than the given number of bytes.
size_t alloc_limit = 0;
void *limited_alloc(size_t bytes) {
    return bytes > alloc_limit ? nullptr : malloc(bytes);
}

class FatCache : public TestDir {
  protected:
    std::string image = path("card.img"), stats = path("stats");
    recorder rec;
    fat_cache cache{};

    void SetUp() override {
        card_image card;
        card_init(&card);
        card_superblock(&card, DEFAULT_VOLUME, 0x12345678);
        // Entries in table clusters 0, 1, 2, 3 and 4.
        const struct {
            int16_t cluster;
            uint32_t value;
        } entries[] = {
            {1, 0xFFFFFFFF},   {2, 0x80000029},   {3, 0x80018003},    {4, 0x7FFFFFFF},
            {5, 0x00000000},   {7, 0x80000008},   {10, 0x8000000B},   {300, 0x8000012D},
            {600, 0x80000259}, {900, 0x80000385}, {1200, 0x800004B1},
        };
        for (const auto &e : entries) card_set_table(&card, e.cluster, e.value);
        card_finish(&card);
        ASSERT_TRUE(card_write(&card, image));
    }

    void TearDown() override {
        if (cache.count) fat_cache_release(&cache);
        fat_cache_allocate = malloc;
        binding_release();
        if (!stats.empty() && file_exists(stats)) {
            EXPECT_EQ(read_sim_stats(stats).violations, 0);
        }
    }

    // Connects to the simulated card holding the image (with extra options).
    void open_card(const std::string &options = "") {
        binding_select(port_at_test_speed("sim:" + image + ",stats=" + stats + options).c_str(),
                       &rec.inner);
        ASSERT_STREQ(rec.inner.error, "");
        port_binding outer = rec.inner;
        outer.name = "recorder";
        outer.state = &rec;
        outer.in = rec_in;
        outer.out = rec_out;
        outer.clock = rec_clock;
        outer.release = rec_release;
        port_install(&outer);
        ASSERT_GE(adapter_connect(BASE, 0), 0);
        adapter_write_byte(BASE, 1, ADAPTER_OPEN_READ);
        rec.reads.clear();
    }

    std::vector<uint16_t> tags() const {
        std::vector<uint16_t> t;
        for (int16_t i = 0; i < cache.count; i++) t.push_back(cache.slots[i].tag);
        return t;
    }
};

using pages = std::vector<uint16_t>;

TEST_F(FatCache, FillsSlotsInOrderThenRefillsTheLeastRecentlyUsed) {
    open_card();
    ASSERT_EQ(fat_cache_init(&cache, 4), 4);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 5), -2);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 300), 301);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 600), 601);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 900), 901);
    EXPECT_EQ(rec.reads, (pages{18, 20, 22, 24}));
    EXPECT_EQ(tags(), (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(cache.head, 3);
    EXPECT_EQ(cache.tail, 0);

    EXPECT_EQ(fat_next_cluster(&cache, BASE, 1200), 1201); // table cluster 4 into slot 0
    EXPECT_EQ(tags(), (std::vector<uint16_t>{4, 1, 2, 3}));
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 7), 8); // table cluster 0 again, into slot 1
    EXPECT_EQ(tags(), (std::vector<uint16_t>{4, 0, 2, 3}));
    EXPECT_EQ(rec.reads, (pages{18, 20, 22, 24, 26, 18}));
}

TEST_F(FatCache, HitMovesItsSlotToTheFront) {
    open_card();
    ASSERT_EQ(fat_cache_init(&cache, 4), 4);
    for (int16_t n : {int16_t(5), int16_t(300), int16_t(600), int16_t(900)})
        fat_next_cluster(&cache, BASE, n);
    rec.reads.clear();
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 10), 11);
    EXPECT_TRUE(rec.reads.empty());
    EXPECT_EQ(cache.head, 0);
    EXPECT_EQ(cache.tail, 1);
    EXPECT_EQ(cache.slots[0].prev, -1);
    EXPECT_EQ(cache.slots[0].next, 3);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 1200), 1201);
    EXPECT_EQ(tags(), (std::vector<uint16_t>{0, 4, 2, 3})); // slot 1 refilled, not slot 0
    EXPECT_EQ(rec.reads, (pages{26}));
    // The list still runs head to tail through every slot, prev links mirroring it.
    std::vector<int8_t> order;
    for (int8_t s = cache.head; s >= 0; s = cache.slots[s].next) order.push_back(s);
    EXPECT_EQ(order, (std::vector<int8_t>{1, 0, 3, 2}));
    for (size_t i = 1; i < order.size(); i++) EXPECT_EQ(cache.slots[order[i]].prev, order[i - 1]);
}

TEST_F(FatCache, SmallCaches) {
    const struct {
        size_t limit; // largest allocation granted
        int16_t slots;
        pages expected;
    } cases[] = {
        // 5 and 300 fill both slots; 5 is a hit; 600 evicts 300's slot, so
        // 5 is still held and 300 must be read again.
        {2 * sizeof(fat_cache_slot), 2, {18, 20, 22, 20}},
        // One slot: every change of table cluster reads.
        {sizeof(fat_cache_slot), 1, {18, 20, 18, 22, 18, 20}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.slots);
        open_card();
        alloc_limit = c.limit;
        fat_cache_allocate = limited_alloc;
        ASSERT_EQ(fat_cache_init(&cache, 4), c.slots);
        for (int n : {5, 300, 5, 600, 5, 300}) fat_next_cluster(&cache, BASE, int16_t(n));
        EXPECT_EQ(rec.reads, c.expected);
        if (c.slots == 1) {
            EXPECT_EQ(cache.head, 0);
            EXPECT_EQ(cache.tail, 0);
        }
        fat_cache_release(&cache);
        binding_release();
    }
}

TEST_F(FatCache, EntryValues) {
    open_card();
    ASSERT_EQ(fat_cache_init(&cache, 4), 4);
    const struct {
        int16_t cluster;
        int16_t expected;
    } cases[] = {
        {1, -1}, // 0xFFFFFFFF ends the chain
        {2, 41}, // 0x80000029
        {3, 3},  // 0x80018003: only bits 0..14 count
        {4, -2}, // 0x7FFFFFFF: not in use
        {5, -2}, // 0x00000000
    };
    for (const auto &c : cases) EXPECT_EQ(fat_next_cluster(&cache, BASE, c.cluster), c.expected);
    EXPECT_EQ(rec.reads, (pages{18}));
}

TEST_F(FatCache, SetUpAndRelease) {
    fat_cache untouched;
    memset(&untouched, 0x5A, sizeof untouched);
    for (int16_t count : {int16_t(0), int16_t(-3)}) {
        fat_cache c = untouched;
        EXPECT_EQ(fat_cache_init(&c, count), 0);
        EXPECT_EQ(memcmp(&c, &untouched, sizeof c), 0);
    }
    alloc_limit = sizeof(fat_cache_slot) - 1;
    fat_cache_allocate = limited_alloc;
    fat_cache c = untouched;
    EXPECT_EQ(fat_cache_init(&c, 4), -1);
    EXPECT_EQ(memcmp(&c, &untouched, sizeof c), 0);

    fat_cache_allocate = malloc;
    ASSERT_EQ(fat_cache_init(&cache, 4), 4);
    for (int16_t i = 0; i < 4; i++) EXPECT_EQ(cache.slots[i].tag, FAT_SLOT_EMPTY);
    fat_cache_release(&cache);
    EXPECT_EQ(cache.count, 0);
    EXPECT_EQ(cache.slots, nullptr);
    EXPECT_EQ(fat_cache_init(&cache, 200), FAT_MAX_SLOTS); // links are 8-bit
    EXPECT_EQ(cache.head, FAT_MAX_SLOTS - 1);
}

TEST_F(FatCache, FailedReadLeavesNoTaggedSlot) {
    open_card(",read-timeout=18");
    ASSERT_EQ(fat_cache_init(&cache, 4), 4);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 5), FAT_READ_FAILED);
    EXPECT_EQ(tags(), (std::vector<uint16_t>(4, FAT_SLOT_EMPTY)));
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 7), FAT_READ_FAILED); // read again, not answered
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 300), 301);
    EXPECT_EQ(rec.reads, (pages{18, 18, 20}));
    EXPECT_EQ(cache.slots[cache.head].tag, 1);
}

// A failed read among filled slots: its slot goes back empty behind them,
// so the next refill takes it and the filled slots stay held.
TEST_F(FatCache, FailedReadPutsItsSlotBehindTheFilledOnes) {
    open_card(",read-timeout=22");
    ASSERT_EQ(fat_cache_init(&cache, 3), 3);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 7), 8);                 // table cluster 0 into slot 0
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 300), 301);             // 1 into slot 1
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 10), 11);               // 0 again: a hit
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 600), FAT_READ_FAILED); // slot 2, not answered
    EXPECT_EQ(tags(), (std::vector<uint16_t>{0, 1, FAT_SLOT_EMPTY}));
    EXPECT_EQ(cache.tail, 2);
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 1200), 1201); // 4 into the empty slot 2
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 300), 301);   // 1 and 0 still held
    EXPECT_EQ(fat_next_cluster(&cache, BASE, 7), 8);
    EXPECT_EQ(rec.reads, (pages{18, 20, 22, 26}));
    std::vector<int8_t> order;
    for (int8_t s = cache.head; s >= 0; s = cache.slots[s].next) order.push_back(s);
    EXPECT_EQ(order, (std::vector<int8_t>{0, 1, 2}));
    for (size_t i = 1; i < order.size(); i++) EXPECT_EQ(cache.slots[order[i]].prev, order[i - 1]);
}

TEST_F(FatCache, Le32AndRootSector) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(get_le32(bytes), 0x04030201u);
    const uint8_t high[] = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(get_le32(high), 0xFFFFFFFFu);

    open_card();
    int16_t result = -5;
    EXPECT_EQ(read_root_sector(BASE, &result), 0x12345678u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(rec.reads, (pages{0}));
    binding_release();

    open_card(",read-timeout=0");
    read_root_sector(BASE, &result);
    EXPECT_EQ(result, -1);
}

} // namespace
