// smprobe: finds out, step by step, whether the port, the adapter and the
// card work and how fast the port is, one finding per line on standard
// output. It stops at the first step that fails, says what to check, and
// ends with status 1; it never erases or programs.
//
// Byte mode is always asked for (on a port that can read its data lines),
// so that every run says whether the adapter offers it. Without /b a port or adapter without byte
// mode is only a finding; with /b, which checks what the tools' /b needs, it is a failure, and the
// card is then checked over the byte-mode connection.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "adapter.h"
#include "flash.h"
#include "frame.h"
#include "port.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {},
};

// Measuring this long makes the figure exact to about half a percent on a
// millisecond clock.
constexpr int32_t TIMING_MS = 200;

// SmartMedia device codes (the second ID byte) and the sizes they mean.
struct device_code {
    uint8_t code;
    int16_t megabytes;
    const char *supply;
};
const device_code device_codes[] = {
    {0x6E, 1, "5 V"},    {0xE8, 1, "3.3 V"},   {0xEC, 1, "3.3 V"},  {0x64, 2, "5 V"},
    {0xEA, 2, "3.3 V"},  {0x6B, 4, "5 V"},     {0xE3, 4, "3.3 V"},  {0xE5, 4, "3.3 V"},
    {0xD6, 8, "5 V"},    {0xE6, 8, "3.3 V"},   {0x73, 16, "3.3 V"}, {0x75, 32, "3.3 V"},
    {0x76, 64, "3.3 V"}, {0x79, 128, "3.3 V"},
};

const device_code *find_device(uint8_t code) {
    for (const device_code &d : device_codes)
        if (d.code == code) return &d;
    return nullptr;
}

int16_t fail(const char *check) {
    printf("Check: %s\n", check);
    return -1;
}

// The port's speed, and from it the time of a full backup and restore in
// either transfer mode.
void report_timing(uint16_t base) {
    access_timing t = port_time_accesses(base, TIMING_MS);
    double ns = double(t.ms) * 1e6 / double(t.accesses);
    if (ns < 1000.0)
        printf("Port access: %.1f ns each", ns);
    else
        printf("Port access: %.3f us each", ns / 1000.0);
    const char *simulated = port_clock_simulated() ? " of simulated time" : "";
    printf(" (%" PRId64 " status reads in %d ms%s)\n", t.accesses, t.ms, simulated);
    const double busy_s = double(BLOCK_COUNT * CARD_ERASE_US + PAGE_COUNT * CARD_PROGRAM_US) / 1e6;
    double backup[2], restore[2];
    for (int16_t mode = 0; mode < 2; mode++) {
        backup[mode] = double(flash_card_read_accesses(mode)) * ns / 1e9;
        restore[mode] = double(flash_card_write_accesses(mode)) * ns / 1e9 + busy_s;
    }
    printf("Full backup: about %.1f s%s in nibble mode, %.1f s in byte mode\n", backup[0],
           simulated, backup[1]);
    printf("Full restore: about %.1f s%s in nibble mode, %.1f s in byte mode\n", restore[0],
           simulated, restore[1]);
}

const char *const CHECK_ADAPTER =
    "the adapter is plugged into LPT1 and has power, the cable is seated, and no printer "
    "driver shares the port (\"rmmod lp\"); in the BIOS set-up the port is enabled";

// Connects as asked; false (with the finding) when the adapter does not answer.
bool connect(tool_run *run, int16_t byte_mode, int16_t *xflag) {
    *xflag = tool_connect(run, byte_mode);
    if (*xflag >= 0) return true;
    printf("Adapter: no answer to a %s-mode connect\n", byte_mode ? "byte" : "nibble");
    return false;
}

int16_t probe(tool_run *run) {
    const uint16_t base = run->base;
    if (base == 0) {
        const char *why = port_error();
        printf("Port: none (%s)\n", why ? why : "no parallel port LPT1 was found");
        // A setting that could not be taken (a bad value, a simulated card's
        // image or options) is mended in the setting, not in the system.
        if (why && strncmp(why, "SMLINK_PORT:", 12) == 0)
            return fail("the SMLINK_PORT setting named above (see smlink(7)): its value, and for "
                        "a simulated card its image file and options");
        return fail("the parport_pc and ppdev modules are loaded, your user is in the lp "
                    "group, or set SMLINK_PORT (ppdev:/dev/parportN, io:0xBASE or sim:IMAGE)");
    }
    printf("Port: %s, LPT1 base 0x%03X\n", port_description(), base);

    // The driver's word first (a port it reports without bidirectional
    // support is not tried), then the lines themselves: turned to input,
    // they no longer read back what the PC wrote.
    bool offered = port_can_read_data();
    bool readable = offered && port_test(base) != 0;
    if (readable)
        printf("Data lines: can be read back (the port is bidirectional; /b can work)\n");
    else if (!offered)
        printf("Data lines: cannot be read back (the port reports no bidirectional mode; /b "
               "will not work)\n");
    else
        printf("Data lines: cannot be read back (turned to input they still show the PC's "
               "byte; /b will not work)\n");
    if (!readable && settings.bidirectional)
        return fail("set the port to bidirectional, PS/2, EPP or ECP mode in the BIOS "
                    "set-up, or leave out /b");

    report_timing(base);

    int16_t xflag = 0;
    if (!connect(run, 0, &xflag)) return fail(CHECK_ADAPTER);
    printf("Adapter: answers a nibble-mode connect\n");
    // A byte-mode connection on a port that cannot turn its data lines to
    // input could have both sides drive them: not asked for there.
    if (!readable) {
        printf("Byte mode: not asked for (the port cannot read its data lines)\n");
    } else {
        if (!connect(run, 1, &xflag)) return fail(CHECK_ADAPTER);
        printf("Byte mode: %s by the adapter (XFlag %d)\n", xflag ? "offered" : "not offered",
               xflag);
        if (settings.bidirectional && !xflag)
            return fail("this adapter transfers in nibble mode only: leave out /b");
        // Without /b the card is checked the way the tools reach it without /b.
        if (!settings.bidirectional && !connect(run, 0, &xflag)) return fail(CHECK_ADAPTER);
    }

    uint8_t status = tool_card_status(run);
    if (!(status & STATUS_CARD_SET)) {
        printf("Card: not set (adapter status %02Xh)\n", status);
        return fail("a card is in the adapter, pushed all the way in, contacts first");
    }
    if (status & STATUS_BUSY) {
        printf("Card: set, but it stays busy (adapter status %02Xh)\n", status);
        return fail("take the card out and put it back; if it stays busy, the card is faulty");
    }
    printf("Card: set (adapter status %02Xh)\n", status);

    uint8_t id[3] = {};
    if (flash_read_id(base, id) < 0) {
        printf("Card ID: the card stays busy after a reset\n");
        return fail("take the card out and put it back; if it stays busy, the card is faulty");
    }
    const device_code *device = find_device(id[1]);
    if (!device) {
        printf("Card ID: %02X %02X %02X: device code %02Xh is no known SmartMedia size\n", id[0],
               id[1], id[2], id[1]);
        return fail("the card is seated properly; try another card");
    }
    printf("Card ID: %02X %02X %02X: maker %02Xh, device %02Xh = %d MB SmartMedia (%s)\n", id[0],
           id[1], id[2], id[0], id[1], device->megabytes, device->supply);
    if (device->megabytes != 8)
        printf("Warning: a %d MB card; these tools read and write 8 MB cards only\n",
               device->megabytes);
    return 0;
}

const tool_def smprobe = {
    .options = option_table,
    .forms = nullptr,
    .notes = nullptr,
    .plain_args = PLAIN_NONE,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = nullptr,
    .confirm = nullptr,
    .file_step = nullptr,
    .fail_cleanup = nullptr,
    .work = probe,
    .finish = finish_report,
    .steps = STEPS_OWN,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smprobe, argc, argv);
}
