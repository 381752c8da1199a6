// Keyed sessions taken only on proof of freshness: a receiver whose join reply is lost at the
// start is answered again during the transfer, and receivers that never send take a session only
// when the announced clock agrees with theirs.
#include <stdlib.h>
#include <unistd.h>

#include "e2e/receivers.h"

class Trust : public ReceiverLabTest {
  protected:
    // The packets the counter of the host's "trust" table has counted, -1 when it cannot be read.
    long nftPackets(const std::string& host) {
        std::string out = tempPath(host + ".nft");
        {
            Lab::Enter in(lab, host);
            if (labShell("nft list table ip trust > " + out + " 2>&1") != 0)
                return -1;
        }
        std::string text = readFile(out);
        size_t at = text.find("packets ");
        return at == std::string::npos ? -1 : atol(text.c_str() + at + 8);
    }
};

// The join replies to r2 (keyed kind 5: byte 2 of the UDP payload) are all dropped until the
// sender has started the transfer, which it does with r2 in its table. Only the reply the sender
// kept at admission and sends again when r2 joins once more can then bring r2 in: it takes part
// from the first slice, never adopting the transfer from data, and both copies end exact.
TEST_F(Trust, ReplyLostAtTheStartIsSentAgainDuringTheTransfer) {
    std::string key = newKey();
    std::string input = makeInput(3'000'000, 41);
    startReceive(addReceiver(1), {"--timeout", "30", "--key", key});
    std::string r2 = addReceiver(2);
    ASSERT_EQ(nft(r2, "add table ip trust"), 0);
    ASSERT_EQ(nft(r2, "add chain ip trust in '{ type filter hook input priority 0; }'"), 0);
    ASSERT_EQ(nft(r2, "add rule ip trust in udp sport 9001 @th,80,8 5 counter drop"), 0);
    startReceive(r2, {"--timeout", "30", "--key", key});
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--max-bitrate", "80m", "--key", key, input});
    sender = startSender(args);
    ASSERT_TRUE(waitForText(sender.err, "Starting transfer", 30000)) << readFile(sender.err);
    EXPECT_GE(nftPackets(r2), 1) << "no join reply was dropped";
    ASSERT_EQ(nft(r2, "delete table ip trust"), 0);
    EXPECT_EQ(finish(sender, 90000), 0);
    senderErr = readFile(sender.err);
    collect();
    expectExactCopies(input);
    EXPECT_NE(rxs[1].err.find("joined 10.9.0.1 as receiver #"), std::string::npos) << rxs[1].err;
    EXPECT_EQ(rxs[1].err.find("its answer to the join was lost"), std::string::npos) << rxs[1].err;
    EXPECT_NE(rxs[1].err.find("; verified;"), std::string::npos) << rxs[1].err;
}

// Receivers that never send, with an asynchronous sender: one whose clock is an hour ahead
// refuses every announcement with one line and ends at its time-out without a copy; one as far
// ahead with a wider bound, and one with the same clock, take the session and end exact.
TEST_F(Trust, OneWayReceiversTakeASessionOnlyWithinTheClockBound) {
    std::string key = newKey();
    std::string input = makeInput(1'500'000, 42);
    struct Case {
        const char* shift; // seconds added to the receiver's clock, null none
        std::vector<std::string> args;
        bool takes;
    } cases[] = {
        {"3600", {"--passive", "--timeout", "6"}, false},
        {"3600", {"--max-clock-skew", "4000", "--timeout", "20"}, true},
        {nullptr, {"--passive", "--timeout", "20"}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.shift)
            setenv("BROLVANE_TEST_CLOCK_SHIFT", c.shift, 1);
        else
            unsetenv("BROLVANE_TEST_CLOCK_SHIFT");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--key", key});
        startReceive(addReceiver(++n), args);
    }
    unsetenv("BROLVANE_TEST_CLOCK_SHIFT");
    std::vector<std::string> args = modeArgs(true, 0);
    args.insert(args.end(), {"--key", key, input});
    EXPECT_EQ(send(args), 0) << senderErr;
    std::string expected = readFile(input);
    for (size_t i = 0; i < rxs.size(); i++) {
        SCOPED_TRACE("receiver " + std::to_string(i + 1));
        const Rx& rx = rxs[i];
        int lines =
            occurrences(rx.err, "brolvane-receive: the announcement from 10.9.0.1 is 3600 s "
                                "away from this machine's clock (more than "
                                "--max-clock-skew 30): ignored; synchronise the clocks "
                                "or raise --max-clock-skew\n");
        if (cases[i].takes) {
            EXPECT_EQ(rx.status, 0) << rx.err;
            EXPECT_TRUE(readFile(rx.copy) == expected) << rx.err;
            EXPECT_EQ(lines, 0) << rx.err;
        } else {
            EXPECT_EQ(rx.status, 4) << rx.err;
            EXPECT_NE(access(rx.copy.c_str(), F_OK), 0) << rx.err;
            EXPECT_EQ(lines, 1) << rx.err;
            EXPECT_EQ(rx.err.find("listening to"), std::string::npos) << rx.err;
        }
    }
}

// The bound is seconds above 0: anything else is refused at start, with the reason on one line.
TEST_F(Trust, ClockSkewBoundIsRefusedUnlessPositive) {
    for (const char* value : {"0", "-5", "30s"}) {
        SCOPED_TRACE(value);
        ProgramResult r = runProgram({RECEIVE_BINARY, "--max-clock-skew", value}, 10000);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, std::string("brolvane-receive: invalid --max-clock-skew '") + value +
                             "': give a number of seconds above 0\nTry 'brolvane-receive --help' "
                             "for more information.\n");
    }
}
