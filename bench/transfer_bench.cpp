// Whole transfers of 1 GiB in the namespace lab, each measured against the raw datagram rate of
// the same lab path: throughput, its share of the raw rate, the sender's CPU time per GiB and its
// peak resident memory.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/lab.h"

static const uint64_t STREAM_BYTES = 1ULL << 30;
static const int BLOCK = 1456;

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

static const std::string& inputFile() {
    static std::string path;
    if (path.empty()) {
        path = "/tmp/brolvane-bench-1g.img";
        if (access(path.c_str(), R_OK) != 0)
            labShell("head -c " + std::to_string(STREAM_BYTES) + " /dev/urandom > " + path);
    }
    return path;
}

static void buildLab(Lab& lab, int receivers) {
    for (int i = 0; i <= receivers; i++) {
        std::string host = i == 0 ? "s" : "r" + std::to_string(i);
        lab.addHost(host);
        lab.addInterface(host, "eth0", "10.9.0." + std::to_string(i + 1) + "/24");
        lab.addRoutes(host, "eth0");
    }
}

// Datagrams per second the lab path carries from s to the receivers (1472-byte datagrams).
static double rawRate(Lab& lab, int receivers) {
    std::vector<pid_t> rx;
    const char* group = receivers > 1 ? "234.9.0.1" : "-";
    for (int i = 1; i <= receivers; i++)
        rx.push_back(lab.spawn("r" + std::to_string(i), {BLASTER_BINARY, "receive", group}));
    usleep(200000);
    std::string out = tempPath("blaster.out");
    pid_t tx = lab.spawn(
        "s", {BLASTER_BINARY, "send", "10.9.0.1", receivers > 1 ? "234.9.0.1" : "10.9.0.2", "3"},
        out);
    lab.wait(tx, 20000);
    for (pid_t p : rx)
        lab.wait(p, 10000);
    long sent = 0;
    double seconds = 1;
    sscanf(readFile(out).c_str(), "sent %ld %lf", &sent, &seconds);
    return double(sent) / seconds;
}

static void BM_Transfer(benchmark::State& state) {
    const int receivers = int(state.range(0));
    const int lossPercent = int(state.range(1));
    const bool fec = state.range(2) != 0;
    const int sliceSize = int(state.range(3)); // 0: the sender's own choice
    const std::string& input = inputFile();
    for (auto _ : state) {
        Lab lab;
        buildLab(lab, receivers);
        // The raw rate is taken before and after the transfer: the shared machine's speed drifts.
        double rawBefore = rawRate(lab, receivers);
        std::vector<pid_t> peers;
        for (int i = 1; i <= receivers; i++)
            peers.push_back(
                lab.spawn("r" + std::to_string(i),
                          {PEER_BINARY, "--digest", "0", "--duration", "300000", "--drop",
                           std::to_string(lossPercent), "--seed", std::to_string(i)}));
        usleep(200000);
        std::vector<std::string> args = {BROLVANE_BINARY,
                                         "--nokbd",
                                         "--min-receivers",
                                         std::to_string(receivers),
                                         "-H",
                                         "50",
                                         "-T",
                                         "30",
                                         input};
        if (fec)
            args.insert(args.begin() + 1, {"--fec", "8x8"});
        if (sliceSize)
            args.insert(args.begin() + 1, {"--slice-size", std::to_string(sliceSize)});
        // Further sender options for experiments, e.g. BENCH_SENDER_ARGS="--slice-size 1024".
        if (const char* extra = getenv("BENCH_SENDER_ARGS")) {
            char* copy = strdup(extra);
            for (char* w = strtok(copy, " "); w; w = strtok(nullptr, " "))
                args.insert(args.end() - 1, w);
            free(copy);
        }
        std::string err = tempPath("sender.err");
        pid_t sender = lab.spawn("s", args, "", err);
        double start = 0;
        while (start == 0 && now() > 0) {
            if (readFile(err).find("Starting transfer") != std::string::npos)
                start = now();
            else
                usleep(2000);
        }
        struct rusage usage {};
        int status = lab.wait(sender, 300000, &usage);
        double seconds = now() - start;
        for (pid_t p : peers)
            lab.wait(p, 5000);
        double raw = (rawBefore + rawRate(lab, receivers)) / 2;
        double dgrams = double(STREAM_BYTES) / BLOCK / seconds;
        double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        state.counters["raw_dgram_s"] = raw;
        state.counters["MB_s"] = double(STREAM_BYTES) / seconds / 1e6;
        state.counters["share_of_raw_pct"] = dgrams / raw * 100;
        state.counters["cpu_s_per_GiB"] = cpu / (double(STREAM_BYTES) / (1 << 30));
        state.counters["peak_RSS_MiB"] = double(usage.ru_maxrss) / 1024;
        state.counters["exit_status"] = status;
        printf(
            "%d receiver(s), %d %% loss%s%s: raw %.0f datagrams/s (%.0f MB/s); transfer %.1f MB/s "
            "= %.1f %% of raw; sender CPU %.2f s/GiB; peak RSS %.1f MiB; status %d\n",
            receivers, lossPercent, fec ? ", --fec 8x8" : "",
            sliceSize ? (", --slice-size " + std::to_string(sliceSize)).c_str() : "", raw,
            raw * 1472 / 1e6, double(STREAM_BYTES) / seconds / 1e6, dgrams / raw * 100,
            cpu / (double(STREAM_BYTES) / (1 << 30)), double(usage.ru_maxrss) / 1024, status);
        fflush(stdout);
    }
}
BENCHMARK(BM_Transfer)
    ->ArgNames({"receivers", "loss_pct", "fec", "slice"})
    ->Args({1, 0, 0, 0})
    ->Args({3, 0, 0, 0})
    ->Args({3, 5, 0, 0})
    ->Args({3, 5, 0, 1024})
    ->Args({3, 0, 1, 0})
    ->Args({3, 5, 1, 0})
    ->Iterations(1)
    ->Repetitions(3) // the lab is noisy on two cores: compare medians
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    if (!labEnterPrivateNetwork())
        return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
