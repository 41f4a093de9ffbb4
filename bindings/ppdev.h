// The Linux ppdev binding: a parallel port reached through /dev/parportN and
// the kernel's parport driver, the way an unprivileged program in the lp
// group drives a real port.
#pragma once

#include "binding.h"

// The device used when SMLINK_PORT is not set.
constexpr const char *PPDEV_DEFAULT_DEVICE = "/dev/parport0";

// Base port reported for a device whose address the system does not show
// (ppdev addresses registers by number, so the base only offsets them).
constexpr uint16_t PPDEV_NOMINAL_BASE = 0x378;

// Opens the device at path (the text after "ppdev:"; empty: the default
// device), takes the port exclusively and fills *b with LPT1 at the port's
// base address. On failure sets b->error to one line saying what was looked
// for and how to choose another port, gives back whatever it took, and
// returns false.
bool ppdev_open(const char *path, port_binding *b);

// Base address of the port behind a device path such as /dev/parport1, as
// /proc/sys/dev/parport or /proc/ioports shows it; 0 when neither does.
uint16_t ppdev_base_address(const char *path);

// The base address in the text of /proc/sys/dev/parport/NAME/base-addr, and
// in the text of /proc/ioports for the port named name; 0 when not shown.
uint16_t ppdev_base_from_sysctl(const char *text);
uint16_t ppdev_base_from_ioports(const char *text, const char *name);
