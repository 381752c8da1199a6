// One sender and N receivers played by the swarm on one lab host (64 MiB, default options):
// transfer rate, the sender's CPU per datagram and per answer (user and system apart), answers
// lost in the sender's socket receive buffer, repeated requests, retransmitted blocks, and peak
// memory of the sender and of the swarm. With --keyed: three receivers, plain beside keyed (the
// swarm with the key: it seals its answers and opens what it answers, but counts blocks
// unopened) in the same run, medians of --reps (3), with each program's CPU per datagram per
// thread and the keyed targets. Printed only; nothing is asserted.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_lab.h"
#include "thread_cpu.h"

struct Case {
    int receivers;
    double loss;
    std::vector<std::string> senderArgs;
    const char* label;
};

struct Figures {
    int status = -1, swarmStatus = -1;
    double seconds = 0, mbits = 0;
    double userPerDatagram = 0, sysPerDatagram = 0, userPerAnswer = 0, sysPerAnswer = 0;
    // User CPU per answer of the return-channel reader and of the sender thread (which also
    // sends every block, so its figure bounds the answers' share from above).
    double readerUserPerAnswer = 0, senderThreadUserPerAnswer = 0;
    long rcvbufErrors = 0, repeated = 0, retransmits = 0, complete = 0;
    long senderKb = 0, swarmKb = 0;
    double swarmCeilingMbits = 0; // the rate the swarm could answer with a whole core of its own
    // Per-thread CPU of both programs over the run, for the keyed comparison.
    ThreadTable senderThreads, swarmThreads;
    pid_t senderPid = 0, swarmPid = 0;
    double datagrams = 0; // what the swarm took from the sender
    double streamMBs = 0;
};

static std::string senderBinary = BROLVANE_BINARY;
static uint64_t streamBytes = 64ULL << 20;

static const std::string& inputFile() {
    static std::string path;
    if (path.empty()) {
        path = "/tmp/brolvane-swarm-bench-" + std::to_string(streamBytes) + ".img";
        if (access(path.c_str(), R_OK) != 0)
            labShell("head -c " + std::to_string(streamBytes) + " /dev/urandom > " + path);
    }
    return path;
}

static double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

static long field(const std::string& text, const std::string& key) {
    size_t at = text.rfind(key);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + key.size());
}

static double fieldDouble(const std::string& text, const std::string& key) {
    size_t at = text.rfind(key);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + key.size());
}

// The kernel's count of datagrams dropped for a full receive buffer in the host's namespace.
static long rcvbufErrors(Lab& lab, const std::string& host) {
    Lab::Enter in(lab, host);
    std::string snmp = readFile("/proc/thread-self/net/snmp");
    size_t head = snmp.find("Udp: ");
    size_t values = snmp.find("Udp: ", head + 1);
    if (head == std::string::npos || values == std::string::npos)
        return -1;
    std::vector<std::string> names, numbers;
    auto split = [](const std::string& line, std::vector<std::string>* out) {
        size_t at = 5, end;
        while (at < line.size() && (end = line.find_first_of(" \n", at)) != std::string::npos) {
            out->push_back(line.substr(at, end - at));
            at = end + 1;
            if (line[end] == '\n')
                break;
        }
    };
    split(snmp.substr(head), &names);
    split(snmp.substr(values), &numbers);
    for (size_t i = 0; i < names.size() && i < numbers.size(); i++)
        if (names[i] == "RcvbufErrors")
            return atol(numbers[i].c_str());
    return -1;
}

// The sender's host s and the swarm's host w on one /16. False, with a message, when the lab
// could not be set up: figures from such a lab would measure nothing.
static bool buildSwarmLab(Lab& lab, int receivers) {
    for (const char* h : {"s", "w"}) {
        lab.addHost(h);
        lab.addInterface(h, "eth0", std::string(h[0] == 's' ? "10.77.0.1" : "10.77.0.2") + "/16");
        lab.addRoutes(h, "eth0");
    }
    // The sender's neighbour entries for the swarm's addresses are laid in advance: the kernel's
    // table is shared by every namespace on the machine, and its garbage collection past 1024
    // entries would lose join replies.
    if (lab.ip("w", "link set eth0 address 02:00:0a:4d:00:02") != 0) {
        fprintf(stderr, "swarm_bench: cannot set the swarm host's link address\n");
        return false;
    }
    if (lab.addNeighbours("s", "eth0", "10.77.1.1", receivers, "02:00:0a:4d:00:02") != 0) {
        fprintf(stderr, "swarm_bench: cannot lay the sender's neighbour entries\n");
        return false;
    }
    return true;
}

// Runs one case, keyed when a key file is given (to both programs); false when its lab could not
// be set up.
static bool runCase(const Case& c, Figures* result, const std::string& key = "") {
    Lab lab;
    if (!buildSwarmLab(lab, c.receivers))
        return false;
    std::string swarmOut = tempPath("swarm.out"), senderErr = tempPath("sender.err");
    char loss[32];
    snprintf(loss, sizeof loss, "%g", c.loss);
    std::vector<std::string> swarmArgs = {SWARM_BINARY, "--sender", "10.77.0.1", "--receivers",
                                          std::to_string(c.receivers), "--loss", loss, "--expect",
                                          std::to_string(streamBytes), "--duration", "600000"};
    if (!key.empty())
        swarmArgs.insert(swarmArgs.end(), {"--key", key});
    pid_t swarm = lab.spawn("w", swarmArgs, swarmOut);
    for (int i = 0; i < 6000 && readFile(swarmOut).find("ready") == std::string::npos; i++)
        usleep(10000);
    std::vector<std::string> args = {senderBinary, "--nokbd", "--min-receivers",
                                     std::to_string(c.receivers)};
    args.insert(args.end(), c.senderArgs.begin(), c.senderArgs.end());
    if (!key.empty())
        args.insert(args.end(), {"--key", key});
    args.push_back(inputFile());
    pid_t sender = lab.spawn("s", args, "", senderErr);
    // Joins that overflow the admission socket are repeated by design; only the transfer counts.
    for (int i = 0; i < 60000 && readFile(swarmOut).find("started") == std::string::npos; i++)
        usleep(10000);
    long atStart = rcvbufErrors(lab, "s");
    Figures f;
    rusage su{}, wu{};
    // One deadline for sampling and waiting: a hung sender is killed after 900 s in all.
    double deadline = benchNow() + 900;
    std::vector<ThreadTable> threads = sampleUntilEnd({sender, swarm}, deadline);
    f.senderThreads = threads[0];
    f.swarmThreads = threads[1];
    f.senderPid = sender;
    f.swarmPid = swarm;
    f.status = lab.wait(sender, std::max(0, int((deadline - benchNow()) * 1000)), &su);
    f.swarmStatus = lab.wait(swarm, 60000, &wu);
    f.rcvbufErrors = rcvbufErrors(lab, "s") - atStart;
    std::string out = readFile(swarmOut), err = readFile(senderErr);
    f.seconds = fieldDouble(out, " span=");
    f.mbits = f.seconds > 0 ? double(streamBytes) * 8 / f.seconds / 1e6 : 0;
    double datagrams = double(field(out, " datagrams="));
    f.datagrams = datagrams;
    f.streamMBs = f.seconds > 0 ? double(streamBytes) / f.seconds / 1e6 : 0;
    double answers = double(field(out, " answers="));
    f.userPerDatagram = seconds(su.ru_utime) / datagrams * 1e6;
    f.sysPerDatagram = seconds(su.ru_stime) / datagrams * 1e6;
    f.userPerAnswer = seconds(su.ru_utime) / answers * 1e6;
    f.sysPerAnswer = seconds(su.ru_stime) / answers * 1e6;
    // Threads in the order the engine starts them, after the main thread: the return-channel
    // reader first, the sender thread last.
    ThreadTable others = f.senderThreads;
    others.erase(sender);
    if (others.size() >= 2) {
        f.readerUserPerAnswer = others.begin()->second.userSeconds * 1e6 / answers;
        f.senderThreadUserPerAnswer = others.rbegin()->second.userSeconds * 1e6 / answers;
    }
    f.repeated = field(out, " repeated=");
    f.complete = field(out, " complete=");
    f.retransmits = field(err, "re-xmits=");
    f.senderKb = su.ru_maxrss;
    f.swarmKb = wu.ru_maxrss;
    double swarmCpu = fieldDouble(out, " user=") + fieldDouble(out, " sys=");
    f.swarmCeilingMbits = swarmCpu > 0 ? double(streamBytes) * 8 / swarmCpu / 1e6 : 0;
    *result = f;
    return true;
}

static Figures median(std::vector<Figures> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Figures& a, const Figures& b) { return a.mbits < b.mbits; });
    return runs[runs.size() / 2];
}

static void printRow(const Case& c, const Figures& f) {
    printf("| %4d | %4.1f %% | %-14s | %7.1f | %5.2f / %5.2f | %5.2f / %5.2f | %5.2f / %5.2f | "
           "%7ld | %6ld | %8ld | %4ld | %6ld / %6ld | %7.0f | %d/%d |\n",
           c.receivers, c.loss, c.label, f.mbits, f.userPerDatagram, f.sysPerDatagram,
           f.userPerAnswer, f.sysPerAnswer, f.readerUserPerAnswer, f.senderThreadUserPerAnswer,
           f.rcvbufErrors, f.repeated, f.retransmits, f.complete, f.senderKb / 1024,
           f.swarmKb / 1024, f.swarmCeilingMbits, f.status, f.swarmStatus);
    fflush(stdout);
}

// One way of running the comparison: plain, keyed, or keyed with crypto inline.
struct KeyedRow {
    const char* label;
    bool keyed;
    std::vector<std::string> senderArgs;
    std::vector<Figures> runs;
    ThreadProfile sender, swarm;
};

static double medianRate(const KeyedRow& r) {
    std::vector<double> v;
    for (const Figures& f : r.runs)
        v.push_back(f.streamMBs);
    return medianOf(v);
}

// Three receivers, plain beside keyed, the rows taken in turn in every round so that the
// machine's drift falls on all alike. Returns the exit status of the benchmark.
static int compareKeyed(int reps) {
    std::string key = tempPath("swarm-bench.key");
    unlink(key.c_str());
    if (labShell(senderBinary + " --new-key " + key + " >/dev/null 2>&1") != 0) {
        fprintf(stderr, "swarm_bench: cannot make a key file\n");
        return 2;
    }
    std::vector<KeyedRow> rows;
    rows.push_back({"plain", false, {}, {}, {}, {}});
    rows.push_back({"keyed", true, {}, {}, {}, {}});
    if (offersCryptoThreads(senderBinary))
        rows.push_back({"keyed, --crypto-threads 0", true, {"--crypto-threads", "0"}, {}, {}, {}});
    for (int r = 0; r < reps; r++)
        for (KeyedRow& row : rows) {
            Figures f;
            if (!runCase({3, 0, row.senderArgs, row.label}, &f, row.keyed ? key : ""))
                return 2;
            row.runs.push_back(f);
            row.sender.add(f.senderThreads, f.senderPid, f.datagrams);
            row.swarm.add(f.swarmThreads, f.swarmPid, f.datagrams);
        }
    unlink(key.c_str());
    printf("3 swarm receivers, %llu MiB, median of %d; CPU in microseconds per datagram the swarm "
           "took (user + system, from /proc/PID/task/*/stat)\n",
           static_cast<unsigned long long>(streamBytes >> 20), reps);
    printf("| run | MB/s | each run | rate / plain | sender CPU | sender busiest thread | swarm "
           "CPU | exit |\n");
    printf("|---|---|---|---|---|---|---|---|\n");
    for (const KeyedRow& row : rows) {
        const Figures& last = row.runs.back();
        std::string each;
        for (const Figures& f : row.runs)
            each += (each.empty() ? "" : " ") + std::to_string(int(f.streamMBs + 0.5));
        printf("| %-26s | %6.1f | %s | %5.2f | %5.2f | %s %.2f | %5.2f | %d/%d |\n", row.label,
               medianRate(row), each.c_str(), medianRate(row) / medianRate(rows[0]),
               medianOf(row.sender.totals), row.sender.busiest().c_str(), row.sender.busiestUs(),
               medianOf(row.swarm.totals), last.status, last.swarmStatus);
    }
    printf("\nSender threads (CPU us per datagram, medians; threads without a name of their own "
           "are numbered in start order):\n");
    for (const KeyedRow& row : rows)
        printf("  %-26s %s\n", row.label, row.sender.text().c_str());
    printf("\n| target | figure | goal | |\n|---|---|---|---|\n");
    for (size_t i = 1; i < rows.size(); i++) {
        std::string rate = std::string("swarm rate, ") + rows[i].label + " / plain";
        std::string cpu = std::string("sender busiest thread CPU/dgram, ") + rows[i].label +
                          " / plain";
        printTarget(rate.c_str(), medianRate(rows[i]) / medianRate(rows[0]), ">=", 0.85);
        printTarget(cpu.c_str(), rows[i].sender.busiestUs() / rows[0].sender.busiestUs(), "<=",
                    1.15);
    }
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    int reps = 0; // 0: 1 for the scale table, 3 for --keyed
    std::vector<int> only;
    double onlyLoss = -1;
    bool keyed = false, mibGiven = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--keyed"))
            keyed = true;
        else if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--sender") && i + 1 < argc)
            senderBinary = argv[++i];
        else if (!strcmp(argv[i], "--mib") && i + 1 < argc)
            streamBytes = strtoull(argv[++i], nullptr, 10) << 20, mibGiven = true;
        else if (!strcmp(argv[i], "--receivers") && i + 1 < argc)
            only.push_back(atoi(argv[++i]));
        else if (!strcmp(argv[i], "--loss") && i + 1 < argc)
            onlyLoss = atof(argv[++i]);
        else {
            fprintf(stderr, "usage: swarm_bench [--reps N] [--sender PATH] [--mib M] "
                            "[--receivers N]... [--loss PERCENT] | --keyed [--reps N] [--mib M]\n");
            return 2;
        }
    }
    if (!labEnterPrivateNetwork())
        return 2;
    if (keyed) {
        // Long enough that per-thread ticks (10 ms) resolve a microsecond per datagram.
        if (!mibGiven)
            streamBytes = 512ULL << 20;
        return compareKeyed(reps > 0 ? reps : 3);
    }
    reps = reps > 0 ? reps : 1;
    std::vector<Case> cases;
    for (int n : {3, 32, 256, 1024}) {
        cases.push_back({n, 0, {}, "default"});
        cases.push_back({n, 1, {}, "default"});
        cases.push_back({n, 1, {"--fec", "8x8"}, "--fec 8x8"});
        if (n == 1024)
            cases.push_back({n, 0, {"--slice-size", "1024"}, "--slice-size 1024"});
    }
    printf("%llu MiB, median of %d; CPU in microseconds (user / system); memory in MiB\n",
           static_cast<unsigned long long>(streamBytes >> 20), reps);
    printf("| N | loss | options | Mbit/s | per datagram | per answer | user per answer: reader / "
           "sender thread | rcvbuf errors | repeated requests | re-xmits | complete | sender / "
           "swarm MiB | swarm ceiling Mbit/s | exit |\n");
    printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Case& c : cases) {
        if (!only.empty() && std::find(only.begin(), only.end(), c.receivers) == only.end())
            continue;
        if (onlyLoss >= 0 && c.loss != onlyLoss)
            continue;
        std::vector<Figures> runs;
        for (int r = 0; r < reps; r++) {
            Figures f;
            if (!runCase(c, &f))
                return 2;
            runs.push_back(f);
        }
        printRow(c, median(runs));
    }
    return 0;
}
