// A tool run on a simulated card: the card's image and options, the stats
// and trace files the card writes, the run itself and what it printed. Each
// test file keeps its own names for these files; the port setting, the
// removal of the last run's files and the protocol check are made here.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "runtool.h"

struct sim_run {
    std::string image;    // the card's flash
    std::string stats;    // stats=FILE; empty: none
    std::string trace;    // the trace file, removed before each run
    bool tracing = false; // whether the card writes it (trace=FILE)
    std::string options;  // further options, each with its comma (",readonly")
    // Whether the run must keep to the protocol: no violation counted, none
    // on stderr. Off for a run that breaks the protocol on purpose.
    bool kept_to_protocol = true;
};

// The card on `image` with its files and options, all fields given.
sim_run sim_card(const std::string &image, const std::string &stats, const std::string &trace = "",
                 bool tracing = false, const std::string &options = "");

// SMLINK_PORT for the card: "sim:IMAGE,stats=...,trace=..." and the options,
// at the speed of the test run (port_at_test_speed).
std::string sim_port(const sim_run &card);

// A call of `tool` on the card, run in `cwd` (empty: the test's own folder).
tool_call sim_call(const sim_run &card, const std::string &tool, std::vector<std::string> args,
                   const std::string &cwd = "");

// Runs `call` on the card (its port from `card` where the call sets none),
// the stats and trace files of an earlier run removed first; then, unless
// the card is told otherwise, expect_no_violations.
tool_result run_on_sim(const sim_run &card, tool_call call);

// The note lines of a trace file ("# ..."), without "# ", that begin with
// one of `starts` ("erase block", "program page", ...), in order.
std::vector<std::string> trace_notes(const std::string &trace_path,
                                     std::initializer_list<const char *> starts);
