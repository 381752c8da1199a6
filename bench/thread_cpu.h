// CPU of every thread of running programs, sampled from /proc/PID/task/*/stat (user + system
// ticks) until they end, so that a figure per datagram can name the thread that paces a transfer;
// and medians over repeated runs. Used by the benchmarks that set keyed beside plain.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_lab.h"

// One thread's CPU seconds, the largest seen: its ticks only grow, and a thread that ends before
// its process is known by its last sample.
struct ThreadCpu {
    std::string comm;
    double seconds = 0, userSeconds = 0;
};

// Threads of one process by tid.
using ThreadTable = std::map<int, ThreadCpu>;

// comm, state, user + system ticks and user ticks of /proc/.../stat; false when it cannot be
// read.
inline bool readTaskStat(const std::string& path, std::string* comm, long* ticks, char* state,
                         long* userTicks = nullptr) {
    std::string stat = readFile(path);
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size())
        return false;
    *comm = stat.substr(open + 1, close - open - 1);
    *state = stat[close + 2];
    long user = 0, system = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld",
               &user, &system) != 2)
        return false;
    *ticks = user + system;
    if (userTicks)
        *userTicks = user;
    return true;
}

// Adds one sample of pid's threads to t. False once the process has ended (a zombie or gone).
inline bool sampleTasks(pid_t pid, ThreadTable* t) {
    std::string comm;
    long ticks, userTicks = 0;
    char state = 0;
    std::string base = "/proc/" + std::to_string(pid);
    if (!readTaskStat(base + "/stat", &comm, &ticks, &state) || state == 'Z')
        return false;
    DIR* d = opendir((base + "/task").c_str());
    if (!d)
        return false;
    double tick = 1.0 / double(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || !readTaskStat(base + "/task/" + e->d_name + "/stat", &comm,
                                                 &ticks, &state, &userTicks))
            continue;
        ThreadCpu& seen = (*t)[atoi(e->d_name)];
        seen.comm = comm;
        seen.seconds = std::max(seen.seconds, double(ticks) * tick);
        seen.userSeconds = std::max(seen.userSeconds, double(userTicks) * tick);
    }
    closedir(d);
    return true;
}

// Samples every pid every 20 ms until all have ended or the deadline (benchNow seconds) passed;
// once the first has ended, the others are given at most `grace` seconds more (a receiver that
// stays for its time-out adds nothing to the transfer). One table per pid, in order. The
// processes are left to be waited for. *firstEnded gets when the first was seen ended.
inline std::vector<ThreadTable> sampleUntilEnd(const std::vector<pid_t>& pids, double deadline,
                                               double grace = 10, double* firstEnded = nullptr) {
    std::vector<ThreadTable> tables(pids.size());
    std::vector<bool> running(pids.size(), true);
    while (benchNow() < deadline) {
        bool any = false;
        for (size_t i = 0; i < pids.size(); i++)
            if (running[i])
                any |= (running[i] = sampleTasks(pids[i], &tables[i]));
        if (!running[0] && grace < 1e9) {
            if (firstEnded)
                *firstEnded = benchNow();
            deadline = std::min(deadline, benchNow() + grace), grace = 1e9;
        }
        if (!any)
            break;
        usleep(20000);
    }
    return tables;
}

// Threads named for a profile: the main thread "main", a named thread by its name, and a thread
// that kept the program's name (threads without a name of their own) as "#k (unnamed)", k its
// place in start order (tids grow as threads start); threads that share a name are told apart
// the same way ("seal #2"). pid is the main thread's tid.
inline std::map<std::string, double> namedThreads(const ThreadTable& t, pid_t pid) {
    std::map<std::string, double> named;
    std::map<std::string, int> seen;
    auto main = t.find(pid);
    std::string programComm = main == t.end() ? "" : main->second.comm;
    for (const auto& [tid, cpu] : t) {
        std::string name = tid == pid ? "main" : cpu.comm == programComm ? "" : cpu.comm;
        int k = ++seen[name];
        if (name.empty())
            name = "#" + std::to_string(k) + " (unnamed)";
        else if (k > 1)
            name += " #" + std::to_string(k);
        named[name] = cpu.seconds;
    }
    return named;
}

inline double medianOf(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Per-thread CPU microseconds per datagram over several runs of one program: the median of each
// thread's figure, the busiest thread by that median, and the whole process's median.
struct ThreadProfile {
    std::map<std::string, std::vector<double>> runs; // thread name -> us per datagram, per run
    std::vector<double> totals;

    void add(const ThreadTable& t, pid_t pid, double datagrams) {
        double total = 0;
        for (const auto& [name, seconds] : namedThreads(t, pid)) {
            runs[name].push_back(seconds / datagrams * 1e6);
            total += seconds;
        }
        totals.push_back(total / datagrams * 1e6);
    }
    std::string busiest() const {
        std::string best;
        double most = -1;
        for (const auto& [name, v] : runs)
            if (medianOf(v) > most)
                most = medianOf(v), best = name;
        return best;
    }
    double busiestUs() const {
        auto it = runs.find(busiest());
        return it == runs.end() ? 0 : medianOf(it->second);
    }
    // "main 0.21, #1 (unnamed) 1.30, ...": every thread's median, largest first.
    std::string text() const {
        std::vector<std::pair<double, std::string>> v;
        for (const auto& [name, us] : runs)
            v.push_back({medianOf(us), name});
        std::sort(v.rbegin(), v.rend());
        std::string s;
        for (const auto& [us, name] : v) {
            char b[96];
            snprintf(b, sizeof b, "%s%s %.2f", s.empty() ? "" : ", ", name.c_str(), us);
            s += b;
        }
        return s;
    }
};

// "--crypto-threads" in a program's --help: the builds that move crypto to worker threads.
inline bool offersCryptoThreads(const std::string& binary) {
    return labShell(binary + " --help 2>&1 | grep -q -- --crypto-threads") == 0;
}

// One row of the targets table: what is compared, the figure, the target and whether it is met;
// a target of 0 shows the figure alone.
inline void printTarget(const char* what, double figure, const char* relation, double target) {
    if (target == 0) {
        printf("| %-66s | %6.2f | | |\n", what, figure);
        return;
    }
    bool met = relation[0] == '>' ? figure >= target : figure <= target;
    printf("| %-66s | %6.2f | %s %.2f | %s |\n", what, figure, relation, target,
           figure <= 0 ? "n/a" : met ? "met" : "not met");
}
