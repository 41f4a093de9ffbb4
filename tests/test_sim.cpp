// The simulated adapter and card, driven in-process by the library's own
// transport and flash operations, on a temporary card image.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <unistd.h>
#include <string>
#include <vector>

#include "adapter.h"
#include "pageecc.h"
#include "binding.h"
#include "flash.h"
#include "port.h"
#include "runtool.h"
#include "simrun.h"
#include "sim.h"
#include "testdir.h"

namespace {

constexpr uint16_t BASE = 0x378;

// Byte i of page p in the test image: every page differs from its neighbours.
uint8_t pattern(uint32_t page, uint32_t i) {
    return uint8_t(i * 7 + page * 13 + (page >> 8));
}

std::string pattern_image() {
    std::string img(IMAGE_BYTES, '\0');
    for (uint32_t p = 0; p < PAGE_COUNT; p++)
        for (uint32_t i = 0; i < PAGE_SIZE; i++) img[p * PAGE_SIZE + i] = char(pattern(p, i));
    return img;
}

std::vector<uint8_t> page_of(const std::string &img, uint32_t page) {
    auto *p = reinterpret_cast<const uint8_t *>(img.data()) + size_t(page) * PAGE_SIZE;
    return {p, p + PAGE_SIZE};
}

struct SimCard : TestDir {
    std::string image = path("card.img"), original;
    sim_state *sim = nullptr;

    void SetUp() override {
        original = pattern_image();
        write_file(image, original);
        transfer_mode = 0;
    }
    void TearDown() override { port_release(); }
    // Installs the simulation on the image with the given options (",a,b").
    void open(const std::string &options = "") {
        port_binding b{};
        binding_select(("sim:" + image + options).c_str(), &b);
        ASSERT_STREQ(b.error, "");
        sim = static_cast<sim_state *>(b.state);
        port_install(&b);
    }
    // Connects and opens the adapter the way the tools do.
    int16_t connect(int16_t byte_mode, uint8_t open_byte = ADAPTER_OPEN_WRITE) {
        int16_t r = adapter_connect(BASE, byte_mode);
        if (r >= 0) adapter_write_byte(BASE, 1, open_byte);
        return r;
    }
    std::vector<uint8_t> read_page(uint16_t page) {
        std::vector<uint8_t> buf(PAGE_SIZE);
        EXPECT_EQ(flash_read_pages(BASE, buf.data(), page, 1, nullptr, nullptr), 0);
        return buf;
    }
    uint64_t violations() const { return sim_get_totals(sim).violations; }
};

// Runs a test body in both transfer modes.
struct SimCardModes : SimCard, testing::WithParamInterface<int16_t> {};
INSTANTIATE_TEST_SUITE_P(Modes, SimCardModes, testing::Values(int16_t(0), int16_t(1)),
                         [](const auto &p) { return p.param ? "byte" : "nibble"; });

TEST_F(SimCard, ConnectOutcomes) {
    struct row {
        const char *options;
        int16_t byte_mode;
        int16_t result;      // of adapter_connect
        int16_t mode;        // transfer_mode after it
        uint8_t card_status; // adapter status byte after the open
    } rows[] = {
        {"", 0, 0, 0, 0x04},
        {"", 1, 1, 1, 0x04},
        {",nobytemode", 1, 0, 0, 0x04},
        {",nobytemode", 0, 0, 0, 0x04},
        {",nocard", 1, 1, 1, 0x00},
        {",noadapter", 0, -1, 0, 0},
        {",noadapter", 1, -1, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.options) + " byte_mode " + std::to_string(r.byte_mode));
        open(r.options);
        transfer_mode = 0;
        ASSERT_EQ(connect(r.byte_mode), r.result);
        EXPECT_EQ(transfer_mode, r.mode);
        if (r.result >= 0) {
            EXPECT_EQ(adapter_read_byte(BASE, 1), r.card_status);
        }
        adapter_disconnect(BASE);
        EXPECT_EQ(violations(), 0u);
        port_release();
    }
}

TEST_F(SimCard, ConnectFailsOnlyTheFirstAttempts) {
    open(",connect-fails=2");
    int32_t before = now_ms();
    EXPECT_EQ(adapter_connect(BASE, 1), -1);
    // The first handshake wait gives up after its full second of virtual time.
    EXPECT_GE(now_ms() - before, 1000);
    adapter_disconnect(BASE);
    delay_ms(200);
    EXPECT_EQ(adapter_connect(BASE, 1), -1);
    adapter_disconnect(BASE);
    EXPECT_EQ(adapter_connect(BASE, 1), 1);
    EXPECT_EQ(adapter_read_byte(BASE, 1), 0x04);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(SimCard, NegotiationWithoutPreambleIsNotAnswered) {
    open();
    // Negotiation start (request on the data lines, nSelectIn high, nAutoFd
    // low) without the wake-up pattern before it.
    port_out(BASE + 2, 0x0E);
    port_out(BASE, 0x00);
    port_out(BASE + 2, 0x06);
    EXPECT_EQ(wait_status(BASE, 0x78, 0x38, 100), -1);
    // The full sequence right after it is answered.
    EXPECT_EQ(adapter_connect(BASE, 0), 0);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(SimCard, ConnectTrace) {
    std::string trace = dir + "/trace.txt";
    open(",trace=" + trace);
    ASSERT_EQ(adapter_connect(BASE, 0), 0);
    port_release();

    std::vector<std::string> lines;
    std::vector<long> times;
    std::istringstream in(read_file(trace));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("#", 0) == 0) continue;
        long t = 0;
        char op = 0;
        unsigned reg = 0, value = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%ld %c %u %x", &t, &op, &reg, &value), 4) << line;
        char text[16];
        snprintf(text, sizeof text, "%c %u %02x", op, reg, value);
        lines.push_back(text);
        times.push_back(t);
    }
    std::vector<std::string> expected;
    // The preamble and the request byte, each write followed by a write of
    // 0x00 to the status port: 32 writes.
    const char *writes[] = {"2 0e", "0 f0", "2 06", "0 00", "2 0e", "0 50", "2 06", "0 a0",
                            "2 0e", "0 50", "2 06", "0 a0", "2 0e", "2 06", "0 00", "2 06"};
    for (const char *w : writes) {
        expected.push_back(std::string("W ") + w);
        expected.push_back("W 1 00");
    }
    // The negotiation: first answer, strobe, release, XFlag 0, nAck high.
    for (const char *s :
         {"R 1 38", "W 2 07", "W 1 00", "W 2 04", "W 1 00", "R 1 00", "R 1 00", "R 1 40"})
        expected.push_back(s);
    EXPECT_EQ(lines, expected);
    ASSERT_EQ(times.size(), expected.size());
    for (size_t i = 1; i < times.size(); i++) EXPECT_LE(times[i - 1], times[i]);
    // The 1 ms pause between nStrobe low and its release passes in virtual
    // time: the millisecond count moves on.
    EXPECT_GE(times[35] / 1000 - times[34] / 1000, 1);
}

TEST_P(SimCardModes, ReadId) {
    open();
    ASSERT_EQ(connect(GetParam()), GetParam());
    uint8_t id[3] = {};
    EXPECT_EQ(flash_read_id(BASE, id), 0);
    // A maker code, the device code of an 8 MB card, and the third byte.
    EXPECT_EQ(id[0], 0xEC);
    EXPECT_EQ(id[1], 0xE6);
    EXPECT_EQ(id[2], 0xA5);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_P(SimCardModes, EraseProgramReadBack) {
    open();
    ASSERT_EQ(connect(GetParam()), GetParam());
    const uint16_t block = 5, first = block * PAGES_PER_BLOCK;

    // Erase: every byte of the block's 16 pages becomes 0xFF, and nothing else changes.
    EXPECT_EQ(flash_erase_block(BASE, first), 0);
    std::vector<uint8_t> blockbuf(BLOCK_SIZE);
    EXPECT_EQ(flash_read_pages(BASE, blockbuf.data(), first, PAGES_PER_BLOCK, nullptr, nullptr), 0);
    EXPECT_EQ(blockbuf, std::vector<uint8_t>(BLOCK_SIZE, 0xFF));
    EXPECT_EQ(read_page(first - 1), page_of(original, first - 1));
    EXPECT_EQ(read_page(first + 16), page_of(original, first + 16));

    // Program every page of the block with new data and read it back.
    std::string expect(BLOCK_SIZE, '\0');
    for (uint16_t p = 0; p < PAGES_PER_BLOCK; p++) {
        std::vector<uint8_t> data(PAGE_SIZE);
        for (uint32_t i = 0; i < PAGE_SIZE; i++) data[i] = uint8_t(i * 3 + p);
        EXPECT_EQ(flash_program_page(BASE, data.data(), uint16_t(first + p)), 0);
        memcpy(&expect[p * PAGE_SIZE], data.data(), PAGE_SIZE);
    }
    EXPECT_EQ(flash_read_pages(BASE, blockbuf.data(), first, PAGES_PER_BLOCK, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(blockbuf.begin(), blockbuf.end()), expect);
    EXPECT_EQ(flash_read_status(BASE) & STATUS_FAIL, 0);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);

    // The card image file holds the change, and only it.
    port_release();
    std::string now = read_file(image);
    std::string want = original;
    want.replace(size_t(first) * PAGE_SIZE, BLOCK_SIZE, expect);
    EXPECT_TRUE(now == want);
}

struct collect {
    std::vector<uint8_t> bytes;
    const uint8_t *buffer = nullptr;
    bool same_buffer = true;
    int stop_after = -1;
};

int16_t collect_page(uint8_t *page, void *user) {
    auto *c = static_cast<collect *>(user);
    if (c->buffer && c->buffer != page) c->same_buffer = false;
    c->buffer = page;
    c->bytes.insert(c->bytes.end(), page, page + PAGE_SIZE);
    return int16_t(--c->stop_after == 0);
}

TEST_P(SimCardModes, SequentialReadAcrossBlocks) {
    open();
    ASSERT_EQ(connect(GetParam()), GetParam());
    // Pages 30..69 span blocks 1 to 4; the card supplies them back to back.
    collect c;
    std::vector<uint8_t> buf(PAGE_SIZE);
    EXPECT_EQ(flash_read_pages(BASE, buf.data(), 30, 40, collect_page, &c), 0);
    EXPECT_TRUE(c.same_buffer);
    std::string want = original.substr(30 * PAGE_SIZE, 40 * PAGE_SIZE);
    EXPECT_TRUE(std::string(c.bytes.begin(), c.bytes.end()) == want);

    // The last pages of the card, and the extended read of a cluster pair.
    std::vector<uint8_t> tail(2 * PAGE_SIZE);
    EXPECT_EQ(flash_read_pages_ext(BASE, tail.data(), PAGE_COUNT - 2, 2, nullptr, nullptr), 0);
    EXPECT_TRUE(std::string(tail.begin(), tail.end()) ==
                original.substr((PAGE_COUNT - 2) * size_t(PAGE_SIZE)));
    std::vector<uint8_t> cluster(CLUSTER_SIZE);
    EXPECT_EQ(flash_read_cluster(BASE, cluster.data(), 100), 0);
    std::string two = original.substr(100 * PAGE_SIZE, PAGE_DATA_SIZE) +
                      original.substr(101 * PAGE_SIZE, PAGE_DATA_SIZE);
    EXPECT_TRUE(std::string(cluster.begin(), cluster.end()) == two);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_P(SimCardModes, ProgramWithoutEraseAndsTheBits) {
    open();
    ASSERT_EQ(connect(GetParam()), GetParam());
    std::vector<uint8_t> data(PAGE_SIZE);
    for (uint32_t i = 0; i < PAGE_SIZE; i++) data[i] = uint8_t(0xF0 ^ i);
    const uint16_t page = 777;
    EXPECT_EQ(flash_program_page(BASE, data.data(), page), 0);
    std::vector<uint8_t> want = page_of(original, page);
    for (uint32_t i = 0; i < PAGE_SIZE; i++) want[i] &= data[i];
    EXPECT_EQ(read_page(page), want);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(SimCard, FailedStatusLeavesFlashUnchanged) {
    open(",erase-fails=3:2,program-fails=70");
    ASSERT_EQ(connect(0), 0);
    std::vector<uint8_t> zeros(PAGE_SIZE, 0);
    // Block 3 fails twice, then erases; other blocks are not affected.
    EXPECT_EQ(flash_erase_block(BASE, 48), -1);
    EXPECT_EQ(flash_read_status(BASE) & STATUS_FAIL, STATUS_FAIL);
    EXPECT_EQ(read_page(48), page_of(original, 48));
    EXPECT_EQ(flash_erase_block(BASE, 48), -1);
    EXPECT_EQ(flash_erase_block(BASE, 96), 0);
    EXPECT_EQ(flash_erase_block(BASE, 48), 0);
    EXPECT_EQ(read_page(48), std::vector<uint8_t>(PAGE_SIZE, 0xFF));
    // Page 70 fails every time.
    for (int attempt = 0; attempt < 3; attempt++)
        EXPECT_EQ(flash_program_page(BASE, zeros.data(), 70), -1);
    EXPECT_EQ(read_page(70), page_of(original, 70));
    EXPECT_EQ(flash_program_page(BASE, zeros.data(), 71), 0);
    EXPECT_EQ(read_page(71), zeros);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

// A weak cell: the bit reads as 1 after each of the first N programs of its
// page, with a good status; the program after those holds it.
TEST_F(SimCard, WeakBitReadsAsOneUntilItHolds) {
    open(",weak-bit=70:5:2:2,weak-bit=80:527:7");
    ASSERT_EQ(connect(0), 0);
    std::vector<uint8_t> zeros(PAGE_SIZE, 0);
    std::vector<uint8_t> weak = zeros;
    weak[5] = 0x04;
    for (int program = 1; program <= 3; program++) {
        SCOPED_TRACE(program);
        ASSERT_EQ(flash_erase_block(BASE, 64), 0);
        EXPECT_EQ(flash_program_page(BASE, zeros.data(), 70), 0);
        EXPECT_EQ(read_page(70), program <= 2 ? weak : zeros);
        // Its neighbour is not affected.
        EXPECT_EQ(flash_program_page(BASE, zeros.data(), 71), 0);
        EXPECT_EQ(read_page(71), zeros);
    }
    // For ever without a count; a bit programmed as 1 shows nothing.
    std::vector<uint8_t> last_bit = zeros;
    last_bit[527] = 0x80;
    for (int program = 0; program < 2; program++) {
        ASSERT_EQ(flash_erase_block(BASE, 80), 0);
        EXPECT_EQ(flash_program_page(BASE, zeros.data(), 80), 0);
        EXPECT_EQ(read_page(80), last_bit);
    }
    ASSERT_EQ(flash_erase_block(BASE, 80), 0);
    EXPECT_EQ(flash_program_page(BASE, last_bit.data(), 80), 0);
    EXPECT_EQ(read_page(80), last_bit);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(SimCard, EraseBlocksCountsFailures) {
    open(",erase-fails=1,erase-fails=3");
    ASSERT_EQ(connect(1), 1);
    EXPECT_EQ(flash_erase_blocks(BASE, 5), -2);
    EXPECT_EQ(read_page(16), page_of(original, 16));
    EXPECT_EQ(read_page(64), std::vector<uint8_t>(PAGE_SIZE, 0xFF));
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(SimCard, TimeOuts) {
    struct row {
        const char *option;
        int16_t (*op)();
        int16_t result;
        bool later_ops_work; // once the card has been reset
    } rows[] = {
        {",erase-timeout=2", [] { return flash_erase_block(BASE, 32); }, -1, true},
        {",program-timeout=40",
         [] {
             static uint8_t zeros[PAGE_SIZE];
             return flash_program_page(BASE, zeros, 40);
         },
         -2, true},
        {",read-timeout=40:1",
         [] {
             static uint8_t buf[PAGE_SIZE];
             return flash_read_pages(BASE, buf, 40, 1, nullptr, nullptr);
         },
         -1, true},
        {",busy", [] { return flash_erase_block(BASE, 32); }, -1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        write_file(image, original);
        open(r.option);
        ASSERT_EQ(connect(0), 0);
        EXPECT_EQ(r.op(), r.result);
        if (r.later_ops_work) {
            EXPECT_EQ(read_page(32), page_of(original, 32));
            EXPECT_EQ(read_page(40), page_of(original, 40));
            EXPECT_EQ(flash_erase_block(BASE, 48), 0);
        } else {
            EXPECT_EQ(adapter_read_byte(BASE, 1) & STATUS_BUSY, STATUS_BUSY);
        }
        adapter_disconnect(BASE);
        EXPECT_EQ(violations(), 0u);
        port_release();
        std::string now = read_file(image);
        EXPECT_TRUE(now.compare(0, 48 * PAGE_SIZE, original, 0, 48 * PAGE_SIZE) == 0);
    }
}

// power-cut=N: the N-th erase or program of the run (a failed one counts
// too) stops part way, the file keeps exactly that, and nothing answers
// after it, not even a new connect.
TEST_F(SimCard, PowerCutStopsTheNthOperationPartWay) {
    std::vector<uint8_t> data(PAGE_SIZE);
    for (uint32_t i = 0; i < PAGE_SIZE; i++) data[i] = uint8_t(i * 5 + 1);
    struct op {
        bool erase;
        uint16_t page; // first page of the block for an erase
    };
    // Program 81 is refused once by the card: it still counts.
    const op ops[] = {{true, 80}, {false, 81}, {false, 80}, {true, 96}};
    for (size_t cut = 1; cut <= std::size(ops); cut++) {
        SCOPED_TRACE("power-cut=" + std::to_string(cut));
        write_file(image, original);
        open(",power-cut=" + std::to_string(cut) + ",program-fails=81:1");
        ASSERT_EQ(connect(cut % 2), int16_t(cut % 2));
        std::string want = original;
        for (size_t n = 1; n <= std::size(ops); n++) {
            const op &o = ops[n - 1];
            const size_t at = size_t(o.page) * PAGE_SIZE;
            int16_t r = o.erase ? flash_erase_block(BASE, o.page)
                                : flash_program_page(BASE, data.data(), o.page);
            EXPECT_EQ(r == 0, n < cut && n != 2) << "operation " << n;
            if (n > cut || (n == 2 && n != cut)) continue;
            // Erased: the first 8 pages when cut; programmed: the first 264 bytes.
            const size_t len = n == cut ? (o.erase ? 8 * PAGE_SIZE : PAGE_SIZE / 2)
                                        : (o.erase ? BLOCK_SIZE : PAGE_SIZE);
            for (size_t i = 0; i < len; i++)
                want[at + i] = o.erase ? char(0xFF) : char(want[at + i] & data[i]);
        }
        adapter_disconnect(BASE);
        EXPECT_EQ(adapter_connect(BASE, 0), -1);
        adapter_disconnect(BASE);
        EXPECT_EQ(violations(), 0u);
        EXPECT_TRUE(read_file(image) == want);
        port_release();
        EXPECT_TRUE(read_file(image) == want);
    }
}

// A tool run cut off: it fails without a protocol violation, and the image
// shows the blocks erased before the cut and half the block it was cut in.
TEST_F(SimCard, PowerCutEndsAToolRun) {
    const sim_run cut = sim_card(image, dir + "/stats", "", false, ",power-cut=3");
    tool_result r = run_on_sim(cut, sim_call(cut, "smerase", {"/f"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_sim_stats(dir + "/stats").operations, 3);
    std::string want = original;
    want.replace(0, 2 * BLOCK_SIZE + 8 * PAGE_SIZE, 2 * BLOCK_SIZE + 8 * PAGE_SIZE, '\xFF');
    EXPECT_TRUE(read_file(image) == want);
}

TEST_F(SimCard, WriteProtectedUnlessOpenedForWriting) {
    for (int opened : {0, 1}) {
        SCOPED_TRACE(opened ? "open for reading" : "not opened");
        open();
        ASSERT_EQ(adapter_connect(BASE, 0), 0);
        if (opened) adapter_write_byte(BASE, 1, ADAPTER_OPEN_READ);
        std::vector<uint8_t> zeros(PAGE_SIZE, 0);
        EXPECT_EQ(flash_erase_block(BASE, 0), -1);
        EXPECT_EQ(flash_program_page(BASE, zeros.data(), 1), -1);
        EXPECT_EQ(read_page(0), page_of(original, 0));
        EXPECT_EQ(read_page(1), page_of(original, 1));
        adapter_disconnect(BASE);
        EXPECT_EQ(violations(), 0u);
        port_release();
        EXPECT_TRUE(read_file(image) == original);
    }
    // A program cut off by the power on a card not opened for writing
    // changes nothing either.
    open(",power-cut=1");
    ASSERT_EQ(adapter_connect(BASE, 0), 0);
    std::vector<uint8_t> zeros(PAGE_SIZE, 0);
    EXPECT_NE(flash_program_page(BASE, zeros.data(), 1), 0); // nothing answers after the cut
    adapter_disconnect(BASE);
    port_release();
    EXPECT_TRUE(read_file(image) == original);
}

TEST_F(SimCard, ReadonlyKeepsChangesInMemory) {
    open(",readonly");
    ASSERT_EQ(connect(1), 1);
    EXPECT_EQ(flash_erase_block(BASE, 160), 0);
    EXPECT_EQ(read_page(160), std::vector<uint8_t>(PAGE_SIZE, 0xFF));
    adapter_disconnect(BASE);
    port_release();
    EXPECT_TRUE(read_file(image) == original);
}

TEST_F(SimCard, StatsFile) {
    std::string stats = dir + "/stats.txt";
    open(",stats=" + stats + ",erase-fails=2:1");
    ASSERT_EQ(connect(0), 0);
    delay_ms(200);
    read_page(3);
    // Erases and programs, failed ones too.
    std::vector<uint8_t> zeros(PAGE_SIZE, 0);
    EXPECT_EQ(flash_erase_block(BASE, 32), -1);
    EXPECT_EQ(flash_erase_block(BASE, 32), 0);
    EXPECT_EQ(flash_program_page(BASE, zeros.data(), 33), 0);
    adapter_disconnect(BASE);
    sim_totals t = sim_get_totals(sim);
    port_release();
    sim_stats s = read_sim_stats(stats);
    EXPECT_EQ(s.accesses, long(t.accesses));
    EXPECT_EQ(s.virtual_us, long(t.virtual_us));
    EXPECT_GE(s.virtual_us, 200000);
    EXPECT_EQ(s.violations, 0);
    EXPECT_EQ(t.operations, 3u);
    EXPECT_EQ(s.operations, 3);
    // A page read costs 7 accesses a byte in nibble mode.
    EXPECT_GT(s.accesses, 7L * PAGE_SIZE);
}

TEST_F(SimCard, VirtualClock) {
    for (uint64_t ns : {1000u, 5000u}) {
        SCOPED_TRACE(ns);
        open(",access-ns=" + std::to_string(ns));
        ASSERT_EQ(connect(0), 0);
        // A page read makes no clock reading: its time is its accesses'.
        sim_totals before = sim_get_totals(sim);
        read_page(9);
        sim_totals after = sim_get_totals(sim);
        EXPECT_EQ((after.virtual_us - before.virtual_us) * 1000,
                  (after.accesses - before.accesses) * ns);
        // A clock reading takes a microsecond; long pauses pass at once.
        int32_t t0 = now_ms();
        for (int i = 0; i < 999; i++) now_ms();
        EXPECT_EQ(now_ms() - t0, 1);
        delay_ms(1000);
        EXPECT_GE(now_ms() - t0, 1001);
        port_release();
    }
}

TEST_F(SimCard, LowLevelInterface) {
    char err[200] = "x";
    EXPECT_EQ(sim_create((image + ",bogus").c_str(), err, sizeof err), nullptr);
    EXPECT_STREQ(err, "unknown simulated card option \"bogus\"");
    sim_state *s = sim_create((image + ",readonly").c_str(), err, sizeof err);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(err, "");
    // Not connected: every status line high, the control register reads back.
    EXPECT_EQ(sim_in(s, 1), 0x7F);
    sim_out(s, 2, 0x0C);
    EXPECT_EQ(sim_in(s, 2), 0x0C);
    EXPECT_EQ(sim_clock_ms(s), 0);
    sim_totals t = sim_get_totals(s);
    EXPECT_EQ(t.accesses, 3u);
    EXPECT_EQ(t.virtual_us, 4u);
    EXPECT_EQ(t.violations, 0u);
    sim_destroy(s);
}

// With create a missing image is made as an erased card, in the layout its
// name promises; an image that exists is used as it is, never rewritten.
TEST_F(SimCard, CreateMakesAMissingImageAndLeavesOneThatExists) {
    const std::string small(IMAGE_BYTES - 1, '\x12');
    constexpr size_t DATA_ONLY_BYTES = 8388608;
    const struct {
        const char *name;
        const std::string *before; // null: missing
        size_t size_after;         // 0: refused, the file as it was
    } rows[] = {
        {"new.ps2", nullptr, IMAGE_BYTES},     {"new.img", nullptr, IMAGE_BYTES},
        {"NEW.MC2", nullptr, DATA_ONLY_BYTES}, {"new.vmc", nullptr, DATA_ONLY_BYTES},
        {"new.bin", nullptr, DATA_ONLY_BYTES}, {"new.Mcd", nullptr, DATA_ONLY_BYTES},
        {"card.ps2", &original, IMAGE_BYTES},  {"small.mc2", &small, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir + "/" + row.name;
        if (row.before) write_file(file, *row.before);
        char err[300] = "";
        sim_state *s = sim_create((file + ",create").c_str(), err, sizeof err);
        EXPECT_EQ(s != nullptr, row.size_after != 0) << err;
        if (s) sim_destroy(s);
        const std::string after = read_file(file);
        if (row.before)
            EXPECT_TRUE(after == *row.before);
        else
            EXPECT_TRUE(after == std::string(row.size_after, '\xFF')) << after.size();
    }
    // A folder that can not take the image: one line, nothing made.
    char err[300] = "";
    EXPECT_EQ(sim_create((dir + "/none/new.ps2,create").c_str(), err, sizeof err), nullptr);
    EXPECT_STREQ(
        err, ("cannot create card image \"" + dir + "/none/new.ps2\": No such file or directory")
                 .c_str());
}

TEST_F(SimCard, BadSettingsGiveOneLine) {
    std::string small = dir + "/small.img";
    write_file(small, std::string(IMAGE_BYTES - 1, '\xFF'));
    struct row {
        std::string setting;
        std::string error;
    } rows[] = {
        {"sim:" + dir + "/none.img",
         "SMLINK_PORT: cannot open card image \"" + dir + "/none.img\": No such file or directory"},
        {"sim:" + small, "SMLINK_PORT: card image \"" + small +
                             "\" must be 8650752 bytes (or 8388608 bytes of data only), not "
                             "8650751"},
        {"sim:/dev/null", "SMLINK_PORT: card image \"/dev/null\" is not a regular file"},
        {"sim:" + dir, "SMLINK_PORT: cannot open card image \"" + dir + "\": Is a directory"},
        {"sim:" + image + ",foo", "SMLINK_PORT: unknown simulated card option \"foo\""},
        {"sim:" + image + ",nocard=1",
         "SMLINK_PORT: bad value in simulated card option \"nocard=1\""},
        {"sim:" + image + ",erase-fails=1024",
         "SMLINK_PORT: bad value in simulated card option \"erase-fails=1024\""},
        {"sim:" + image + ",program-fails=3:x",
         "SMLINK_PORT: bad value in simulated card option \"program-fails=3:x\""},
        {"sim:" + image + ",access-ns=",
         "SMLINK_PORT: bad value in simulated card option \"access-ns=\""},
        {"sim:" + image + ",weak-bit=70:528:0",
         "SMLINK_PORT: bad value in simulated card option \"weak-bit=70:528:0\""},
        {"sim:" + image + ",weak-bit=70:5:8",
         "SMLINK_PORT: bad value in simulated card option \"weak-bit=70:5:8\""},
        {"sim:" + image + ",weak-bit=70:5",
         "SMLINK_PORT: bad value in simulated card option \"weak-bit=70:5\""},
        {"sim:" + image + ",weak-bit=70:5:1:2:3",
         "SMLINK_PORT: bad value in simulated card option \"weak-bit=70:5:1:2:3\""},
        {"sim:" + image + ",trace=" + dir + "/no/such/dir",
         "SMLINK_PORT: cannot create trace file \"" + dir +
             "/no/such/dir\": No such file or directory"},
        {"sim:" + image + ",vcd=" + dir + "/no/such/dir",
         "SMLINK_PORT: cannot create waveform file \"" + dir +
             "/no/such/dir\": No such file or directory"},
        {"sim:" + image + ",power-cut=0",
         "SMLINK_PORT: bad value in simulated card option \"power-cut=0\""},
        {"sim:" + image + ",id=EC", "SMLINK_PORT: bad value in simulated card option \"id=EC\""},
        {"sim:" + image + ",id=EC:7G",
         "SMLINK_PORT: bad value in simulated card option \"id=EC:7G\""},
        {"sim:", "SMLINK_PORT: no card image given (sim:IMAGE[,OPTION...])"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.setting);
        port_binding b{};
        binding_select(r.setting.c_str(), &b);
        EXPECT_EQ(b.error, r.error);
        port_install(&b);
        EXPECT_EQ(lpt_base(1), 0);
        port_release();
    }
}

TEST_F(SimCard, ProtocolViolationsAreCounted) {
    struct row {
        const char *what; // expected in the message
        void (*wrong)();
        uint64_t count;
    } rows[] = {
        {"card-bus byte 0x70 with no command, address or data mode",
         [] {
             adapter_write_byte(BASE, 0, 0x70);
             adapter_write_byte(BASE, 0, 0x70);
         },
         2},
        {"address byte 0x12 outside an address phase",
         [] {
             adapter_write_byte(BASE, 1, ADAPTER_ADDRESS);
             adapter_write_byte(BASE, 0, 0x12);
         },
         1},
        {"card read while the card outputs nothing",
         [] {
             flash_reset(BASE);
             adapter_write_byte(BASE, 1, ADAPTER_DATA);
             adapter_read_byte(BASE, 0);
         },
         1},
        // The card's output reaches the port only in data mode, also in the
        // middle of a page.
        {"card read under adapter control byte 0x91, not 0x90",
         [] {
             static uint8_t buf[PAGE_SIZE];
             flash_command(BASE, 0x00);
             adapter_write_byte(BASE, 1, ADAPTER_ADDRESS);
             for (int i = 0; i < 3; i++) adapter_write_byte(BASE, 0, 0);
             adapter_write_byte(BASE, 1, ADAPTER_DATA);
             delay_ms(1);
             adapter_read(BASE, 0, buf, 10);
             adapter_write_byte(BASE, 1, ADAPTER_COMMAND);
             adapter_read(BASE, 0, buf, 2);
         },
         2},
        // A reset that breaks off an erase keeps the card busy a while.
        {"card command 0x90 while the card is busy",
         [] {
             flash_command(BASE, 0x60);
             adapter_write_byte(BASE, 1, ADAPTER_ADDRESS);
             adapter_write_byte(BASE, 0, 0);
             adapter_write_byte(BASE, 0, 0);
             flash_command(BASE, 0xD0);
             flash_reset(BASE);
             flash_command(BASE, 0x90);
         },
         1},
        {"data-register write 0x55 while the data lines are input",
         [] {
             port_out(BASE + 2, 0x24);
             port_out(BASE, 0x55);
             port_out(BASE + 2, 0x04);
         },
         1},
        {"unknown card command 0x42", [] { flash_command(BASE, 0x42); }, 1},
        {"unknown adapter control byte 0x55", [] { adapter_write_byte(BASE, 1, 0x55); }, 1},
        {"page read past the last page",
         [] {
             static uint8_t buf[2 * PAGE_SIZE];
             flash_read_pages(BASE, buf, PAGE_COUNT - 1, 2, nullptr, nullptr);
         },
         PAGE_SIZE},
        {"byte-mode read on a connection negotiated in nibble mode",
         [] {
             uint8_t b = 0;
             byte_read(BASE, 1, &b, 1);
         },
         1},
        // Data reaches the page buffer only after a program command, and
        // one page's worth of it.
        {"data byte 0xab written outside a page-program data phase",
         [] {
             flash_command(BASE, 0x90);
             adapter_write_byte(BASE, 1, ADAPTER_ADDRESS);
             adapter_write_byte(BASE, 0, 0);
             adapter_write_byte(BASE, 1, ADAPTER_DATA);
             adapter_write_byte(BASE, 0, 0xAB);
         },
         1},
        {"more than 528 data bytes for one page program (byte 0xcd)",
         [] {
             flash_command(BASE, 0x80);
             adapter_write_byte(BASE, 1, ADAPTER_ADDRESS);
             for (int i = 0; i < 3; i++) adapter_write_byte(BASE, 0, 0);
             adapter_write_byte(BASE, 1, ADAPTER_DATA);
             for (size_t i = 0; i < PAGE_SIZE; i++) adapter_write_byte(BASE, 0, 0x11);
             adapter_write_byte(BASE, 0, 0xCD);
         },
         1},
        {"card command 0x00 while the card is busy",
         [] {
             flash_command(BASE, 0x60);
             adapter_write_byte(BASE, 1, ADAPTER_ADDRESS);
             adapter_write_byte(BASE, 0, 0);
             adapter_write_byte(BASE, 0, 0);
             flash_command(BASE, 0xD0);
             flash_command(BASE, 0x00);
         },
         1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        open();
        ASSERT_EQ(connect(0), 0);
        testing::internal::CaptureStderr();
        r.wrong();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(violations(), r.count);
        EXPECT_NE(err.find(std::string("sim: protocol: ") + r.what), std::string::npos) << err;
        // Each kind is reported once, however often it happens.
        EXPECT_EQ(err.find("sim: protocol:", 1), std::string::npos) << err;
        port_release();
    }
}

TEST_F(SimCard, BytesWhileNotConnectedAreIgnored) {
    open();
    // What the frame does after a failed connect: disconnect, pause, retry.
    adapter_disconnect(BASE);
    delay_ms(200);
    ASSERT_EQ(connect(0), 0);
    adapter_write_byte(BASE, 1, ADAPTER_CLOSE);
    adapter_disconnect(BASE);
    flash_erase_block(BASE, 0);
    EXPECT_EQ(violations(), 0u);
}

} // namespace

namespace {

// ---- the card image as a file of its own ----

TEST_F(SimCard, ImageIsLockedForTheRun) {
    open();
    port_binding second{};
    binding_select(("sim:" + image).c_str(), &second);
    EXPECT_EQ(std::string(second.error),
              "SMLINK_PORT: card image \"" + image +
                  "\" is in use by another program (one run at a time on a card)");
    EXPECT_EQ(second.lpt_table[0], 0);

    // A tool run meanwhile ends with that line, before any port access.
    const sim_run busy = sim_card(image, "", dir + "/trace", true, ",vcd=" + dir + "/wave.vcd");
    tool_result r = run_on_sim(busy, sim_call(busy, "smerase", {"/f"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(second.error) + "\n");
    EXPECT_FALSE(file_exists(dir + "/trace"));
    EXPECT_FALSE(file_exists(dir + "/wave.vcd"));

    // Given back at the end of the run.
    port_release();
    EXPECT_TRUE(read_file(image) == original);
    open();
}

TEST_F(SimCard, TraceStatsOrWaveformNamingTheImageIsRefused) {
    std::string link = dir + "/link.img", hard = dir + "/hard.img";
    ASSERT_EQ(symlink(image.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(image.c_str(), hard.c_str()), 0);
    struct row {
        std::string options;
        std::string error;
    } rows[] = {
        {",trace=" + image, "trace file \"" + image + "\""},
        {",stats=" + image, "stats file \"" + image + "\""},
        {",readonly,trace=" + link, "trace file \"" + link + "\""},
        {",stats=" + hard, "stats file \"" + hard + "\""},
        {",vcd=" + link, "waveform file \"" + link + "\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.options);
        port_binding b{};
        binding_select(("sim:" + image + r.options).c_str(), &b);
        EXPECT_EQ(std::string(b.error),
                  "SMLINK_PORT: " + r.error + " is the card image \"" + image + "\"");
        EXPECT_TRUE(read_file(image) == original);
        // Nothing was taken: the card can be opened again at once.
        open();
        port_release();
    }
}

TEST_F(SimCard, ImageCutShortDuringTheRunStopsTheCard) {
    open();
    ASSERT_EQ(connect(0), 0);
    EXPECT_EQ(read_page(3), page_of(original, 3));
    ASSERT_EQ(truncate(image.c_str(), 4096), 0);
    testing::internal::CaptureStderr();
    std::vector<uint8_t> buf(PAGE_SIZE);
    EXPECT_EQ(flash_read_pages(BASE, buf.data(), 3, 1, nullptr, nullptr), -1);
    EXPECT_EQ(flash_erase_block(BASE, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sim: card image \"" + image +
                       "\" was changed to 4096 bytes by another program; the card no longer "
                       "answers\n");
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

// Cut short or grown by another program in the middle of one long read: the
// card stops answering from the next page on, says so once, and gives no
// more of its data.
struct cut_during_read {
    std::string image;
    off_t size;
    std::string bytes;
};

int16_t cut_after_third_page(uint8_t *page, void *user) {
    auto *c = static_cast<cut_during_read *>(user);
    c->bytes.append(reinterpret_cast<const char *>(page), PAGE_SIZE);
    if (c->bytes.size() == 3 * PAGE_SIZE) {
        EXPECT_EQ(truncate(c->image.c_str(), c->size), 0);
    }
    return 0;
}

TEST_P(SimCardModes, ImageChangedDuringOneLongReadStopsTheCardAtTheNextPage) {
    for (off_t size : {off_t(4096), off_t(IMAGE_BYTES + 1)}) {
        SCOPED_TRACE(size);
        write_file(image, original);
        open();
        ASSERT_EQ(connect(GetParam()), GetParam());
        cut_during_read c{image, size, {}};
        std::vector<uint8_t> buf(PAGE_SIZE);
        testing::internal::CaptureStderr();
        EXPECT_EQ(flash_read_pages(BASE, buf.data(), 40, 6, cut_after_third_page, &c), 0);
        EXPECT_EQ(flash_erase_block(BASE, 0), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "sim: card image \"" + image + "\" was changed to " + std::to_string(size) +
                           " bytes by another program; the card no longer answers\n");
        EXPECT_TRUE(c.bytes.substr(0, 3 * PAGE_SIZE) ==
                    original.substr(40 * PAGE_SIZE, 3 * PAGE_SIZE));
        EXPECT_TRUE(c.bytes.substr(3 * PAGE_SIZE) == std::string(3 * PAGE_SIZE, '\xFF'));
        adapter_disconnect(BASE);
        EXPECT_EQ(violations(), 0u);
        port_release();
    }
}

TEST_F(SimCard, ChangesReachTheFileAtOnce) {
    open();
    ASSERT_EQ(connect(1), 1);
    ASSERT_EQ(flash_erase_block(BASE, 32), 0);
    std::vector<uint8_t> zeros(PAGE_SIZE, 0);
    ASSERT_EQ(flash_program_page(BASE, zeros.data(), 33), 0);
    // Still connected: the file already shows both changes, and only them.
    std::string want = original;
    want.replace(32 * PAGE_SIZE, BLOCK_SIZE, BLOCK_SIZE, '\xFF');
    want.replace(33 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, '\0');
    EXPECT_TRUE(read_file(image) == want);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(SimCard, ControlCharactersInSettingsShowAsQuestionMarks) {
    struct row {
        std::string setting;
        std::string error;
    } rows[] = {
        {"sim:" + image + ",no\ncard", "SMLINK_PORT: unknown simulated card option \"no?card\""},
        {"sim:" + dir + "/a\x1b[2J\x7f.img", "SMLINK_PORT: cannot open card image \"" + dir +
                                                 "/a?[2J?.img\": No such file or directory"},
        {"sim:" + image + ",trace=" + dir + "/no\tdir/x",
         "SMLINK_PORT: cannot create trace file \"" + dir + "/no?dir/x\": No such file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.error);
        port_binding b{};
        binding_select(r.setting.c_str(), &b);
        EXPECT_EQ(std::string(b.error).substr(0, r.error.size()), r.error);
        for (const char *p = b.error; *p; p++)
            EXPECT_TRUE(static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) << b.error;
    }
}

// ---- strict where a real adapter and card are ----

// Replays the connect as the library sends it, step by step, with step
// `changed` left out (replacement -1) or written with another value; true
// when the adapter then answered the negotiation.
bool connect_changed(int changed, int replacement) {
    struct step {
        int reg; // 0 data, 2 control; -1: wait for the negotiation's first answer
        int value;
    };
    static const step steps[] = {
        {2, 0x0E}, {0, 0xF0}, {2, 0x06}, {0, 0x00}, {2, 0x0E}, {0, 0x50}, {2, 0x06},
        {0, 0xA0}, {2, 0x0E}, {0, 0x50}, {2, 0x06}, {0, 0xA0}, {2, 0x0E}, {2, 0x06},
        {0, 0x00}, {2, 0x06}, {-1, 0},   {2, 0x07}, {2, 0x04},
    };
    for (int i = 0; i < int(std::size(steps)); i++) {
        const step &s = steps[i];
        if (s.reg < 0) {
            if (wait_status(BASE, 0x78, 0x38, 5) < 0) return false;
            delay_ms(1);
            continue;
        }
        if (i == changed && replacement < 0) continue;
        port_out(uint16_t(BASE + s.reg), uint16_t(i == changed ? replacement : s.value));
    }
    return wait_status(BASE, 0x28, 0x00, 5) >= 0 && wait_status(BASE, 0x40, 0x40, 5) >= 0;
}

TEST_F(SimCard, ConnectNeedsEveryStepInOrder) {
    struct row {
        int changed, replacement;
        bool answered;
    } rows[] = {
        {-1, 0, true}, // as the library sends it
        {0, -1, false},    {1, -1, false},  {3, -1, false},
        {12, -1, false},   {13, -1, false}, {14, -1, false}, // the request byte
        {15, -1, false},   // control 0x06 after it, though it changes no line
        {17, -1, false},   // no nStrobe pulse
        {18, -1, false},   // nStrobe never released
        {17, 0x05, false}, // nStrobe with nAutoFd already released
        {5, 0x51, false},  // a wrong data byte
        {14, 0x01, true},  // byte mode asked for
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.changed << " " << r.replacement);
        open();
        port_out(BASE + 2, 0x0C);
        EXPECT_EQ(connect_changed(r.changed, r.replacement), r.answered);
        EXPECT_EQ(violations(), 0u);
        port_release();
    }
}

TEST_F(SimCard, FailBitOnlyOnceTheCardIsReady) {
    open(",erase-fails=2");
    ASSERT_EQ(connect(0), 0);
    flash_command(BASE, 0x60);
    adapter_write_byte(BASE, 1, ADAPTER_ADDRESS);
    adapter_write_byte(BASE, 0, 32);
    adapter_write_byte(BASE, 0, 0);
    flash_command(BASE, 0xD0);
    // Status while the erase runs: busy, no fail bit, in the adapter's status
    // and in the card's own status byte.
    flash_command(BASE, 0x70);
    adapter_write_byte(BASE, 1, ADAPTER_DATA);
    EXPECT_EQ(adapter_read_byte(BASE, 1) & (STATUS_BUSY | STATUS_FAIL), STATUS_BUSY);
    EXPECT_EQ(adapter_read_byte(BASE, 0) & 0x41, 0x00);
    delay_ms(3);
    EXPECT_EQ(adapter_read_byte(BASE, 1) & (STATUS_BUSY | STATUS_FAIL), STATUS_FAIL);
    EXPECT_EQ(adapter_read_byte(BASE, 0) & 0x41, 0x41);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

// The library waits out the reset that breaks off a timed-out erase or
// program before its next command.
TEST_F(SimCard, RetryAfterATimeOutWaitsOutTheReset) {
    open(",erase-timeout=2:1,program-timeout=40:1");
    ASSERT_EQ(connect(1), 1);
    EXPECT_EQ(flash_erase_block(BASE, 32), -1);
    EXPECT_EQ(flash_erase_block(BASE, 32), 0);
    std::vector<uint8_t> zeros(PAGE_SIZE, 0);
    EXPECT_EQ(flash_program_page(BASE, zeros.data(), 40), -2);
    EXPECT_EQ(flash_program_page(BASE, zeros.data(), 40), 0);
    EXPECT_EQ(read_page(40), zeros);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
}

TEST_F(SimCard, PortWithoutBidirectionalSupport) {
    open();
    EXPECT_TRUE(port_can_read_data());
    port_release();

    open(",spp");
    EXPECT_FALSE(port_can_read_data());
    // The data lines read back the PC's own latch, whatever the direction bit.
    port_out(BASE, 0x5A);
    port_out(BASE + 2, 0x2C);
    EXPECT_EQ(port_in(BASE), 0x5A);
    port_out(BASE + 2, 0x0C);
    // Nibble mode works; a byte-mode read is a violation, reported once.
    ASSERT_EQ(connect(0), 0);
    EXPECT_EQ(read_page(5), page_of(original, 5));
    EXPECT_EQ(violations(), 0u);
    adapter_disconnect(BASE);
    ASSERT_EQ(connect(1), 1);
    testing::internal::CaptureStderr();
    uint8_t b[2];
    byte_read(BASE, 1, b, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(violations(), 2u);
    EXPECT_EQ(err, "sim: protocol: byte-mode read on a port that cannot read its data lines "
                   "(control 0x26)\n");
    // Card data read in byte mode: every byte is a violation, not only the
    // first (the inline paths for page bytes must not skip the check).
    // The read command for page 5, its address, and time for the card (the
    // busy line cannot be read on this port).
    for (auto [reg, value] : std::vector<std::pair<int16_t, uint8_t>>{{1, ADAPTER_DATA},
                                                                      {1, ADAPTER_COMMAND},
                                                                      {0, 0x00},
                                                                      {1, ADAPTER_ADDRESS},
                                                                      {0, 0x00},
                                                                      {0, 0x05},
                                                                      {0, 0x00},
                                                                      {1, ADAPTER_DATA}})
        adapter_write_byte(BASE, reg, value);
    delay_ms(1);
    const uint64_t before = violations();
    testing::internal::CaptureStderr();
    std::vector<uint8_t> page(PAGE_SIZE);
    byte_read(BASE, 0, page.data(), PAGE_SIZE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(violations() - before, uint64_t(PAGE_SIZE));
    adapter_disconnect(BASE);
}

// ---- image files as other tools and other users leave them ----

// A data-only image (8,388,608 bytes): each page is made from its data as the
// conversion to whole pages makes it, and changes go back as data bytes.
TEST_P(SimCardModes, DataOnlyImage) {
    std::string data;
    for (uint32_t p = 0; p < PAGE_COUNT; p++)
        data += original.substr(p * PAGE_SIZE, PAGE_DATA_SIZE);
    data.replace(7 * PAGE_DATA_SIZE, PAGE_DATA_SIZE, PAGE_DATA_SIZE, '\xFF');
    write_file(image, data);
    open();
    ASSERT_EQ(connect(GetParam()), GetParam());
    for (uint16_t page : {uint16_t(0), uint16_t(5), uint16_t(7), uint16_t(16383)}) {
        SCOPED_TRACE(page);
        std::vector<uint8_t> made(PAGE_SIZE);
        ecc_make_page(made.data(), reinterpret_cast<const uint8_t *>(data.data()) +
                                       size_t(page) * PAGE_DATA_SIZE);
        EXPECT_EQ(read_page(page), made);
    }
    EXPECT_EQ(read_page(7), std::vector<uint8_t>(PAGE_SIZE, 0xFF));
    std::vector<uint8_t> written(PAGE_SIZE);
    for (uint32_t i = 0; i < PAGE_SIZE; i++) written[i] = uint8_t(i * 3 + 1);
    ASSERT_EQ(flash_erase_block(BASE, 32), 0);
    ASSERT_EQ(flash_program_page(BASE, written.data(), 33), 0);
    EXPECT_EQ(read_page(33), written);
    std::string want = data;
    want.replace(32 * PAGE_DATA_SIZE, PAGES_PER_BLOCK * PAGE_DATA_SIZE,
                 PAGES_PER_BLOCK * PAGE_DATA_SIZE, '\xFF');
    want.replace(33 * PAGE_DATA_SIZE, PAGE_DATA_SIZE,
                 std::string(written.begin(), written.begin() + PAGE_DATA_SIZE));
    EXPECT_TRUE(read_file(image) == want);
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
    port_release();
    EXPECT_TRUE(read_file(image) == want);
}

// An image the run may not write is opened for reading by itself: reads
// work, every erase and program fails as a failed operation does, and one
// line says why.
TEST_F(SimCard, ImageThatMayNotBeWrittenIsReadOnly) {
    if (!make_unwritable(image, true)) GTEST_SKIP() << "files cannot be made unwritable here";
    open();
    ASSERT_EQ(connect(1), 1);
    EXPECT_EQ(read_page(40), page_of(original, 40));
    testing::internal::CaptureStderr();
    std::vector<uint8_t> zeros(PAGE_SIZE, 0);
    EXPECT_EQ(flash_erase_block(BASE, 32), -1);
    EXPECT_EQ(flash_read_status(BASE) & STATUS_FAIL, STATUS_FAIL);
    EXPECT_EQ(flash_program_page(BASE, zeros.data(), 40), -1);
    EXPECT_EQ(flash_erase_block(BASE, 32), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "sim: card image \"" + image +
                       "\" is read-only; every erase and program on it fails\n");
    EXPECT_EQ(read_page(32), page_of(original, 32));
    EXPECT_EQ(read_page(40), page_of(original, 40));
    adapter_disconnect(BASE);
    EXPECT_EQ(violations(), 0u);
    port_release();
    make_unwritable(image, false);
    EXPECT_TRUE(read_file(image) == original);
}

// The programs on the outside cards, as whole pages and as data only, and
// unwritable.
struct SimImageFiles : TestDir {
    std::string stats = path("stats");
    std::vector<std::string> locked;

    void TearDown() override {
        for (const std::string &p : locked) make_unwritable(p, false);
    }
    bool unwritable(const std::string &name) {
        locked.push_back(dir + "/" + name);
        return make_unwritable(dir + "/" + name, true);
    }
    // A run in dir on the simulated card with the image `card` (in dir).
    tool_result run(const std::string &tool, const std::vector<std::string> &args,
                    const std::string &card) {
        const sim_run on = sim_card(dir + "/" + card, stats);
        return run_on_sim(on, sim_call(on, tool, args, dir));
    }
    std::string file(const std::string &name) const { return read_file(dir + "/" + name); }
};

#define NEED_OUTSIDE_CARD(name)                                                                    \
    if (!unpack_outside_card(name, dir + "/" + name))                                              \
    GTEST_SKIP() << "outside card " name " not found in " SMLINK_CARDS_DIR

TEST_F(SimImageFiles, DataOnlyImageWorksAsTheCardItHolds) {
    NEED_OUTSIDE_CARD("saves.ps2");
    NEED_OUTSIDE_CARD("saves.mc2");
    // Listing and export give what they give on the whole-page card.
    tool_result whole = run("smdir", {}, "saves.ps2");
    tool_result data = run("smdir", {}, "saves.mc2");
    EXPECT_EQ(data.status, 0);
    EXPECT_EQ(data.out, whole.out);
    EXPECT_EQ(data.err, whole.err);
    EXPECT_TRUE(contains(data.out, "BASLUS-21005QUEST"));
    EXPECT_EQ(run("smexport", {"BASLUS-21005QUEST", "whole.psu"}, "saves.ps2").status, 0);
    EXPECT_EQ(run("smexport", {"BASLUS-21005QUEST", "data.psu"}, "saves.mc2").status, 0);
    EXPECT_TRUE(file("data.psu") == file("whole.psu"));
    // The card equals its own data bytes, and holds the pages the
    // conversion makes from them.
    write_file(dir + "/copy.mc2", file("saves.mc2"));
    tool_result verify = run("smverify", {"/b", "copy.mc2"}, "saves.mc2");
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    tool_call convert;
    convert.tool = "smconvert";
    convert.args = {"saves.mc2", "made.img"};
    convert.cwd = dir;
    ASSERT_EQ(run_tool(convert).status, 0);
    EXPECT_EQ(run("smbackup", {"/b", "backup.img"}, "saves.mc2").status, 0);
    EXPECT_TRUE(file("backup.img") == file("made.img"));
    // A restore onto it leaves the restored image's data bytes in the file.
    write_file(dir + "/card.mc2", random_bytes(8388608, 20));
    tool_result restore = run("smrestore", {"/bf", "saves.ps2"}, "card.mc2");
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_TRUE(file("card.mc2") == file("saves.mc2"));
}

TEST_F(SimImageFiles, UnwritableImageIsListedAndExportedButNotChanged) {
    NEED_OUTSIDE_CARD("saves.ps2");
    NEED_OUTSIDE_CARD("saves.mc2");
    const std::string listing = run("smdir", {}, "saves.ps2").out;
    ASSERT_EQ(run("smexport", {"BISLPM-65100PUZ", "puz.psu"}, "saves.ps2").status, 0);
    const std::string psu = file("puz.psu");
    for (const char *card : {"saves.ps2", "saves.mc2"}) {
        SCOPED_TRACE(card);
        const std::string before = file(card);
        if (!unwritable(card)) GTEST_SKIP() << "files cannot be made unwritable here";
        tool_result dir_run = run("smdir", {}, card);
        EXPECT_EQ(dir_run.status, 0);
        EXPECT_EQ(dir_run.out, listing);
        tool_result out = run("smexport", {"/f", "BISLPM-65100PUZ", "puz.psu"}, card);
        EXPECT_EQ(out.status, 0) << out.err;
        EXPECT_TRUE(file("puz.psu") == psu);
        tool_result erase = run("smerase", {"/f"}, card);
        EXPECT_EQ(erase.status, 1);
        const std::string line = "sim: card image \"" + dir + "/" + card +
                                 "\" is read-only; every erase and program on it fails\n";
        EXPECT_TRUE(contains(erase.err, line)) << erase.err;
        EXPECT_EQ(erase.err.find(line), erase.err.rfind(line));
        EXPECT_TRUE(file(card) == before);
    }
}

} // namespace
