// Keyed data sealed beside the sending thread: the same datagrams, in the same order and under
// the same counters, as when the sending thread seals them itself; the flush rules with blocks
// still at the workers; lossy transfers with retransmissions; --crypto-threads.
#include <netinet/udp.h>
#include <sched.h>

#include <map>
#include <set>

#include "e2e/receivers.h"
#include "e2e/replay.h"
#include "governor/governor.h"
#include "governor/governor_internal.h"
#include "senddata/senddata.h"

// ---- The engine on the test thread, sending to a socket on lo ----

// Every datagram received so far; a batch that arrives coalesced (UDP_GRO) is cut up again.
static std::vector<std::vector<uint8_t>> receiveAll(int sock) {
    std::vector<std::vector<uint8_t>> list;
    static uint8_t buf[65536];
    for (;;) {
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[64];
        msghdr msg{};
        msg.msg_iov = &iov, msg.msg_iovlen = 1;
        msg.msg_control = control, msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
        if (n <= 0)
            return list;
        int segment = int(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
                memcpy(&segment, CMSG_DATA(c), sizeof segment);
        for (ssize_t at = 0; at < n; at += segment)
            list.emplace_back(buf + at, buf + std::min(n, at + segment));
    }
}

// A governor clock where time passes only in sleeps and the send queue grows by 3000 bytes a
// query: every sleep counts the blocks still collected or with the seal workers.
static EngineState* watched;
static int64_t fakeNow;
static int fakeQueued, sleeps, sleepsWithBlocksWaiting;
static int64_t fakeNowUs() {
    return fakeNow;
}
static void fakeSleepUs(int64_t us) {
    sleeps++;
    sleepsWithBlocksWaiting += watched->batch.count != 0 || watched->batch.sealingCount != 0;
    fakeNow += us;
    fakeQueued = 0;
}
static int fakeOutputQueue(int, int* bytes) {
    *bytes = fakeQueued;
    fakeQueued += 3000;
    return 0;
}
static const GovernorPlatform fakePlatform = {fakeNowUs, fakeSleepUs, fakeOutputQueue};

class SealWorkersEngine : public testing::Test {
  protected:
    static constexpr uint64_t FIRST_COUNTER = 1000;
    const uint8_t psk[SEAL_KEY_BYTES] = {0x11, 0x22, 0x33, 0x44, 0x55};

    void SetUp() override {
        seal = sealSenderNew(psk);
        ASSERT_EQ(sealSenderNewSession(seal), 0);
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        a.sin_port = htons(9000);
        int big = 8 << 20, on = 1;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof on);
        ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        config.dataMcastAddress = a;
        config.controlMcastAddress = a;
    }
    void TearDown() override {
        stop();
        close(rx);
        sealSenderFree(seal);
        unsetenv(SEND_PATH_VARIABLE);
        setGovernorPlatform(nullptr);
    }
    void stop() {
        if (!st)
            return;
        close(st->engineSocket);
        freeEngineState(st);
        releaseDataRing(&ring);
        st = nullptr;
    }
    // A fresh engine on `path` with `workers` seal workers, sealing from FIRST_COUNTER on under
    // the same session key each time.
    void start(const char* path, uint32_t flags, int workers) {
        stop();
        setenv(SEND_PATH_VARIABLE, path, 1);
        config.blockSize = 1000;
        config.defaultSliceSize = 130;
        config.maxSliceSize = 1024;
        config.rehelloOffset = 50;
        config.fec_stripes = 8;
        config.fec_redundancy = 2;
        config.flags = flags;
        config.seal = seal;
        config.cryptoThreads = workers;
        seal->own.counter = FIRST_COUNTER;
        ring = DataRing{};
        initDataRing(&ring, config.blockSize);
        st = initEngineState(&ring, socket(AF_INET, SOCK_DGRAM, 0), &config, nullptr, nullptr);
        startSealWorkers(st);
    }
    // A slice of `bytes` (a short last block, as the end of a stream has it) cut from more input.
    Slice* slice(int32_t bytes) {
        uint32_t more = uint32_t(bytes) + 20000;
        for (uint32_t i = 0; i < more; i++)
            ring.base[(pcRingProducerIndex(ring.receiveRing) + i) % ring.size] = uint8_t(i * 7);
        pcRingConsume(ring.freeMemRing, more);
        pcRingProduce(ring.receiveRing, more);
        Slice* s = makeSlice(st, 0);
        s->byteCount = bytes;
        return s;
    }
    // The counters of the envelopes, in arrival order, each opened under the sender's key.
    std::vector<uint64_t> openedCounters(const std::vector<std::vector<uint8_t>>& wire) {
        SealKey k{};
        EXPECT_EQ(sealKeyDerive(&k, psk, sealSenderSession(seal), SEAL_SENDER_PARTY, true), 0);
        std::vector<uint64_t> counters;
        for (std::vector<uint8_t> d : wire) {
            SealHeader h;
            EXPECT_TRUE(sealReadHeader(d, &h));
            EXPECT_GE(sealOpen(&k, d), 0) << "counter " << h.counter;
            counters.push_back(h.counter);
        }
        sealKeyFree(&k);
        return counters;
    }

    SealSender* seal = nullptr;
    SenderConfig config{};
    DataRing ring{};
    EngineState* st = nullptr;
    int rx = -1;
};

// Announcements carry the sender's clock: only their envelope headers (with the counter) must
// agree between two runs.
static bool sameWire(const std::vector<std::vector<uint8_t>>& a,
                     const std::vector<std::vector<uint8_t>>& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        bool announce = a[i].size() > 2 && a[i][2] == SEAL_KIND_ANNOUNCE;
        if (announce ? !std::equal(a[i].begin(), a[i].begin() + SEAL_HEADER_SIZE, b[i].begin())
                     : a[i] != b[i])
            return false;
    }
    return true;
}

// On every path and through every place a pass sends what it collected (a short last block,
// FEC blocks after data, an announcement within a pass, a retransmission, a rate governor that
// waits), workers put on the wire the very datagrams the sending thread sealed itself, under
// consecutive counters that all open.
TEST_F(SealWorkersEngine, SameDatagramsAsSealingOnTheSendingThread) {
    struct Case {
        const char* name;
        const char* path;
        uint32_t flags;
        int32_t bytes;
        std::vector<int> missing; // for a retransmission pass after the first one
        const char* rate;         // a maximum bit rate on a clock that moves only in sleeps
    } cases[] = {
        {"130 blocks and a short one, offload", "gso", 0, 129500, {}, nullptr},
        {"130 blocks and a short one, sendmmsg", "mmsg", 0, 129500, {}, nullptr},
        {"data then FEC", "gso", CFG_FEC, 100000, {}, nullptr},
        {"announcement before block 50", "gso", CFG_STREAMING, 100000, {}, nullptr},
        {"retransmission", "mmsg", 0, 129500, {0, 3, 7, 8, 81, 100, 129}, nullptr},
        {"a governor that waits", "gso", 0, 129500, {}, "2M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> reference;
        for (int workers : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << workers << " workers");
            start(c.path, c.flags, workers);
            ASSERT_EQ(st->sealWorkers.count, workers);
            void* g = nullptr;
            if (c.rate) {
                setGovernorPlatform(&fakePlatform);
                watched = st, fakeNow = 0, fakeQueued = 0, sleeps = 0;
                sleepsWithBlocksWaiting = 0;
                config.governorCount = 0;
                g = attachGovernor(&config, &maxBitrateGovernor);
                maxBitrateGovernor.setProperty(g, "maxBitrate", c.rate);
            }
            Slice* s = slice(c.bytes);
            ASSERT_EQ(transmitSlice(st, s, 0), PASS_COMPLETE);
            std::vector<std::vector<uint8_t>> wire = receiveAll(rx);
            if (!c.missing.empty()) {
                for (int b : c.missing)
                    bitmapSet(s->missingBlocks, b);
                ASSERT_EQ(transmitSlice(st, s, 1), PASS_COMPLETE);
                std::vector<std::vector<uint8_t>> again = receiveAll(rx);
                EXPECT_EQ(again.size(), c.missing.size());
                wire.insert(wire.end(), again.begin(), again.end());
            }
            if (c.rate) {
                EXPECT_GT(sleeps, 5);
                EXPECT_EQ(sleepsWithBlocksWaiting, 0);
                config.governorCount = 0;
                setGovernorPlatform(nullptr);
                free(g);
            }
            EXPECT_EQ(st->batch.sealingCount, 0) << "nothing left with the workers";
            std::vector<uint64_t> counters = openedCounters(wire);
            ASSERT_FALSE(counters.empty());
            for (size_t i = 0; i < counters.size(); i++)
                ASSERT_EQ(counters[i], FIRST_COUNTER + i) << "datagram " << i;
            if (reference.empty())
                reference = wire;
            EXPECT_TRUE(sameWire(wire, reference)) << wire.size() << " datagrams";
        }
    }
}

// The count follows the cores this thread may run on unless the option gives it; no key, none.
TEST(SealWorkersWanted, FollowsTheCoresOrTheOption) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int cores = CPU_COUNT(&all);
    SenderConfig c{};
    const uint8_t psk[SEAL_KEY_BYTES] = {1, 2, 3};
    SealSender* keyed = sealSenderNew(psk);
    struct Case {
        SealSender* seal;
        int option;
        int expected;
    } cases[] = {
        {nullptr, -1, 0},
        {nullptr, 3, 0},
        {keyed, 0, 0},
        {keyed, 3, 3},
        {keyed, CRYPTO_THREADS_LIMIT, CRYPTO_THREADS_LIMIT},
        {keyed, -1, std::min(std::max(cores - 1, 0), DEFAULT_SEAL_WORKERS_MAX)},
    };
    for (const Case& k : cases) {
        c.seal = k.seal;
        c.cryptoThreads = k.option;
        EXPECT_EQ(sealWorkersWanted(&c), k.expected) << k.option;
    }
    // On one core, none.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &all)) {
            CPU_SET(i, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    c.seal = keyed;
    c.cryptoThreads = -1;
    int onOneCore = sealWorkersWanted(&c);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(onOneCore, 0);
    sealSenderFree(keyed);
}

// ---- Whole programs ----

class KeyedWorkers : public ReceiverLabTest {};

// Keyed transfers to three receivers that each lose 5 % of what arrives, with seal workers, with
// the sending thread sealing, and by default on one core (no worker): exact copies, blocks
// resent, and no counter of the sender's key seen twice on the wire (a retransmitted block is
// sealed afresh).
TEST_F(KeyedWorkers, LossyTransfersGiveExactCopiesUnderFreshCounters) {
    const std::string workersLine = "Sealing data blocks on 2 threads beside the sending thread\n";
    struct Case {
        const char* name;
        std::vector<std::string> threads; // the option, if any
        bool oneCore;                     // the sender may run on one core only
        bool workers;
    } cases[] = {
        {"two seal workers", {"--crypto-threads", "2"}, false, true},
        {"on the sending thread", {"--crypto-threads", "0"}, false, false},
        {"one core, by default", {}, true, false},
    };
    std::string key = newKey();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::string input = makeInput(3'000'000, 91);
        startReceiversUnderLoss(3, {"--timeout", "20", "--key", key}, 5);
        Capture capture(lab, "r1");
        std::string log = tempPath("workers.log");
        unlink(log.c_str());
        std::vector<std::string> args = syncArgs(3);
        args.insert(args.end(), {"--key", key, "--log", log});
        args.insert(args.end(), c.threads.begin(), c.threads.end());
        args.push_back(input);
        // The sender inherits the affinity of the thread that starts it.
        cpu_set_t all, one;
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE && CPU_COUNT(&one) == 0; i++)
            if (CPU_ISSET(i, &all))
                CPU_SET(i, &one);
        if (c.oneCore) {
            ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        }
        sender = startSender(args);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_EQ(finish(sender, 90000), 0) << readFile(sender.err);
        senderErr = readFile(sender.err);
        collect();
        capture.stop();
        expectExactCopies(input);
        for (Rx& rx : rxs)
            EXPECT_GT(countBefore(rx.err, "resends asked"), 0) << rx.err;
        EXPECT_EQ(readFile(log).find("Sealing data blocks on") != std::string::npos, c.workers)
            << readFile(log);
        if (c.workers) {
            EXPECT_NE(readFile(log).find(workersLine), std::string::npos) << readFile(log);
        }
        // The join reply is the one envelope sent again unchanged (by design: its first copy
        // was lost); every other envelope of the sender's party has a counter of its own.
        std::map<uint64_t, std::set<uint64_t>> seen; // session: counters
        size_t envelopes = 0, repeated = 0;
        for (const Captured& d : capture.snapshot()) {
            SealHeader h;
            if (d.sport != 9001 || !sealReadHeader(asBytes(d.payload), &h) ||
                h.party != SEAL_SENDER_PARTY || h.kind == SEAL_KIND_REPLY)
                continue;
            envelopes++;
            repeated += !seen[h.session].insert(h.counter).second;
        }
        EXPECT_EQ(repeated, 0u);
        EXPECT_GT(envelopes, 3'000'000u / 1412) << "the capture saw the whole stream";
    }
    unsetenv("BROLVANE_TEST_SEND_PATH");
}

TEST_F(KeyedWorkers, CryptoThreadsOption) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--crypto-threads", "17"}, 1, "--crypto-threads 17: it must lie between 0 and 16\n"},
        {{"--crypto-threads", "-1"}, 1, "--crypto-threads -1: it must lie between 0 and 16\n"},
        {{"--crypto-threads=16", "--help"}, 0, ""},
        {{"--crypto-threads", "0", "--help"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BROLVANE_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = runProgram(argv, 10000);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
    }
}
