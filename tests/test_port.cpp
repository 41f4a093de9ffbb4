// Port access and timing on the scripted port: the base port table, the
// status wait and the millisecond delay, checked access by access, with the
// clock readings placed between the port accesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "port.h"
#include "scripted.h"

namespace {

constexpr uint16_t BASE = 0x378;

struct PortTest : ::testing::Test {
    scripted_port port;
    void SetUp() override {
        port.log_clock = true;
        scripted_install(&port);
    }
};

TEST_F(PortTest, AccessorsAreSingleAccessesInProgramOrder) {
    port.script[1] = {0xA5};
    port_out(BASE + 2, 0x1234); // only the low byte goes out
    EXPECT_EQ(port_in(BASE + 1), 0xA5);
    port_out(BASE, 0x00FF);
    EXPECT_EQ(port_in(BASE), 0xFF); // data register reads back its latch
    EXPECT_EQ(port.log, (std::vector<port_access>{W(2, 0x34), R(1, 0xA5), W(0, 0xFF), R(0, 0xFF)}));
}

TEST(LptBase, PortNumbersOutsideOneToFourGiveZeroAndTableWordsPassUnchanged) {
    scripted_port port;
    port.lpt_table[0] = 0x3BC;
    port.lpt_table[1] = 0x278;
    port.lpt_table[2] = 0; // the system found no LPT3
    port.lpt_table[3] = 0x2BC;
    scripted_install(&port);
    const struct {
        int16_t n;
        uint16_t base;
    } cases[] = {{1, 0x3BC}, {2, 0x278}, {3, 0},  {4, 0x2BC},     {0, 0},
                 {5, 0},     {-1, 0},    {-4, 0}, {INT16_MIN, 0}, {INT16_MAX, 0}};
    for (const auto &c : cases) EXPECT_EQ(lpt_base(c.n), c.base) << "n = " << c.n;
    EXPECT_TRUE(port.log.empty()) << "the table lookup touches no port";
}

TEST_F(PortTest, WaitStatusTestsTheStatusBeforeEachClockReading) {
    const auto S = [](uint8_t v) { return R(1, v); };
    const struct {
        const char *name;
        uint8_t mask, value;
        int16_t timeout;
        std::vector<uint8_t> status; // scripted status reads; then status_value
        uint8_t status_value;
        int32_t clock_start, clock_step;
        int16_t result;
        std::vector<port_access> log;
    } cases[] = {
        {"match on the first read reads no clock",
         0x78,
         0x38,
         1000,
         {0xB8},
         0x00,
         0,
         10,
         0xB8,
         {S(0xB8)}},
        {"a status of 0xFF is returned as 255",
         0xFF,
         0xFF,
         100,
         {0xFF},
         0x00,
         0,
         10,
         0xFF,
         {S(0xFF)}},
        {"mask 0 and value 0 take the first byte",
         0x00,
         0x00,
         0,
         {0x5A},
         0x00,
         0,
         10,
         0x5A,
         {S(0x5A)}},
        {"timeout 0 reads the status twice",
         0x40,
         0x40,
         0,
         {},
         0x00,
         100,
         10,
         -1,
         {S(0x00), C(), S(0x00), C()}},
        {"timeout 0 on a still clock",
         0x40,
         0x40,
         0,
         {},
         0xBF,
         100,
         0,
         -1,
         {S(0xBF), C(), S(0xBF), C()}},
        {"negative timeout reads the status twice",
         0x40,
         0x40,
         -500,
         {},
         0x00,
         100,
         10,
         -1,
         {S(0x00), C(), S(0x00), C()}},
        {"the second read still wins with timeout 0",
         0x40,
         0x40,
         0,
         {0x00, 0x47},
         0x00,
         100,
         10,
         0x47,
         {S(0x00), C(), S(0x47)}},
        // Deadline 130 is taken after the first failed test; the reading
        // that equals it ends the wait.
        {"timeout 30 on 10 ms steps",
         0x28,
         0x00,
         30,
         {},
         0x28,
         100,
         10,
         -1,
         {S(0x28), C(), S(0x28), C(), S(0x28), C(), S(0x28), C()}},
        {"a match just before the deadline",
         0x28,
         0x00,
         30,
         {0x28, 0x28, 0x28, 0x10},
         0x28,
         100,
         10,
         0x10,
         {S(0x28), C(), S(0x28), C(), S(0x28), C(), S(0x10)}},
        // Near the top of the 32-bit range the deadline wraps to a negative
        // number, so the first clock check already fails (signed compare).
        {"deadline wrapping past INT32_MAX",
         0x40,
         0x40,
         100,
         {},
         0x00,
         INT32_MAX - 15,
         10,
         -1,
         {S(0x00), C(), S(0x00), C()}},
        {"deadline just below INT32_MAX",
         0x40,
         0x40,
         20,
         {},
         0x00,
         INT32_MAX - 25,
         10,
         -1,
         {S(0x00), C(), S(0x00), C(), S(0x00), C()}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        port.log.clear();
        port.script[1].assign(c.status.begin(), c.status.end());
        port.status_value = c.status_value;
        port.clock_ms = c.clock_start;
        port.clock_step = c.clock_step;
        EXPECT_EQ(wait_status(BASE, c.mask, c.value, c.timeout), c.result);
        EXPECT_EQ(port.log, c.log);
    }
}

TEST_F(PortTest, WaitStatusTimesOutOnceTheClockReachesTheDeadline) {
    // One-millisecond steps from 5000: the deadline is 6000, and the pass
    // that reads exactly 6000 is the last one.
    port.status_value = 0x00;
    port.clock_ms = 5000;
    port.clock_step = 1;
    EXPECT_EQ(wait_status(BASE, 0x78, 0x38, 1000), -1);
    EXPECT_EQ(port.clock_reads, 1001);
    EXPECT_EQ(port.clock_ms, 6001);
    EXPECT_EQ(std::count(port.log.begin(), port.log.end(), R(1, 0x00)), 1001);
    EXPECT_EQ(port.log.size(), 2002u);
}

TEST_F(PortTest, DelayReadsTheClockUntilTheDeadlineAndReturnsAFreshElapsedTime) {
    const struct {
        int32_t ms, clock_start, clock_step;
        std::vector<int32_t> readings; // scripted clock readings first
        int32_t result;
        int clock_reads;
    } cases[] = {
        {0, 50, 0, {}, 0, 3},                   // start, one loop reading, the fresh reading
        {0, 0, 10, {}, 20, 3},                  // the small elapsed time, not the argument
        {-100, 0, 10, {}, 20, 3},               // a negative wait also ends after one loop reading
        {1, 0, 10, {}, 20, 3},                  // 1 ms lasts until the clock visibly advanced...
        {1, 0, 0, {100, 100, 100, 110}, 10, 5}, // ...however many readings that takes
        {0, 0, 0, {100, 100, 110}, 10, 3},      // while 0 ms needs no advance at all
        {1, 7, 1, {}, 2, 3},
        {25, 0, 10, {}, 40, 5}, // loop readings 10, 20, 30
        {20, 100, 1, {}, 21, 22},
        // Start 5 below INT32_MAX: the deadline wraps negative, the clock
        // follows it there (readings INT32_MIN + 4, + 14), elapsed 30.
        {20, INT32_MAX - 5, 10, {}, 30, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "delay_ms(" << c.ms << ") from " << c.clock_start
                                        << " step " << c.clock_step);
        port.clock_reads = 0;
        port.clock_ms = c.clock_start;
        port.clock_step = c.clock_step;
        port.clock_script.assign(c.readings.begin(), c.readings.end());
        EXPECT_EQ(delay_ms(c.ms), c.result);
        EXPECT_EQ(port.clock_reads, c.clock_reads);
    }
    EXPECT_TRUE(std::all_of(port.log.begin(), port.log.end(), [](const port_access &a) {
        return a.op == 'C';
    })) << "a delay makes no port access";
}

} // namespace
