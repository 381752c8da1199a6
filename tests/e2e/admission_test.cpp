// Admission end to end: the sender on host s, test peers on receiver hosts.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>

#include "e2e/e2e.h"

// Runs the real sender against scripted peers on a lab network and judges admission from outside:
// by exit status, by the sender's stderr, by the replies the peers print and by the datagrams they
// record. A test usually starts a listening peer before the sender, so that the first announcement
// is not missed, and waits for a reply wherever slot numbers matter. The sender is finished before
// the peers, and their output is read after that. Receiver n has the address 10.9.0.(n+1), the
// sender 10.9.0.1. Several tests compare the whole of stderr, so any new message of the sender
// breaks them.
static const std::string BANNER = std::string("Brolvane ") + BROLVANE_VERSION_TEXT + "\n";

// The file is written on the first call and its path is reused after that, so header() names the
// same file that the sender was given.
static std::string inputFile() {
    static std::string path;
    if (path.empty()) {
        path = tempPath("input");
        writeFile(path, "payload\n");
    }
    return path;
}

// The exact stderr of a sender that has only begun to announce, down to the space after eth0.
// Tests append the lines they expect next; `ctrl` is the address the announcements go to.
static std::string header(const std::string& ctrl) {
    return std::string(BANNER) +
           "Using full duplex mode\nUsing mcast address 234.9.0.1\nBrolvane for " + inputFile() +
           " at 10.9.0.1 on eth0 \nBroadcasting control to " + ctrl + "\n";
}

// The join replies a peer printed (it also reports the transfers it received).
static std::string replies(const Proc& peer) {
    std::string text = readFile(peer.out), lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos + 1);
        // rfind with position 0 can match only at the start of the line, which makes it a prefix
        // test.
        if (line.rfind("reply ", 0) == 0)
            lines += line;
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

static const char HELLO_HEX[] = "05000000"
                                "00000009"
                                "ea090001"
                                "000000000000000000000000"
                                "05b0"
                                "0000";

// A peer with no joins only listens. The admission then ends without a transfer, which counts as
// success: status 0 and nothing on stderr after the header.
TEST_F(LabTest, HelloOnBroadcastAndTimeoutAbandons) {
    Proc peer = startPeer(addReceiver(1), {"--joins", "0"});
    // Taken before the sender starts, so start-up time only adds to the measured second and the
    // lower bound cannot fail because of it.
    int64_t t0 = monotonicMs();
    Proc s = startSender({"--nokbd", "--start-timeout", "1", inputFile()});
    EXPECT_EQ(finish(s, 20000), 0);
    EXPECT_GE(monotonicMs() - t0, 1000);
    EXPECT_EQ(readFile(s.err), header("10.9.0.255"));
    finish(peer, 0);
    auto got = datagrams(peer);
    // Must be an ASSERT: the lines below index got[0], which does not exist if nothing was
    // recorded.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].from, "10.9.0.1:9001");
    EXPECT_EQ(got[0].to, "10.9.0.255");
    EXPECT_EQ(got[0].hex, HELLO_HEX);
}

TEST_F(LabTest, HelloOnRendezvousGroupWithTtl2AndThreeSockets) {
    Proc watcher = startPeer(addReceiver(1), {"--joins", "0", "--group", "224.0.0.1"});
    Proc s = startSender({"--nokbd", "--ttl", "2", "-T", "2", inputFile()});
    // The announcement follows the opening of every socket.
    ASSERT_TRUE(waitForText(watcher.record, " 224.0.0.1 ")) << readFile(s.err);
    // Counted while the sender is still waiting for receivers, since its sockets are gone once it
    // has ended.
    EXPECT_EQ(countSockets(s.pid), 3);
    // Both listeners answer: a join sent to the group and one sent to the broadcast address.
    Proc viaGroup = startPeer(addReceiver(2), {"--sender", "224.0.0.1"});
    ASSERT_TRUE(waitForText(viaGroup.out, "reply ")); // admitted first: slot 0
    // This peer also asks for the start, 300 ms after its reply, so the transfer begins with both
    // receivers admitted.
    Proc viaBroadcast =
        startPeer(addReceiver(3), {"--sender", "10.9.0.255", "--start-after", "300"});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(watcher, 0), finish(viaGroup, 0), finish(viaBroadcast, 0);
    auto got = datagrams(watcher);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].to, "224.0.0.1");
    EXPECT_EQ(got[0].ttl, 2);
    EXPECT_EQ(got[0].hex, HELLO_HEX);
    // The two replies differ only in the slot, so the path a join took has no effect on what the
    // receiver is told.
    EXPECT_EQ(replies(viaGroup), "reply slot=0 blocksize=1456 caps=00000009 data=234.9.0.1\n");
    EXPECT_EQ(replies(viaBroadcast), "reply slot=1 blocksize=1456 caps=00000009 data=234.9.0.1\n");
    EXPECT_NE(readFile(s.err).find("Broadcasting control to 224.0.0.1\n"), std::string::npos);
}

TEST_F(LabTest, JoinRepliesSlotsCapabilitiesAndStartRequest) {
    // One receiver after the other, so that the slots are known (a join is repeated until the
    // sender answers it).
    Proc s = startSender({"--nokbd", "-b", "1024", "-T", "5", inputFile()});
    Proc r1 = startPeer(addReceiver(1), {"--sender", "10.9.0.1", "--joins", "2", "--caps", "1"});
    ASSERT_TRUE(waitForText(r1.out, "reply ")) << readFile(s.err);
    Proc r2 =
        startPeer(addReceiver(2), {"--sender", "10.9.0.1", "--caps", "21", "--start-after", "600"});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(r1, 0), finish(r2, 0);
    // A repeated join keeps its slot and is answered again.
    EXPECT_EQ(replies(r1), "reply slot=0 blocksize=1024 caps=00000009 data=234.9.0.1\n"
                           "reply slot=0 blocksize=1024 caps=00000009 data=234.9.0.1\n");
    EXPECT_EQ(replies(r2), "reply slot=1 blocksize=1024 caps=00000009 data=234.9.0.1\n");
    std::string err = readFile(s.err);
    EXPECT_NE(err.find("New connection from 10.9.0.2  (#0) 00000009\n"), std::string::npos) << err;
    // The sender logs the peer's capabilities with 08 added: 1 becomes 09 and 21 becomes 29
    // (hexadecimal).
    EXPECT_NE(err.find("New connection from 10.9.0.3  (#1) 00000029\n"), std::string::npos) << err;
    // The second search begins just after the first "(#0)", past the first connection line, so it
    // finds a match only if the repeated join was logged as a new connection.
    EXPECT_EQ(err.find("New connection from 10.9.0.2  (#0)", err.find("(#0)") + 1),
              std::string::npos);
    // The transfer keeps the bits that all sides share: 09 & 09 & 29 = 09.
    EXPECT_NE(err.find("Starting transfer: 00000009\n"), std::string::npos) << err;
    bool sawReplyBytes = false;
    for (auto& d : datagrams(r2))
        if (d.len == 32)
            sawReplyBytes =
                d.from == "10.9.0.1:9001" && d.to == "10.9.0.3" &&
                d.hex == "00070000000000010000040000000009ea090001000000000000000000000000";
    EXPECT_TRUE(sawReplyBytes);
}

// The peer's 0 becomes 08 as in the test above, and 09 & 08 = 08: one old receiver lowers the
// capabilities of the whole transfer.
TEST_F(LabTest, ReceiverWithoutExtendedCapability) {
    Proc r1 =
        startPeer(addReceiver(1), {"--sender", "10.9.0.1", "--caps", "0", "--start-after", "200"});
    Proc s = startSender({"--nokbd", "-T", "5", inputFile()});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(r1, 0);
    EXPECT_NE(readFile(s.err).find("Starting transfer: 00000008\n"), std::string::npos);
}

// Once its only receiver has left, the sender must wait on with an empty table until the timeout.
// Comparing all of stderr also proves that no transfer was started.
TEST_F(LabTest, LeaveThenStartTimeout) {
    Proc r1 = startPeer(addReceiver(1), {"--sender", "10.9.0.1", "--leave-after", "100"});
    Proc s = startSender({"--nokbd", "-T", "1", inputFile()});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(r1, 0);
    EXPECT_EQ(readFile(s.err), header("10.9.0.255") +
                                   "New connection from 10.9.0.2  (#0) 00000009\n"
                                   "Disconnecting #0 (10.9.0.2)\n");
}

// A start request ends the admission with a start even when the table is empty. transferOnce then
// prints the "No participants" line and returns 0, whereas a timeout ends without that line.
TEST_F(LabTest, StartRequestWithoutReceivers) {
    // The peer learns the sender from its announcement, so the request cannot come too early.
    Proc r1 = startPeer(addReceiver(1), {"--joins", "0", "--start-after", "0"});
    Proc s = startSender({"--nokbd", "-T", "5", inputFile()});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(r1, 0);
    EXPECT_EQ(readFile(s.err), header("10.9.0.255") + "No participants... exiting\n");
}

TEST_F(LabTest, AutostartAfterRepeatedHellos) {
    Proc r1 = startPeer(addReceiver(1), {"--joins", "0"});
    Proc r2 = startPeer(addReceiver(2), {"--sender", "10.9.0.1"});
    Proc s = startSender({"--nokbd", "--autostart", "2", "-H", "200", inputFile()});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(r1, 0), finish(r2, 0);
    // The first announcement, then one per expired wait; the third repetition starts.
    int hellos = 0;
    // The whole datagram is compared, so anything else the listening peer records is not counted.
    for (auto& d : datagrams(r1))
        hellos += d.hex == HELLO_HEX;
    EXPECT_EQ(hellos, 4);
    EXPECT_NE(readFile(s.err).find("Starting transfer: 00000009\n"), std::string::npos);
}

// The first case has its two receivers at once, but the minimum wait holds the start back for a
// second. The second never reaches five receivers, and the maximum wait starts it with one.
TEST_F(LabTest, MinReceiversAfterMinWaitAndMaxWait) {
    struct Case {
        std::vector<std::string> args;
        int receivers;
        long atLeastMs;
    } cases[] = {
        {{"--min-receivers", "2", "--min-wait", "1"}, 2, 1000},
        {{"--min-receivers", "5", "--max-wait", "1"}, 1, 1000},
    };
    for (const Case& c : cases) {
        std::vector<Proc> peers;
        // Receiver numbers must not repeat between cases: the first case uses 1 and 2, the second
        // 0 + 10 * 1 + 1 = 11.
        for (int i = 1; i <= c.receivers; i++)
            peers.push_back(startPeer(addReceiver(int(peers.size()) + 10 * (&c - cases) + 1),
                                      {"--sender", "10.9.0.1"}));
        int64_t t0 = monotonicMs();
        std::vector<std::string> args = c.args;
        // The timeout of 6 s lies beyond the 5 s limit checked below, so a start that came only
        // from the timeout would fail the test.
        args.insert(args.end(), {"--nokbd", "-T", "6", inputFile()});
        Proc s = startSender(args);
        EXPECT_EQ(finish(s, 10000), 0);
        for (Proc& p : peers)
            finish(p, 0);
        EXPECT_GE(monotonicMs() - t0, c.atLeastMs);
        EXPECT_LT(monotonicMs() - t0, 5000);
        EXPECT_NE(readFile(s.err).find("Starting transfer"), std::string::npos) << readFile(s.err);
    }
}

// An async sender may start with an empty table, which transferOnce refuses otherwise. With no
// receiver to narrow them, its own capabilities 00000029 stand unchanged.
TEST_F(LabTest, AsyncIgnoresJoins) {
    Proc r1 = startPeer(addReceiver(1), {"--sender", "10.9.0.1"});
    Proc s = startSender(
        {"--nokbd", "--async", "--fec", "8x8", "--autostart", "1", "-H", "200", inputFile()});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(r1, 0);
    EXPECT_EQ(replies(r1), "");
    std::string err = readFile(s.err);
    EXPECT_EQ(err.find("New connection"), std::string::npos);
    EXPECT_NE(err.find("Starting transfer: 00000029\n"), std::string::npos) << err;
}

TEST_F(LabTest, PointToPointAnnouncesTheJoiningReceiver) {
    Proc watcher = startPeer(addReceiver(3), {"--joins", "0"});
    Proc s = startSender({"--nokbd", "--pointopoint", "-H", "200", "-T", "5", inputFile()});
    // The start comes 2 s after the first receiver's reply: room for the second receiver to come
    // up, ask and be announced on a loaded machine or under a sanitizer.
    Proc r1 = startPeer(addReceiver(1), {"--sender", "10.9.0.1", "--start-after", "2000"});
    ASSERT_TRUE(waitForText(r1.out, "reply ")) << readFile(s.err); // admitted first: slot 0
    // The second receiver asks once the first holds the slot: announcements name the first.
    auto announced = [&](const std::string& address) {
        // Hex digits 16 to 23 are bytes 8 to 11 of an announcement, the data address: 0a090002 is
        // 10.9.0.2. The size check keeps substr from running on shorter datagrams.
        for (auto& d : datagrams(watcher))
            if (d.hex.size() >= 24 && d.hex.substr(16, 8) == address)
                return true;
        return false;
    };
    // Polls for up to 1000 * 10 ms = 10 s and goes on in either case; if the address never showed
    // up, the checks below decide.
    for (int i = 0; i < 1000 && !announced("0a090002"); i++)
        usleep(10000);
    Proc r2 = startPeer(addReceiver(2), {"--sender", "10.9.0.1"});
    EXPECT_EQ(finish(s, 20000), 0);
    finish(watcher, 0), finish(r1, 0), finish(r2, 0);
    // A join repeated before its reply came (a loaded machine) gets the same reply again.
    auto sameReplies = [](const std::string& all, const std::string& one) {
        // Empty output needs its own test, because 0 % one.size() is 0 and the loop would then
        // accept it.
        if (all.empty() || all.size() % one.size() != 0)
            return false;
        for (size_t at = 0; at < all.size(); at += one.size())
            if (all.compare(at, one.size(), one) != 0)
                return false;
        return true;
    };
    EXPECT_TRUE(
        sameReplies(replies(r1), "reply slot=0 blocksize=1456 caps=00000009 data=10.9.0.2\n"))
        << replies(r1);
    // Slot -1 is the refusal: the first receiver already holds the only place. Each reply names
    // the asking receiver's own address as the data address.
    EXPECT_TRUE(
        sameReplies(replies(r2), "reply slot=-1 blocksize=1456 caps=00000009 data=10.9.0.3\n"))
        << replies(r2);
    // Announcements carry the address of the receiver that asked last.
    std::string last;
    for (auto& d : datagrams(watcher))
        last = d.hex.substr(16, 8);
    EXPECT_EQ(last, "0a090003");
    EXPECT_NE(readFile(s.err).find("Starting transfer: 00000009\n"), std::string::npos);
}

// Stray datagrams must be reported and then ignored: the sender stays in admission until its
// timeout and still ends with status 0.
TEST_F(LabTest, UnexpectedCommandsAndForeignPorts) {
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"--joins", "0", "--send-hex", "000a"}, "Unexpected command 0a00\n"},
        {{"--joins", "0", "--send-hex", "00000000000000ff"}, "Unexpected command 0000\n"},
        {{"--joins", "0", "--send-hex", "0003", "--source-port", "9005"},
         "Bad message from port 10.9.0.4.9005\n"},
    };
    for (const Case& c : cases) {
        std::string host = "r" + std::to_string(&c - cases + 1);
        lab.addHost(host);
        lab.addInterface(host, "eth0", "10.9.0." + std::to_string(&c - cases + 2) + "/24");
        // The peer sends its datagram once it has heard the sender's announcement.
        Proc p = startPeer(host, c.args);
        Proc s = startSender({"--nokbd", "-T", "1", inputFile()});
        EXPECT_EQ(finish(s, 20000), 0);
        finish(p, 0);
        std::string err = readFile(s.err);
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
        // A datagram of only two bytes must be reported as an unexpected command, not as a failed
        // receive.
        EXPECT_EQ(err.find("problem getting data from client"), std::string::npos) << err;
    }
}

// The sender reads its keyboard from a pseudo-terminal whose master end the test holds. Any key
// but q starts the transfer and gives status 0; q ends the sender with status 1.
TEST_F(LabTest, KeyPressStartsAndQuitEnds) {
    struct Case {
        char key;
        int status;
    } cases[] = {{'x', 0}, {'q', 1}};
    for (const Case& c : cases) {
        int master, slave;
        char slaveName[64];
        ASSERT_EQ(openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
        // Saved before the sender touches the terminal, for the comparison after it has ended.
        termios before;
        tcgetattr(slave, &before);
        std::string host = std::string("k") + c.key;
        lab.addHost(host);
        lab.addInterface(host, "eth0",
                         std::string("10.9.0.") + (c.key == 'x' ? "20" : "21") + "/24");
        Proc p = startPeer(host, {"--sender", "10.9.0.1"});
        Proc s = startSender({"-T", "5", inputFile()}, slaveName);
        // A join is answered only in the admission loop, after the keyboard is in raw mode.
        ASSERT_TRUE(waitForText(p.out, "reply ")) << readFile(s.err);
        termios during;
        tcgetattr(slave, &during);
        // Without ICANON a single key arrives with no Enter after it, which is why the one byte
        // written below is enough.
        EXPECT_FALSE(during.c_lflag & ICANON);
        EXPECT_FALSE(during.c_lflag & ECHO);
        ASSERT_EQ(write(master, &c.key, 1), 1);
        EXPECT_EQ(finish(s, 20000), c.status);
        finish(p, 0);
        termios after;
        tcgetattr(slave, &after);
        // The terminal must be restored on both ways out, the finished transfer and the quit. The
        // test's own open slave end lets the settings be read after the sender is gone.
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
        std::string err = readFile(s.err);
        EXPECT_NE(err.find("Ready. Press any key to start sending data.\n"), std::string::npos)
            << err;
        // Compares two truth values: the start line must be present for x and absent for q.
        EXPECT_EQ(err.find("Starting transfer") != std::string::npos, c.key != 'q') << err;
        close(master);
        close(slave);
    }
}

// Nobody joins on the interface the sender picked: after 30 s of announcements it says so once,
// naming the interface and its address, and keeps waiting.
TEST_F(LabTest, NoReceiverAfterThirtySecondsSuggestsTheInterface) {
    int64_t t0 = monotonicMs();
    Proc s = startSender({"--nokbd", inputFile()});
    const std::string hint =
        "No receiver has joined in 30 s of announcements on eth0 (10.9.0.1): if the receivers are on another network, name its interface with --interface\n";
    // An EXPECT, so that a failure still reaches the kill below and leaves no sender running.
    EXPECT_TRUE(waitForText(s.err, hint, 60000)) << readFile(s.err);
    // One second of slack below the 30 s that the message names.
    EXPECT_GE(monotonicMs() - t0, 29000);
    EXPECT_EQ(readFile(s.err), header("10.9.0.255") + hint);
    // With neither a timeout nor a keyboard, this sender would go on announcing, so the test has
    // to end it. The exit status is not checked.
    kill(s.pid, SIGTERM);
    finish(s, 5000);
}
