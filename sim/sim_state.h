// Inner state of the simulated adapter and card, shared by the register
// engine (sim.cpp) and the set-up code (sim_setup.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace simint {

constexpr uint32_t PAGE_BYTES = 528;
constexpr uint32_t PAGES = 16384;
constexpr uint32_t PAGES_PER_BLOCK = 16;
constexpr uint32_t IMAGE_BYTES = PAGE_BYTES * PAGES; // 8,650,752
// An image of the data bytes only, without spare areas.
constexpr uint32_t DATA_PAGE_BYTES = 512;
constexpr uint32_t DATA_IMAGE_BYTES = DATA_PAGE_BYTES * PAGES; // 8,388,608

// Virtual busy times of the card's operations, in nanoseconds.
constexpr uint64_t ERASE_NS = 2000000;
constexpr uint64_t PROGRAM_NS = 300000;
constexpr uint64_t READ_NS = 25000;
// How long after the host's last negotiation step the adapter raises nAck.
constexpr uint64_t NEG_ACK_NS = 5000;
// Virtual time one clock reading takes.
constexpr uint64_t CLOCK_READ_NS = 1000;
// How long a reset keeps the card busy: short when it finds the card idle or
// reading, longer when it breaks off an erase or a program.
constexpr uint64_t RESET_NS = 5000;
constexpr uint64_t RESET_ABORT_NS = 400000;

// Where the link between port and adapter stands.
enum link_state : uint8_t {
    LINK_UP,         // negotiated; bytes are transferred (fast paths)
    LINK_OFF,        // not connected; waiting for the connect preamble
    LINK_NEG_REQ,    // preamble seen, negotiation answered; waiting for the request byte
    LINK_NEG_DATA,   // request byte on the lines; waiting for control 0x06
    LINK_NEG_READY,  // waiting for nStrobe (control 0x07)
    LINK_NEG_STROBE, // request byte latched; waiting for nStrobe and nAutoFd high (0x04)
    LINK_NEG_ANSWER, // answered with XFlag; nAck rises at neg_ack_at
};

// What the adapter passes card-bus bytes on as (the last mode control byte).
enum bus_mode : uint8_t { BUS_NONE, BUS_COMMAND, BUS_ADDRESS, BUS_DATA };

// What the card is putting out for reads of its bus.
enum card_output : uint8_t { OUT_NONE, OUT_PAGE, OUT_ID, OUT_STATUS };

enum fault_kind : uint8_t {
    FAULT_ERASE_FAIL,
    FAULT_PROGRAM_FAIL,
    FAULT_ERASE_TIMEOUT,
    FAULT_PROGRAM_TIMEOUT,
    FAULT_READ_TIMEOUT,
    FAULT_WEAK_BIT,
};

struct fault {
    fault_kind kind;
    uint32_t target;   // block (erase) or page address (program, read)
    int64_t remaining; // attempts still affected; -1 = every attempt
    uint16_t byte;     // weak bit: byte within the page (0-527) and bit (0-7)
    uint8_t bit;
};

// Kinds of protocol violation; each is reported once, all are counted.
enum violation_kind : uint8_t {
    V_BUS_NO_MODE,
    V_ADDRESS_OUTSIDE,
    V_ADDRESS_INCOMPLETE,
    V_DATA_OUTSIDE,
    V_DATA_OVERFLOW,
    V_READ_NOTHING,
    V_READ_BUSY,
    V_READ_PAST_END,
    V_DATA_WRITE_INPUT,
    V_STROBE_INPUT,
    V_HALF_BYTE,
    V_BYTE_READ_NIBBLE_LINK,
    V_NIBBLE_READ_BYTE_LINK,
    V_UNKNOWN_COMMAND,
    V_CONFIRM_WITHOUT_SETUP,
    V_COMMAND_WHILE_BUSY,
    V_UNKNOWN_CONTROL_BYTE,
    V_BAD_REQUEST,
    V_BAD_REGISTER,
    V_READ_NOT_DATA,
    V_BYTE_READ_SPP,
    V_KIND_COUNT
};

} // namespace simint

struct sim_state {
    // Hot: touched on every access.
    uint64_t accesses = 0;
    uint64_t clock_reads = 0;
    uint64_t access_ns = 1000;
    bool tracing = false; // every access is watched (trace= or vcd=)
    bool fast = false;    // connected and not tracing: the inline paths apply
    simint::link_state link = simint::LINK_OFF;
    uint8_t control = 0;      // control register as last written
    uint8_t data_out = 0;     // data register as last written by the host
    uint8_t data_in = 0xFF;   // byte the adapter drives in byte mode
    uint8_t status = 0x7F;    // status lines
    uint8_t status_hi = 0;    // status for the second nibble of the byte being read
    bool nibble_half = false; // the first nibble of a byte has been presented
    bool byte_link = false;   // the link was negotiated in byte mode
    simint::bus_mode bus = simint::BUS_NONE;
    // Card output of a page read: bytes run straight on through the image up
    // to the end of the current page (out_end); the next page's first byte
    // takes the general path, which checks the file first.
    const uint8_t *out_cur = nullptr;
    const uint8_t *out_end = nullptr;
    // Page program data register.
    bool prog_loading = false;
    uint32_t prog_col = 0;
    uint8_t prog_buf[simint::PAGE_BYTES];

    // The image: the card's flash held in memory, every change written
    // through to the file (which is locked for the run).
    uint8_t *mem = nullptr;
    int fd = -1;
    bool image_lost = false; // the file went wrong under the run; the card stops answering
    uint32_t file_bytes = simint::IMAGE_BYTES; // the file's size: whole pages or data only
    bool data_only = false;                    // the file holds the data bytes only
    bool file_read_only = false; // the file may not be written: erases and programs fail
    bool told_read_only = false;

    // Options.
    bool no_card = false;
    bool no_adapter = false;
    bool no_byte_mode = false;
    bool always_busy = false;
    bool read_only = false;
    bool create = false; // a missing image is made as an erased card
    bool spp = false; // a port without bidirectional support
    int64_t connect_fails = 0;
    int64_t busy_reads = 0;    // adapter status reads still showing busy
    uint64_t power_cut_at = 0; // the erase or program (counted from 1) the power is cut in; 0: none
    uint64_t operations = 0;   // erases and programs begun so far
    std::vector<simint::fault> faults;
    std::string path;
    FILE *trace = nullptr;
    std::string trace_path;
    std::string stats_path;
    std::string vcd_path;
    uint8_t card_id[3] = {0xEC, 0xE6, 0xA5}; // maker, device (8 MB), third byte

    // The waveform (vcd=FILE): the connector lines as last written to it.
    FILE *vcd = nullptr;
    uint32_t vcd_lines = 0;
    uint64_t vcd_time = 0; // time of the last change written, in ns
    uint64_t vcd_unit = 1; // nanoseconds per unit of the file's timescale

    // Adapter.
    bool write_enabled = false;
    uint8_t bus_byte = 0;           // the last adapter control byte
    uint16_t connect_seen[14] = {}; // the last data and control writes while not connected
    uint64_t neg_ack_at = 0;
    uint8_t request = 0;
    uint8_t xflag = 0;

    // Card.
    uint8_t cmd = 0xFF; // last command accepted (0xFF: reset)
    uint8_t addr[3] = {};
    uint8_t addr_have = 0;
    uint8_t addr_need = 0;    // address bytes the command takes (0: none pending)
    bool addr_done = false;   // the command's address cycles are complete
    bool ext_pending = false; // 0x5A seen, 0xB5 may follow
    simint::card_output out = simint::OUT_NONE;
    uint8_t out_index = 0; // ID byte index
    bool fail = false;     // last erase or program failed
    bool stuck = false;    // busy until reset
    bool writing = false;  // the card's busy time is an erase or a program
    uint64_t busy_until = 0;

    // Protocol check.
    uint64_t violations = 0;
    uint32_t reported = 0; // bit per violation kind already printed
};

// The data lines as the host reads them: its own byte while they are output,
// the adapter's while they are input (a port without bidirectional support
// always drives them).
inline uint8_t sim_data_lines(const sim_state *s) {
    return (s->control & 0x20) && !s->spp ? s->data_in : s->data_out;
}

// The status lines of a connection that stands: nAck high, XFlag on Select.
inline uint8_t sim_linked_status(uint8_t xflag) {
    return uint8_t(0x40 | (xflag << 4));
}

// The waveform writer (sim_vcd.cpp), on the file the set-up created (vcd):
// vcd_start, once every option is known, writes the header and the lines at time 0
// (the timescale follows access-ns); vcd_before, called before an access takes effect, writes
// a change the adapter made on its own since the last access (nAck rising
// at the end of the negotiation); vcd_after writes the lines as the access
// left them; vcd_close ends the file at the current time and closes it.
void vcd_start(sim_state *s);
void vcd_before(sim_state *s);
void vcd_after(sim_state *s);
void vcd_close(sim_state *s);

namespace simint {
// The card image file (sim_setup.cpp). store writes bytes [offset,
// offset+len) of the card through to the file (to a data-only file, the data
// bytes of the pages they touch); image_intact checks that the
// file still has the card's size. Either, on finding the file gone wrong
// (cut short or grown by another program, a failed write), prints one line,
// makes the card stop answering for the rest of the run, and returns false.
bool store(sim_state *s, size_t offset, size_t len);
bool image_intact(sim_state *s);
// Prints, the first time only, that the file may not be written.
void tell_read_only(sim_state *s);
} // namespace simint

// Virtual time: every port access and every clock reading takes its share.
inline uint64_t sim_now_ns(const sim_state *s) {
    return s->accesses * s->access_ns + s->clock_reads * simint::CLOCK_READ_NS;
}
