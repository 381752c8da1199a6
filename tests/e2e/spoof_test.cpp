// A keyed receiver and a copy of the live sender's announcement sent first from another address
// by a host without the key: the receiver still joins the live sender once that one announces,
// takes part and ends with an exact copy.
#include <signal.h>

#include "e2e/receivers.h"
#include "e2e/replay.h"
#include "log/log.h"
#include "protocol/protocol.h"
#include "seal/seal.h"

// True while the process runs (a zombie has ended; only its parent's wait is missing).
static bool running(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t name = stat.rfind(')');
    return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] != 'Z' &&
           stat[name + 2] != 'X';
}

class Spoof : public ReceiverLabTest {};

// r1 hears no announcement of the sender (10.9.0.1) until it has taken the copy from 10.9.0.50
// and joined there; then the sender's own announcements reach it.
TEST_F(Spoof, CopiedAnnouncementFromAnotherAddressDoesNotKeepAReceiverOut) {
    std::string key = newKey();
    std::string input = makeInput(500'000, 71);
    addAttacker();
    Forger forger(lab, "x");
    ASSERT_TRUE(forger.ok());
    std::string r1 = addReceiver(1);
    ASSERT_EQ(nft(r1, "add table ip spoof"), 0);
    ASSERT_EQ(nft(r1, "add chain ip spoof in '{ type filter hook input priority 0; }'"), 0);
    ASSERT_EQ(nft(r1, "add rule ip spoof in ip saddr 10.9.0.1 udp sport 9001 @th,80,8 6 drop"), 0);

    Capture onSender(lab, "s");
    std::vector<std::string> args = syncArgs(1);
    args.insert(args.end(), {"--key", key, input});
    sender = startSender(args);
    std::string hello;
    for (int i = 0; i < 2000 && hello.empty(); i++) {
        onSender.each([&](const Captured& c) {
            if (hello.empty() && c.sport == 9001 && c.payload.size() > 2 && c.payload[2] == 6)
                hello = c.payload;
        });
        if (hello.empty())
            usleep(10000);
    }
    ASSERT_FALSE(hello.empty()) << "the sender announced nothing";

    Capture onForger(lab, "x");
    startReceive(r1, {"--key", key, "--timeout", "20"});
    bool joinedThere = false;
    for (int i = 0; i < 200 && !joinedThere; i++) {
        forger.send("10.9.0.50", 9001, "10.9.0.2", 9000, asBytes(hello));
        usleep(50000);
        onForger.each([&](const Captured& c) {
            joinedThere = joinedThere || (c.src == inet_addr("10.9.0.2") && c.dport == 9001);
        });
    }
    ASSERT_TRUE(joinedThere) << "r1 never took the copy";
    ASSERT_EQ(nft(r1, "delete table ip spoof"), 0);

    EXPECT_EQ(finish(sender, 60000), 0);
    senderErr = readFile(sender.err);
    collect();
    expectExactCopies(input);
}

// An admitted receiver whose sender went silent: announcements of another session, as a
// recording holds them (authentic, each fresh, from the sender's address), are not the sender
// speaking, so the receiver still ends at its --timeout.
TEST_F(Spoof, AnnouncementsOfAnotherSessionDoNotKeepASilentSenderAlive) {
    std::string key = newKey();
    std::string input = makeInput(100'000, 72);
    addAttacker();
    Forger forger(lab, "x");
    ASSERT_TRUE(forger.ok());
    uint8_t psk[SEAL_KEY_BYTES];
    std::string hex = readFile(key).substr(0, 64);
    ASSERT_EQ(parseHex32(hex.c_str(), psk), 0);
    SealKey old{};
    ASSERT_EQ(sealKeyDerive(&old, psk, 0x0123456789abcdefu, SEAL_SENDER_PARTY, false), 0);
    std::array<uint8_t, HELLO_SIZE> hello;
    writeHello(hello, HelloFields{false, CAP_EXTENDED | CAP_NETWORK_ORDER, 0, 1412});
    uint8_t tail[SEAL_LENGTH_BYTES + SEAL_CLOCK_BYTES] = {};

    Rx& rx = startReceive(addReceiver(1), {"--key", key, "--timeout", "4"});
    pid_t receiver = rx.proc.pid;
    std::vector<std::string> args = syncArgs(2); // waits for a second receiver that never comes
    args.insert(args.end(), {"--key", key, input});
    sender = startSender(args);
    ASSERT_TRUE(waitForText(rxs[0].proc.err, "joined 10.9.0.1", 20000))
        << readFile(rxs[0].proc.err);
    kill(sender.pid, SIGSTOP);
    int64_t stoppedMs = monotonicMs();
    // Bounded: 60 announcements, 250 ms apart, while the receiver runs.
    for (int i = 0; i < 60 && running(receiver); i++) {
        iovec pieces[2] = {{hello.data(), hello.size()}, {tail, sizeof tail}};
        std::vector<uint8_t> env(hello.size() + sizeof tail + SEAL_OVERHEAD);
        ASSERT_EQ(sealGatheredKind(&old, SEAL_KIND_ANNOUNCE, pieces, 2, env.data()),
                  ssize_t(env.size()));
        forger.send("10.9.0.1", 9001, "10.9.0.2", 9000, env);
        usleep(250000);
    }
    int64_t endedAfterMs = monotonicMs() - stoppedMs;
    collect(1000);
    kill(sender.pid, SIGCONT);
    kill(sender.pid, SIGKILL);
    finish(sender, 10000);
    sealKeyFree(&old);
    EXPECT_EQ(rxs[0].status, 4) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find("has been silent for 4 s"), std::string::npos) << rxs[0].err;
    EXPECT_LT(endedAfterMs, 9000) << rxs[0].err;
}
