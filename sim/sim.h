// The simulated adapter and card: a peer that answers at the level of the
// three parallel-port registers (data base+0, status base+1, control base+2)
// exactly as the adapter and the card in it would, with the card's flash held
// in a card image file (read at the start, every change written through at
// once, the file locked against a second run for as long as the simulation
// lasts). The file holds whole 528-byte pages (8,650,752 bytes) or only
// their 512 data bytes (8,388,608 bytes: each page is made from its data
// with its ECC, and changes go back as data bytes); one the run may not
// write is opened for reading, and every erase and program on it fails. It is driven only by the
// register accesses it is given, and it checks the protocol it is spoken to, as strictly as a real
// adapter and card would hold it: the connect preamble and negotiation write for write, card reads
// only in data mode, no command while the card is busy (also during the short busy time after a
// reset), the fail bit only once the card is ready.
//
// Set-up text ("PATH[,OPTION...]", the part after "sim:" in SMLINK_PORT):
//   nocard              the adapter reports no card set
//   noadapter           nothing answers the connect negotiation
//   connect-fails=N     the first N negotiations get no answer
//   nobytemode          a byte-mode request is answered with XFlag 0
//   busy                the card never leaves busy
//   busy-reads=N        the first N adapter status reads show busy
//   erase-fails=B[:N]   erase of block B reports a failed status
//   program-fails=P[:N] program of page address P reports a failed status
//   erase-timeout=B[:N], program-timeout=P[:N], read-timeout=P[:N]
//                       after that operation the card stays busy until reset
//   weak-bit=P:BYTE:BIT[:N]
//                       a cell that does not hold its charge: after page P is
//                       programmed, bit BIT of byte BYTE (0-527) reads as 1
//                       whatever was programmed, with no status bit to show it;
//                       with N, only the first N programs of the page
//   power-cut=N         the N-th erase or program of the run (counted from 1,
//                       failed ones too) is cut part way: a program leaves the
//                       first 264 bytes of the page programmed, an erase the
//                       first 8 pages of the block erased, the rest as they
//                       were (and so in the file); from then on the adapter
//                       answers nothing, as if unplugged
//   readonly            changes are kept in memory only (the file need not be
//                       writable)
//   spp                 a port without bidirectional support: the data
//                       direction bit does nothing, data reads give the
//                       PC's own latch, and a byte-mode read is a violation
//   trace=FILE          one line per port access, plus "# note" lines
//   stats=FILE          accesses, virtual time, protocol violations and erases
//                       and programs (as power-cut counts them) at the end
//   access-ns=N         virtual duration of one port access (default 1000)
//   vcd=FILE            the connector lines as a Value Change Dump (waveform)
//   id=MM:DD            maker and device code of the card's ID (default EC:E6)
// ":N" limits a fault to the first N attempts (default: every attempt); the
// fault options may be repeated.
#pragma once

#include <cstddef>
#include <cstdint>

// The simulation's state; the binding for SMLINK_PORT=sim:... (in bindings/)
// and anything that forwards register accesses from elsewhere (such as an
// emulated port device) drive it through the functions below.
struct sim_state;

// Base port the simulation reports as LPT1.
constexpr uint16_t SIM_BASE = 0x378;

// Creates a simulation from "PATH[,OPTION...]". On failure returns null and
// puts one line (no newline, no "SMLINK_PORT: " prefix) into err.
sim_state *sim_create(const char *arg, char *err, size_t errlen);
// One port access; reg is the register offset from the base (0, 1 or 2).
// Control bit 5 set turns the data lines to input, as on a PC port.
uint8_t sim_in(sim_state *s, uint8_t reg);
void sim_out(sim_state *s, uint8_t reg, uint8_t value);
// The same by port address: SIM_BASE + 0, 1 or 2 (any other address is an
// access beyond the port's registers). The state s is a sim_state, passed
// untyped so that a table of port functions can point straight at these:
// every port access of a run goes through them.
uint8_t sim_port_in(void *s, uint16_t port);
void sim_port_out(void *s, uint16_t port, uint8_t value);
// The virtual clock: milliseconds since the simulation was created. Every
// reading advances it by one microsecond.
int32_t sim_clock_ms(sim_state *s);
// The card image file's name as set up.
const char *sim_image_path(const sim_state *s);
// The port cannot turn its data lines to input (spp).
bool sim_data_output_only(const sim_state *s);
// Writes the stats file, closes the image, the trace and the waveform, frees
// s (every change is in the image already).
void sim_destroy(sim_state *s);

// Figures of the run so far.
struct sim_totals {
    uint64_t accesses;   // port accesses
    uint64_t virtual_us; // virtual time
    uint64_t violations; // protocol violations, every occurrence
    uint64_t operations; // erases and programs begun (what power-cut=N counts)
};
sim_totals sim_get_totals(const sim_state *s);
