// 1 GiB from brolvane to three brolvane-receive writing files, beside the same transfer to three
// receivers that only count (the test peer: the same receiving library without output), to three
// brolvane-receive writing to /dev/null, and the raw datagram rate of the path, in one lab so
// that the ratios compare like with like; and what the copy directory takes from three writers
// without any network. Prints the rates, the receivers' CPU time per datagram and their peak
// memory; asserts nothing.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_lab.h"

static const uint64_t STREAM_BYTES = BENCH_STREAM_BYTES;
static const int BLOCK = 1456;
static const int RECEIVERS = 3;

// Copies go to a disk directory by default (BENCH_RECEIVE_DIR chooses another): what a
// receiver does with an image, written out as it arrives.
static std::string copyDir() {
    const char* dir = getenv("BENCH_RECEIVE_DIR");
    std::string d = dir ? dir : "/var/tmp/brolvane-receive-bench";
    mkdir(d.c_str(), 0755);
    return d;
}

static void buildLab(Lab& lab, int lossPercent) {
    buildBenchLab(lab, RECEIVERS);
    // The kernel path loses, for counting and writing receivers alike.
    for (int i = 1; i <= RECEIVERS && lossPercent > 0; i++)
        lab.loseShare("r" + std::to_string(i), 9000, lossPercent);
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

// Who receives in a transfer.
enum Receivers { COUNTING, WRITING_FILES, WRITING_NOWHERE };

// One transfer of the input to three receivers: test peers that only count, brolvane-receive
// writing a copy each, or brolvane-receive writing to /dev/null (everything but the file system:
// the writer thread and its writes included).
static Run transfer(Lab& lab, bool fec, bool lossy, Receivers who) {
    Run run{};
    std::vector<pid_t> rx;
    std::vector<std::string> copies;
    for (int i = 1; i <= RECEIVERS; i++) {
        std::vector<std::string> args;
        if (who == COUNTING) {
            args = {PEER_BINARY, "--digest", "0", "--duration", "300000"};
        } else {
            std::string out = "/dev/null";
            if (who == WRITING_FILES) {
                copies.push_back(copyDir() + "/copy" + std::to_string(i));
                out = copies.back();
            }
            args = {RECEIVE_BINARY, "--quiet", "--timeout", "60", "--file", out};
        }
        rx.push_back(lab.spawn("r" + std::to_string(i), args, "", tempPath("rx.err")));
    }
    usleep(300000);
    std::vector<std::string> args = {
        BROLVANE_BINARY, "--nokbd", "--min-receivers", "3", "-H", "50", "-T", "30",
        benchInputFile()};
    if (fec)
        args.insert(args.begin() + 1, {"--fec", "8x8"});
    // Under loss the sender's batches go out as single datagrams: the receivers' kernel would
    // otherwise coalesce a batch into one packet, which the loss rule drops whole, so that the
    // loss would fall on batches, not on datagrams.
    if (lossy)
        setenv("BROLVANE_TEST_SEND_PATH", "mmsg", 1);
    std::string err = tempPath("sender.err");
    pid_t sender = lab.spawn("s", args, "", err);
    unsetenv("BROLVANE_TEST_SEND_PATH");
    double start = 0;
    for (int i = 0; i < 30000 && start == 0; i++) {
        if (readFile(err).find("Starting transfer") != std::string::npos)
            start = benchNow();
        else
            usleep(2000);
    }
    run.senderStatus = lab.wait(sender, 300000);
    run.seconds = benchNow() - start;
    for (pid_t p : rx) {
        rusage usage{};
        run.status.push_back(lab.wait(p, 20000, &usage));
        run.cpu.push_back(cpuSecondsOf(usage));
        run.peakMiB.push_back(double(usage.ru_maxrss) / 1024);
    }
    run.exact = true;
    for (const std::string& c : copies) {
        run.exact = run.exact && labShell("cmp -s " + c + " " + benchInputFile()) == 0;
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

// What the copy directory takes from three writers of the stream's size at once, without any
// network: the ceiling of the writing receivers on this machine, which shares one disk among all
// three (a lab of real machines has one each). Measured before the transfers ("cold") and right
// after the copies were removed ("warm"): on a virtual machine whose host takes freed memory back
// within seconds, every fresh page costs a host fault, which is what a memory file system such as
// /dev/shm pays for each page of a copy; the two figures tell that cost apart.
static double writeCeiling() {
    std::string d = copyDir();
    double start = benchNow();
    // Written as the receivers write: out to the disk as it goes, dropped from the page cache.
    labShell("for i in 1 2 3; do dd if=" + benchInputFile() + " of=" + d +
             "/ceiling$i bs=1M oflag=nocache conv=fdatasync 2>/dev/null & done; wait");
    double seconds = benchNow() - start;
    labShell("rm -f " + d + "/ceiling1 " + d + "/ceiling2 " + d + "/ceiling3");
    return double(STREAM_BYTES) / seconds / 1e6;
}

static void BM_ReceiveVsCounting(benchmark::State& state) {
    const int lossPercent = int(state.range(0));
    const bool fec = state.range(1) != 0;
    const double datagrams = double(STREAM_BYTES) / BLOCK; // data blocks of the stream
    benchInputFile();
    for (auto _ : state) {
        Lab lab;
        buildLab(lab, lossPercent);
        double coldCeiling = writeCeiling();
        double rawBefore = rawRate(lab);
        bool lossy = lossPercent > 0;
        Run counting = transfer(lab, fec, lossy, COUNTING);
        Run nowhere = transfer(lab, fec, lossy, WRITING_NOWHERE);
        Run files = transfer(lab, fec, lossy, WRITING_FILES);
        double warmCeiling = writeCeiling(); // the copies were removed just now
        double raw = (rawBefore + rawRate(lab)) / 2;
        auto rate = [](const Run& r) { return double(STREAM_BYTES) / r.seconds / 1e6; };
        double countRate = rate(counting), nowhereRate = rate(nowhere), filesRate = rate(files);
        state.counters["raw_MB_s"] = raw * 1472 / 1e6;
        state.counters["counting_MB_s"] = countRate;
        state.counters["product_null_MB_s"] = nowhereRate;
        state.counters["product_files_MB_s"] = filesRate;
        state.counters["product_null_share_pct"] = nowhereRate / countRate * 100;
        state.counters["product_files_share_pct"] = filesRate / countRate * 100;
        state.counters["product_files_share_of_limit_pct"] =
            filesRate / std::min(countRate, std::max(coldCeiling, warmCeiling)) * 100;
        state.counters["write_ceiling_cold_MB_s"] = coldCeiling;
        state.counters["write_ceiling_warm_MB_s"] = warmCeiling;
        printf("%d %% loss%s: raw path %.0f datagrams/s (%.0f MB/s, one datagram a call)\n",
               lossPercent, fec ? ", --fec 8x8" : "", raw, raw * 1472 / 1e6);
        printf("   counting receivers          %7.1f MB/s (sender status %d)\n", countRate,
               counting.senderStatus);
        printf("   brolvane-receive, /dev/null %7.1f MB/s = %5.1f %% of counting (sender status "
               "%d, receivers %d %d %d)\n",
               nowhereRate, nowhereRate / countRate * 100, nowhere.senderStatus, nowhere.status[0],
               nowhere.status[1], nowhere.status[2]);
        // The writing receivers cannot beat the slower of the network and the disk.
        double limit = std::min(countRate, std::max(coldCeiling, warmCeiling));
        printf("   brolvane-receive, files     %7.1f MB/s = %5.1f %% of counting, %5.1f %% of the "
               "slower of counting and the disk (sender status %d, receivers %d %d %d, copies "
               "%s)\n",
               filesRate, filesRate / countRate * 100, filesRate / limit * 100, files.senderStatus,
               files.status[0], files.status[1], files.status[2], files.exact ? "exact" : "DIFFER");
        printf("   three writers of 1 GiB at once into %s, no network: %.1f MB/s each cold, "
               "%.1f MB/s each warm\n",
               copyDir().c_str(), coldCeiling, warmCeiling);
        printf("   CPU per data block, us: counting %s; /dev/null %s; files %s\n",
               list(counting.cpu, 1e6 / datagrams, 2).c_str(),
               list(nowhere.cpu, 1e6 / datagrams, 2).c_str(),
               list(files.cpu, 1e6 / datagrams, 2).c_str());
        printf("   peak memory, MiB: counting %s; /dev/null %s; files %s\n",
               list(counting.peakMiB, 1, 1).c_str(), list(nowhere.peakMiB, 1, 1).c_str(),
               list(files.peakMiB, 1, 1).c_str());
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
    return runLabBenchmarks(argc, argv);
}
