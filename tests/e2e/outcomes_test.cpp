// What the sender knows of every receiver's outcome: refusals told and listed, declines told and
// listed, each admitted receiver's outcome in the summary, and datagrams that are neither a join,
// a leave nor a start not holding off a plain admission's start.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "e2e/receivers.h"
#include "e2e/replay.h"
#include "protocol/protocol.h"
#include "seal/seal.h"

using Clock = std::chrono::steady_clock;

class Outcomes : public ReceiverLabTest {
  protected:
    // The join replies the sender sent to `to` (network byte order) among what host "s" sent.
    static std::vector<JoinReplyFields> repliesTo(Capture& cap, const char* to) {
        std::vector<JoinReplyFields> list;
        cap.each([&](const Captured& c) {
            JoinReplyFields f{};
            if (c.src == inet_addr("10.9.0.1") && c.dst == inet_addr(to) &&
                readOpcode(asBytes(c.payload)) == MSG_JOIN_REPLY &&
                readJoinReply(asBytes(c.payload), &f))
                list.push_back(f);
        });
        return list;
    }

    // The slot the sender gave the address, from its "New connection" line; -1 when none.
    int slotOf(const std::string& address) {
        size_t at = senderErr.find("New connection from " + address + "  (#");
        if (at == std::string::npos)
            return -1;
        return atoi(senderErr.c_str() + at + address.size() + 24);
    }

    // Waits until the sender's standard error holds `text` (at most timeoutMs); the time it was
    // seen, or nothing.
    std::optional<Clock::time_point> seenInSender(const std::string& text, int timeoutMs) {
        for (int waited = 0; waited <= timeoutMs; waited += 10) {
            if (readFile(sender.err).find(text) != std::string::npos)
                return Clock::now();
            usleep(10000);
        }
        return std::nullopt;
    }
};

// --allow refuses with the join reply of number -1 and capability word 0 (a full table's refusal
// carries the sender's word): the refused receiver ends with status 3 and writes no copy, the
// summary lists it, and a stream of joins from a refused address gets at most one refusal a
// second.
TEST_F(Outcomes, RefusedByAllowIsToldAndListed) {
    addAttacker();
    std::string input = makeInput(1'000'000, 31);
    Capture cap(lab, "s");
    startReceive(addReceiver(1), {"--timeout", "20"});
    startReceive(addReceiver(3), {"--timeout", "20"});
    std::vector<std::string> args = syncArgs(1);
    // Slowed to about 4 s, so that the transfer is still on when the late join comes.
    args.insert(args.end(),
                {"--min-wait", "3", "--max-bitrate", "2M", "--allow", "10.9.0.2", input});
    sender = startSender(args);
    ASSERT_TRUE(seenInSender("New connection from 10.9.0.2", 20000)) << readFile(sender.err);
    Forger forger(lab, "x");
    ASSERT_TRUE(forger.ok());
    std::array<uint8_t, JOIN_SIZE> join;
    writeJoin(join, JoinFields{CAP_NETWORK_ORDER | CAP_EXTENDED, 0});
    // Joins from the attacker's own address, 20 a second for 2 s, while admission goes on.
    for (int i = 0; i < 40; i++) {
        forger.send("10.9.0.50", 9000, "10.9.0.1", 9001, join);
        usleep(50000);
    }
    // During the transfer the return channel's reader refuses it again (one a second at most).
    ASSERT_TRUE(seenInSender("Starting transfer", 20000)) << readFile(sender.err);
    size_t beforeStart = repliesTo(cap, "10.9.0.50").size();
    for (int i = 0; i < 3; i++) {
        forger.send("10.9.0.50", 9000, "10.9.0.1", 9001, join);
        usleep(600000);
    }
    bool stillSending = readFile(sender.err).find("Transfer complete") == std::string::npos;
    EXPECT_EQ(finish(sender, 60000), 0);
    senderErr = readFile(sender.err);
    collect();
    cap.stop();

    EXPECT_EQ(rxs[0].status, 0) << rxs[0].err;
    EXPECT_TRUE(readFile(rxs[0].copy) == readFile(input));
    EXPECT_EQ(rxs[1].status, 3) << rxs[1].err;
    EXPECT_NE(access(rxs[1].copy.c_str(), F_OK), 0) << "a refused receiver wrote a copy";
    for (const char* refused : {"10.9.0.4", "10.9.0.50"}) {
        SCOPED_TRACE(refused);
        std::vector<JoinReplyFields> replies = repliesTo(cap, refused);
        ASSERT_FALSE(replies.empty());
        for (const JoinReplyFields& f : replies) {
            EXPECT_EQ(f.receiverNumber, -1);
            EXPECT_EQ(f.capabilities, 0u);
        }
        EXPECT_EQ(
            occurrences(senderErr, std::string("  ") + refused + " was refused: not in --allow\n"),
            1)
            << senderErr;
    }
    // 40 joins over about 2 s: one refusal a second (a busy machine may stretch the 2 s).
    EXPECT_LE(beforeStart, 6u);
    EXPECT_TRUE(stillSending) << "the transfer ended before the late joins: nothing was shown";
    EXPECT_GE(repliesTo(cap, "10.9.0.50").size(), beforeStart + 1);
    EXPECT_LE(repliesTo(cap, "10.9.0.50").size(), beforeStart + 3);
    EXPECT_NE(senderErr.find("1 of 1 receivers confirmed\n  10.9.0.2 (#0) confirmed\n"),
              std::string::npos)
        << senderErr;
}

// A keyed receiver beside a plain sender, and a host sending datagrams of no known command 20
// times a second: neither holds off the start that --min-receivers 1 --min-wait 1 asks for once
// the plain receiver joined. The sender names the keyed receiver once and says "Unexpected
// command" at most once a second per address.
TEST_F(Outcomes, StrayDatagramsDoNotHoldThePlainStart) {
    addAttacker();
    std::string key = newKey();
    std::string input = makeInput(500'000, 32);
    startReceive(addReceiver(1), {"--key", key, "--timeout", "40"});
    sender = startSender({"--nokbd", "--min-receivers", "1", "--min-wait", "1", "--max-wait", "40",
                          "-T", "60", input});
    ASSERT_TRUE(seenInSender("uses a key", 20000)) << readFile(sender.err);
    std::atomic<bool> stop{false};
    std::atomic<int> stray{0};
    std::thread flood([&] {
        Forger forger(lab, "x");
        const uint8_t odd[] = {0x00, 0x99, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 600 && !stop.load(); i++) {
            forger.send("10.9.0.50", 9000, "10.9.0.1", 9001, odd);
            stray++;
            usleep(50000);
        }
    });
    while (stray.load() < 10)
        usleep(10000);
    auto floodStart = Clock::now();
    startReceive(addReceiver(2), {"--timeout", "40"});
    auto joined = seenInSender("New connection from 10.9.0.3", 20000);
    auto started = seenInSender("Starting transfer", 30000);
    stop = true;
    flood.join();
    ASSERT_TRUE(joined && started) << readFile(sender.err);
    // Restarted by every stray datagram, the wait would end only at --max-wait (40 s).
    EXPECT_LT(*started - *joined, std::chrono::seconds(8));
    EXPECT_EQ(finish(sender, 60000), 0);
    senderErr = readFile(sender.err);
    kill(rxs[0].proc.pid, SIGTERM);
    collect();
    EXPECT_EQ(rxs[1].status, 0) << rxs[1].err;
    EXPECT_TRUE(readFile(rxs[1].copy) == readFile(input));
    EXPECT_EQ(
        occurrences(senderErr, "a receiver at 10.9.0.2 uses a key: give this sender --key too\n"),
        1)
        << senderErr;
    EXPECT_LT(senderErr.find("uses a key"), senderErr.find("Starting transfer")) << senderErr;
    long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(*started - floodStart).count() + 2;
    int unexpected = occurrences(senderErr, "Unexpected command 9900\n"); // as the opcode prints
    EXPECT_GE(unexpected, 1) << senderErr;
    EXPECT_LE(unexpected, seconds) << senderErr;
    EXPECT_EQ(occurrences(senderErr, "Unexpected command 01b7"), 0) << senderErr;
}

// Every admitted receiver is in the summary with what became of it, and what the summary says
// matches the receiver's own end: plain, one confirms (its copy exact), one leaves, one goes
// silent and is dropped; keyed, each confirms after comparing the digest ("verified").
TEST_F(Outcomes, SummaryOutcomeMatchesEachReceiver) {
    std::string input = makeInput(1456 * 130 * 6, 33);
    std::vector<Proc> peers;
    std::vector<std::string> copies;
    std::vector<std::vector<std::string>> extra = {
        {}, {"--leave-after-slices", "1"}, {"--silent-after", "2"}};
    for (int i = 1; i <= 3; i++) {
        copies.push_back(tempPath("copy" + std::to_string(i)));
        std::vector<std::string> args = {"--output", copies.back(), "--duration", "60000"};
        args.insert(args.end(), extra[size_t(i - 1)].begin(), extra[size_t(i - 1)].end());
        peers.push_back(startPeer(addReceiver(i), args));
    }
    std::vector<std::string> args = syncArgs(3);
    // Few enough retries to drop the silent one in seconds, enough for a loaded machine.
    args.insert(args.end(), {"--retries-until-drop", "20", input});
    EXPECT_EQ(send(args), 0) << senderErr;
    std::vector<int> status;
    for (Proc& p : peers)
        status.push_back(finish(p, 30000));
    EXPECT_EQ(status[0], 0);
    EXPECT_TRUE(readFile(copies[0]) == readFile(input));
    EXPECT_NE(readFile(copies[1]).size(), readFile(input).size());
    struct Row {
        const char* address;
        const char* outcome;
    } rows[] = {{"10.9.0.2", "confirmed"},
                {"10.9.0.3", "did not confirm: left"},
                {"10.9.0.4", "did not confirm: dropped as silent"}};
    for (const Row& row : rows) {
        int slot = slotOf(row.address);
        ASSERT_GE(slot, 0) << senderErr;
        EXPECT_EQ(occurrences(senderErr, std::string("  ") + row.address + " (#" +
                                             std::to_string(slot) + ") " + row.outcome + "\n"),
                  1)
            << senderErr;
    }
    EXPECT_NE(senderErr.find("; 1 of 3 receivers confirmed\n"), std::string::npos) << senderErr;

    resetLab();
    rxs.clear();
    std::string key = newKey();
    startReceivers(2, {"--key", key, "--timeout", "20"});
    args = syncArgs(2);
    args.insert(args.end(), {"--key", key, input});
    EXPECT_EQ(send(args), 0) << senderErr;
    expectExactCopies(input);
    for (const char* address : {"10.9.0.2", "10.9.0.3"}) {
        int slot = slotOf(address);
        EXPECT_EQ(occurrences(senderErr, std::string("  ") + address + " (#" +
                                             std::to_string(slot) + ") confirmed and verified\n"),
                  1)
            << senderErr;
    }
}

// Keyed: a receiver that declines before it joins (no room, an output it cannot open) tells the
// sender in a sealed decline; the sender prints one line each, however often it comes, and lists
// it in the summary. An admitted receiver whose copy fails its check says so after the end and is
// listed as having rejected its copy. A receiver with another key file is named once. The
// declines are sealed here as a receiver seals them, under a party key of the announced session.
TEST_F(Outcomes, KeyedDeclinesAndAnotherKeyAreNamed) {
    addAttacker();
    std::string key = newKey(), otherKey = newKey();
    std::string input = makeInput(500'000, 34);
    startReceive(addReceiver(1), {"--key", key, "--timeout", "30"});
    startReceive(addReceiver(2), {"--key", otherKey, "--timeout", "5"});
    Capture cap(lab, "x");
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--min-wait", "4", "--max-bitrate", "2M", "--key", key, input});
    sender = startSender(args);
    uint64_t session = 0;
    for (int i = 0; i < 2000 && session == 0; i++) {
        cap.each([&](const Captured& c) {
            SealHeader h;
            if (c.src == inet_addr("10.9.0.1") && sealReadHeader(asBytes(c.payload), &h) &&
                h.kind == SEAL_KIND_ANNOUNCE)
                session = h.session;
        });
        usleep(10000);
    }
    ASSERT_NE(session, 0u);
    uint8_t psk[SEAL_KEY_BYTES];
    char why[256];
    ASSERT_EQ(sealLoadKeyFile(key.c_str(), psk, why, sizeof why), 0) << why;
    struct Forged {
        const char* from;
        uint64_t party;
        uint8_t reason;
        uint64_t a, b;
    } declines[] = {{"10.9.0.50", 0x1234567, 1, 52'000'000, 200'000'000},
                    {"10.9.0.51", 0x7654321, 2, EACCES, 0},
                    {"10.9.0.52", 0x5555555, 9, 0, 0}};
    {
        Forger forger(lab, "x");
        for (const Forged& d : declines) {
            SealKey k{};
            ASSERT_EQ(sealKeyDerive(&k, psk, session, d.party, false), 0);
            std::array<uint8_t, OPCODE_ONLY_SIZE> leave;
            writeOpcodeOnly(leave, MSG_LEAVE);
            uint8_t trailer[SEAL_DECLINE_BYTES] = {d.reason};
            putBig64(trailer + 4, d.a);
            putBig64(trailer + 12, d.b);
            iovec pieces[2] = {{leave.data(), leave.size()}, {trailer, sizeof trailer}};
            uint8_t out[OPCODE_ONLY_SIZE + SEAL_DECLINE_BYTES + SEAL_OVERHEAD];
            // Three times, as a receiver repeats it against loss.
            for (int i = 0; i < 3; i++) {
                ssize_t n = sealGatheredKind(&k, SEAL_KIND_DECLINE, pieces, 2, out);
                ASSERT_GT(n, 0);
                forger.send(d.from, 9000, "10.9.0.1", 9001,
                            std::span<const uint8_t>(out, size_t(n)));
            }
            sealKeyFree(&k);
        }
    }
    // A receiver of its own at 10.9.0.53 joins as a keyed receiver does; once the transfer is
    // on, it says its copy failed its check: the return channel's reader opens that under the
    // party of its slot, and the slot goes at once (not dropped as silent much later).
    SealKey own{};
    ASSERT_EQ(sealKeyDerive(&own, psk, session, 0x9999999, false), 0);
    {
        Forger forger(lab, "x");
        std::array<uint8_t, JOIN_SIZE> join;
        writeJoin(join, JoinFields{CAP_NETWORK_ORDER | CAP_EXTENDED, 0});
        uint8_t challenge[SEAL_CHALLENGE_BYTES] = {1, 2, 3};
        iovec pieces[2] = {{join.data(), join.size()}, {challenge, sizeof challenge}};
        uint8_t out[JOIN_SIZE + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD];
        ssize_t n = sealGatheredKind(&own, SEAL_KIND_JOIN, pieces, 2, out);
        ASSERT_GT(n, 0);
        forger.send("10.9.0.53", 9000, "10.9.0.1", 9001, std::span<const uint8_t>(out, size_t(n)));
        ASSERT_TRUE(seenInSender("Starting transfer", 20000)) << readFile(sender.err);
        std::array<uint8_t, OPCODE_ONLY_SIZE> leave;
        writeOpcodeOnly(leave, MSG_LEAVE);
        uint8_t trailer[SEAL_DECLINE_BYTES] = {3};
        iovec decline[2] = {{leave.data(), leave.size()}, {trailer, sizeof trailer}};
        for (int i = 0; i < 2; i++) {
            n = sealGatheredKind(&own, SEAL_KIND_DECLINE, decline, 2, out);
            ASSERT_GT(n, 0);
            forger.send("10.9.0.53", 9000, "10.9.0.1", 9001,
                        std::span<const uint8_t>(out, size_t(n)));
        }
    }
    sealKeyFree(&own);
    EXPECT_EQ(finish(sender, 60000), 0);
    senderErr = readFile(sender.err);
    collect();
    cap.stop();
    EXPECT_EQ(rxs[0].status, 0) << rxs[0].err;
    int slot = slotOf("10.9.0.53");
    ASSERT_GE(slot, 0) << senderErr;
    EXPECT_EQ(occurrences(senderErr, "\n10.9.0.53 rejected its copy: the SHA-256 differs\n"), 1)
        << senderErr;
    EXPECT_EQ(occurrences(senderErr, "  10.9.0.53 (#" + std::to_string(slot) +
                                         ") did not confirm: rejected its copy: the SHA-256 "
                                         "differs\n"),
              1)
        << senderErr;
    EXPECT_EQ(senderErr.find("Dropping client"), std::string::npos) << senderErr;
    const char* told[] = {"10.9.0.50 declined: 52 MB free, the stream is 200 MB\n",
                          "10.9.0.51 declined: cannot open its output: Permission denied\n",
                          "10.9.0.52 declined (reason 9)\n"};
    for (const char* line : told) {
        // Once as it came, once in the summary (indented).
        EXPECT_EQ(occurrences(senderErr, line), 2) << senderErr;
        EXPECT_EQ(occurrences(senderErr, std::string("  ") + line), 1) << senderErr;
    }
    EXPECT_LT(senderErr.find(told[0]), senderErr.find("Starting transfer")) << senderErr;
    EXPECT_EQ(occurrences(senderErr, "Datagrams from 10.9.0.3 do not open under this sender's "
                                     "key: a receiver there with another key file, or forged "
                                     "datagrams\n"),
              1)
        << senderErr;
    EXPECT_NE(senderErr.find("1 of 2 receivers confirmed\n"), std::string::npos) << senderErr;
    EXPECT_EQ(occurrences(senderErr, "  10.9.0.2 (#" + std::to_string(slotOf("10.9.0.2")) +
                                         ") confirmed and verified\n"),
              1)
        << senderErr;
}
