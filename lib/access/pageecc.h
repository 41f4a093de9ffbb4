// Page ECC: the three-byte ECC of each 128-byte quarter of a page's data,
// stored in the page's spare area, computed, compared and rewritten.
#pragma once

#include <cstdint>

// Fills ecc[0..2] with E0 E1 E2 of the 128 bytes at data.
void ecc_calc_quarter(uint8_t *ecc, const uint8_t *data);
// Brings the four stored ECC groups of a 528-byte page into line with its
// data; returns how many groups were rewritten (0 to 4).
int16_t ecc_fix_page(uint8_t *page);

// How one quarter's data stands against its stored ECC group.
enum ecc_quarter_state : uint8_t {
    ECC_QUARTER_OK,            // data and stored group agree
    ECC_QUARTER_DATA_BIT,      // one data bit is flipped; byte and bit locate it
    ECC_QUARTER_ECC_BIT,       // one stored ECC bit is flipped; the data is right
    ECC_QUARTER_UNCORRECTABLE, // more than one bit differs
};
struct ecc_quarter_result {
    ecc_quarter_state state;
    uint8_t byte; // 0-127, for ECC_QUARTER_DATA_BIT
    uint8_t bit;  // 0-7, for ECC_QUARTER_DATA_BIT
};
// One 128-byte quarter against its stored 3-byte group. Bits 3 and 7 of E0
// and bit 7 of E1 and E2 of the stored group are ignored.
ecc_quarter_result ecc_classify_quarter(const uint8_t *data, const uint8_t *stored);

struct ecc_page_result {
    bool erased; // all 528 bytes 0xFF (the quarters are then all OK)
    ecc_quarter_result quarters[4];
};
// Classifies the four quarters of a 528-byte page. When fixed is non-null the
// page is copied there (fixed may equal page: corrected in place) with every
// located data bit corrected; stored ECC bytes are copied unchanged.
ecc_page_result ecc_classify_page(const uint8_t *page, uint8_t *fixed);
// The worst state among a classified page's quarters (the enum is in order of
// seriousness): OK for a sound page, UNCORRECTABLE when any quarter is.
ecc_quarter_state ecc_page_worst(const ecc_page_result &result);

// Makes the 528-byte page that 512 data bytes stand for. Data of all 0xFF is
// an erased page: 528 bytes 0xFF. Other data gets its four ECC groups at
// bytes 512-523 and 00 00 00 00 at 524-527, as the console writes a page.
// Returns true for an erased page. page may be data itself (grown in place).
bool ecc_make_page(uint8_t *page, const uint8_t *data);
// The page as programmed with those data bytes, its ECC groups made even
// for data of all 0xFF (a page the console's format programs blank).
void ecc_make_programmed_page(uint8_t *page, const uint8_t *data);

// What a conversion between the two image layouts met.
struct ecc_convert_counts {
    uint32_t pages;
    uint32_t erased;        // erased pages passed through or made
    uint32_t corrected;     // quarters with one data bit, corrected in the output
    uint32_t ecc_damaged;   // quarters whose stored group alone was damaged
    uint32_t uncorrectable; // quarters copied as they are
};

// Called for every quarter of a 528-byte page that is not in order, with its
// page address (first_page + index) and its classification.
using ecc_quarter_report = void (*)(uint32_t page_address, int16_t quarter,
                                    const ecc_quarter_result &result, void *user);

// 528-byte pages to their 512 data bytes: count pages of `in` into `out`,
// each classified quarter by quarter; a located data bit is corrected in
// `out`, anything else is copied as it is. Adds to *counts.
void ecc_strip_pages(uint8_t *out, const uint8_t *in, uint32_t count, uint32_t first_page,
                     ecc_convert_counts *counts, ecc_quarter_report report, void *user);
// 512-byte data pages to 528-byte pages, each made by ecc_make_page. Adds to
// *counts (pages and erased).
void ecc_make_pages(uint8_t *out, const uint8_t *in, uint32_t count, ecc_convert_counts *counts);

// The layout a card image's file name promises, by its ending in any case:
// the data bytes alone (.mc2, .vmc, .bin, .mcd: 8,388,608 bytes, as SD-card
// devices and emulators read them), whole pages with spare areas (.ps2), or
// none (any other name).
enum image_name_layout : uint8_t {
    IMAGE_NAME_ANY,
    IMAGE_NAME_DATA_ONLY,
    IMAGE_NAME_SPARE_AREAS,
};
image_name_layout image_name_layout_of(const char *name);
