// Keyed receivers that open data blocks on worker threads (--crypto-threads): the hand-over from
// a worker's open to the receiving thread's replay window, exact copies with and without workers
// and under loss, forged and replayed data blocks dropped with workers on, and the option.
#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "e2e/receivers.h"
#include "e2e/replay.h"
#include "protocol/protocol.h"
#include "seal/seal.h"

using Bytes = std::vector<uint8_t>;

// ---- The envelope layer's hand-over, without a network ----

static const uint8_t PSK[SEAL_KEY_BYTES] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// A sender's key of one session, sealing as the sender does.
struct SenderSide {
    SealKey key{};
    explicit SenderSide(uint64_t session) {
        EXPECT_EQ(sealKeyDerive(&key, PSK, session, SEAL_SENDER_PARTY, false), 0);
    }
    ~SenderSide() { sealKeyFree(&key); }
    Bytes seal(uint8_t kind, const Bytes& plain) {
        Bytes out(plain.size() + SEAL_OVERHEAD);
        iovec piece{const_cast<uint8_t*>(plain.data()), plain.size()};
        EXPECT_EQ(sealGatheredKind(&key, kind, &piece, 1, out.data()), ssize_t(out.size()));
        return out;
    }
    Bytes announce() {
        std::array<uint8_t, HELLO_SIZE> hello;
        writeHello(hello, HelloFields{false, 9, 0, 1412});
        Bytes plain(hello.begin(), hello.end());
        plain.resize(plain.size() + 16);
        putBig64(plain.data() + HELLO_SIZE, SEAL_LENGTH_UNKNOWN);
        putBig64(plain.data() + HELLO_SIZE + 8, 1);
        return seal(SEAL_KIND_ANNOUNCE, plain);
    }
};

static Bytes dataBlock(uint16_t blockNo) {
    Bytes block(DATA_HEADER_SIZE + 64, uint8_t(blockNo));
    std::array<uint8_t, DATA_HEADER_SIZE> header;
    writeDataHeader(header, DataHeader{0, blockNo, 64 * 16});
    std::copy(header.begin(), header.end(), block.begin());
    return block;
}

// The receiving layer following `session` (announced, then taken without a reply).
static void follow(SealReceiver* rx, SenderSide* sender, uint64_t session) {
    Bytes hi = sender->announce();
    std::span<uint8_t> plain;
    ASSERT_EQ(sealReceiverOpen(rx, hi, true, &plain), SEAL_CANDIDATE);
    ASSERT_TRUE(sealReceiverCommit(rx, session));
}

// What a worker does with a datagram the receiving thread handed it: a copy of the followed key.
static ssize_t openOnWorker(const SealReceiver* rx, Bytes& msg) {
    SealKey copy{};
    EXPECT_EQ(sealKeyCopy(&copy, &rx->sender), 0);
    ssize_t n = sealOpen(&copy, msg);
    sealKeyFree(&copy);
    return n;
}

static int take(SealReceiver* rx, Bytes& msg, ssize_t opened, Bytes* plainOut = nullptr) {
    std::span<uint8_t> plain;
    SealExtra extra;
    int result = sealReceiverTakeOpened(rx, msg, opened, &plain, &extra);
    if (plainOut && result == SEAL_OPENED)
        *plainOut = Bytes(plain.begin(), plain.end());
    return result;
}

// Only the followed session's data blocks are handed out; the window is marked only in the
// receiving thread's take, only for what opened, and re-checked there.
TEST(KeyedOpenHandOver, WindowAndSessionAreTheReceivingThreads) {
    SealReceiver* rx = sealReceiverNew(PSK);
    ASSERT_NE(rx, nullptr);
    SenderSide s1(0x1111), s2(0x2222);
    follow(rx, &s1, 0x1111);
    SealKey receiverParty{};
    ASSERT_EQ(sealKeyDerive(&receiverParty, PSK, 0x1111, 77, false), 0);

    // A data block opens on the worker and is taken whole.
    Bytes d1 = s1.seal(SEAL_KIND_MESSAGE, dataBlock(1)), got;
    ASSERT_TRUE(sealReceiverOpensElsewhere(rx, d1));
    EXPECT_EQ(take(rx, d1, openOnWorker(rx, d1), &got), SEAL_OPENED);
    EXPECT_EQ(got, dataBlock(1));

    // What is not the followed session's data block stays on the receiving thread.
    Bytes ack = {0, 0, 0, 0, 0, 1, 0, 0};
    Bytes ownKind(ack.size() + SEAL_OVERHEAD);
    ASSERT_GT(sealMessage(&receiverParty, ack.data(), ack.size(), ownKind.data()), 0);
    struct {
        const char* name;
        Bytes msg;
    } inline_[] = {
        {"the same block again", s1.seal(SEAL_KIND_MESSAGE, dataBlock(1))},
        {"an end with digest", s1.seal(SEAL_KIND_END, Bytes(8 + SEAL_DIGEST_BYTES, 1))},
        {"an abort", s1.seal(SEAL_KIND_ABORT, {1})},
        {"an announcement", s1.announce()},
        {"another session's block", s2.seal(SEAL_KIND_MESSAGE, dataBlock(2))},
        {"a receiver party's message", ownKind},
        {"a plain block", dataBlock(3)},
    };
    // Its first copy (counter 1 of s1) is taken now, so "again" is a replay by the window's look.
    Bytes again = inline_[0].msg;
    EXPECT_EQ(take(rx, again, openOnWorker(rx, again)), SEAL_OPENED);
    for (auto& c : inline_) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(sealReceiverOpensElsewhere(rx, c.msg));
    }

    // Two copies of one block handed out in one batch: the second is a replay at its take.
    Bytes d2 = s1.seal(SEAL_KIND_MESSAGE, dataBlock(4)), d2copy = d2;
    ASSERT_TRUE(sealReceiverOpensElsewhere(rx, d2));
    ASSERT_TRUE(sealReceiverOpensElsewhere(rx, d2copy));
    ssize_t o2 = openOnWorker(rx, d2), o2copy = openOnWorker(rx, d2copy);
    EXPECT_EQ(take(rx, d2, o2), SEAL_OPENED);
    EXPECT_EQ(take(rx, d2copy, o2copy), SEAL_DROPPED);
    EXPECT_EQ(rx->counts.replayed.load(), 1u);

    // Forged blocks: one far ahead of the sender's counter, one altered with the next counter.
    // Neither marks the window: the sender's next blocks are still taken.
    Bytes next = s1.seal(SEAL_KIND_MESSAGE, dataBlock(5));
    Bytes ahead = next, altered = next;
    putBig64(ahead.data() + 20, uint64_t(1) << 40);
    altered.back() ^= 1;
    for (Bytes* forged : {&ahead, &altered}) {
        ASSERT_TRUE(sealReceiverOpensElsewhere(rx, *forged));
        EXPECT_EQ(openOnWorker(rx, *forged), -1);
        EXPECT_EQ(take(rx, *forged, -1), SEAL_DROPPED);
    }
    EXPECT_EQ(rx->counts.unopened.load(), 2u);
    ASSERT_TRUE(sealReceiverOpensElsewhere(rx, next));
    EXPECT_EQ(take(rx, next, openOnWorker(rx, next), &got), SEAL_OPENED);
    EXPECT_EQ(got, dataBlock(5));

    // An announcement sealed as a plain message opens, but is no block: dropped, window unmarked.
    std::array<uint8_t, HELLO_SIZE> hello;
    writeHello(hello, HelloFields{false, 9, 0, 1412});
    Bytes plainHello = s1.seal(SEAL_KIND_MESSAGE, Bytes(hello.begin(), hello.end()));
    ASSERT_TRUE(sealReceiverOpensElsewhere(rx, plainHello));
    EXPECT_EQ(take(rx, plainHello, openOnWorker(rx, plainHello)), SEAL_DROPPED);
    EXPECT_EQ(rx->counts.unopened.load(), 3u);

    // The followed session changes between the hand-out and the take: the block is of another
    // session by then.
    Bytes late = s1.seal(SEAL_KIND_MESSAGE, dataBlock(6));
    ASSERT_TRUE(sealReceiverOpensElsewhere(rx, late));
    ssize_t oLate = openOnWorker(rx, late);
    EXPECT_GT(oLate, 0);
    follow(rx, &s2, 0x2222);
    uint64_t other = rx->counts.otherSession.load();
    EXPECT_EQ(take(rx, late, oLate), SEAL_DROPPED);
    EXPECT_EQ(rx->counts.otherSession.load(), other + 1);
    sealKeyFree(&receiverParty);
    sealReceiverFree(rx);
}

// ---- Whole receivers in the lab ----

class KeyedOpenWorkers : public ReceiverLabTest {
  protected:
    // The process's threads named "rx-open" (the workers); -1 once it has ended.
    static std::vector<std::string> openThreadDirs(pid_t pid) {
        std::vector<std::string> dirs;
        std::string task = "/proc/" + std::to_string(pid) + "/task";
        DIR* d = opendir(task.c_str());
        if (!d)
            return dirs;
        while (dirent* e = readdir(d)) {
            std::string dir = task + "/" + e->d_name;
            if (e->d_name[0] != '.' && readFile(dir + "/comm") == "rx-open\n")
                dirs.push_back(dir);
        }
        closedir(d);
        return dirs;
    }

    // Waits (bounded) until the process has `n` workers; returns the count it saw last.
    static int workersSettleAt(pid_t pid, int n) {
        int seen = -1;
        for (int i = 0; i < 400 && seen != n; i++) {
            seen = int(openThreadDirs(pid).size());
            if (seen != n)
                usleep(5000);
        }
        return seen;
    }

    // Nanoseconds the process's workers have run so far (schedstat's first field).
    static long long workersRunNs(pid_t pid) {
        long long total = 0;
        for (const std::string& dir : openThreadDirs(pid))
            total += atoll(readFile(dir + "/schedstat").c_str());
        return total;
    }

    // Samples every receiver's workers until stopped: the last figure before each one ended.
    struct Sampler {
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::map<pid_t, long long> runNs;
        std::thread thread;
        explicit Sampler(std::vector<pid_t> pids) {
            thread = std::thread([this, pids] {
                for (int i = 0; i < 6000 && !stop.load(); i++) {
                    for (pid_t pid : pids) {
                        long long ns = workersRunNs(pid);
                        std::lock_guard<std::mutex> g(mutex);
                        runNs[pid] = std::max(runNs[pid], ns);
                    }
                    usleep(20000);
                }
            });
        }
        ~Sampler() {
            stop = true;
            thread.join();
        }
    };

    static int usableCores() {
        cpu_set_t cpus;
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    }
};

// Keyed copies with workers, without, and by default, lossless and under loss (where resent
// blocks arrive after later ones): each receiver runs the workers it was given, they open blocks,
// and every copy is exact and checked against the sender's digest. Without a key the option
// starts no worker.
TEST_F(KeyedOpenWorkers, ExactCopiesWithAndWithoutWorkers) {
    int automatic = std::min(std::max(usableCores() - 1, 0), 4);
    struct Case {
        const char* name;
        std::vector<std::string> receiver;
        int lossPercent;
        bool keyed;
        int workers;
    } cases[] = {
        {"two workers", {"--crypto-threads", "2"}, 0, true, 2},
        {"on the receiving thread", {"--crypto-threads", "0"}, 0, true, 0},
        {"one worker, 5 % loss", {"--crypto-threads=1"}, 5, true, 1},
        {"on the receiving thread, 5 % loss", {"--crypto-threads", "0"}, 5, true, 0},
        {"by default, 5 % loss", {}, 5, true, automatic},
        {"without a key", {"--crypto-threads", "2"}, 0, false, 0},
    };
    std::string key = newKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsetenv("BROLVANE_TEST_SEND_PATH");
        resetLab();
        rxs.clear();
        std::string input = makeInput(8'000'000, unsigned(40 + (&c - cases)));
        std::vector<std::string> rargs = {"--timeout", "20"};
        if (c.keyed)
            rargs.insert(rargs.end(), {"--key", key});
        rargs.insert(rargs.end(), c.receiver.begin(), c.receiver.end());
        startReceiversUnderLoss(3, rargs, c.lossPercent);
        std::vector<pid_t> pids;
        for (Rx& rx : rxs) {
            EXPECT_EQ(workersSettleAt(rx.proc.pid, c.workers), c.workers);
            pids.push_back(rx.proc.pid);
        }
        std::vector<std::string> args = syncArgs(3);
        if (c.keyed)
            args.insert(args.end(), {"--key", key});
        args.push_back(input);
        std::map<pid_t, long long> before;
        for (pid_t pid : pids)
            before[pid] = workersRunNs(pid);
        std::map<pid_t, long long> ran;
        {
            Sampler sampler(pids);
            EXPECT_EQ(send(args), 0) << senderErr;
            std::lock_guard<std::mutex> g(sampler.mutex);
            ran = sampler.runNs;
        }
        expectExactCopies(input);
        for (Rx& rx : rxs) {
            if (c.keyed) {
                EXPECT_NE(rx.err.find("; verified;"), std::string::npos) << rx.err;
            }
            if (c.lossPercent > 0) {
                EXPECT_GT(countBefore(rx.err, "resends asked"), 0) << rx.err;
            }
            // 5 700 blocks of 1412 bytes take a worker some milliseconds to open; waiting for
            // batches takes it microseconds.
            if (c.workers > 0) {
                EXPECT_GT(ran[rx.proc.pid] - before[rx.proc.pid], 1'000'000) << rx.err;
            }
        }
    }
    unsetenv("BROLVANE_TEST_SEND_PATH");
}

// The sender's own data blocks, captured from the LAN and sent again, and the same blocks forged:
// with a counter far ahead of the sender's (which would close the replay window to the live
// stream if a failed open marked it) or a byte altered. With workers opening the blocks every
// copy is exact, and each receiver counts what it dropped.
TEST_F(KeyedOpenWorkers, ForgedAndReplayedBlocksAreDroppedWithWorkers) {
    setenv("BROLVANE_TEST_SEND_PATH", "mmsg", 1);
    std::string key = newKey();
    std::string input = makeInput(6'000'000, 52);
    addAttacker();
    startReceivers(3, {"--timeout", "20", "--key", key, "--crypto-threads", "2"});
    for (Rx& rx : rxs)
        EXPECT_EQ(workersSettleAt(rx.proc.pid, 2), 2);
    Forger forger(lab, "x");
    ASSERT_TRUE(forger.ok());
    Capture capture(lab, "s", 40000);
    std::atomic<bool> done{false};
    uint64_t replayed = 0, forged = 0;
    std::thread attack([&] {
        for (int round = 0; !done.load() && round < 4000; round++) {
            int n = 0;
            for (const Captured& c : capture.takeNew()) {
                std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                           c.payload.size());
                SealHeader h;
                if (c.sport != 9001 || c.dport != 9000 || !sealReadHeader(b, &h) ||
                    h.kind != SEAL_KIND_MESSAGE || h.party != SEAL_SENDER_PARTY ||
                    b.size() < 200 || n++ % 4 != 0)
                    continue;
                forger.send(c.src, c.sport, c.dst, c.dport, b);
                // One forgery for every four replays, so that replays taken again would leave
                // the count far below what was sent.
                if (replayed++ % 4 != 0)
                    continue;
                Bytes fake(b.begin(), b.end());
                if (replayed % 8 == 1)
                    putBig64(fake.data() + 20, h.counter + (uint64_t(1) << 40));
                else
                    fake[SEAL_HEADER_SIZE + 40] ^= 0x55;
                forger.send(c.src, c.sport, c.dst, c.dport, fake);
                forged++;
            }
            usleep(5000);
        }
    });
    std::vector<std::string> args = syncArgs(3);
    args.insert(args.end(), {"--max-bitrate", "60m", "--key", key, input});
    sender = startSender(args);
    int status = finish(sender, 90000);
    senderErr = readFile(sender.err);
    done = true;
    attack.join();
    collect();
    capture.stop();
    EXPECT_EQ(status, 0) << senderErr;
    expectExactCopies(input);
    ASSERT_GT(forged, 20u) << "the attack never ran";
    for (Rx& rx : rxs) {
        long dropped = countBefore(rx.err, "did not open under the key");
        // Loss at the receivers' sockets and the last moments before they ended spare a few; a
        // replay that was taken again would leave the count near the forged ones alone.
        EXPECT_GE(dropped, long(replayed + forged) / 2)
            << replayed << " replayed, " << forged << " forged\n"
            << rx.err;
    }
    printf("replayed %llu and forged %llu data blocks; receivers dropped %ld, %ld, %ld\n",
           (unsigned long long)replayed, (unsigned long long)forged,
           countBefore(rxs[0].err, "did not open under the key"),
           countBefore(rxs[1].err, "did not open under the key"),
           countBefore(rxs[2].err, "did not open under the key"));
    unsetenv("BROLVANE_TEST_SEND_PATH");
}

// The number is checked as it is read: anything but 0 to 16 is refused at start, on one line.
TEST(KeyedOpenOption, RefusedUnlessZeroToSixteen) {
    for (const char* value : {"-1", "17", "two", "", "1.5"}) {
        SCOPED_TRACE(value);
        ProgramResult r = runProgram({RECEIVE_BINARY, "--crypto-threads", value}, 10000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, std::string("brolvane-receive: invalid --crypto-threads '") + value +
                             "': give a number of threads from 0 to 16\nTry 'brolvane-receive "
                             "--help' for more information.\n");
    }
}
