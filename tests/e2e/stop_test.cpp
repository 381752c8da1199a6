// How runs end: a receiver whose sender is gone leaves once and exits within its time limit, a
// filter given up is ended with everything it started (on both ends), and a transfer that never
// began leaves no .part behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include "e2e/receivers.h"
#include "e2e/replay.h"

// Datagrams from src (dotted) to port dport that crossed the host's interface at or after sinceMs.
static int countSince(Capture& cap, const char* src, uint16_t dport, int64_t sinceMs) {
    int n = 0;
    cap.each([&](const Captured& c) {
        n += c.src == inet_addr(src) && c.dport == dport && c.atUs / 1000 >= sinceMs;
    });
    return n;
}

// When the last datagram from port sport crossed the host's interface; sinceMs when none did.
static int64_t lastFrom(Capture& cap, uint16_t sport, int64_t sinceMs) {
    int64_t last = sinceMs;
    cap.each([&](const Captured& c) {
        if (c.sport == sport)
            last = std::max(last, c.atUs / 1000);
    });
    return last;
}

// Waits until the file holds at least `bytes` (at most timeoutMs).
static bool waitForBytes(const std::string& path, off_t bytes, int timeoutMs) {
    struct stat st;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (stat(path.c_str(), &st) == 0 && st.st_size >= bytes)
            return true;
        usleep(10000);
    }
    return false;
}

// True while the process runs (a zombie has ended; only its parent's wait is missing).
static bool running(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z' &&
           stat[name + 2] != 'X';
}

// A filter that never reads nor ends, and that started a process of its own: both note their
// ids in the file named by its first argument.
static std::string stallingFilter() {
    std::string script = tempPath("stalling-filter.sh");
    writeFile(script, "echo $$ >> \"$1\"\nsleep 1000 &\necho $! >> \"$1\"\nexec sleep 1000\n");
    return script;
}

// The ids the filter noted, once both are there (at most timeoutMs).
static std::vector<pid_t> filterPids(const std::string& path, int timeoutMs = 20000) {
    std::vector<pid_t> pids;
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        pids.clear();
        std::string text = readFile(path);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break;
            pids.push_back(pid_t(atol(text.c_str() + at)));
            at = end + 1;
        }
        if (pids.size() >= 2)
            break;
        usleep(10000);
    }
    return pids;
}

// The filter's processes that still run a moment after its program ended (SIGKILL takes effect
// asynchronously); each survivor is killed so that the test leaves nothing behind.
static std::vector<pid_t> survivors(const std::vector<pid_t>& pids) {
    std::vector<pid_t> left;
    for (int waited = 0; waited <= 2000; waited += 10) {
        left.clear();
        for (pid_t p : pids)
            if (p > 0 && running(p))
                left.push_back(p);
        if (left.empty())
            break;
        usleep(10000);
    }
    for (pid_t p : left)
        kill(p, SIGKILL);
    return left;
}

class Stop : public ReceiverLabTest {
  protected:
    // What both ends take in keyed mode: a fresh key, made as an operator makes one.
    std::vector<std::string> keyArgs(bool keyed) {
        if (!keyed)
            return {};
        return {"--key", newKey()};
    }

    static std::vector<std::string> plus(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // Waits until the sender has sent nothing for quietMs (at most timeoutMs); true once it is
    // that quiet.
    static bool waitForQuiet(Capture& cap, int64_t sinceMs, int quietMs, int timeoutMs) {
        for (int waited = 0; waited < timeoutMs; waited += 20) {
            if (monotonicMs() - lastFrom(cap, 9001, sinceMs) >= quietMs)
                return true;
            usleep(20000);
        }
        return false;
    }
};

// A sender gone during a transfer: a keyed abort is taken at once (the sender was heard in it,
// however quiet it was before) and answered with one leave; a sender killed without a word costs
// a receiver its --timeout and not more, the leave's repeats included.
TEST_F(Stop, SenderGoneEndsReceiversWithinTheirLimit) {
    struct Case {
        const char* name;
        bool keyed;
        bool quietFirst; // the sender stalls on its input for seconds before it goes
        int sig;
        const char* says;
        const char* timeout;
        int64_t maxMs; // from the signal to each receiver's end
        // Datagrams each receiver sends the sender once it went: the leave, no repeats (a
        // killed sender's last requests may still be answered; the repeats would be a dozen).
        int minLeaves, maxLeaves;
    } cases[] = {
        {"keyed abort after a quiet sender", true, true, SIGINT, "the sender stopped: interrupted",
         "20", 1500, 1, 1},
        {"--timeout 4, sender killed", false, false, SIGKILL, "has been silent for 4 s", "4", 5500,
         1, 6},
        {"keyed, --timeout 4, sender killed", true, false, SIGKILL, "has been silent for 4 s", "4",
         5500, 1, 6},
    };
    std::string big = makeInput(40'000'000, 95);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::vector<std::string> key = keyArgs(c.keyed);
        startReceivers(2, plus({"--timeout", c.timeout, "--no-progress"}, key));
        int64_t watchedFrom = monotonicMs();
        Capture atSender(lab, "s"), atReceiver(lab, "r1");
        std::vector<std::string> args =
            plus({"--nokbd", "--min-receivers", "2", "--max-wait", "10"}, key);
        int feed = -1;
        if (c.quietFirst) {
            // Standard input from a FIFO that gets a few slices' worth and then nothing.
            std::string fifo = tempPath("feed");
            unlink(fifo.c_str());
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            feed = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            sender = startSender(args, fifo);
            std::string chunk(8192, 'x');
            size_t fed = 0;
            for (int i = 0; i < 2000 && fed < 1'000'000; i++) {
                ssize_t n = write(feed, chunk.data(), chunk.size());
                if (n > 0)
                    fed += size_t(n);
                else
                    usleep(10000);
            }
            ASSERT_GE(fed, 1'000'000u) << readFile(sender.err);
        } else {
            args.insert(args.end(), {"--max-bitrate", "20m", big});
            sender = startSender(args);
        }
        ASSERT_TRUE(waitForText(sender.err, "Starting transfer", 20000)) << readFile(sender.err);
        if (c.quietFirst)
            ASSERT_TRUE(waitForQuiet(atReceiver, watchedFrom, 2500, 20000))
                << "the sender never went quiet";
        else
            for (Rx& rx : rxs)
                ASSERT_TRUE(waitForBytes(rx.copy + ".part", 1'000'000, 20000)) << c.name;
        int64_t at = monotonicMs();
        kill(sender.pid, c.sig);
        finish(sender, 10000);
        for (size_t i = 0; i < rxs.size(); i++) {
            rxs[i].status = finish(rxs[i].proc, 20000);
            int64_t took = monotonicMs() - at;
            rxs[i].err = readFile(rxs[i].proc.err);
            EXPECT_EQ(rxs[i].status, 4) << rxs[i].err;
            EXPECT_NE(rxs[i].err.find(c.says), std::string::npos) << rxs[i].err;
            EXPECT_LT(took, c.maxMs) << rxs[i].err;
            printf("%s: receiver %zu ended %lld ms after the signal\n", c.name, i + 1,
                   (long long)took);
        }
        // The last datagrams are in the capture once the receivers have ended.
        for (size_t i = 0; i < rxs.size(); i++) {
            std::string from = "10.9.0." + std::to_string(i + 2);
            int leaves = countSince(atSender, from.c_str(), 9001, at);
            EXPECT_GE(leaves, c.minLeaves) << rxs[i].err;
            EXPECT_LE(leaves, c.maxLeaves) << rxs[i].err;
        }
        if (feed >= 0)
            close(feed);
    }
}

// A receiver that gives up ends its output filter with everything the filter started: on every
// way out, whether or not the stream began, whether the filter hangs in its input or its end.
TEST_F(Stop, GivingUpEndsTheWholeOutputFilter) {
    enum Sender { NONE, SMALL_STREAM, IN_ADMISSION };
    struct Case {
        const char* name;
        Sender sender;
        std::vector<std::string> args;
        bool stopReceiver; // SIGTERM once it joined
        int status;
        const char* says;
    } cases[] = {
        {"no sender within --timeout", NONE, {"--timeout", "2"}, false, 4, "no sender heard"},
        {"a filter that never takes the end",
         SMALL_STREAM,
         {"--timeout", "3"},
         false,
         2,
         "did not take the stream's end within 3 s"},
        {"the same with --loop",
         SMALL_STREAM,
         {"--loop", "--timeout", "3"},
         false,
         2,
         "did not take the stream's end within 3 s"},
        {"SIGTERM once joined", IN_ADMISSION, {"--timeout", "20"}, true, 4, "interrupted"},
    };
    std::string script = stallingFilter();
    std::string input = makeInput(20'000, 96);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::string pidFile = tempPath("filter-pids");
        unlink(pidFile.c_str());
        Rx& rx =
            startReceive(addReceiver(1),
                         plus({"--no-progress", "--pipe", "sh " + script + " " + pidFile}, c.args));
        std::vector<pid_t> pids = filterPids(pidFile);
        ASSERT_EQ(pids.size(), 2u) << readFile(rx.proc.err);
        if (c.sender == SMALL_STREAM)
            sender = startSender({"--nokbd", "--min-receivers", "1", "--max-wait", "10", input});
        if (c.sender == IN_ADMISSION)
            sender = startSender({"--nokbd", "--min-receivers", "2", "--max-wait", "30", input});
        if (c.stopReceiver) {
            ASSERT_TRUE(waitForText(rx.proc.err, "joined", 20000)) << readFile(rx.proc.err);
            kill(rx.proc.pid, SIGTERM);
        }
        rx.status = finish(rx.proc, 30000);
        rx.err = readFile(rx.proc.err);
        EXPECT_EQ(rx.status, c.status) << rx.err;
        EXPECT_NE(rx.err.find(c.says), std::string::npos) << rx.err;
        EXPECT_EQ(survivors(pids), std::vector<pid_t>{}) << "filter processes left running";
        if (c.sender != NONE) {
            kill(sender.pid, SIGTERM);
            finish(sender, 10000);
        }
    }
}

// The sender's input filter, stalled, is ended with everything it started when the sender is
// ended by a signal (plain: the default action; keyed: the abort still goes out) or gives up for
// want of receivers.
TEST_F(Stop, SenderEndsItsWholeInputFilter) {
    struct Case {
        const char* name;
        bool keyed;
        int sig; // 0: the receiver gives up, then the sender
        int senderStatus;
        const char* receiverSays;
    } cases[] = {
        {"plain, SIGTERM", false, SIGTERM, 128 + SIGTERM, "has been silent for 3 s"},
        {"keyed, SIGINT", true, SIGINT, 128 + SIGINT, "the sender stopped: interrupted"},
        {"every receiver gone", false, 0, 1, "has been silent for 3 s"},
    };
    std::string script = stallingFilter();
    std::string input = makeInput(20'000, 97);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::vector<std::string> key = keyArgs(c.keyed);
        Rx& rx = startReceive(addReceiver(1), plus({"--timeout", "3", "--no-progress"}, key));
        std::string pidFile = tempPath("filter-pids");
        unlink(pidFile.c_str());
        sender = startSender(plus({"--nokbd", "--min-receivers", "1", "--max-wait", "10", "--pipe",
                                   "sh " + script + " " + pidFile, input},
                                  key));
        std::vector<pid_t> pids = filterPids(pidFile);
        ASSERT_EQ(pids.size(), 2u) << readFile(sender.err);
        if (c.sig)
            kill(sender.pid, c.sig);
        EXPECT_EQ(finish(sender, 20000), c.senderStatus) << readFile(sender.err);
        EXPECT_EQ(survivors(pids), std::vector<pid_t>{}) << "filter processes left running";
        rx.status = finish(rx.proc, 20000);
        rx.err = readFile(rx.proc.err);
        EXPECT_EQ(rx.status, 4) << rx.err;
        EXPECT_NE(rx.err.find(c.receiverSays), std::string::npos) << rx.err;
    }
}

// --keep-partial keeps a copy of which data arrived, never a .part of a transfer that did not
// begin: stopped while a loop waits for its next transfer, or once joined before any data.
TEST_F(Stop, NoPartOfATransferThatNeverBegan) {
    struct Case {
        const char* name;
        bool loop; // a first transfer completes, then the loop waits
        int status;
        const char* says;
    } cases[] = {
        {"--loop, stopped while waiting", true, 0, "stopped while waiting for the next transfer"},
        {"stopped once joined", false, 4, "interrupted"},
    };
    std::string input = makeInput(300'000, 98);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::string copy = tempPath("kept-copy");
        unlink(copy.c_str());
        std::vector<std::string> args = {"--keep-partial", "--timeout", "20",
                                         "--no-progress",  "--file",    copy};
        if (c.loop)
            args.push_back("--loop");
        Rx& rx = startReceive(addReceiver(1), args);
        if (c.loop) {
            sender = startSender({"--nokbd", "--min-receivers", "1", "--max-wait", "10", input});
            EXPECT_EQ(finish(sender, 30000), 0) << readFile(sender.err);
            ASSERT_TRUE(readFile(copy) == readFile(input));
            // The next transfer's output is open once the loop says it waits again.
            for (int i = 0;
                 i < 2000 && occurrences(readFile(rx.proc.err), "waiting for a sender") < 2; i++)
                usleep(10000);
            ASSERT_EQ(occurrences(readFile(rx.proc.err), "waiting for a sender"), 2)
                << readFile(rx.proc.err);
        } else {
            sender = startSender({"--nokbd", "--min-receivers", "2", "--max-wait", "30", input});
            ASSERT_TRUE(waitForText(rx.proc.err, "joined", 20000)) << readFile(rx.proc.err);
        }
        kill(rx.proc.pid, SIGTERM);
        rx.status = finish(rx.proc, 20000);
        rx.err = readFile(rx.proc.err);
        EXPECT_EQ(rx.status, c.status) << rx.err;
        EXPECT_NE(rx.err.find(c.says), std::string::npos) << rx.err;
        EXPECT_EQ(access((copy + ".part").c_str(), F_OK), -1) << "a .part of nothing";
        if (c.loop)
            EXPECT_TRUE(readFile(copy) == readFile(input)) << "the last copy stays";
        else {
            kill(sender.pid, SIGTERM);
            finish(sender, 10000);
        }
    }
}
