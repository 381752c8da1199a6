// A keyed receiver and a copy of the live sender's announcement sent first from another address
// by a host without the key: the receiver still joins the live sender once that one announces,
// takes part and ends with an exact copy.
#include "e2e/receivers.h"
#include "e2e/replay.h"

class Spoof : public ReceiverLabTest {
  protected:
    int nft(const std::string& host, const std::string& args) {
        Lab::Enter in(lab, host);
        return labShell("nft " + args + " >/dev/null 2>&1");
    }
};

// r1 hears no announcement of the sender (10.9.0.1) until it has taken the copy from 10.9.0.50
// and joined there; then the sender's own announcements reach it.
TEST_F(Spoof, CopiedAnnouncementFromAnotherAddressDoesNotKeepAReceiverOut) {
    std::string key = newKey();
    std::string input = makeInput(500'000, 71);
    lab.addHost("x");
    lab.addInterface("x", "eth0", "10.9.0.50/24");
    lab.addRoutes("x", "eth0");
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
