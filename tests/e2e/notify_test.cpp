// Both programs under a service manager: READY=1 and STATUS= lines reach the socket that
// NOTIFY_SOCKET names, in order and at most one status a second; a filter never sees the socket.
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <regex>

#include "e2e/notify_listener.h"
#include "e2e/receivers.h"

static std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines)
        text += l + "\n";
    return text;
}

// Index of the first line that matches, or -1.
static int firstMatch(const std::vector<std::string>& lines, const std::string& pattern) {
    std::regex re(pattern);
    for (size_t i = 0; i < lines.size(); i++)
        if (std::regex_match(lines[i], re))
            return int(i);
    return -1;
}

static int countMatches(const std::vector<std::string>& lines, const std::string& pattern) {
    std::regex re(pattern);
    int n = 0;
    for (const std::string& l : lines)
        n += std::regex_match(l, re) ? 1 : 0;
    return n;
}

static double secondsSince(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec - start.tv_sec) + double(now.tv_nsec - start.tv_nsec) / 1e9;
}

class Notify : public ReceiverLabTest {};

// The sender's socket is a path, the receiver's an abstract name in its host's namespace; a
// second receiver runs without NOTIFY_SOCKET and opens no socket for it.
TEST_F(Notify, ReadyThenStatusFromEachProgram) {
    std::string input = makeInput(12'000'000, 71);
    std::string r1 = addReceiver(1);
    std::string r2 = addReceiver(2);
    std::string senderSocket = tempPath("notify.sock");
    NotifyListener senderSide(senderSocket);
    ASSERT_TRUE(senderSide.ok());
    std::string abstractName = "@brolvane-notify-test-" + std::to_string(getpid());
    std::unique_ptr<NotifyListener> receiverSide;
    {
        Lab::Enter in(lab, r1);
        receiverSide = std::make_unique<NotifyListener>(abstractName);
    }
    ASSERT_TRUE(receiverSide->ok());

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    setenv("NOTIFY_SOCKET", abstractName.c_str(), 1);
    Rx& with = startReceive(r1, {"--timeout", "30"});
    unsetenv("NOTIFY_SOCKET");
    pid_t withPid = with.proc.pid;
    Rx& without = startReceive(r2, {"--timeout", "30"});
    // Both wait in their loop now: the one told of a manager holds one socket more.
    EXPECT_EQ(countSockets(without.proc.pid) + 1, countSockets(withPid));

    std::vector<std::string> args = syncArgs(2);
    args.push_back(input);
    setenv("NOTIFY_SOCKET", senderSocket.c_str(), 1);
    sender = startSender(args);
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(finish(sender, 90000), 0) << readFile(sender.err);
    senderErr = readFile(sender.err);
    collect();
    double seconds = secondsSince(start);
    expectExactCopies(input);

    std::vector<std::string> s = senderSide.drain();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], "READY=1") << joined(s);
    EXPECT_EQ(countMatches(s, "READY=1"), 1) << joined(s);
    int waiting = firstMatch(s, R"(STATUS=waiting for receivers \([0-2] joined\))");
    int sending =
        firstMatch(s, R"(STATUS=sending to 2 of 2 receivers, [0-9]+ %, [0-9]+\.[0-9] Gbit/s)");
    EXPECT_GT(waiting, 0) << joined(s);
    EXPECT_GT(sending, waiting) << joined(s);
    EXPECT_EQ(countMatches(s, "STATUS=sending.*"), countMatches(s, "STATUS=sending to 2 of 2 .*"))
        << joined(s);
    // One a second within a state, and a second state: no status line per slice or datagram.
    EXPECT_LE(countMatches(s, "STATUS=sending.*"), int(seconds) + 1) << joined(s);

    std::vector<std::string> r = receiverSide->drain();
    ASSERT_GE(r.size(), 3u) << joined(r);
    EXPECT_EQ(r[0], "READY=1");
    EXPECT_EQ(r[1], "STATUS=waiting for a sender");
    EXPECT_EQ(countMatches(r, "READY=1"), 1) << joined(r);
    EXPECT_EQ(firstMatch(r, R"(STATUS=receiving from 10\.9\.0\.1: [0-9]+\.[0-9] MB)"), 2)
        << joined(r);
    EXPECT_EQ(countMatches(r, "STATUS=.*"), countMatches(r, "STATUS=(waiting|receiving) .*"))
        << joined(r);
    EXPECT_LE(countMatches(r, "STATUS=receiving.*"), int(seconds) + 1) << joined(r);
}

// A keyed receiver knows the stream's length: its status gives the share received.
TEST_F(Notify, KeyedReceiverGivesTheShare) {
    std::string key = newKey();
    std::string input = makeInput(3'000'000, 72);
    std::string receiverSocket = tempPath("notify-r.sock");
    NotifyListener receiverSide(receiverSocket);
    ASSERT_TRUE(receiverSide.ok());
    setenv("NOTIFY_SOCKET", receiverSocket.c_str(), 1);
    startReceive(addReceiver(1), {"--timeout", "30", "--key", key});
    unsetenv("NOTIFY_SOCKET");
    std::vector<std::string> args = syncArgs(1);
    args.insert(args.end(), {"--key", key, input});
    EXPECT_EQ(send(args), 0) << senderErr;
    expectExactCopies(input);
    std::vector<std::string> r = receiverSide.drain();
    EXPECT_EQ(firstMatch(r, R"(STATUS=receiving from 10\.9\.0\.1: [0-9]+ %)"), 2) << joined(r);
}

// The sender's filter (`env`, whose output is the stream) does not inherit NOTIFY_SOCKET.
TEST_F(Notify, FilterDoesNotInheritTheSocket) {
    std::string input = makeInput(1000, 73);
    std::string senderSocket = tempPath("notify.sock");
    NotifyListener senderSide(senderSocket);
    ASSERT_TRUE(senderSide.ok());
    startReceive(addReceiver(1), {"--timeout", "30"});
    std::vector<std::string> args = syncArgs(1);
    args.insert(args.end(), {"--pipe", "env", input});
    setenv("NOTIFY_SOCKET", senderSocket.c_str(), 1);
    EXPECT_EQ(send(args), 0) << senderErr;
    unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(rxs[0].status, 0) << rxs[0].err;
    std::string copy = readFile(rxs[0].copy);
    EXPECT_NE(copy.find("PATH="), std::string::npos) << copy;
    EXPECT_EQ(copy.find("NOTIFY_SOCKET"), std::string::npos) << copy;
    std::vector<std::string> s = senderSide.drain();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], "READY=1") << joined(s);
}

// Daemon mode: the round leads the sending line, and after the round the sender waits again.
TEST_F(Notify, DaemonRoundThenWaitingAgain) {
    std::string input = makeInput(2'000'000, 74);
    std::string senderSocket = tempPath("notify.sock");
    NotifyListener senderSide(senderSocket);
    ASSERT_TRUE(senderSide.ok());
    startReceive(addReceiver(1), {"--timeout", "30"});
    std::vector<std::string> args = {
        "--daemon-mode", "--nokbd", "--min-receivers", "1", "--max-wait", "10", "-H", "100", input};
    setenv("NOTIFY_SOCKET", senderSocket.c_str(), 1);
    sender = startSender(args);
    unsetenv("NOTIFY_SOCKET");
    collect();
    EXPECT_EQ(rxs[0].status, 0) << rxs[0].err;
    // The round is over once the sender says it waits again: bounded, then it is stopped.
    std::vector<std::string> s;
    int sending = -1, waitingAgain = -1;
    for (int waited = 0; waited < 20000 && waitingAgain < 0; waited += 20) {
        std::vector<std::string> more = senderSide.drain();
        s.insert(s.end(), more.begin(), more.end());
        sending = firstMatch(s, R"(STATUS=round 1: sending to 1 of 1 receivers, [0-9]+ %, )"
                                R"([0-9]+\.[0-9] Gbit/s)");
        for (size_t i = sending < 0 ? s.size() : size_t(sending); i < s.size(); i++)
            if (s[i] == "STATUS=waiting for receivers (0 joined)")
                waitingAgain = int(i);
        if (waitingAgain < 0)
            usleep(20000);
    }
    kill(sender.pid, SIGTERM);
    finish(sender, 10000);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], "READY=1") << joined(s);
    EXPECT_EQ(countMatches(s, "READY=1"), 1) << joined(s);
    EXPECT_GT(sending, 0) << joined(s);
    EXPECT_GT(waitingAgain, sending) << joined(s);
}
