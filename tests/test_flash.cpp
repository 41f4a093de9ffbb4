// Flash command layer on the scripted port. A small fake adapter answers the
// reads: adapter status bytes from a list, card bus bytes from a fixed data
// stream. The port log is decoded into adapter transfers (bus_trace), so the
// expected sequences read as the bytes strobed to the adapter and the card:
// "A91" adapter control byte 0x91, "B60" card bus byte 0x60, "B[528]" a
// 528-byte write, "S1" one status byte read, "D528" a 528-byte data read,
// "S1x10000" ten thousand status reads in a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "adapter.h"
#include "flash.h"
#include "scripted.h"

namespace {

constexpr uint16_t BASE = 0x378;
const std::string RESET = "A00 A91 BFF A90 A00";
// A busy poll that timed out on a card that stays busy: the reset that
// breaks the operation off, and the poll that waits the reset out.
const std::string TIMED_OUT = "S1x10000 " + RESET + " S1x10000";

// Byte k of the card's data stream (the bytes read from the card bus).
uint8_t data_byte(uint32_t k) {
    return uint8_t(k ^ (k >> 8) ^ 0x5A);
}

// Answers reads like the adapter: the adapter register gives the next status
// byte, the card bus the next byte of the data stream. In nibble mode each
// byte is handed out as two status register reads.
struct fake_adapter {
    std::deque<uint8_t> status;
    uint8_t status_after = 0x00; // once the list is used up
    uint32_t data_index = 0;
    bool second_half = false;
    uint8_t current = 0;

    uint8_t next(bool adapter_register) {
        if (!adapter_register) return data_byte(data_index++);
        if (status.empty()) return status_after;
        uint8_t s = status.front();
        status.pop_front();
        return s;
    }
    // Busy for `busy` reads, then ready; busy < 0: never ready.
    void poll(int busy) {
        if (busy < 0) {
            status_after = 0x80;
            return;
        }
        status.insert(status.end(), size_t(busy), 0x80);
        status.push_back(0x00);
    }
};

uint8_t nibble_status(uint8_t nibble) {
    return uint8_t(((nibble & 0x07) << 3) | ((nibble & 0x08) ? 0x00 : 0x80));
}

int fake_answer(scripted_port *p, uint8_t reg, void *user) {
    auto *f = static_cast<fake_adapter *>(user);
    bool adapter_register = (p->latch[2] & 0x04) != 0;
    if (reg == 0) return f->next(adapter_register);
    if (reg != 1) return -1;
    f->second_half = !f->second_half;
    if (f->second_half) {
        f->current = f->next(adapter_register);
        return nibble_status(f->current & 0x0F);
    }
    return nibble_status(uint8_t(f->current >> 4));
}

struct FlashTest : ::testing::Test {
    scripted_port port;
    fake_adapter fake;
    void SetUp() override {
        port.answer = fake_answer;
        port.user = &fake;
        port.latch[2] = 0x04;
        scripted_install(&port);
        transfer_mode = 0;
        flash_reset_pending = false;
    }
    void TearDown() override {
        transfer_mode = 0;
        flash_reset_pending = false;
    }
    void reset_port() {
        port.log.clear();
        fake = fake_adapter{};
        flash_reset_pending = false;
    }
    std::string trace() const { return bus_trace(port.log); }
};

TEST_F(FlashTest, ReadStatusReturnsTheWholeByteInBothModes) {
    for (int16_t mode : {int16_t(0), int16_t(1)}) {
        for (int s : {0x00, 0x01, 0x80, 0xC1, 0x7E, 0xFF}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", status " << int(s));
            reset_port();
            transfer_mode = mode;
            fake.status = {uint8_t(s)};
            EXPECT_EQ(flash_read_status(BASE), s);
            EXPECT_EQ(trace(), "A91 B70 A90 S1");
        }
    }
}

TEST_F(FlashTest, ReadIdResetsWaitsAndReadsThreeRawBytes) {
    uint8_t id[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    fake.poll(2);
    EXPECT_EQ(flash_read_id(BASE, id), 0);
    EXPECT_EQ(trace(), RESET + " S1x3 A91 B90 A92 B00 A90 D3");
    EXPECT_EQ(id[0], data_byte(0));
    EXPECT_EQ(id[1], data_byte(1));
    EXPECT_EQ(id[2], data_byte(2));
    EXPECT_EQ(id[3], 0xEE);

    // A card that stays busy after the reset gets no Read ID command.
    reset_port();
    std::fill(id, id + 4, 0xEE);
    fake.poll(-1);
    EXPECT_EQ(flash_read_id(BASE, id), -1);
    EXPECT_EQ(trace(), RESET + " " + TIMED_OUT);
    EXPECT_EQ(id[0], 0xEE);
}

// After a reset the card ignores commands until it is ready again: the
// operation after one waits for it with a busy poll before its first
// command, and a card that stays busy gets no command at all. Without an
// outstanding reset, or once a status read has shown the card ready, no
// read is added.
TEST_F(FlashTest, TheCommandAfterAResetWaitsForTheCard) {
    uint8_t buffer[2 * PAGE_SIZE] = {};
    const struct {
        const char *name;
        int16_t (*run)(uint8_t *buffer);
        int16_t timed_out; // result when the card stays busy after the reset
        std::string trace; // the operation on its own, card ready at once
    } ops[] = {
        {"erase block", [](uint8_t *) { return flash_erase_block(BASE, 0x0020); }, -1,
         "A91 B60 A92 B20 B00 A91 BD0 S1 A91 B70 A90 S1 A00"},
        {"erase blocks", [](uint8_t *) { return flash_erase_blocks(BASE, 1); }, -1,
         "A91 B60 A92 B00 B00 A91 BD0 S1 A91 B70 A90 S1 A00"},
        {"read pages",
         [](uint8_t *b) { return flash_read_pages(BASE, b, 0x0001, 1, nullptr, nullptr); }, -1,
         "A90 A91 B00 A92 B00 B01 B00 A90 S1 D528 " + RESET},
        {"read cluster", [](uint8_t *b) { return flash_read_cluster(BASE, b, 0x0002); }, -1,
         "A90 A91 B00 A92 B00 B02 B00 A90 S1 D528 D512 " + RESET},
        {"read pages ext",
         [](uint8_t *b) { return flash_read_pages_ext(BASE, b, 0x0003, 1, nullptr, nullptr); }, -1,
         "A91 B5A A91 BB5 A90 A91 B00 A92 B00 B03 B00 A90 S1 D528 " + RESET},
        {"program page", [](uint8_t *b) { return flash_program_page(BASE, b, 0x0004); }, -2,
         "A90 A91 B80 A92 B00 B04 B00 A90 S1 B[528] A91 B10 S1 A91 B70 A90 S1 A00"},
    };
    for (const auto &op : ops) {
        SCOPED_TRACE(op.name);
        // No reset before it: the operation's own bytes.
        reset_port();
        fake.poll(0);
        fake.poll(0);
        op.run(buffer);
        EXPECT_EQ(trace(), op.trace);

        // After a read that ended with a reset: one poll, busy twice.
        reset_port();
        fake.poll(0);
        EXPECT_EQ(flash_read_pages(BASE, buffer, 0x0100, 1, nullptr, nullptr), 0);
        const std::string read = "A90 A91 B00 A92 B00 B00 B01 A90 S1 D528 " + RESET;
        fake.poll(2);
        fake.poll(0);
        fake.poll(0);
        EXPECT_EQ(op.run(buffer), 0);
        EXPECT_EQ(trace(), read + " S1x3 " + op.trace);

        // A status read that shows the card ready has waited the reset out.
        reset_port();
        flash_reset(BASE);
        fake.status = {0x40};
        EXPECT_EQ(flash_read_status(BASE), 0x40);
        fake.poll(0);
        fake.poll(0);
        op.run(buffer);
        EXPECT_EQ(trace(), RESET + " A91 B70 A90 S1 " + op.trace);

        // The card stays busy after the reset: broken off before any command.
        reset_port();
        flash_reset(BASE);
        fake.poll(-1);
        EXPECT_EQ(op.run(buffer), op.timed_out);
        EXPECT_EQ(trace(), RESET + " " + TIMED_OUT);
    }
}

TEST_F(FlashTest, EraseBlock) {
    const struct {
        uint16_t address;
        int busy; // busy reads before ready; -1 never ready
        uint8_t status;
        int16_t result;
        std::string trace;
    } cases[] = {
        {0x1230, 0, 0x00, 0, "A91 B60 A92 B30 B12 A91 BD0 S1 A91 B70 A90 S1 A00"},
        // Not a block's first page: sent as it is. Bits other than bit 0 in
        // the status byte do not mean failure.
        {0x3FF7, 2, 0xFE, 0, "A91 B60 A92 BF7 B3F A91 BD0 S1x3 A91 B70 A90 S1 A00"},
        {0x0010, 0, 0x01, -1, "A91 B60 A92 B10 B00 A91 BD0 S1 A91 B70 A90 S1 A00"},
        {0x0010, 0, 0xFF, -1, "A91 B60 A92 B10 B00 A91 BD0 S1 A91 B70 A90 S1 A00"},
        {0x0000, 9999, 0x00, 0, "A91 B60 A92 B00 B00 A91 BD0 S1x10000 A91 B70 A90 S1 A00"},
        {0x0000, -1, 0x00, -1, "A91 B60 A92 B00 B00 A91 BD0 " + TIMED_OUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "address " << c.address << ", busy " << c.busy
                                        << ", status " << int(c.status));
        reset_port();
        fake.poll(c.busy);
        if (c.busy >= 0) fake.status.push_back(c.status);
        EXPECT_EQ(flash_erase_block(BASE, c.address), c.result);
        EXPECT_EQ(trace(), c.trace);
    }
}

TEST_F(FlashTest, EraseBlocksCountsFailuresAndStopsAtATimeOut) {
    const auto erase = [](int block, const char *status_read) {
        char text[80];
        snprintf(text, sizeof text, "A91 B60 A92 B%02X B%02X A91 BD0 %s", (block * 16) & 0xFF,
                 block >> 4, status_read);
        return std::string(text);
    };
    const char *ok = "S1 A91 B70 A90 S1 A00";

    for (int16_t count : {int16_t(0), int16_t(-3)}) {
        reset_port();
        EXPECT_EQ(flash_erase_blocks(BASE, count), 0);
        EXPECT_TRUE(port.log.empty()) << "count " << count;
    }

    // The whole card, blocks 1 and 1000 failing, 7 with other status bits
    // set, 12 busy for a while: every block is erased, two failures counted.
    reset_port();
    std::string expected;
    for (int b = 0; b < 1024; b++) {
        fake.poll(b == 12 ? 4 : 0);
        fake.status.push_back(b == 1 || b == 1000 ? 0x01 : b == 7 ? 0xFE : 0x00);
        expected += (b ? " " : "") + erase(b, b == 12 ? "S1x5 A91 B70 A90 S1 A00" : ok);
    }
    EXPECT_EQ(flash_erase_blocks(BASE, 1024), -2);
    const std::string got = trace();
    EXPECT_EQ(got, expected);
    EXPECT_NE(got.find("A92 B10 B01 A91 BD0"), std::string::npos) << "block 17 = page 0x0110";
    EXPECT_NE(got.find("A92 B80 B3E A91 BD0"), std::string::npos) << "block 1000 = page 0x3E80";

    // Blocks 1 and 2 fail, block 5 never gets ready: -1, and nothing after
    // block 5's reset.
    reset_port();
    expected.clear();
    for (int b = 0; b < 5; b++) {
        fake.poll(0);
        fake.status.push_back(b == 1 || b == 2 ? 0x01 : 0x00);
        expected += erase(b, ok) + " ";
    }
    fake.poll(-1);
    expected += erase(5, TIMED_OUT.c_str());
    EXPECT_EQ(flash_erase_blocks(BASE, 100), -1);
    EXPECT_EQ(trace(), expected);
}

TEST_F(FlashTest, ProgramPage) {
    const std::string setup = "A90 A91 B80 A92 B00 B05 B02 A90 ";
    const struct {
        int busy_before_data, busy_after_confirm; // -1 never ready
        uint8_t status;
        int16_t result;
        std::string trace;
    } cases[] = {
        {0, 0, 0x00, 0, setup + "S1 B[528] A91 B10 S1 A91 B70 A90 S1 A00"},
        {3, 5, 0xC0, 0, setup + "S1x4 B[528] A91 B10 S1x6 A91 B70 A90 S1 A00"},
        {0, 0, 0x01, -1, setup + "S1 B[528] A91 B10 S1 A91 B70 A90 S1 A00"},
        {0, 0, 0x41, -1, setup + "S1 B[528] A91 B10 S1 A91 B70 A90 S1 A00"},
        {9999, 9999, 0x00, 0, setup + "S1x10000 B[528] A91 B10 S1x10000 A91 B70 A90 S1 A00"},
        {-1, 0, 0x00, -2, setup + TIMED_OUT}, // no data byte sent
        {0, -1, 0x00, -2, setup + "S1 B[528] A91 B10 " + TIMED_OUT},
    };
    uint8_t page[PAGE_SIZE];
    for (size_t i = 0; i < PAGE_SIZE; i++) page[i] = uint8_t(i * 31 + 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "busy " << c.busy_before_data << "/"
                                        << c.busy_after_confirm << ", status " << int(c.status));
        reset_port();
        fake.poll(c.busy_before_data);
        if (c.busy_before_data >= 0) {
            fake.poll(c.busy_after_confirm);
            if (c.busy_after_confirm >= 0) fake.status.push_back(c.status);
        }
        EXPECT_EQ(flash_program_page(BASE, page, 0x0205), c.result);
        EXPECT_EQ(trace(), c.trace);
        for (const bus_event &e : bus_events(port.log)) {
            if (e.bytes.size() > 1) {
                EXPECT_EQ(0, memcmp(e.bytes.data(), page, PAGE_SIZE)) << "the page data";
            }
        }
    }
}

// Records what flash_read_pages hands to its callback.
struct page_recorder {
    int stop_at = 0; // call number that returns non-zero; 0 = never
    int calls = 0;
    std::vector<uint8_t *> buffers;
    std::vector<bool> contents_ok;
};

int16_t record_page(uint8_t *page, void *user) {
    auto *r = static_cast<page_recorder *>(user);
    uint32_t start = uint32_t(r->calls) * PAGE_SIZE; // pages arrive in stream order
    bool ok = true;
    for (uint32_t k = 0; k < PAGE_SIZE; k++) ok = ok && page[k] == data_byte(start + k);
    r->buffers.push_back(page);
    r->contents_ok.push_back(ok);
    return ++r->calls == r->stop_at ? 1 : 0;
}

TEST_F(FlashTest, ReadPagesWithAndWithoutCallback) {
    const std::string setup = "A90 A91 B00 A92 B00 B03 B02 A90 ";
    const std::string ext = "A91 B5A A91 BB5 ";
    const struct {
        const char *name;
        bool with_ext, with_callback;
        int16_t count;
        int stop_at;
        int busy;
        int16_t result;
        std::string trace;
        int pages; // pages read (callback calls, or pages stored one after another)
    } cases[] = {
        {"three pages into one buffer", false, false, 3, 0, 0, 0, setup + "S1 D528x3 " + RESET, 3},
        {"count 0 still polls", false, false, 0, 0, 2, 0, setup + "S1x3 " + RESET, 0},
        {"negative count reads nothing", false, false, -1, 0, 0, 0, setup + "S1 " + RESET, 0},
        {"time-out with count 0", false, false, 0, 0, -1, -1, setup + TIMED_OUT, 0},
        {"time-out reads no page", false, false, 2, 0, -1, -1, setup + TIMED_OUT, 0},
        {"callback stops at the first page", false, true, 5, 1, 0, 0, setup + "S1 D528 " + RESET,
         1},
        {"callback stops at the third page", false, true, 5, 3, 0, 0, setup + "S1 D528x3 " + RESET,
         3},
        {"callback never stops", false, true, 4, 0, 0, 0, setup + "S1 D528x4 " + RESET, 4},
        {"callback with count 0", false, true, 0, 0, 0, 0, setup + "S1 " + RESET, 0},
        {"ext prefix", true, false, 1, 0, 0, 0, ext + setup + "S1 D528 " + RESET, 1},
        {"ext prefix, callback", true, true, 2, 0, 1, 0, ext + setup + "S1x2 D528x2 " + RESET, 2},
        {"ext prefix, time-out", true, false, 1, 0, -1, -1, ext + setup + TIMED_OUT, 0},
    };
    for (int16_t mode : {int16_t(0), int16_t(1)}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
            reset_port();
            transfer_mode = mode;
            fake.poll(c.busy);
            std::vector<uint8_t> buffer(5 * PAGE_SIZE, 0xEE);
            page_recorder rec;
            rec.stop_at = c.stop_at;
            page_callback cb = c.with_callback ? record_page : nullptr;
            auto *read = c.with_ext ? flash_read_pages_ext : flash_read_pages;
            EXPECT_EQ(read(BASE, buffer.data(), 0x0203, c.count, cb, &rec), c.result);
            EXPECT_EQ(trace(), c.trace);

            // Without a callback the pages lie one after another; with one the
            // buffer ends up holding the last page read.
            size_t stored = c.with_callback ? (c.pages ? 1 : 0) : size_t(c.pages);
            size_t first = c.with_callback && c.pages ? size_t(c.pages - 1) * PAGE_SIZE : 0;
            for (size_t k = 0; k < buffer.size(); k++) {
                uint8_t want = k < stored * PAGE_SIZE ? data_byte(uint32_t(first + k)) : 0xEE;
                if (buffer[k] != want) {
                    ADD_FAILURE() << "buffer byte " << k << " is " << int(buffer[k]);
                    break;
                }
            }
            if (c.with_callback) {
                EXPECT_EQ(rec.calls, c.pages);
                EXPECT_EQ(rec.buffers, std::vector<uint8_t *>(size_t(c.pages), buffer.data()));
                EXPECT_EQ(rec.contents_ok, std::vector<bool>(size_t(c.pages), true));
            }
        }
    }
}

TEST_F(FlashTest, ReadClusterKeepsTheDataBytesOfTwoPages) {
    std::vector<uint8_t> buffer(CLUSTER_SIZE + 64, 0xEE);
    fake.poll(1);
    EXPECT_EQ(flash_read_cluster(BASE, buffer.data(), 0x0010), 0);
    EXPECT_EQ(trace(), "A90 A91 B00 A92 B00 B10 B00 A90 S1x2 D528 D512 " + RESET);
    // Bytes 512..527 hold the second page's data bytes 0..15, which arrive
    // after the first page's 16 spare bytes; nothing past byte 1023 moves.
    for (size_t k = 0; k < buffer.size(); k++) {
        uint8_t want = k < PAGE_DATA_SIZE ? data_byte(uint32_t(k))
                       : k < CLUSTER_SIZE ? data_byte(uint32_t(PAGE_SIZE + k - PAGE_DATA_SIZE))
                                          : 0xEE;
        if (buffer[k] != want) {
            ADD_FAILURE() << "buffer byte " << k << " is " << int(buffer[k]) << ", not "
                          << int(want);
            break;
        }
    }

    reset_port();
    std::fill(buffer.begin(), buffer.end(), 0xEE);
    fake.poll(-1);
    EXPECT_EQ(flash_read_cluster(BASE, buffer.data(), 0x0010), -1);
    EXPECT_EQ(trace(), "A90 A91 B00 A92 B00 B10 B00 A90 " + TIMED_OUT);
    EXPECT_EQ(buffer, std::vector<uint8_t>(CLUSTER_SIZE + 64, 0xEE));
}

} // namespace
