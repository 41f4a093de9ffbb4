// Adapter byte transport on the scripted port: the connect sequence and its
// time-outs, the three transfer routines with the control bits they keep and
// clear, the port test, the card reset and disconnect, all compared access by
// access with the sequence the adapter expects.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapter.h"
#include "scripted.h"

namespace {

constexpr uint16_t BASE = 0x378;
using accesses = std::vector<port_access>;

accesses operator+(accesses a, const accesses &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
accesses repeat(int n, const accesses &group) {
    accesses out;
    for (int i = 0; i < n; i++) out = out + group;
    return out;
}

// One strobed byte: the control register read, then the byte on the data
// lines and a strobe pulse around control value c.
accesses strobed(uint8_t ctrl_read, uint8_t c, uint8_t byte) {
    return {R(2, ctrl_read), W(0, byte), W(2, c), W(2, uint8_t(c | 1)), W(2, c)};
}

// The connect preamble and the request byte, each register write followed
// by 0x00 to the status port.
accesses preamble(uint8_t request) {
    return {W(2, 0x0E), W(1, 0), W(0, 0xF0), W(1, 0), W(2, 0x06),    W(1, 0), W(0, 0x00), W(1, 0),
            W(2, 0x0E), W(1, 0), W(0, 0x50), W(1, 0), W(2, 0x06),    W(1, 0), W(0, 0xA0), W(1, 0),
            W(2, 0x0E), W(1, 0), W(0, 0x50), W(1, 0), W(2, 0x06),    W(1, 0), W(0, 0xA0), W(1, 0),
            W(2, 0x0E), W(1, 0), W(2, 0x06), W(1, 0), W(0, request), W(1, 0), W(2, 0x06), W(1, 0)};
}
// Strobe of the request byte and the 1 ms pause (clock readings: the start,
// the loop readings, the closing one), then strobe and request released.
accesses strobe_request(int clock_readings) {
    return accesses{W(2, 0x07), W(1, 0)} + repeat(clock_readings, {C()}) +
           accesses{W(2, 0x04), W(1, 0)};
}

struct AdapterTest : ::testing::Test {
    scripted_port port;
    void SetUp() override {
        port.log_clock = true;
        port.clock_step = 10;
        scripted_install(&port);
        transfer_mode = 0;
    }
    void TearDown() override { transfer_mode = 0; }
};

TEST_F(AdapterTest, ConnectRunsTheWholeSequenceAndSetsTheModeFromTheRequestAndXFlag) {
    const struct {
        int16_t byte_mode;
        uint8_t second_status; // answer to the second wait; bit 4 is XFlag
        int16_t mode_before, result, mode_after;
        uint8_t request;
    } cases[] = {
        {0, 0x47, 1, 0, 0, 0x00},  // nibble mode asked, XFlag 0
        {0, 0x57, 1, 1, 0, 0x00},  // nibble mode asked, XFlag 1: still nibble mode
        {1, 0x47, 1, 0, 0, 0x01},  // byte mode refused: reads use the nibble routine
        {1, 0x57, 0, 1, 1, 0x01},  // byte mode granted
        {-1, 0x57, 0, 1, 1, 0x01}, // any non-zero byte_mode asks for byte mode
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "byte_mode " << c.byte_mode << ", status " << int(c.second_status));
        port.log.clear();
        port.script[1] = {0xB8, c.second_status, 0xC0};
        // The pause starts at 0 and waits out a second reading of 0.
        port.clock_script = {0, 0, 5};
        transfer_mode = c.mode_before;
        EXPECT_EQ(adapter_connect(BASE, c.byte_mode), c.result);
        EXPECT_EQ(transfer_mode, c.mode_after);
        const accesses expected = preamble(c.request) + accesses{R(1, 0xB8)} + strobe_request(4) +
                                  accesses{R(1, c.second_status), R(1, 0xC0)};
        EXPECT_EQ(port.log, expected);
    }
}

TEST_F(AdapterTest, ConnectStopsAtTheWaitThatTimesOutAndKeepsTheMode) {
    // Each failing wait reads the status once, takes its deadline, and then
    // tests again on every 10 ms clock step until the deadline is reached.
    // The 1 ms pause takes three readings on these steps.
    const struct {
        const char *name;
        std::vector<uint8_t> answered; // the waits before the failing one
        uint8_t stuck;                 // status from then on
        accesses before;               // accesses between preamble and failing wait
        int passes;                    // status reads of the failing wait
    } cases[] = {
        {"first wait, 1000 ms", {}, 0x78, {}, 1 + 100},
        {"second wait, 100 ms", {0x38}, 0x38, accesses{R(1, 0x38)} + strobe_request(3), 1 + 10},
        {"third wait, 100 ms",
         {0x38, 0x10},
         0xBF,
         accesses{R(1, 0x38)} + strobe_request(3) + accesses{R(1, 0x10)},
         1 + 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        port.log.clear();
        port.clock_ms = 0;
        port.script[1].assign(c.answered.begin(), c.answered.end());
        port.status_value = c.stuck;
        transfer_mode = 1;
        EXPECT_EQ(adapter_connect(BASE, 0), -1);
        EXPECT_EQ(transfer_mode, 1);
        const accesses expected =
            preamble(0x00) + c.before + repeat(c.passes, {R(1, c.stuck), C()});
        EXPECT_EQ(port.log, expected);
    }
}

TEST_F(AdapterTest, NibbleReadAssemblesBytesFromStatusBitsThreeToFiveAndInvertedBusy) {
    const struct {
        uint8_t first, second, byte;
    } cases[] = {
        {0x78, 0x78, 0xFF}, {0x80, 0x80, 0x00}, {0x00, 0x00, 0x88}, {0x38, 0x00, 0x8F},
        {0x87, 0x7F, 0xF0}, {0x47, 0x47, 0x88}, // status bits 0-2 and 6 do not count
        {0x08, 0x90, 0x29}, {0x30, 0xA8, 0x5E},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.first) << "/" << int(c.second));
        port.log.clear();
        port.latch[2] = 0x04;
        port.script[1] = {c.first, c.second};
        uint8_t byte = 0x5A;
        EXPECT_EQ(nibble_read(BASE, 1, &byte, 1), 0);
        EXPECT_EQ(byte, c.byte);
        EXPECT_EQ(port.log, (accesses{R(2, 0x04), W(2, 0x04), W(2, 0x06), R(1, c.first), W(2, 0x04),
                                      W(2, 0x06), R(1, c.second), W(2, 0x04)}));
    }
}

TEST_F(AdapterTest, EachRoutineKeepsAndClearsTheControlBitsItShould) {
    enum routine { NIBBLE, BYTE, WRITE, WRITE_BYTE };
    const struct {
        routine r;
        uint8_t ctrl_read;
        int16_t reg_select;
        accesses after_read; // the accesses after the control register read
    } cases[] = {
        // Nibble read: bit 1 cleared, bit 2 = select, all other bits as read.
        {NIBBLE,
         0xFF,
         0,
         {W(2, 0xF9), W(2, 0xFB), R(1, 0), W(2, 0xF9), W(2, 0xFB), R(1, 0), W(2, 0xF9)}},
        {NIBBLE,
         0xFF,
         1,
         {W(2, 0xFD), W(2, 0xFF), R(1, 0), W(2, 0xFD), W(2, 0xFF), R(1, 0), W(2, 0xFD)}},
        {NIBBLE,
         0x00,
         0,
         {W(2, 0x00), W(2, 0x02), R(1, 0), W(2, 0x00), W(2, 0x02), R(1, 0), W(2, 0x00)}},
        {NIBBLE,
         0x00,
         0x100,
         {W(2, 0x04), W(2, 0x06), R(1, 0), W(2, 0x04), W(2, 0x06), R(1, 0), W(2, 0x04)}},
        {NIBBLE,
         0x2B,
         -1,
         {W(2, 0x2D), W(2, 0x2F), R(1, 0), W(2, 0x2D), W(2, 0x2F), R(1, 0), W(2, 0x2D)}},
        // Byte read: bits 0-2 cleared, bit 2 = select, bits 3-7 as read;
        // bit 5 turns the data lines to input for the read.
        {BYTE, 0xFF, 0, {W(2, 0xF8), W(2, 0xFA), R(0, 0x3C), W(2, 0xF8)}},
        {BYTE, 0xFF, 1, {W(2, 0xFC), W(2, 0xFE), R(0, 0x3C), W(2, 0xFC)}},
        {BYTE, 0x00, 0, {W(2, 0x20), W(2, 0x22), R(0, 0x3C), W(2, 0x00)}},
        {BYTE, 0x0B, 7, {W(2, 0x2C), W(2, 0x2E), R(0, 0x3C), W(2, 0x0C)}},
        {BYTE, 0xC3, 0x100, {W(2, 0xE4), W(2, 0xE6), R(0, 0x3C), W(2, 0xC4)}},
        // Writes: low nibble cleared, bit 2 = select, bits 4-7 as read.
        {WRITE, 0xFF, 0, {W(0, 0xA7), W(2, 0xF0), W(2, 0xF1), W(2, 0xF0)}},
        {WRITE, 0xFF, 1, {W(0, 0xA7), W(2, 0xF4), W(2, 0xF5), W(2, 0xF4)}},
        {WRITE, 0x2F, 0, {W(0, 0xA7), W(2, 0x20), W(2, 0x21), W(2, 0x20)}},
        {WRITE, 0x0B, 0x100, {W(0, 0xA7), W(2, 0x04), W(2, 0x05), W(2, 0x04)}},
        {WRITE_BYTE, 0x0E, -1, {W(0, 0xA7), W(2, 0x04), W(2, 0x05), W(2, 0x04)}},
        {WRITE_BYTE, 0xDA, 0, {W(0, 0xA7), W(2, 0xD0), W(2, 0xD1), W(2, 0xD0)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "routine " << c.r << ", control " << std::hex
                                        << int(c.ctrl_read) << ", reg_select " << c.reg_select);
        port.log.clear();
        port.latch[2] = c.ctrl_read;
        port.status_value = 0x00;
        port.script[0] = {0x3C};
        uint8_t byte = 0xA7;
        switch (c.r) {
        case NIBBLE:
            EXPECT_EQ(nibble_read(BASE, c.reg_select, &byte, 1), 0);
            EXPECT_EQ(byte, 0x88);
            break;
        case BYTE:
            EXPECT_EQ(byte_read(BASE, c.reg_select, &byte, 1), 0);
            EXPECT_EQ(byte, 0x3C);
            break;
        case WRITE:
            EXPECT_EQ(adapter_write(BASE, c.reg_select, &byte, 1), 0);
            break;
        case WRITE_BYTE:
            adapter_write_byte(BASE, c.reg_select, 0x01A7);
            break;
        }
        EXPECT_EQ(port.log, (accesses{R(2, c.ctrl_read)} + c.after_read));
        port.script[0].clear();
    }
}

TEST_F(AdapterTest, TransfersReadTheControlRegisterOnceAndReadsFollowTheTransferMode) {
    // Two bytes in nibble mode, two in byte mode, three written.
    port.latch[2] = 0x04;
    port.script[1] = {0x78, 0x78, 0x80, 0x80};
    uint8_t in[2] = {};
    transfer_mode = 0;
    EXPECT_EQ(adapter_read(BASE, 1, in, 2), 0);
    EXPECT_EQ(in[0], 0xFF);
    EXPECT_EQ(in[1], 0x00);
    EXPECT_EQ(port.log, (accesses{R(2, 0x04), W(2, 0x04), W(2, 0x06), R(1, 0x78), W(2, 0x04),
                                  W(2, 0x06), R(1, 0x78), W(2, 0x04), W(2, 0x04), W(2, 0x06),
                                  R(1, 0x80), W(2, 0x04), W(2, 0x06), R(1, 0x80), W(2, 0x04)}));

    port.log.clear();
    port.script[0] = {0x12, 0xFE};
    transfer_mode = 1;
    EXPECT_EQ(adapter_read(BASE, 0, in, 2), 0);
    EXPECT_EQ(in[0], 0x12);
    EXPECT_EQ(in[1], 0xFE);
    EXPECT_EQ(port.log, (accesses{R(2, 0x04), W(2, 0x20), W(2, 0x22), R(0, 0x12), W(2, 0x00),
                                  W(2, 0x20), W(2, 0x22), R(0, 0xFE), W(2, 0x00)}));

    // A single byte comes back as 0..255 in both modes.
    port.script[0] = {0xFF};
    EXPECT_EQ(adapter_read_byte(BASE, 1), 0xFF);
    transfer_mode = 0;
    port.script[1] = {0x78, 0x78};
    EXPECT_EQ(adapter_read_byte(BASE, 1), 0xFF);

    port.log.clear();
    port.latch[2] = 0xE4;
    const uint8_t out[3] = {0x60, 0x00, 0xFF};
    EXPECT_EQ(adapter_write(BASE, 0, out, 3), 0);
    EXPECT_EQ(port.log, (accesses{R(2, 0xE4), W(0, 0x60), W(2, 0xE0), W(2, 0xE1), W(2, 0xE0),
                                  W(0, 0x00), W(2, 0xE0), W(2, 0xE1), W(2, 0xE0), W(0, 0xFF),
                                  W(2, 0xE0), W(2, 0xE1), W(2, 0xE0)}));
}

TEST_F(AdapterTest, LengthZeroReadsOnlyTheControlRegister) {
    using transfer = int16_t (*)(uint16_t, int16_t, uint8_t *, uint16_t);
    const struct {
        const char *name;
        transfer fn;
        int16_t mode;
    } cases[] = {
        {"nibble_read", nibble_read, 0},
        {"byte_read", byte_read, 0},
        {"adapter_read, nibble", adapter_read, 0},
        {"adapter_read, byte", adapter_read, 1},
        {"adapter_write",
         [](uint16_t b, int16_t s, uint8_t *d, uint16_t n) { return adapter_write(b, s, d, n); },
         0},
    };
    for (const auto &c : cases) {
        for (int16_t sel : {int16_t(0), int16_t(1)}) {
            SCOPED_TRACE(testing::Message() << c.name << ", reg_select " << sel);
            port.log.clear();
            port.latch[2] = 0x0C;
            transfer_mode = c.mode;
            uint8_t buffer[2] = {0xEE, 0xEE};
            EXPECT_EQ(c.fn(BASE, sel, buffer, 0), 0);
            EXPECT_EQ(port.log, (accesses{R(2, 0x0C)}));
            EXPECT_EQ(buffer[0], 0xEE);
        }
    }
}

TEST_F(AdapterTest, PortTestRestoresTheControlRegisterWhateverTheResult) {
    const struct {
        uint8_t ctrl;
        std::vector<uint8_t> data; // the two read-backs; empty: the lines hold what was written
        int16_t result;
    } cases[] = {
        {0x0C, {0x55, 0xAA}, 0}, {0x0C, {}, 0},           {0x0C, {0x54, 0xAA}, 1},
        {0x2C, {0x55, 0x2A}, 1}, {0xC4, {0xFF, 0xFF}, 1}, {0x00, {0xAA, 0x55}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "control " << int(c.ctrl));
        port.log.clear();
        port.latch[2] = c.ctrl;
        port.script[0].assign(c.data.begin(), c.data.end());
        uint8_t first = c.data.empty() ? 0x55 : c.data[0];
        uint8_t second = c.data.empty() ? 0xAA : c.data[1];
        EXPECT_EQ(port_test(BASE), c.result);
        EXPECT_EQ(port.log, (accesses{R(2, c.ctrl), W(2, uint8_t(c.ctrl | 0x20)), W(0, 0x55),
                                      R(0, first), W(0, 0xAA), R(0, second), W(2, c.ctrl)}));
    }
}

TEST_F(AdapterTest, ResetAndDisconnectWriteTheirFixedBytes) {
    // From a control register with its upper bits set: every write keeps
    // bits 6 and 7 and reads back the value the previous write left.
    port.latch[2] = 0xCC;
    const accesses reset = strobed(0xCC, 0xC4, 0x00) + strobed(0xC4, 0xC4, 0x91) +
                           strobed(0xC4, 0xC0, 0xFF) + strobed(0xC0, 0xC4, 0x90) +
                           strobed(0xC4, 0xC4, 0x00);
    EXPECT_EQ(flash_reset(BASE), 0);
    EXPECT_EQ(port.log, reset);
    EXPECT_EQ(bus_trace(port.log), "A00 A91 BFF A90 A00");

    port.log.clear();
    port.latch[2] = 0xCC;
    transfer_mode = 1;
    EXPECT_EQ(adapter_disconnect(BASE), 0);
    EXPECT_EQ(port.log, (reset + strobed(0xC4, 0xC4, 0x18) + accesses{W(2, 0x0C)}));
    EXPECT_EQ(transfer_mode, 1);
    EXPECT_EQ(port.clock_reads, 0);
}

} // namespace
