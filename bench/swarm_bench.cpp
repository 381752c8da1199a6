// One sender and N receivers played by the swarm on one lab host (64 MiB, default options):
// transfer rate, the sender's CPU per datagram and per answer (user and system apart), answers
// lost in the sender's socket receive buffer, repeated requests, retransmitted blocks, and peak
// memory of the sender and of the swarm. Printed only; nothing is asserted.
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

// User CPU in clock ticks of each thread of pid, the largest seen for each: its threads end
// before the process does, so they are sampled while it runs.
static void sampleThreads(pid_t pid, std::map<int, long>* ticks) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string stat = readFile(dir + "/" + e->d_name + "/stat");
        size_t at = stat.rfind(')');
        long utime = 0;
        if (at == std::string::npos ||
            sscanf(stat.c_str() + at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld",
                   &utime) != 1)
            continue;
        long& seen = (*ticks)[atoi(e->d_name)];
        seen = std::max(seen, utime);
    }
    closedir(d);
}

// Samples the sender's threads until it has ended (a zombie, still to be waited for) or the
// deadline (benchNow seconds) has passed.
static std::map<int, long> threadTicks(pid_t pid, double deadline) {
    std::map<int, long> ticks;
    while (benchNow() < deadline) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t at = stat.rfind(')');
        if (at == std::string::npos || stat[at + 2] == 'Z')
            break;
        sampleThreads(pid, &ticks);
        usleep(20000);
    }
    return ticks;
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

// Runs one case; false when its lab could not be set up.
static bool runCase(const Case& c, Figures* result) {
    Lab lab;
    if (!buildSwarmLab(lab, c.receivers))
        return false;
    std::string swarmOut = tempPath("swarm.out"), senderErr = tempPath("sender.err");
    char loss[32];
    snprintf(loss, sizeof loss, "%g", c.loss);
    pid_t swarm = lab.spawn("w",
                            {SWARM_BINARY, "--sender", "10.77.0.1", "--receivers",
                             std::to_string(c.receivers), "--loss", loss, "--expect",
                             std::to_string(streamBytes), "--duration", "600000"},
                            swarmOut);
    for (int i = 0; i < 6000 && readFile(swarmOut).find("ready") == std::string::npos; i++)
        usleep(10000);
    std::vector<std::string> args = {senderBinary, "--nokbd", "--min-receivers",
                                     std::to_string(c.receivers)};
    args.insert(args.end(), c.senderArgs.begin(), c.senderArgs.end());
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
    // Threads in the order the engine starts them, after the main thread: the return-channel
    // reader first, the sender thread last.
    std::map<int, long> ticks = threadTicks(sender, deadline);
    f.status = lab.wait(sender, std::max(0, int((deadline - benchNow()) * 1000)), &su);
    f.swarmStatus = lab.wait(swarm, 60000, &wu);
    f.rcvbufErrors = rcvbufErrors(lab, "s") - atStart;
    std::string out = readFile(swarmOut), err = readFile(senderErr);
    f.seconds = fieldDouble(out, " span=");
    f.mbits = f.seconds > 0 ? double(streamBytes) * 8 / f.seconds / 1e6 : 0;
    double datagrams = double(field(out, " datagrams="));
    double answers = double(field(out, " answers="));
    f.userPerDatagram = seconds(su.ru_utime) / datagrams * 1e6;
    f.sysPerDatagram = seconds(su.ru_stime) / datagrams * 1e6;
    f.userPerAnswer = seconds(su.ru_utime) / answers * 1e6;
    f.sysPerAnswer = seconds(su.ru_stime) / answers * 1e6;
    double tick = 1e6 / double(sysconf(_SC_CLK_TCK));
    ticks.erase(sender);
    if (ticks.size() >= 2) {
        f.readerUserPerAnswer = double(ticks.begin()->second) * tick / answers;
        f.senderThreadUserPerAnswer = double(ticks.rbegin()->second) * tick / answers;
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

int main(int argc, char** argv) {
    int reps = 1;
    std::vector<int> only;
    double onlyLoss = -1;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--reps") && i + 1 < argc)
            reps = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--sender") && i + 1 < argc)
            senderBinary = argv[++i];
        else if (!strcmp(argv[i], "--mib") && i + 1 < argc)
            streamBytes = strtoull(argv[++i], nullptr, 10) << 20;
        else if (!strcmp(argv[i], "--receivers") && i + 1 < argc)
            only.push_back(atoi(argv[++i]));
        else if (!strcmp(argv[i], "--loss") && i + 1 < argc)
            onlyLoss = atof(argv[++i]);
        else {
            fprintf(stderr, "usage: swarm_bench [--reps N] [--sender PATH] [--mib M] "
                            "[--receivers N]... [--loss PERCENT]\n");
            return 2;
        }
    }
    if (!labEnterPrivateNetwork())
        return 2;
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
