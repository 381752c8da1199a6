// Announcements and data sent to broadcast addresses that the command line names: the sending
// socket must be allowed to broadcast whatever path chose the address.
#include "e2e/e2e.h"

// Judges each case by the sender's exit status and messages, by both receivers' copies, and by the
// destination addresses in the first peer's record.
TEST_F(LabTest, BroadcastAddressesFromTheCommandLine) {
    struct Case {
        std::vector<std::string> args;
        const char* helloTo;
        const char* dataTo;
    } cases[] = {
        {{"--mcast-rdv-address", "10.9.0.255", "--broadcast"}, "10.9.0.255", "10.9.0.255"},
        {{"--mcast-data-address", "255.255.255.255", "--ttl", "2"}, "224.0.0.1", "255.255.255.255"},
    };
    // 300 blocks of 1456 bytes and a last one of 11, 436811 bytes in all, so the stream ends in a
    // short block.
    std::string input = makeInput(1456 * 300 + 11, 21);
    std::string expected = readFile(input);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Both cases add hosts r1 and r2, so each must start from a lab that holds only the sender
        // host.
        resetLab();
        std::vector<Proc> peers;
        std::vector<std::string> copies;
        for (int i = 1; i <= 2; i++) {
            copies.push_back(tempPath("copy" + std::to_string(i)));
            // No sender address given: the receivers find the sender through its announcement.
            peers.push_back(
                startPeer(addReceiver(i), {"--output", copies.back(), "--duration", "30000"}));
        }
        std::vector<std::string> args = {
            "--nokbd", "--min-receivers", "2", "--max-wait", "10", "-T", "15"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(input);
        Proc sender = startSender(args);
        EXPECT_EQ(finish(sender, 60000), 0);
        std::string err = readFile(sender.err);
        EXPECT_EQ(err.find("Could not broadcast"), std::string::npos) << err;
        EXPECT_NE(err.find("Transfer complete."), std::string::npos) << err;
        for (size_t i = 0; i < peers.size(); i++) {
            finish(peers[i], 30000);
            EXPECT_TRUE(readFile(copies[i]) == expected) << "receiver " << i + 1;
        }
        std::string helloTo, dataTo;
        // The peer has ended, so its record is complete. helloTo keeps the first announcement's
        // address, while dataTo is overwritten by each data block and ends as the last one's.
        // Either stays empty, and fails below, if no such datagram came.
        for (auto& d : datagrams(peers[0])) {
            if (helloTo.empty() && d.hex.rfind("0500", 0) == 0)
                helloTo = d.to;
            if (d.hex.rfind("0008", 0) == 0)
                dataTo = d.to;
        }
        EXPECT_EQ(helloTo, c.helloTo);
        EXPECT_EQ(dataTo, c.dataTo);
    }
}
