// What the lab benchmarks share: their main, the clock, CPU time of a finished process, the 1 GiB
// input they send, and a lab of one sender and some receivers on one bridge.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support/lab.h"

inline const uint64_t BENCH_STREAM_BYTES = 1ULL << 30;

inline double benchNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

inline double cpuSecondsOf(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The input of every transfer, made once and kept for the next run.
inline const std::string& benchInputFile() {
    static std::string path;
    if (path.empty()) {
        path = "/tmp/brolvane-bench-1g.img";
        if (access(path.c_str(), R_OK) != 0)
            labShell("head -c " + std::to_string(BENCH_STREAM_BYTES) + " /dev/urandom > " + path);
    }
    return path;
}

// Host s (10.9.0.1) and r1..rN (10.9.0.2 on), each with eth0 on the bridge and its routes.
inline void buildBenchLab(Lab& lab, int receivers) {
    for (int i = 0; i <= receivers; i++) {
        std::string host = i == 0 ? "s" : "r" + std::to_string(i);
        lab.addHost(host);
        lab.addInterface(host, "eth0", "10.9.0." + std::to_string(i + 1) + "/24");
        lab.addRoutes(host, "eth0");
    }
}

// The main of every lab benchmark. The process enters a private network before anything runs, so
// that no datagram can reach a real interface; status 2 when it cannot.
inline int runLabBenchmarks(int argc, char** argv) {
    if (!labEnterPrivateNetwork())
        return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
