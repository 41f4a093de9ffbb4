#include "simcard.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "adapter.h"
#include "flash.h"
#include "binding.h"
#include "port.h"

bench_card_file::bench_card_file(const std::vector<uint8_t> &bytes) {
    char tmpl[] = "/tmp/smlink-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) abort();
    close(fd);
    path = tmpl;
}

bench_card_file::~bench_card_file() {
    unlink(path.c_str());
}

sim_state *bench_sim_begin(benchmark::State &state, const std::string &path, int16_t byte_mode,
                           uint8_t open) {
    port_binding b{};
    binding_select(("sim:" + path).c_str(), &b);
    if (b.error[0]) {
        state.SkipWithError(b.error);
        return nullptr;
    }
    port_install(&b);
    // Any answer but the requested mode counts as a failed connect. The port is already installed
    // by then, so bench_sim_end has to release it.
    if (adapter_connect(BENCH_BASE, byte_mode) != byte_mode) {
        state.SkipWithError("connect failed");
        bench_sim_end();
        return nullptr;
    }
    adapter_write_byte(BENCH_BASE, 1, open);
    return static_cast<sim_state *>(b.state);
}

void bench_sim_end() {
    adapter_disconnect(BENCH_BASE);
    port_release();
}

std::vector<uint8_t> bench_unpacked_card(const std::string &gz_path) {
    const std::string cmd = "gunzip -c '" + gz_path + "'";
    FILE *in = popen(cmd.c_str(), "r");
    if (!in) abort();
    std::vector<uint8_t> bytes(static_cast<size_t>(IMAGE_SIZE));
    const size_t got = fread(bytes.data(), 1, bytes.size(), in);
    if (pclose(in) != 0 || got != bytes.size()) abort();
    return bytes;
}
