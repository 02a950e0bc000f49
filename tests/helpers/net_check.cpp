// Runs the agent's two network operations as the agent does, for tests on real sockets: the
// output-source query of a UPS card and the reachability probe of a node. Each is repeated, and
// the handles (Windows) or descriptors (elsewhere) that the process holds are counted after the
// first and after the last call, so that a test can see that repeated calls leave nothing open.
//
//   net_check query ADDRESS PORT COMMUNITY TIMEOUT_MS ENTERPRISE [REPEAT]
//   net_check probe ADDRESS PORT WAIT_MS [REPEAT]
//
// One line per call, "result=R elapsed_ms=T", where R is the result's number (the query's value
// or failure number, the probe's outcome number), then "handles_after_first=N
// handles_after_last=M".
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "agent/node_watch.h"
#include "agent/output_source_query.h"
#include "helpers/handle_count.h"
#include "platform/system.h"
#include "platform/tcp_probe.h"
#include "platform/udp_exchange.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: net_check query ADDRESS PORT COMMUNITY TIMEOUT_MS ENTERPRISE [REPEAT]\n"
                 "       net_check probe ADDRESS PORT WAIT_MS [REPEAT]\n");
    return 2;
}

int repeat(int count, const std::function<int()>& call) {
    long afterFirst = -1;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t started = vostrel::platform::tickCount();
        const int result = call();
        const std::uint32_t elapsed = vostrel::platform::tickCount() - started;
        std::printf("result=%d elapsed_ms=%u\n", result, static_cast<unsigned>(elapsed));
        std::fflush(stdout);
        if (i == 0) afterFirst = openHandleCount();
    }
    std::printf("handles_after_first=%ld handles_after_last=%ld\n", afterFirst, openHandleCount());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::string(argv[1]) == "query") {
        const int count = argc >= 8 ? std::atoi(argv[7]) : 1;
        const auto enterprise = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
        return repeat(count, [&] {
            return vostrel::resultNumber(
                vostrel::OutputSourceQuery(vostrel::platform::systemDatagramExchange(), argv[2],
                                           argv[3], argv[4], std::atoi(argv[5]), enterprise));
        });
    }
    if (argc >= 5 && std::string(argv[1]) == "probe") {
        const int count = argc >= 6 ? std::atoi(argv[5]) : 1;
        return repeat(count, [&] {
            return vostrel::probeOutcomeNumber(
                vostrel::probeReachability(vostrel::platform::systemReachabilityProbe(), argv[2],
                                           argv[3], std::atoi(argv[4])));
        });
    }
    return usage();
}
