// smcheck: checks the memory-card file system on the card and reports each
// fault on one line; with /r it repairs what is safe to repair.
#include <cstdio>

#include "adapter.h"
#include "check.h"
#include "frame.h"

namespace {

const char *const usage_lines[] = {
    "/b : Bidirectional mode.\n",
    "/r : Repair what is safe: complete a pending journal, free lost clusters.\n",
    nullptr,
};

void print_faults(const check_report &report) {
    for (const check_fault &f : report.faults) printf("%s\n", f.text.c_str());
}

void print_count(size_t faults) {
    if (faults == 0)
        printf("No faults found.\n");
    else
        printf("%zu fault%s found.\n", faults, faults == 1 ? "" : "s");
}

int16_t smcheck_work(tool_run *run) {
    check_report report;
    mcfs_check(run->base, &report);
    if (report.interrupted) return 1;
    print_faults(report);
    print_count(report.faults.size());
    return report.faults.empty() ? 0 : 1;
}

bool repairs() {
    return settings.repair != 0;
}

const tool_def smcheck_tool = {
    .letters = "br",
    .usage = "Usage: %s [/b] [/r]\n",
    .usage_lines = usage_lines,
    .plain_args = PLAIN_NONE,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = nullptr,
    .fail_cleanup = nullptr,
    .work = smcheck_work,
    .finish = finish_report,
    .plain_ok = nullptr,
    .steps = STEPS_FRAME,
    .run_writes = repairs,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smcheck_tool, argc, argv);
}
