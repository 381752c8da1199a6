// 1 GiB from brolvane to three brolvane-receive writing files, beside the same transfer to three
// receivers that only count (the test peer: the same receiving library without output) and the
// raw datagram rate of the path, in one lab so that the ratios compare like with like. Prints
// the rates, the receivers' CPU time per datagram and their peak memory; asserts nothing.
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

#include "support/lab.h"

static const uint64_t STREAM_BYTES = 1ULL << 30;
static const int BLOCK = 1456;
static const int RECEIVERS = 3;

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

static double cpuSeconds(const rusage& u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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

// Copies go to memory by default: the figure is the receiver's own cost, not the disk's.
static std::string copyDir() {
    const char* dir = getenv("BENCH_RECEIVE_DIR");
    std::string d = dir ? dir : "/dev/shm/brolvane-receive-bench";
    mkdir(d.c_str(), 0755);
    return d;
}

static void buildLab(Lab& lab, int lossPercent) {
    for (int i = 0; i <= RECEIVERS; i++) {
        std::string host = i == 0 ? "s" : "r" + std::to_string(i);
        lab.addHost(host);
        lab.addInterface(host, "eth0", "10.9.0." + std::to_string(i + 1) + "/24");
        lab.addRoutes(host, "eth0");
        if (i == 0 || lossPercent == 0)
            continue;
        // The kernel path loses, for counting and writing receivers alike.
        Lab::Enter in(lab, host);
        labShell("nft add table ip loss && nft add chain ip loss in '{ type filter hook input "
                 "priority 0; }' && nft add rule ip loss in udp dport 9000 numgen random mod 100 "
                 "'<' " +
                 std::to_string(lossPercent) + " drop");
    }
}

// Datagrams per second the lab path carries from s to the three receivers.
static double rawRate(Lab& lab) {
    std::vector<pid_t> rx;
    for (int i = 1; i <= RECEIVERS; i++)
        rx.push_back(lab.spawn("r" + std::to_string(i), {BLASTER_BINARY, "receive", "234.9.0.1"}));
    usleep(200000);
    std::string out = tempPath("blaster.out");
    pid_t tx = lab.spawn("s", {BLASTER_BINARY, "send", "10.9.0.1", "234.9.0.1", "3"}, out);
    lab.wait(tx, 20000);
    for (pid_t p : rx)
        lab.wait(p, 10000);
    long sent = 0;
    double seconds = 1;
    sscanf(readFile(out).c_str(), "sent %ld %lf", &sent, &seconds);
    return double(sent) / seconds;
}

struct Run {
    double seconds;
    int senderStatus;
    std::vector<int> status;
    std::vector<double> cpu; // seconds
    std::vector<double> peakMiB;
    bool exact;
};

// One transfer of the input to three receivers: brolvane-receive writing a copy each (product),
// or test peers that only count.
static Run transfer(Lab& lab, bool fec, bool product) {
    Run run{};
    std::vector<pid_t> rx;
    std::vector<std::string> copies;
    for (int i = 1; i <= RECEIVERS; i++) {
        std::vector<std::string> args;
        if (product) {
            copies.push_back(copyDir() + "/copy" + std::to_string(i));
            args = {RECEIVE_BINARY, "--quiet", "--timeout", "60", "--file", copies.back()};
        } else {
            args = {PEER_BINARY, "--digest", "0", "--duration", "300000"};
        }
        rx.push_back(lab.spawn("r" + std::to_string(i), args, "", tempPath("rx.err")));
    }
    usleep(300000);
    std::vector<std::string> args = {
        BROLVANE_BINARY, "--nokbd", "--min-receivers", "3", "-H", "50", "-T", "30", inputFile()};
    if (fec)
        args.insert(args.begin() + 1, {"--fec", "8x8"});
    std::string err = tempPath("sender.err");
    pid_t sender = lab.spawn("s", args, "", err);
    double start = 0;
    for (int i = 0; i < 30000 && start == 0; i++) {
        if (readFile(err).find("Starting transfer") != std::string::npos)
            start = now();
        else
            usleep(2000);
    }
    run.senderStatus = lab.wait(sender, 300000);
    run.seconds = now() - start;
    for (pid_t p : rx) {
        rusage usage{};
        run.status.push_back(lab.wait(p, 20000, &usage));
        run.cpu.push_back(cpuSeconds(usage));
        run.peakMiB.push_back(double(usage.ru_maxrss) / 1024);
    }
    run.exact = true;
    for (const std::string& c : copies) {
        run.exact = run.exact && labShell("cmp -s " + c + " " + inputFile()) == 0;
        unlink(c.c_str());
    }
    return run;
}

// Each value scaled, with `decimals` digits after the point.
static std::string list(const std::vector<double>& v, double scale, int decimals) {
    std::string s;
    for (double x : v) {
        char b[32];
        snprintf(b, sizeof b, "%.*f", decimals, x * scale);
        s += (s.empty() ? "" : " ") + std::string(b);
    }
    return s;
}

static void BM_ReceiveVsCounting(benchmark::State& state) {
    const int lossPercent = int(state.range(0));
    const bool fec = state.range(1) != 0;
    const double datagrams = double(STREAM_BYTES) / BLOCK; // data blocks of the stream
    inputFile();
    for (auto _ : state) {
        Lab lab;
        buildLab(lab, lossPercent);
        double rawBefore = rawRate(lab);
        Run counting = transfer(lab, fec, false);
        Run product = transfer(lab, fec, true);
        double raw = (rawBefore + rawRate(lab)) / 2;
        double countRate = double(STREAM_BYTES) / counting.seconds / 1e6;
        double productRate = double(STREAM_BYTES) / product.seconds / 1e6;
        state.counters["raw_MB_s"] = raw * 1472 / 1e6;
        state.counters["counting_MB_s"] = countRate;
        state.counters["product_MB_s"] = productRate;
        state.counters["product_share_pct"] = productRate / countRate * 100;
        printf("%d %% loss%s: raw path %.0f datagrams/s (%.0f MB/s); counting receivers %.1f MB/s "
               "(%.1f %% of raw, sender status %d); brolvane-receive writing files %.1f MB/s "
               "(%.1f %% of counting, %.1f %% of raw, sender status %d, receivers %d %d %d, "
               "copies %s)\n",
               lossPercent, fec ? ", --fec 8x8" : "", raw, raw * 1472 / 1e6, countRate,
               countRate * 1e6 / 1456 / raw * 100, counting.senderStatus, productRate,
               productRate / countRate * 100, productRate * 1e6 / 1456 / raw * 100,
               product.senderStatus, product.status[0], product.status[1], product.status[2],
               product.exact ? "exact" : "DIFFER");
        printf("   CPU per data block, us: counting %s; brolvane-receive %s\n",
               list(counting.cpu, 1e6 / datagrams, 2).c_str(),
               list(product.cpu, 1e6 / datagrams, 2).c_str());
        printf("   peak memory, MiB: counting %s; brolvane-receive %s\n",
               list(counting.peakMiB, 1, 1).c_str(), list(product.peakMiB, 1, 1).c_str());
        fflush(stdout);
    }
}
BENCHMARK(BM_ReceiveVsCounting)
    ->ArgNames({"loss_pct", "fec"})
    ->Args({0, 0})
    ->Args({5, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    if (!labEnterPrivateNetwork())
        return 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
