// Forward error correction end to end: receivers rebuild lost blocks from FEC blocks.
#include "e2e/e2e.h"

// The retransmission count of the final progress line.
static long retransmits(const std::string& err) {
    // Progress repeats through a run, so the last match is the final count. The 9 steps over
    // "re-xmits=", and atol stops at the first character after the number.
    size_t at = err.rfind("re-xmits=");
    return at == std::string::npos ? -1 : atol(err.c_str() + at + 9);
}

class FecTransfer : public LabTest {
  protected:
    // copies[i] and peers[i] belong to receiver i + 1; err is the sender's standard error.
    struct Result {
        int status;
        std::string err;
        std::vector<std::string> copies;
        std::vector<Proc> peers;
    };
    // Peers start before the sender so that they are listening when it first announces. The hosts
    // r1, r2 and so on join the current lab, so a second run in one test needs resetLab first.
    // With async the sender starts by itself, as passive peers never answer and could not make up
    // a minimum number.
    Result run(const std::vector<std::string>& senderArgs, int receivers,
               const std::vector<std::string>& peerArgs, bool async = false) {
        Result r{};
        std::vector<std::string> outs;
        for (int i = 1; i <= receivers; i++) {
            outs.push_back(tempPath("copy" + std::to_string(i)));
            std::vector<std::string> args = {"--output", outs.back(), "--duration",
                                             "60000",    "--seed",    std::to_string(i)};
            args.insert(args.end(), peerArgs.begin(), peerArgs.end());
            r.peers.push_back(startPeer(addReceiver(i), args));
        }
        std::vector<std::string> args = {"--nokbd"};
        if (async)
            args.insert(args.end(), {"--autostart", "1", "-H", "300"});
        else
            args.insert(args.end(),
                        {"--min-receivers", std::to_string(receivers), "-H", "100", "-T", "15"});
        // The caller's arguments go last because they end with the input file.
        args.insert(args.end(), senderArgs.begin(), senderArgs.end());
        Proc s = startSender(args);
        r.status = finish(s, 90000);
        r.err = readFile(s.err);
        // Peers end by themselves after the transfer; a busy machine may slow that down.
        for (Proc& p : r.peers)
            finish(p, 30000);
        // Read only after the peers were waited for: an earlier read could find a copy still being
        // written.
        for (const std::string& o : outs)
            r.copies.push_back(readFile(o));
        return r;
    }
};

TEST_F(FecTransfer, LossRepairedWithFewerRetransmissions) {
    std::string input = makeInput(4'000'000, 21);
    std::string expected = readFile(input);
    // Both runs share input, loss setting and seeds, so --fec is the only option that differs.
    Result plain = run({input}, 3, {"--drop", "5"});
    resetLab();
    Result fec = run({"--fec", "8x8", input}, 3, {"--drop", "5"});
    for (const Result* r : {&plain, &fec}) {
        EXPECT_EQ(r->status, 0) << r->err;
        for (const std::string& copy : r->copies)
            EXPECT_TRUE(copy == expected);
    }
    // The baseline must have lost something, or the comparison below would mean nothing; this also
    // rejects the -1 of a missing progress line. The half is rounded down: 41 plain
    // retransmissions allow at most 19 with FEC.
    EXPECT_GT(retransmits(plain.err), 0);
    EXPECT_LT(retransmits(fec.err), retransmits(plain.err) / 2) << fec.err;
    for (const Proc& p : fec.peers) // the receivers rebuilt blocks themselves
        EXPECT_EQ(readFile(p.out).find("rebuilt=0"), std::string::npos) << readFile(p.out);
    EXPECT_NE(fec.err.find("stripes=8 redund=8 stripesize=128\n"), std::string::npos);
}

TEST_F(FecTransfer, AsyncWithLossToReceiversThatNeverSend) {
    std::string input = makeInput(3'000'000, 22);
    Result r = run({"--async", "--fec", "8x8", input}, 3, {"--passive", "1", "--drop", "1"}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Transfer complete."), std::string::npos) << r.err;
    std::string expected = readFile(input);
    for (size_t i = 0; i < r.copies.size(); i++)
        EXPECT_TRUE(r.copies[i] == expected)
            << "receiver " << i + 1 << ": " << readFile(r.peers[i].out);
    for (Proc& p : r.peers)
        for (auto& d : datagrams(p))
            EXPECT_NE(d.from.substr(d.from.find(':')), ":9000") << "a receiver sent something";
}

TEST_F(FecTransfer, ShortLastBlockRebuiltAndEmptySliceInAsyncMode) {
    // At the end of the input 3000 bytes become a slice of two blocks and one of 88 bytes. The
    // first block of each is lost and rebuilt from the FEC blocks: the short one zero-padded.
    std::string input = makeInput(1456 * 2 + 88, 23);
    Result r =
        run({"--async", "--fec", "8x2", input}, 1, {"--passive", "1", "--drop-block", "0"}, true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.copies[0] == readFile(input)) << readFile(r.peers[0].out);
    // One block rebuilt in the slice of two and one in the slice of 88 bytes.
    EXPECT_NE(readFile(r.peers[0].out).find("rebuilt=2"), std::string::npos)
        << readFile(r.peers[0].out);
    // The end of the stream: 16 FEC blocks with slice bytes 0, and no acknowledgement request.
    int emptyFec = 0, requests = 0;
    for (auto& d : datagrams(r.peers[0])) {
        // Two hex digits make a byte, so position 24 is byte 12, where an FEC block carries its
        // four slice bytes.
        emptyFec += d.hex.rfind("0009", 0) == 0 && d.hex.substr(24, 8) == "00000000";
        requests += d.hex.rfind("0006", 0) == 0;
    }
    // 8x2 gives 8 times 2 FEC blocks for a slice, even an empty one here.
    EXPECT_EQ(emptyFec, 16);
    EXPECT_EQ(requests, 0);
}

TEST_F(FecTransfer, EmptySliceInSynchronousModeHasNoFecBlocks) {
    std::string input = makeInput(1456 * 20 + 5, 24);
    Result r = run({"--fec", "8x2", input}, 1, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.copies[0] == readFile(input));
    int emptyFec = 0, emptyRequests = 0;
    for (auto& d : datagrams(r.peers[0])) {
        emptyFec += d.hex.rfind("0009", 0) == 0 && d.hex.substr(24, 8) == "00000000";
        // In a request the slice bytes stand earlier than in an FEC block, at byte 8, hex position
        // 16.
        emptyRequests += d.hex.rfind("0006", 0) == 0 && d.hex.substr(16, 8) == "00000000";
    }
    EXPECT_EQ(emptyFec, 0);
    // The empty slice is announced by its request alone, which may be repeated, hence no exact
    // count.
    EXPECT_GE(emptyRequests, 1);
}
