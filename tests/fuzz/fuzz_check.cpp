/*
 * Judges only the wording of the faults mcfs_check reports, so a damaged card passes.
 */
#include "fuzz_check.h"

#include "check.h"

bool check_card_in_lines(uint16_t base) {
    check_report report;
    mcfs_check(base, &report);
    for (const check_fault &f : report.faults)
        if (f.text.empty() || f.text.find('\n') != std::string::npos) return false;
    return true;
}
