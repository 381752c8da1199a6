// Whole transfers of 1 GiB in the namespace lab, each measured against the raw datagram rate of
// the same lab path: throughput, its share of the raw rate, the sender's CPU time per GiB and its
// peak resident memory. BM_BatchedSending sets batched, unbatched and keyed sending side by side:
// the raw path one datagram a call and 44 a call with segmentation offload, brolvane with and
// without batches, each with the sender's CPU time per datagram.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_lab.h"

static const uint64_t STREAM_BYTES = BENCH_STREAM_BYTES;
static const int BLOCK = 1456;
static const int KEYED_BLOCK = 1412;

struct RawFigures {
    double rate;        // datagrams per second sent
    double cpuUs;       // the sender's CPU microseconds per datagram
    double slowestRate; // datagrams per second received by the slowest receiver
    double rxCpuUs;     // the receivers' CPU microseconds per datagram, on average
};

// What the lab path carries from s to the receivers, 1472-byte datagrams sent unpaced for three
// seconds, one a call or 44 a call with segmentation offload; with fromFile, the payloads are
// read from the input file before each call.
static RawFigures rawPath(Lab& lab, int receivers, bool offload, bool fromFile = false) {
    std::vector<pid_t> rx;
    std::vector<std::string> rxOut;
    const char* group = receivers > 1 ? "234.9.0.1" : "-";
    for (int i = 1; i <= receivers; i++) {
        rxOut.push_back(tempPath("blaster-rx.out"));
        rx.push_back(
            lab.spawn("r" + std::to_string(i), {BLASTER_BINARY, "receive", group}, rxOut.back()));
    }
    usleep(200000);
    std::string out = tempPath("blaster.out");
    std::vector<std::string> args = {BLASTER_BINARY, "send", "10.9.0.1",
                                     receivers > 1 ? "234.9.0.1" : "10.9.0.2", "3"};
    if (offload || fromFile)
        args.insert(args.end(), {"1472", offload ? "gso" : "single"});
    if (fromFile)
        args.push_back(benchInputFile());
    pid_t tx = lab.spawn("s", args, out);
    lab.wait(tx, 20000);
    RawFigures f{0, 0, 1e12, 0};
    double rxCpu = 0;
    for (size_t i = 0; i < rx.size(); i++) {
        struct rusage usage {};
        lab.wait(rx[i], 10000, &usage);
        rxCpu += cpuSecondsOf(usage);
        long got = 0;
        double span = 0;
        sscanf(readFile(rxOut[i]).c_str(), "received %ld %lf", &got, &span);
        f.slowestRate = std::min(f.slowestRate, span > 0 ? double(got) / span : 0);
    }
    long sent = 0;
    double seconds = 1, cpu = 0;
    sscanf(readFile(out).c_str(), "sent %ld %lf %lf", &sent, &seconds, &cpu);
    f.rate = double(sent) / seconds;
    f.cpuUs = sent > 0 ? cpu / double(sent) * 1e6 : 0;
    f.rxCpuUs = sent > 0 ? rxCpu / double(rx.size()) / double(sent) * 1e6 : 0;
    return f;
}

// Datagrams per second the lab path carries from s to the receivers (1472-byte datagrams).
static double rawRate(Lab& lab, int receivers) {
    return rawPath(lab, receivers, false).rate;
}

struct TransferFigures {
    int status;
    double seconds; // from "Starting transfer" to the sender's end
    double cpu;     // the sender's CPU seconds
    double peakMiB;
    double rxCpu; // the receivers' CPU seconds, on average
};

// One transfer of the input to `receivers` peers; `sendPath` is the sender's test-only choice of
// how blocks go out ("single" turns batching off; null leaves the default).
// With a key file, sender and peers run keyed.
static TransferFigures transferOnce(Lab& lab, int receivers, std::vector<std::string> options,
                                    int lossPercent, const char* sendPath = nullptr,
                                    const std::string& wrapper = "", const std::string& key = "") {
    std::vector<pid_t> peers;
    for (int i = 1; i <= receivers; i++) {
        std::vector<std::string> peer = {PEER_BINARY,
                                         "--digest",
                                         "0",
                                         "--duration",
                                         "300000",
                                         "--drop",
                                         std::to_string(lossPercent),
                                         "--seed",
                                         std::to_string(i)};
        if (!key.empty())
            peer.insert(peer.end(), {"--key", key});
        peers.push_back(lab.spawn("r" + std::to_string(i), peer));
    }
    if (!key.empty())
        options.insert(options.end(), {"--key", key});
    usleep(200000);
    std::vector<std::string> args = {BROLVANE_BINARY,
                                     "--nokbd",
                                     "--min-receivers",
                                     std::to_string(receivers),
                                     "-H",
                                     "50",
                                     "-T",
                                     "30"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(benchInputFile());
    if (!wrapper.empty()) {
        std::vector<std::string> w = splitWords(wrapper); // a full path: the lab runs it with execv
        args.insert(args.begin(), w.begin(), w.end());
    }
    if (sendPath)
        setenv("BROLVANE_TEST_SEND_PATH", sendPath, 1);
    std::string err = tempPath("sender.err");
    pid_t sender = lab.spawn("s", args, "", err);
    unsetenv("BROLVANE_TEST_SEND_PATH");
    double start = 0, deadline = benchNow() + 60;
    while (start == 0 && benchNow() < deadline) {
        if (readFile(err).find("Starting transfer") != std::string::npos)
            start = benchNow();
        else
            usleep(2000);
    }
    struct rusage usage {};
    TransferFigures f{};
    f.status = lab.wait(sender, 300000, &usage);
    f.seconds = benchNow() - start;
    for (pid_t p : peers) {
        struct rusage peerUsage {};
        lab.wait(p, 5000, &peerUsage);
        f.rxCpu += cpuSecondsOf(peerUsage) / double(peers.size());
    }
    f.cpu = cpuSecondsOf(usage);
    f.peakMiB = double(usage.ru_maxrss) / 1024;
    return f;
}

static void BM_Transfer(benchmark::State& state) {
    const int receivers = int(state.range(0));
    const int lossPercent = int(state.range(1));
    const bool fec = state.range(2) != 0;
    const int sliceSize = int(state.range(3)); // 0: the sender's own choice
    benchInputFile();
    for (auto _ : state) {
        Lab lab;
        buildBenchLab(lab, receivers);
        // The raw rate is taken before and after the transfer: the shared machine's speed drifts.
        double rawBefore = rawRate(lab, receivers);
        std::vector<std::string> options;
        if (fec)
            options.insert(options.end(), {"--fec", "8x8"});
        if (sliceSize)
            options.insert(options.end(), {"--slice-size", std::to_string(sliceSize)});
        // Further sender options for experiments, e.g. BENCH_SENDER_ARGS="--slice-size 1024".
        if (const char* extra = getenv("BENCH_SENDER_ARGS"))
            for (const std::string& w : splitWords(extra))
                options.push_back(w);
        TransferFigures t = transferOnce(lab, receivers, options, lossPercent);
        int status = t.status;
        double seconds = t.seconds, cpu = t.cpu;
        double raw = (rawBefore + rawRate(lab, receivers)) / 2;
        double dgrams = double(STREAM_BYTES) / BLOCK / seconds;
        state.counters["raw_dgram_s"] = raw;
        state.counters["MB_s"] = double(STREAM_BYTES) / seconds / 1e6;
        state.counters["share_of_raw_pct"] = dgrams / raw * 100;
        state.counters["cpu_s_per_GiB"] = cpu / (double(STREAM_BYTES) / (1 << 30));
        state.counters["peak_RSS_MiB"] = t.peakMiB;
        state.counters["exit_status"] = status;
        printf(
            "%d receiver(s), %d %% loss%s%s: raw %.0f datagrams/s (%.0f MB/s); transfer %.1f MB/s "
            "= %.1f %% of raw; sender CPU %.2f s/GiB; peak RSS %.1f MiB; status %d\n",
            receivers, lossPercent, fec ? ", --fec 8x8" : "",
            sliceSize ? (", --slice-size " + std::to_string(sliceSize)).c_str() : "", raw,
            raw * 1472 / 1e6, double(STREAM_BYTES) / seconds / 1e6, dgrams / raw * 100,
            cpu / (double(STREAM_BYTES) / (1 << 30)), t.peakMiB, status);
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

// Batched and unbatched sending side by side in one lab of three receivers, so that the ratios
// hold on a shared machine: the raw path one datagram a call and 44 a call with segmentation
// offload, then brolvane with batches and with batching turned off, and keyed (--key) with
// batches, to the same receivers. BENCH_PERF="perf record -e
// cpu-clock -g -o FILE" profiles the batched brolvane run (its CPU figure then includes perf's);
// BENCH_SENDER_ARGS adds sender options to both brolvane runs.
static void BM_BatchedSending(benchmark::State& state) {
    const int receivers = 3;
    const double datagrams = double(STREAM_BYTES) / BLOCK;
    benchInputFile();
    for (auto _ : state) {
        Lab lab;
        buildBenchLab(lab, receivers);
        RawFigures single = rawPath(lab, receivers, false);
        RawFigures offload = rawPath(lab, receivers, true);
        RawFigures offloadFile = rawPath(lab, receivers, true, true);
        const char* perf = getenv("BENCH_PERF");
        const char* extra = getenv("BENCH_SENDER_ARGS");
        std::vector<std::string> options = splitWords(extra ? extra : "");
        TransferFigures batched =
            transferOnce(lab, receivers, options, 0, nullptr, perf ? perf : "");
        TransferFigures unbatched = transferOnce(lab, receivers, options, 0, "single");
        std::string key = tempPath("bench.key");
        labShell(std::string(BROLVANE_BINARY) + " --new-key " + key + " 2>/dev/null");
        TransferFigures keyed = transferOnce(lab, receivers, options, 0, nullptr, "", key);
        unlink(key.c_str());
        auto line = [&](const char* what, double rate, double slowest, double cpuUs,
                        double rxCpuUs) {
            printf("  %-44s %9.0f %6.2f %9.0f %8.2f %8.2f\n", what, rate, rate * 1472 * 8 / 1e9,
                   slowest, cpuUs, rxCpuUs);
        };
        printf("3 receivers, 1472-byte datagrams            datagrams/s Gbit/s  slowest rx  "
               "CPU us/dgram: sender, receiver\n");
        line("raw, one datagram a call", single.rate, single.slowestRate, single.cpuUs,
             single.rxCpuUs);
        line("raw, 44 a call (segmentation offload)", offload.rate, offload.slowestRate,
             offload.cpuUs, offload.rxCpuUs);
        line("raw, 44 a call, read from the input first", offloadFile.rate, offloadFile.slowestRate,
             offloadFile.cpuUs, offloadFile.rxCpuUs);
        double batchedRate = datagrams / batched.seconds,
               unbatchedRate = datagrams / unbatched.seconds;
        double batchedCpu = batched.cpu / datagrams * 1e6,
               unbatchedCpu = unbatched.cpu / datagrams * 1e6;
        line("brolvane, batched (1 GiB, every rx complete)", batchedRate, batchedRate, batchedCpu,
             batched.rxCpu / datagrams * 1e6);
        line("brolvane, batching off", unbatchedRate, unbatchedRate, unbatchedCpu,
             unbatched.rxCpu / datagrams * 1e6);
        printf("  brolvane batched: %.0f %% of the raw batched rate (%.0f %% of what its slowest "
               "receiver got; target 90 %%), CPU per datagram %.2f x the raw batched sender's "
               "(target 1.5 x); %.1f x the rate unbatched; exit %d, %d\n",
               batchedRate / offload.rate * 100, batchedRate / offload.slowestRate * 100,
               batchedCpu / offload.cpuUs, batchedRate / unbatchedRate, batched.status,
               unbatched.status);
        printf("  against the raw sender that reads the input: %.0f %% of its rate, CPU per "
               "datagram %.2f x\n",
               batchedRate / offloadFile.rate * 100, batchedCpu / offloadFile.cpuUs);
        // Keyed blocks are shorter (1412 bytes): the stream rate is what compares.
        double keyedDatagrams = double(STREAM_BYTES) / KEYED_BLOCK;
        double keyedRate = keyedDatagrams / keyed.seconds;
        line("brolvane --key, batched (sealed, 1412-byte blocks)", keyedRate, keyedRate,
             keyed.cpu / keyedDatagrams * 1e6, keyed.rxCpu / keyedDatagrams * 1e6);
        double keyedShare = batched.seconds / keyed.seconds;
        printf("  brolvane --key: stream at %.0f MB/s, %.2f of the plain batched rate (%.0f MB/s; "
               "target 0.8); exit %d\n",
               double(STREAM_BYTES) / keyed.seconds / 1e6, keyedShare,
               double(STREAM_BYTES) / batched.seconds / 1e6, keyed.status);
        fflush(stdout);
        state.counters["raw_single_dgram_s"] = single.rate;
        state.counters["raw_offload_dgram_s"] = offload.rate;
        state.counters["batched_dgram_s"] = batchedRate;
        state.counters["unbatched_dgram_s"] = unbatchedRate;
        state.counters["share_of_raw_batched_pct"] = batchedRate / offload.rate * 100;
        state.counters["cpu_ratio_to_raw_batched"] = batchedCpu / offload.cpuUs;
        state.counters["raw_offload_file_dgram_s"] = offloadFile.rate;
        state.counters["cpu_ratio_to_raw_batched_file"] = batchedCpu / offloadFile.cpuUs;
        state.counters["keyed_share_of_plain"] = keyedShare;
        state.counters["keyed_cpu_us_per_dgram"] = keyed.cpu / keyedDatagrams * 1e6;
        state.counters["keyed_rx_cpu_us_per_dgram"] = keyed.rxCpu / keyedDatagrams * 1e6;
    }
}
BENCHMARK(BM_BatchedSending)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    return runLabBenchmarks(argc, argv);
}
