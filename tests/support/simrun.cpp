/*
 * Builds the port setting for a simulated card, runs a tool on it and picks notes out of its
 * trace. A sim_run describes the card; sim_call turns it into a tool_call, and run_on_sim clears
 * old output files, runs the call and checks the protocol.
 */
#include "simrun.h"

#include <cstdio>
#include <sstream>

sim_run sim_card(const std::string &image, const std::string &stats, const std::string &trace,
                 bool tracing, const std::string &options) {
    sim_run card;
    card.image = image;
    card.stats = stats;
    card.trace = trace;
    card.tracing = tracing;
    card.options = options;
    return card;
}

std::string sim_port(const sim_run &card) {
    std::string port = "sim:" + card.image;
    if (!card.stats.empty()) port += ",stats=" + card.stats;
    // A trace path may be set with tracing off; run_on_sim still removes that file.
    if (card.tracing && !card.trace.empty()) port += ",trace=" + card.trace;
    // The options go in first, so an access-ns among them is seen and kept.
    return port_at_test_speed(port + card.options);
}

tool_call sim_call(const sim_run &card, const std::string &tool, std::vector<std::string> args,
                   const std::string &cwd) {
    tool_call c;
    c.tool = tool;
    c.args = std::move(args);
    c.port = sim_port(card);
    c.cwd = cwd;
    return c;
}

tool_result run_on_sim(const sim_run &card, tool_call call) {
    if (call.port.empty()) call.port = sim_port(card);
    // A file left from an earlier run would otherwise be checked as this run's result.
    if (!card.stats.empty()) remove(card.stats.c_str());
    if (!card.trace.empty()) remove(card.trace.c_str());
    tool_result r = run_tool(call);
    if (card.kept_to_protocol) expect_no_violations(r, card.stats);
    return r;
}

std::vector<std::string> trace_notes(const std::string &trace_path,
                                     std::initializer_list<const char *> starts) {
    std::vector<std::string> notes;
    std::istringstream in(read_file(trace_path));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# ", 0) != 0) continue;
        for (const char *start : starts) {
            if (line.compare(2, std::string(start).size(), start) == 0) {
                notes.push_back(line.substr(2));
                // A line matching several starts is listed once.
                break;
            }
        }
    }
    return notes;
}
