// Page ECC: known vectors, agreement with a plain per-byte reference, and the
// rules of ecc_fix_page (masks on the stored bytes, untouched spare bytes).
#include "pageecc.h"
#include "sim_ecc.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The ECC written out the simple way: one table look-up per byte.
uint8_t ref_parity(uint32_t v) {
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return uint8_t(v & 1);
}

uint8_t ref_entry(uint8_t b) {
    return uint8_t(ref_parity(b & 0x55u) | ref_parity(b & 0x33u) << 1 | ref_parity(b & 0x0Fu) << 2 |
                   ref_parity(b & 0xAAu) << 4 | ref_parity(b & 0xCCu) << 5 |
                   ref_parity(b & 0xF0u) << 6 | ref_parity(b) << 7);
}

std::array<uint8_t, 3> ref_quarter(const uint8_t *d) {
    uint8_t cp = 0, lp0 = 0, lp1 = 0;
    for (uint32_t i = 0; i < 128; i++) {
        uint8_t t = ref_entry(d[i]);
        cp ^= t;
        if (t & 0x80) {
            lp0 = uint8_t(lp0 ^ (255 - i));
            lp1 = uint8_t(lp1 ^ i);
        }
    }
    return {uint8_t(~cp & 0x77), uint8_t(~lp0 & 0x7F), uint8_t(~lp1 & 0x7F)};
}

std::array<uint8_t, 3> calc(const uint8_t *d) {
    std::array<uint8_t, 3> e{};
    ecc_calc_quarter(e.data(), d);
    return e;
}

TEST(ParityTable, TellingRows) {
    const std::pair<uint8_t, uint8_t> rows[] = {{0x00, 0x00}, {0x01, 0x87}, {0x02, 0x96},
                                                {0x03, 0x11}, {0x55, 0x00}, {0x80, 0xF0},
                                                {0xAA, 0x00}, {0xFF, 0x00}};
    for (auto [b, entry] : rows) EXPECT_EQ(ref_entry(b), entry) << int(b);
}

struct quarter_case {
    const char *name;
    void (*fill)(uint8_t *d);
    uint8_t e0, e1, e2;
};

const quarter_case QUARTER_CASES[] = {
    {"all 0x00", [](uint8_t *) {}, 0x77, 0x7F, 0x7F},
    {"all 0xFF", [](uint8_t *d) { std::memset(d, 0xFF, 128); }, 0x77, 0x7F, 0x7F},
    {"byte 0 = 0x01", [](uint8_t *d) { d[0] = 0x01; }, 0x70, 0x00, 0x7F},
    {"byte 127 = 0x80", [](uint8_t *d) { d[127] = 0x80; }, 0x07, 0x7F, 0x00},
    {"byte 5 = 0x10", [](uint8_t *d) { d[5] = 0x10; }, 0x34, 0x05, 0x7A},
    {"abc", [](uint8_t *d) { std::memcpy(d, "abc", 3); }, 0x44, 0x7E, 0x7E},
    {"0..127",
     [](uint8_t *d) {
         for (int i = 0; i < 128; i++) d[i] = uint8_t(i);
     },
     0x77, 0x7F, 0x7F},
};

TEST(EccCalcQuarter, KnownVectorsBothWays) {
    for (const auto &c : QUARTER_CASES) {
        // One byte of slack in front: the quarter need not be aligned.
        uint8_t buf[129] = {};
        uint8_t *d = buf + 1;
        c.fill(d);
        std::array<uint8_t, 3> want = {c.e0, c.e1, c.e2};
        EXPECT_EQ(calc(d), want) << c.name;
        EXPECT_EQ(ref_quarter(d), want) << c.name << " (reference)";
        std::array<uint8_t, 3> card{};
        simint::sim_ecc_quarter(d, card.data());
        EXPECT_EQ(card, want) << c.name << " (the simulated card's)";
    }
}

TEST(EccCalcQuarter, AgreesWithReference) {
    std::mt19937_64 rng(12345);
    uint8_t d[128 + 8];
    for (int n = 0; n < 50000; n++) {
        // Mix dense random quarters with sparse ones (few bits set), whose
        // line parities exercise single index bits.
        const int offset = n & 7;
        uint8_t *q = d + offset;
        if (n % 3 == 0) {
            std::memset(q, 0, 128);
            int bits = 1 + int(rng() % 4);
            for (int b = 0; b < bits; b++) q[rng() % 128] ^= uint8_t(1u << (rng() % 8));
        } else {
            for (int i = 0; i < 128; i++) q[i] = uint8_t(rng());
        }
        ASSERT_EQ(calc(q), ref_quarter(q)) << "case " << n;
    }
}

std::vector<uint8_t> erased_page() {
    return std::vector<uint8_t>(528, 0xFF);
}

TEST(EccFixPage, ErasedPageMatches) {
    auto page = erased_page();
    EXPECT_EQ(ecc_fix_page(page.data()), 0);
    EXPECT_EQ(page, erased_page());
}

TEST(EccFixPage, IgnoredStoredBitsDoNotMakeAGroupDiffer) {
    std::vector<uint8_t> page(528, 0x00);
    for (int q = 0; q < 4; q++) {
        page[512 + 3 * q] = 0x7F; // bit 3 set
        page[513 + 3 * q] = 0xFF; // bit 7 set
        page[514 + 3 * q] = 0xFF; // bit 7 set
    }
    auto before = page;
    EXPECT_EQ(ecc_fix_page(page.data()), 0);
    EXPECT_EQ(page, before);
}

TEST(EccFixPage, RewritesOnlyTheDifferingGroup) {
    auto page = erased_page();
    page[128] = 0xFE;
    EXPECT_EQ(ecc_fix_page(page.data()), 1);
    auto want = erased_page();
    want[128] = 0xFE;
    want[515] = 0x70;
    want[516] = 0x00;
    want[517] = 0x7F;
    EXPECT_EQ(page, want);
}

TEST(EccFixPage, AllGroupsWrongKeepsDataAndLastSpareBytes) {
    std::vector<uint8_t> page(528, 0x00);
    const uint8_t tail[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(&page[524], tail, 4);
    EXPECT_EQ(ecc_fix_page(page.data()), 4);
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(page[512 + 3 * q], 0x77);
        EXPECT_EQ(page[513 + 3 * q], 0x7F);
        EXPECT_EQ(page[514 + 3 * q], 0x7F);
    }
    EXPECT_EQ(std::memcmp(&page[524], tail, 4), 0);
    for (int i = 0; i < 512; i++) ASSERT_EQ(page[i], 0) << i;
    // A second pass finds everything in order.
    EXPECT_EQ(ecc_fix_page(page.data()), 0);
}

TEST(EccFixPage, RandomPagesAgainstReference) {
    std::mt19937_64 rng(777);
    for (int n = 0; n < 5000; n++) {
        std::vector<uint8_t> page(528);
        for (auto &b : page) b = uint8_t(rng());
        // Some pages carry correct groups (with random ignored bits) so that
        // both outcomes of the comparison occur.
        if (n & 1) {
            for (int q = 0; q < 4; q++) {
                auto e = ref_quarter(&page[128 * q]);
                page[512 + 3 * q] = uint8_t(e[0] | (rng() & 0x88));
                page[513 + 3 * q] = uint8_t(e[1] | (rng() & 0x80));
                page[514 + 3 * q] = uint8_t(e[2] | (rng() & 0x80));
            }
        }
        auto want = page;
        int16_t want_count = 0;
        for (int q = 0; q < 4; q++) {
            auto e = ref_quarter(&want[128 * q]);
            uint8_t *s = &want[512 + 3 * q];
            if ((s[0] & 0x77) != e[0] || (s[1] & 0x7F) != e[1] || (s[2] & 0x7F) != e[2]) {
                std::memcpy(s, e.data(), 3);
                want_count++;
            }
        }
        ASSERT_EQ(ecc_fix_page(page.data()), want_count) << n;
        ASSERT_EQ(page, want) << n;
    }
}

// The single-bit classifier against brute force: every reachable single flip
// is produced on purpose and must come back named exactly.

void random_quarter(std::mt19937_64 &rng, uint8_t *q) {
    for (int i = 0; i < 128; i++) q[i] = uint8_t(rng());
}

// The 20 bit positions of a group that take part: (byte, bit).
std::vector<std::pair<int, int>> significant_ecc_bits() {
    std::vector<std::pair<int, int>> bits;
    for (int byte = 0; byte < 3; byte++) {
        const uint8_t mask = byte == 0 ? 0x77 : 0x7F;
        for (int bit = 0; bit < 8; bit++)
            if (mask >> bit & 1) bits.push_back({byte, bit});
    }
    return bits;
}

TEST(EccClassifyQuarter, EverySingleFlipIsLocated) {
    std::mt19937_64 rng(2024);
    const auto ecc_bits = significant_ecc_bits();
    ASSERT_EQ(ecc_bits.size(), 20u);
    uint8_t q[128];
    for (int n = 0; n < 200; n++) {
        random_quarter(rng, q);
        if (n == 0) std::memset(q, 0xFF, 128);
        if (n == 1) std::memset(q, 0x00, 128);
        auto stored = ref_quarter(q);
        // Random ignored bits in the stored group never matter.
        stored[0] = uint8_t(stored[0] | (rng() & 0x88));
        stored[1] = uint8_t(stored[1] | (rng() & 0x80));
        stored[2] = uint8_t(stored[2] | (rng() & 0x80));

        auto r = ecc_classify_quarter(q, stored.data());
        ASSERT_EQ(r.state, ECC_QUARTER_OK) << n;
        for (int i = 0; i < 128; i++) {
            for (int b = 0; b < 8; b++) {
                q[i] ^= uint8_t(1u << b);
                r = ecc_classify_quarter(q, stored.data());
                q[i] ^= uint8_t(1u << b);
                ASSERT_EQ(r.state, ECC_QUARTER_DATA_BIT) << n << " byte " << i << " bit " << b;
                ASSERT_EQ(r.byte, i) << n;
                ASSERT_EQ(r.bit, b) << n;
            }
        }
        for (auto [byte, bit] : ecc_bits) {
            auto damaged = stored;
            damaged[byte] ^= uint8_t(1u << bit);
            r = ecc_classify_quarter(q, damaged.data());
            ASSERT_EQ(r.state, ECC_QUARTER_ECC_BIT) << n << " E" << byte << " bit " << bit;
        }
        const std::pair<int, int> ignored[] = {{0, 3}, {0, 7}, {1, 7}, {2, 7}};
        for (auto [byte, bit] : ignored) {
            auto flipped = stored;
            flipped[byte] ^= uint8_t(1u << bit);
            ASSERT_EQ(ecc_classify_quarter(q, flipped.data()).state, ECC_QUARTER_OK) << n;
        }
    }
}

// Two flipped bits anywhere among the 1024 data and 20 ECC bits: never taken
// for a sound quarter nor for a data bit that could be "corrected".
TEST(EccClassifyQuarter, DoubleFlipsAreNeverTakenForSingleOnes) {
    std::mt19937_64 rng(99);
    const auto ecc_bits = significant_ecc_bits();
    const int total = 1024 + 20;
    auto flip = [&](uint8_t *q, uint8_t *stored, int k) {
        if (k < 1024)
            q[k / 8] ^= uint8_t(1u << (k % 8));
        else
            stored[ecc_bits[size_t(k - 1024)].first] ^=
                uint8_t(1u << ecc_bits[size_t(k - 1024)].second);
    };
    uint8_t q[128];
    for (int n = 0; n < 4; n++) {
        random_quarter(rng, q);
        auto stored = ref_quarter(q);
        // Every pair on the first quarter, a random sample on the others.
        const int stride = n == 0 ? 1 : 37;
        for (int a = 0; a < total; a++) {
            for (int b = a + 1 + int(rng() % uint64_t(stride)); b < total;
                 b += 1 + int(rng() % uint64_t(stride))) {
                flip(q, stored.data(), a);
                flip(q, stored.data(), b);
                auto r = ecc_classify_quarter(q, stored.data());
                flip(q, stored.data(), a);
                flip(q, stored.data(), b);
                ASSERT_EQ(r.state, ECC_QUARTER_UNCORRECTABLE) << n << " bits " << a << " " << b;
            }
        }
    }
}

// A page with ECC groups made by the reference.
std::vector<uint8_t> sound_page(std::mt19937_64 &rng) {
    std::vector<uint8_t> page(528);
    for (auto &b : page) b = uint8_t(rng());
    for (int q = 0; q < 4; q++) {
        auto e = ref_quarter(&page[128 * q]);
        std::memcpy(&page[512 + 3 * q], e.data(), 3);
    }
    return page;
}

TEST(EccClassifyPage, QuartersClassifiedAndDataBitsCorrected) {
    std::mt19937_64 rng(5);
    const auto sound = sound_page(rng);
    auto page = sound;
    page[128 * 1 + 77] ^= 0x20;    // quarter 1: data bit
    page[512 + 3 * 2 + 1] ^= 0x04; // quarter 2: stored ECC bit
    page[128 * 3 + 3] ^= 0x01;     // quarter 3: two data bits
    page[128 * 3 + 90] ^= 0x80;
    const auto damaged = page;

    std::vector<uint8_t> fixed(528, 0);
    auto r = ecc_classify_page(page.data(), fixed.data());
    EXPECT_FALSE(r.erased);
    EXPECT_EQ(r.quarters[0].state, ECC_QUARTER_OK);
    EXPECT_EQ(r.quarters[1].state, ECC_QUARTER_DATA_BIT);
    EXPECT_EQ(r.quarters[1].byte, 77);
    EXPECT_EQ(r.quarters[1].bit, 5);
    EXPECT_EQ(r.quarters[2].state, ECC_QUARTER_ECC_BIT);
    EXPECT_EQ(r.quarters[3].state, ECC_QUARTER_UNCORRECTABLE);
    EXPECT_EQ(page, damaged) << "the source stays as it is";

    // Only the located data bit changes; the ECC and the uncorrectable
    // quarter are carried as they are.
    auto want = damaged;
    want[128 * 1 + 77] ^= 0x20;
    EXPECT_EQ(fixed, want);

    // In place gives the same, and without a target nothing is written.
    auto in_place = damaged;
    auto r2 = ecc_classify_page(in_place.data(), in_place.data());
    EXPECT_EQ(in_place, want);
    EXPECT_EQ(r2.quarters[1].state, ECC_QUARTER_DATA_BIT);
    auto r3 = ecc_classify_page(page.data(), nullptr);
    EXPECT_EQ(r3.quarters[3].state, ECC_QUARTER_UNCORRECTABLE);
    EXPECT_EQ(page, damaged);

    auto clean = ecc_classify_page(sound.data(), nullptr);
    EXPECT_FALSE(clean.erased);
    for (const auto &q : clean.quarters) EXPECT_EQ(q.state, ECC_QUARTER_OK);
}

TEST(EccClassifyPage, ErasedOnlyWhenAll528BytesAreFF) {
    auto page = erased_page();
    std::vector<uint8_t> fixed(528, 0);
    auto r = ecc_classify_page(page.data(), fixed.data());
    EXPECT_TRUE(r.erased);
    for (const auto &q : r.quarters) EXPECT_EQ(q.state, ECC_QUARTER_OK);
    EXPECT_EQ(fixed, page);

    // 0xFF data under a valid (masked) group, or a changed last spare byte,
    // is a sound page but not an erased one.
    for (int at : {512, 527}) {
        page = erased_page();
        page[size_t(at)] = at == 512 ? 0x77 : 0x00;
        r = ecc_classify_page(page.data(), nullptr);
        EXPECT_FALSE(r.erased) << at;
        for (const auto &q : r.quarters) EXPECT_EQ(q.state, ECC_QUARTER_OK) << at;
    }
}

// Pages made from 512 data bytes: erased for all-0xFF data, otherwise the
// reference groups and a zero tail. The source may be the page itself.
TEST(EccMakePage, ErasedOrGroupsAndZeroTail) {
    std::mt19937_64 rng(31);
    struct make_case {
        const char *name;
        std::vector<uint8_t> data;
        bool erased;
    };
    std::vector<make_case> cases = {
        {"all 0xFF", std::vector<uint8_t>(512, 0xFF), true},
        {"all 0x00", std::vector<uint8_t>(512, 0x00), false},
        {"0xFF but the last byte", std::vector<uint8_t>(512, 0xFF), false},
        {"0xFF but one bit of the first byte", std::vector<uint8_t>(512, 0xFF), false},
        {"random", std::vector<uint8_t>(512), false},
    };
    cases[2].data[511] = 0xFE;
    cases[3].data[0] = 0x7F;
    for (auto &b : cases[4].data) b = uint8_t(rng());

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> want(528, 0xFF);
        if (!c.erased) {
            std::memcpy(want.data(), c.data.data(), 512);
            for (int q = 0; q < 4; q++) {
                auto e = ref_quarter(&c.data[size_t(128 * q)]);
                std::memcpy(&want[size_t(512 + 3 * q)], e.data(), 3);
            }
            std::memset(&want[524], 0, 4);
        }
        std::vector<uint8_t> page(528, 0xA5);
        EXPECT_EQ(ecc_make_page(page.data(), c.data.data()), c.erased);
        EXPECT_EQ(page, want);
        std::vector<uint8_t> in_place(528, 0xA5);
        std::memcpy(in_place.data(), c.data.data(), 512);
        EXPECT_EQ(ecc_make_page(in_place.data(), in_place.data()), c.erased);
        EXPECT_EQ(in_place, want);
        // The simulated card makes the same page with its own ECC.
        std::vector<uint8_t> card(528, 0xA5);
        simint::sim_ecc_make_page(card.data(), c.data.data());
        EXPECT_EQ(card, want);
    }
}

// Records what ecc_strip_pages reports.
struct reported_quarter {
    uint32_t page;
    int16_t quarter;
    ecc_quarter_state state;
    uint8_t byte, bit;
    bool operator==(const reported_quarter &) const = default;
};
void record(uint32_t page, int16_t quarter, const ecc_quarter_result &r, void *user) {
    static_cast<std::vector<reported_quarter> *>(user)->push_back(
        {page, quarter, r.state, r.byte, r.bit});
}

// Data pages made into pages and stripped again come back unchanged; damage
// placed on purpose is corrected, counted or copied, and reported with the
// page address counted from first_page.
TEST(EccConvertPages, BothWaysWithDamageCountedAndReported) {
    constexpr uint32_t PAGES = 40;
    std::mt19937_64 rng(8);
    std::vector<uint8_t> data(PAGES * 512);
    for (auto &b : data) b = uint8_t(rng());
    std::memset(&data[3 * 512], 0xFF, 512); // erased
    std::memset(&data[4 * 512], 0x00, 512); // written zeros: not erased

    std::vector<uint8_t> pages(PAGES * 528);
    ecc_convert_counts made{};
    ecc_make_pages(pages.data(), data.data(), PAGES, &made);
    EXPECT_EQ(made.pages, PAGES);
    EXPECT_EQ(made.erased, 1u);
    EXPECT_EQ(made.corrected + made.ecc_damaged + made.uncorrectable, 0u);
    for (uint32_t p = 0; p < PAGES; p++) {
        std::vector<uint8_t> one(528);
        ecc_make_page(one.data(), &data[p * 512]);
        ASSERT_EQ(std::memcmp(one.data(), &pages[p * 528], 528), 0) << p;
    }

    std::vector<uint8_t> back(PAGES * 512, 0);
    std::vector<reported_quarter> reports;
    ecc_convert_counts counts{};
    ecc_strip_pages(back.data(), pages.data(), PAGES, 100, &counts, record, &reports);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(counts.pages, PAGES);
    EXPECT_EQ(counts.erased, 1u);

    auto damaged = pages;
    damaged[7 * 528 + 2 * 128 + 45] ^= 0x08;            // page 7 quarter 2: data bit
    damaged[9 * 528 + 512 + 3 * 1] ^= 0x10;             // page 9 quarter 1: stored bit
    damaged[11 * 528 + 0 * 128 + 1] ^= 0x03;            // page 11 quarter 0: two bits
    damaged[3 * 528 + 527] = 0x00;                      // page 3: no longer erased
    damaged[(PAGES - 1) * 528 + 3 * 128 + 127] ^= 0x80; // last page, last bit
    auto want = data;
    want[11 * 512 + 1] ^= 0x03; // copied as it is
    back.assign(back.size(), 0);
    reports.clear();
    counts = {};
    ecc_strip_pages(back.data(), damaged.data(), PAGES, 100, &counts, record, &reports);
    EXPECT_EQ(back, want);
    const std::vector<reported_quarter> want_reports = {
        {107, 2, ECC_QUARTER_DATA_BIT, 45, 3},
        {109, 1, ECC_QUARTER_ECC_BIT, 0, 0},
        {111, 0, ECC_QUARTER_UNCORRECTABLE, 0, 0},
        {100 + PAGES - 1, 3, ECC_QUARTER_DATA_BIT, 127, 7},
    };
    EXPECT_EQ(reports, want_reports);
    EXPECT_EQ(counts.pages, PAGES);
    EXPECT_EQ(counts.erased, 0u);
    EXPECT_EQ(counts.corrected, 2u);
    EXPECT_EQ(counts.ecc_damaged, 1u);
    EXPECT_EQ(counts.uncorrectable, 1u);
    // No report function: the same output and counts.
    std::vector<uint8_t> quiet(PAGES * 512, 0);
    ecc_convert_counts quiet_counts{};
    ecc_strip_pages(quiet.data(), damaged.data(), PAGES, 0, &quiet_counts, nullptr, nullptr);
    EXPECT_EQ(quiet, want);
    EXPECT_EQ(quiet_counts.corrected, 2u);
}

} // namespace
