// A keyed transfer recorded by a host without the key and played back later, with the original
// addresses, ports and timing: no waiting receiver takes the old stream or gives up on its
// length, and a live sender's admission racing the playback admits everyone.
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>

#include "e2e/receivers.h"
#include "e2e/replay.h"
#include "seal/seal.h"

static const char SENDER[] = "10.9.0.1";

// A file system smaller than the replayed stream, in a mount namespace of the test process's
// own: the programs it starts share it, nothing outside sees it, and it goes with the process.
// Made before any thread starts.
struct PrivateSmallDisk {
    std::string dir = tempPath("small-disk");
    bool mounted = false;
    explicit PrivateSmallDisk(const std::string& size) {
        mkdir(dir.c_str(), 0700);
        mounted = unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~PrivateSmallDisk() {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
};

// The sealed header's session, or 0 for a datagram that is not sealed.
static uint64_t sessionOf(const Captured& c) {
    SealHeader h;
    return sealReadHeader(asBytes(c.payload), &h) ? h.session : 0;
}

static bool fromSender(const Captured& c) {
    return c.src == inet_addr(SENDER) && c.sport == 9001;
}

class Replay : public ReceiverLabTest {
  protected:
    // A whole keyed transfer of `input` from "s" to receivers r1..r3, as a host on the LAN sees
    // it (captured on the sender's host). The sender announces every 50 ms while it waits, at
    // least a second, so the recording holds many announcements.
    std::vector<Captured> recordTransfer(const std::string& key, const std::string& input) {
        // One datagram per packet: a recording of segmentation-offload batches cannot be played
        // back datagram by datagram.
        setenv("BROLVANE_TEST_SEND_PATH", "mmsg", 1);
        rxs.clear();
        for (int i = 1; i <= 3; i++)
            startReceive(addReceiver(i), {"--key", key, "--timeout", "20"});
        Capture capture(lab, "s");
        std::vector<std::string> args = syncArgs(3);
        args.insert(args.end(),
                    {"-H", "50", "--min-wait", "1", "--max-bitrate", "60m", "--key", key, input});
        EXPECT_EQ(send(args), 0) << senderErr;
        capture.stop();
        unsetenv("BROLVANE_TEST_SEND_PATH");
        expectExactCopies(input);
        rxs.clear();
        // From the sender's first word: what came before is the receivers asking for a sender
        // that was still starting, a gap of no use to a replay.
        std::vector<Captured> recording = capture.snapshot();
        auto first = std::find_if(recording.begin(), recording.end(), fromSender);
        recording.erase(recording.begin(), first);
        size_t longest = 0, sessions = 0;
        for (const Captured& c : recording) {
            longest = std::max(longest, c.payload.size());
            sessions += fromSender(c) && sessionOf(c) != 0;
        }
        EXPECT_LE(longest, 1472u) << "a datagram longer than one packet in the recording";
        EXPECT_GT(sessions, readFile(input).size() / 1412) << "the recording misses the stream";
        return recording;
    }
};

// The recording of stream A played back, no sender running, to receivers that each hold stream
// B under the name they write: none takes A, none ends for want of room for A's length. A passive
// receiver cannot challenge the sender: it refuses an announcement whose clock is more than the
// skew bound from its own (its clock set 120 s ahead makes the recording that old); with clocks
// together it may take the replay, but then only whole and verified.
TEST_F(Replay, NoWaitingReceiverTakesAReplayedTransfer) {
    PrivateSmallDisk disk("1m");
    ASSERT_TRUE(disk.mounted) << strerror(errno);
    std::string key = newKey();
    std::string streamA = makeInput(3'000'000, 301), streamB = makeInput(200'000, 302);
    std::vector<Captured> recording = recordTransfer(key, streamA);
    ASSERT_FALSE(HasFailure());
    addAttacker();
    Replayer replayer(lab, "x");
    ASSERT_TRUE(replayer.ok());

    enum Passive { NOT_PASSIVE, CLOCK_AHEAD, CLOCKS_TOGETHER };
    struct Case {
        const char* what;
        int host; // rN at 10.9.0.(N+1): r1..r3 were in the recording
        std::vector<std::string> args;
        bool smallDisk;
        Passive passive;
    } cases[] = {
        {"a plain file", 1, {}, false, NOT_PASSIVE},
        {"--loop", 2, {"--loop"}, false, NOT_PASSIVE},
        {"--sender", 3, {"--sender", SENDER}, false, NOT_PASSIVE},
        {"an address not in the recording", 4, {}, false, NOT_PASSIVE},
        {"a disk smaller than the replayed stream", 5, {}, true, NOT_PASSIVE},
        {"--passive, its clock 120 s ahead", 6, {"--passive"}, false, CLOCK_AHEAD},
        {"--passive, clocks together", 7, {"--passive"}, false, CLOCKS_TOGETHER},
    };
    std::vector<std::unique_ptr<Capture>> seen;
    for (const Case& c : cases) {
        std::string host = "r" + std::to_string(c.host);
        if (c.host > 3)
            addReceiver(c.host);
        std::string name = c.smallDisk ? disk.dir + "/copy" : tempPath(host + ".name");
        ASSERT_TRUE(writeFile(name, readFile(streamB)));
        std::vector<std::string> args = {"--key", key, "--timeout", "10", "--file", name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Seconds added to the receiver's clock where it compares announced clocks (tests only).
        if (c.passive == CLOCK_AHEAD)
            setenv("BROLVANE_TEST_CLOCK_SHIFT", "120", 1);
        startReceive(host, args);
        unsetenv("BROLVANE_TEST_CLOCK_SHIFT");
        seen.push_back(std::make_unique<Capture>(lab, host));
    }

    ReplayLimits limits;
    limits.maxMs = 10000;
    int64_t startMs = monotonicMs();
    uint64_t played = replayer.play(recording, limits);
    int64_t tookMs = monotonicMs() - startMs,
            spanMs = (recording.back().atUs - recording[0].atUs) / 1000;
    EXPECT_EQ(played, recording.size());
    EXPECT_EQ(replayer.failed(), 0u);
    // Played at the pace it was recorded, not in one burst.
    EXPECT_GE(tookMs, spanMs * 9 / 10) << "the recording spans " << spanMs << " ms";
    collect();
    // What each host must have been given: everything the sender sent to the group or to all.
    size_t toAll = 0;
    for (const Captured& c : recording)
        toAll += fromSender(c) && (IN_MULTICAST(ntohl(c.dst)) || (ntohl(c.dst) & 0xff) == 0xff);
    std::string expectedB = readFile(streamB), expectedA = readFile(streamA);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        const Rx& rx = rxs[i];
        SCOPED_TRACE(c.what);
        seen[i]->stop();
        size_t arrived = 0;
        for (const Captured& d : seen[i]->snapshot())
            arrived += fromSender(d);
        EXPECT_GE(arrived, toAll) << "the replay did not reach this receiver's host";
        std::string copy = readFile(rx.copy);
        if (c.passive == CLOCKS_TOGETHER && rx.status == 0) {
            EXPECT_TRUE(copy == expectedA) << copy.size() << " bytes; " << rx.err;
            EXPECT_NE(rx.err.find("; verified;"), std::string::npos) << rx.err;
            continue;
        }
        // Not taken: the copy under the name is still B, and the receiver ends as one that found
        // no sender (4), never as one whose disk is too small (2).
        EXPECT_EQ(rx.status, 4) << rx.err;
        EXPECT_TRUE(copy == expectedB) << "the copy under the name has " << copy.size() << " bytes";
        EXPECT_EQ(rx.err.find("complete:"), std::string::npos);
        if (c.passive == CLOCK_AHEAD) {
            EXPECT_NE(rx.err.find("--max-clock-skew"), std::string::npos) << rx.err;
        }
    }
    printf("replayed %llu datagrams (%zu to every host) in %lld ms to %zu waiting receivers\n",
           (unsigned long long)played, toAll, (long long)tookMs, rxs.size());
}

// The recording played back over and over to three receivers at the recorded addresses that
// look for a sender, and on while a live sender of a new session waits in admission for them:
// the live transfer admits all three and every copy is the live stream.
TEST_F(Replay, LiveAdmissionRacingAReplayAdmitsEveryone) {
    std::string key = newKey();
    std::string streamA = makeInput(3'000'000, 311), streamC = makeInput(3'000'000, 312);
    std::vector<Captured> recording = recordTransfer(key, streamA);
    ASSERT_FALSE(HasFailure());
    uint64_t oldSession = 0;
    for (const Captured& c : recording)
        if (fromSender(c) && sessionOf(c) != 0)
            oldSession = sessionOf(c);
    addAttacker();
    Replayer replayer(lab, "x");
    ASSERT_TRUE(replayer.ok());

    std::vector<std::unique_ptr<Capture>> seen;
    for (int i = 1; i <= 3; i++)
        seen.push_back(std::make_unique<Capture>(lab, "r" + std::to_string(i)));
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread attack([&] {
        ReplayLimits limits;
        limits.stop = &done;
        for (int round = 0; round < 20 && !done.load(); round++) {
            replayer.play(recording, limits);
            rounds++;
        }
    });
    // The receivers look for a sender while the replay runs, and hear at least one whole round of
    // it (announcements, join replies, the stream and its end) before the live sender starts.
    std::vector<int64_t> startedUs;
    for (int i = 1; i <= 3; i++) {
        startedUs.push_back(monotonicMs() * 1000);
        startReceive("r" + std::to_string(i), {"--key", key, "--timeout", "20"});
    }
    int heard = rounds.load() + 2;
    for (int i = 0; i < 2000 && rounds.load() < heard; i++)
        usleep(10000);
    EXPECT_GE(rounds.load(), heard) << "the replay fell behind";
    std::vector<std::string> args = syncArgs(3);
    args.insert(args.end(), {"--max-bitrate", "60m", "--key", key, streamC});
    sender = startSender(args);
    int status = finish(sender, 40000);
    done = true;
    attack.join();
    senderErr = readFile(sender.err);
    collect();
    EXPECT_EQ(status, 0) << senderErr;
    EXPECT_EQ(occurrences(senderErr, "New connection from"), 3) << senderErr;
    expectExactCopies(streamC);
    for (Rx& rx : rxs)
        EXPECT_NE(rx.err.find("; verified;"), std::string::npos) << rx.err;
    EXPECT_EQ(replayer.failed(), 0u);
    // The replay raced the admission: each receiver's host was given the old session's
    // datagrams from the sender's address once the receiver had started.
    for (size_t i = 0; i < seen.size(); i++) {
        seen[i]->stop();
        size_t old = 0;
        for (const Captured& d : seen[i]->snapshot())
            old += fromSender(d) && sessionOf(d) == oldSession && d.atUs >= startedUs[i];
        EXPECT_GT(old, 0u) << "receiver " << i + 1 << " was never offered the old session";
        printf("receiver %zu: %zu datagrams of the old session after its start\n", i + 1, old);
    }
    printf("replayed %llu datagrams during the live transfer\n",
           (unsigned long long)replayer.sent());
}
