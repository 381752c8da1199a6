// Whole transfers of 1 GiB in the namespace lab, each measured against the raw datagram rate of
// the same lab path: throughput, its share of the raw rate, the sender's CPU time per GiB and its
// peak resident memory. BM_BatchedSending sets batched, unbatched and keyed sending side by side:
// the raw path one datagram a call and 44 a call with segmentation offload, brolvane with and
// without batches, each with the sender's CPU time per datagram; then plain beside keyed to three
// test peers and to three brolvane-receive writing to /dev/null and to files, medians of 3, with
// each program's CPU per datagram per thread and the keyed targets.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_lab.h"
#include "thread_cpu.h"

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
    // Every thread of every program over the run; the sender first.
    std::vector<ThreadTable> threads;
    std::vector<pid_t> pids;
    bool exact; // every copy written equals the input
};

// Who receives a transfer: test peers that only count, or brolvane-receive writing to /dev/null
// (everything but the file system) or to files.
enum Receivers { PEERS, RECEIVE_NULL, RECEIVE_FILES };

struct TransferSetup {
    Receivers who = PEERS;
    std::vector<std::string> receiverOptions; // for brolvane-receive
    std::string input;                        // empty: the 1 GiB input
};

// Copies of the receive rows go to a disk directory (BENCH_RECEIVE_DIR chooses another).
static std::string copyDir() {
    const char* dir = getenv("BENCH_RECEIVE_DIR");
    std::string d = dir ? dir : "/var/tmp/brolvane-transfer-bench";
    mkdir(d.c_str(), 0755);
    return d;
}

static std::vector<std::string> receiverArgs(const TransferSetup& setup, int i, int lossPercent,
                                             const std::string& key,
                                             std::vector<std::string>* copies) {
    if (setup.who != PEERS) {
        std::string out = "/dev/null";
        if (setup.who == RECEIVE_FILES) {
            copies->push_back(copyDir() + "/copy" + std::to_string(i));
            out = copies->back();
        }
        std::vector<std::string> rx = {RECEIVE_BINARY, "--quiet", "--timeout", "60", "--file", out};
        if (!key.empty())
            rx.insert(rx.end(), {"--key", key});
        rx.insert(rx.end(), setup.receiverOptions.begin(), setup.receiverOptions.end());
        return rx;
    }
    std::vector<std::string> peer = {PEER_BINARY, "--digest", "0", "--duration", "300000",
                                     "--drop", std::to_string(lossPercent), "--seed",
                                     std::to_string(i)};
    if (!key.empty())
        peer.insert(peer.end(), {"--key", key});
    return peer;
}

// One transfer of the input to `receivers` peers (or brolvane-receive, as `setup` says);
// `sendPath` is the sender's test-only choice of how blocks go out ("single" turns batching off;
// null leaves the default). With a key file, sender and receivers run keyed.
static TransferFigures transferOnce(Lab& lab, int receivers, std::vector<std::string> options,
                                    int lossPercent, const char* sendPath = nullptr,
                                    const std::string& wrapper = "", const std::string& key = "",
                                    const TransferSetup& setup = {}) {
    std::vector<pid_t> peers;
    std::vector<std::string> copies;
    for (int i = 1; i <= receivers; i++)
        peers.push_back(lab.spawn("r" + std::to_string(i),
                                  receiverArgs(setup, i, lossPercent, key, &copies), "",
                                  setup.who == PEERS ? "" : tempPath("rx.err")));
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
    args.push_back(setup.input.empty() ? benchInputFile() : setup.input);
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
    f.pids = {sender};
    f.pids.insert(f.pids.end(), peers.begin(), peers.end());
    double ended = 0;
    f.threads = sampleUntilEnd(f.pids, benchNow() + 300, 5, &ended);
    f.status = lab.wait(sender, 300000, &usage);
    f.seconds = (ended > 0 ? ended : benchNow()) - start;
    for (pid_t p : peers) {
        struct rusage peerUsage {};
        lab.wait(p, 5000, &peerUsage);
        f.rxCpu += cpuSecondsOf(peerUsage) / double(peers.size());
    }
    f.cpu = cpuSecondsOf(usage);
    f.peakMiB = double(usage.ru_maxrss) / 1024;
    f.exact = true;
    for (const std::string& c : copies) {
        f.exact = f.exact && labShell("cmp -s " + c + " " + args.back()) == 0;
        unlink(c.c_str());
    }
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

// One row of the batched-sending comparison over its rounds.
struct Row {
    std::string label;
    bool keyed;
    std::vector<double> rate, streamMBs, cpuUs, rxCpuUs, slowest; // per round
    ThreadProfile sender, receiver; // per datagram of the stream
    std::vector<int> status;
    bool exact = true;
};

static void addRaw(Row* r, const RawFigures& f) {
    r->rate.push_back(f.rate);
    r->streamMBs.push_back(f.rate * 1472 / 1e6);
    r->cpuUs.push_back(f.cpuUs);
    r->rxCpuUs.push_back(f.rxCpuUs);
    r->slowest.push_back(f.slowestRate);
    r->status.push_back(0);
}

static void addTransfer(Row* r, const TransferFigures& f, uint64_t bytes) {
    double datagrams = double(bytes) / (r->keyed ? KEYED_BLOCK : BLOCK);
    r->rate.push_back(datagrams / f.seconds);
    r->streamMBs.push_back(double(bytes) / f.seconds / 1e6);
    r->cpuUs.push_back(f.cpu / datagrams * 1e6);
    r->rxCpuUs.push_back(f.rxCpu / datagrams * 1e6);
    r->slowest.push_back(datagrams / f.seconds);
    r->status.push_back(f.status);
    r->exact = r->exact && f.exact;
    r->sender.add(f.threads[0], f.pids[0], datagrams);
    for (size_t i = 1; i < f.threads.size(); i++)
        r->receiver.add(f.threads[i], f.pids[i], datagrams);
}

static std::string statuses(const Row& r) {
    std::string s;
    for (int st : r.status)
        s += (s.empty() ? "" : ",") + std::to_string(st);
    return s;
}

// The input of the brolvane-receive rows: smaller than the 1 GiB of the others, so that three
// copies written to disk in every round keep the run within minutes (BENCH_RECEIVE_MIB).
static const std::string& receiveInput(uint64_t* bytes) {
    static std::string path;
    static uint64_t size = 0;
    if (path.empty()) {
        const char* mib = getenv("BENCH_RECEIVE_MIB");
        size = (mib ? strtoull(mib, nullptr, 10) : 256) << 20;
        path = "/tmp/brolvane-bench-" + std::to_string(size >> 20) + "m.img";
        if (access(path.c_str(), R_OK) != 0)
            labShell("head -c " + std::to_string(size) + " /dev/urandom > " + path);
    }
    *bytes = size;
    return path;
}

static Row* findRow(std::vector<Row>& rows, const std::string& label) {
    for (Row& r : rows)
        if (r.label == label)
            return &r;
    return nullptr;
}

static double ratio(double a, double b) {
    return b > 0 ? a / b : 0;
}

// Batched and unbatched sending side by side in one lab of three receivers, so that the ratios
// hold on a shared machine: the raw path one datagram a call and 44 a call with segmentation
// offload, then brolvane with batches and with batching turned off, and keyed (--key) with
// batches, to the same test peers; then brolvane-receive to /dev/null and to files, plain and
// keyed. Where a program offers --crypto-threads, keyed runs also with --crypto-threads 0 given
// to each program that offers it (crypto inline). Every row runs once per round (BENCH_ROUNDS, default 3) and the medians are
// printed, with each program's CPU per datagram per thread from /proc. BENCH_PERF="perf record
// -e cpu-clock -g -o FILE" profiles the batched brolvane run (its CPU figure then includes
// perf's); BENCH_SENDER_ARGS adds sender options to every brolvane run.
static void BM_BatchedSending(benchmark::State& state) {
    const int receivers = 3;
    const char* roundsText = getenv("BENCH_ROUNDS");
    const int rounds = roundsText ? std::max(1, atoi(roundsText)) : 3;
    benchInputFile();
    uint64_t receiveBytes = 0;
    const std::string& rxInput = receiveInput(&receiveBytes);
    // Each program that offers the option gets it: the two may come from different branches.
    const std::vector<std::string> inlineCrypto = {"--crypto-threads", "0"};
    const std::vector<std::string> inlineSender =
        offersCryptoThreads(BROLVANE_BINARY) ? inlineCrypto : std::vector<std::string>{};
    const std::vector<std::string> inlineReceiver =
        offersCryptoThreads(RECEIVE_BINARY) ? inlineCrypto : std::vector<std::string>{};
    const bool inlineToo = !inlineSender.empty() || !inlineReceiver.empty();
    const char* perf = getenv("BENCH_PERF");
    const char* extra = getenv("BENCH_SENDER_ARGS");
    const std::vector<std::string> options = splitWords(extra ? extra : "");
    std::vector<Row> rows;
    auto row = [&](const std::string& label, bool keyed) -> Row* {
        if (Row* r = findRow(rows, label))
            return r;
        rows.push_back(Row{label, keyed, {}, {}, {}, {}, {}, {}, {}, {}, true});
        return &rows.back();
    };
    for (auto _ : state) {
        std::string key = tempPath("bench.key");
        unlink(key.c_str());
        labShell(std::string(BROLVANE_BINARY) + " --new-key " + key + " 2>/dev/null");
        for (int round = 0; round < rounds; round++) {
            Lab lab;
            buildBenchLab(lab, receivers);
            addRaw(row("raw, one datagram a call", false), rawPath(lab, receivers, false));
            addRaw(row("raw, 44 a call (segmentation offload)", false),
                   rawPath(lab, receivers, true));
            addRaw(row("raw, 44 a call, read from the input first", false),
                   rawPath(lab, receivers, true, true));
            addTransfer(row("peers, batched", false),
                        transferOnce(lab, receivers, options, 0, nullptr, perf ? perf : ""),
                        STREAM_BYTES);
            addTransfer(row("peers, batching off", false),
                        transferOnce(lab, receivers, options, 0, "single"), STREAM_BYTES);
            addTransfer(row("peers, --key", true),
                        transferOnce(lab, receivers, options, 0, nullptr, "", key), STREAM_BYTES);
            if (!inlineSender.empty()) {
                std::vector<std::string> o = options;
                o.insert(o.end(), inlineSender.begin(), inlineSender.end());
                addTransfer(row("peers, --key --crypto-threads 0", true),
                            transferOnce(lab, receivers, o, 0, nullptr, "", key), STREAM_BYTES);
            }
            for (Receivers who : {RECEIVE_NULL, RECEIVE_FILES}) {
                std::string to = who == RECEIVE_NULL ? "receive to /dev/null" : "receive to files";
                TransferSetup setup{who, {}, rxInput};
                addTransfer(row(to, false),
                            transferOnce(lab, receivers, options, 0, nullptr, "", "", setup),
                            receiveBytes);
                addTransfer(row(to + ", --key", true),
                            transferOnce(lab, receivers, options, 0, nullptr, "", key, setup),
                            receiveBytes);
                if (inlineToo) {
                    std::vector<std::string> o = options;
                    o.insert(o.end(), inlineSender.begin(), inlineSender.end());
                    setup.receiverOptions = inlineReceiver;
                    addTransfer(row(to + ", --key --crypto-threads 0", true),
                                transferOnce(lab, receivers, o, 0, nullptr, "", key, setup),
                                receiveBytes);
                }
            }
        }
        unlink(key.c_str());
        printf("3 receivers, median of %d rounds; peers and raw rows 1 GiB, receive rows %llu MiB; "
               "CPU in us per datagram of the stream (1456-byte blocks plain, 1412 keyed)\n",
               rounds, static_cast<unsigned long long>(receiveBytes >> 20));
        printf("| run | datagrams/s | MB/s | slowest rx dgram/s | sender CPU | receiver CPU | "
               "sender busiest thread | receiver busiest thread | exit |\n");
        printf("|---|---|---|---|---|---|---|---|---|\n");
        auto busiest = [](const ThreadProfile& p) {
            char b[96];
            snprintf(b, sizeof b, "%s %.2f", p.busiest().c_str(), p.busiestUs());
            return p.runs.empty() ? std::string("-") : std::string(b);
        };
        for (const Row& r : rows)
            printf("| %-44s | %9.0f | %6.1f | %9.0f | %5.2f | %5.2f | %s | %s | %s%s |\n",
                   r.label.c_str(), medianOf(r.rate), medianOf(r.streamMBs), medianOf(r.slowest),
                   medianOf(r.cpuUs), medianOf(r.rxCpuUs), busiest(r.sender).c_str(),
                   busiest(r.receiver).c_str(), statuses(r).c_str(),
                   r.exact ? "" : ", a copy differs");
        printf("\nThreads, CPU us per datagram (medians; receivers' over all three; threads "
               "without a name of their own numbered in start order):\n");
        for (const Row& r : rows)
            if (!r.sender.runs.empty())
                printf("  %-44s sender: %s\n  %-44s receiver: %s\n", r.label.c_str(),
                       r.sender.text().c_str(), "", r.receiver.text().c_str());
        const Row* offload = findRow(rows, "raw, 44 a call (segmentation offload)");
        const Row* offloadFile = findRow(rows, "raw, 44 a call, read from the input first");
        const Row* batched = findRow(rows, "peers, batched");
        const Row* unbatched = findRow(rows, "peers, batching off");
        double batchedRate = medianOf(batched->rate), batchedCpu = medianOf(batched->cpuUs);
        printf("\n  brolvane batched: %.0f %% of the raw batched rate (%.0f %% of what its slowest "
               "receiver got; target 90 %%), CPU per datagram %.2f x the raw batched sender's "
               "(target 1.5 x); %.1f x the rate unbatched\n",
               ratio(batchedRate, medianOf(offload->rate)) * 100,
               ratio(batchedRate, medianOf(offload->slowest)) * 100,
               ratio(batchedCpu, medianOf(offload->cpuUs)),
               ratio(batchedRate, medianOf(unbatched->rate)));
        printf("  against the raw sender that reads the input: %.0f %% of its rate, CPU per "
               "datagram %.2f x\n",
               ratio(batchedRate, medianOf(offloadFile->rate)) * 100,
               ratio(batchedCpu, medianOf(offloadFile->cpuUs)));
        printf("\n| target | figure | goal | |\n|---|---|---|---|\n");
        for (const Row& r : rows) {
            if (!r.keyed)
                continue;
            std::string plainLabel = r.label.substr(0, r.label.find(", --key"));
            if (plainLabel == "peers")
                plainLabel = "peers, batched";
            const Row* plain = findRow(rows, plainLabel);
            // The rate has a target only where the receivers write files; the others show it.
            std::string what = r.label + " / plain: stream rate";
            printTarget(what.c_str(), ratio(medianOf(r.streamMBs), medianOf(plain->streamMBs)),
                        ">=", plainLabel == "receive to files" ? 0.9 : 0);
            what = r.label + " / plain: sender busiest thread";
            printTarget(what.c_str(), ratio(r.sender.busiestUs(), plain->sender.busiestUs()), "<=",
                        1.15);
            if (plainLabel != "peers, batched") {
                what = r.label + " / plain: receiver busiest thread";
                printTarget(what.c_str(),
                            ratio(r.receiver.busiestUs(), plain->receiver.busiestUs()), "<=", 1.15);
            }
        }
        fflush(stdout);
        const Row* keyed = findRow(rows, "peers, --key");
        state.counters["raw_offload_dgram_s"] = medianOf(offload->rate);
        state.counters["batched_dgram_s"] = batchedRate;
        state.counters["unbatched_dgram_s"] = medianOf(unbatched->rate);
        state.counters["keyed_share_of_plain"] =
            ratio(medianOf(keyed->streamMBs), medianOf(batched->streamMBs));
        state.counters["keyed_cpu_us_per_dgram"] = medianOf(keyed->cpuUs);
    }
}
BENCHMARK(BM_BatchedSending)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    return runLabBenchmarks(argc, argv);
}
