// Batched transmission end to end: a whole transfer puts the same datagrams on the wire, in the
// same order, whether its blocks go out in batches or one datagram per call, and whichever way
// of batching the platform lets it use.
#include <stdlib.h>

#include "e2e/e2e.h"

static const char* SEND_PATH = "BROLVANE_TEST_SEND_PATH";

class Batched : public LabTest {
  protected:
    struct Run {
        int status;
        std::string err, log;
        std::vector<std::string> copies;
        std::vector<std::vector<std::string>> wire; // per receiver, see transferWire
    };

    // One transfer in a fresh lab with a receiver per entry of peerArgs; the sender's blocks go
    // out by `path` ("single" or "gso", through the test-only environment variable), the sender
    // run through `wrapper` when one is given.
    Run run(const char* path, std::vector<std::string> senderArgs,
            const std::vector<std::vector<std::string>>& peerArgs, const std::string& input,
            bool async = false, const std::string& wrapper = "", bool offloadRefused = false) {
        resetLab();
        // Datagrams larger than the sender's link: the kernel refuses to cut them by segmentation
        // offload (EMSGSIZE), while single datagrams go out in IP fragments.
        if (offloadRefused) {
            EXPECT_EQ(lab.ip("s", "link set eth0 mtu 1400"), 0);
        }
        std::vector<Proc> peers;
        std::vector<std::string> outs;
        for (size_t i = 0; i < peerArgs.size(); i++) {
            outs.push_back(tempPath("copy" + std::to_string(i + 1)));
            std::vector<std::string> args = {"--output", outs.back(), "--duration", "60000"};
            args.insert(args.end(), peerArgs[i].begin(), peerArgs[i].end());
            peers.push_back(startPeer(addReceiver(int(i) + 1), args));
        }
        std::string log = tempPath("sender.log");
        std::vector<std::string> args = {BROLVANE_BINARY, "--nokbd", "--log", log};
        if (!wrapper.empty())
            args.insert(args.begin(), wrapper);
        if (async)
            args.insert(args.end(), {"--autostart", "1", "-H", "300"});
        else
            args.insert(args.end(), {"--min-receivers", std::to_string(peerArgs.size()), "-T", "15",
                                     "--half-duplex"});
        args.insert(args.end(), senderArgs.begin(), senderArgs.end());
        args.push_back(input);
        setenv(SEND_PATH, path, 1);
        Proc sender{};
        sender.err = tempPath("sender.err");
        sender.pid = lab.spawn("s", args, "", sender.err);
        unsetenv(SEND_PATH);
        Run r{};
        r.status = finish(sender, 90000);
        r.err = readFile(sender.err);
        r.log = readFile(log);
        for (Proc& p : peers) {
            finish(p, 30000);
            r.wire.push_back(transferWire(p));
        }
        for (const std::string& o : outs)
            r.copies.push_back(readFile(o));
        return r;
    }

    // What the sender sent a receiver once the transfer started, one line per datagram: its
    // destination, ttl, length, header and digest of its whole content. The acknowledgement
    // requests are the exception. How many there are, and the request numbers and ready sets in
    // them, depend on the receivers' timing even with identical datagrams: an answer a little
    // late makes the sender repeat the request (the time-out adapts to the reply times), and
    // the repeat raises the request number of those that follow. So a request is kept as its
    // slice number and size, and repeats in a row count once. Everything else, retransmissions
    // included, is the same datagram in the same place on every run: the receivers lose by a
    // seeded choice, and in half-duplex operation nothing but their answers decides what is sent.
    static std::vector<std::string> transferWire(const Proc& peer) {
        std::vector<std::string> wire;
        bool started = false;
        for (const Datagram& d : datagrams(peer)) {
            if (d.from != "10.9.0.1:9001")
                continue;
            std::string opcode = d.hex.substr(0, 4);
            if (opcode == "0500" || opcode == "0007") // admission: announcements, join replies
                continue;
            started = true;
            std::string line = opcode == "0006"
                                   ? "request " + d.hex.substr(8, 16)
                                   : d.to + " " + std::to_string(d.ttl) + " " +
                                         std::to_string(d.len) + " " + d.hex + " " + d.digest;
            if (wire.empty() || line != wire.back() || opcode != "0006")
                wire.push_back(line);
        }
        EXPECT_TRUE(started) << "nothing recorded from the sender";
        return wire;
    }

    static void expectSameTransfer(const Run& batched, const Run& single,
                                   const std::string& expected) {
        EXPECT_EQ(batched.status, 0) << batched.err;
        EXPECT_EQ(single.status, 0) << single.err;
        for (const Run* r : {&batched, &single})
            for (const std::string& copy : r->copies)
                EXPECT_TRUE(copy == expected) << copy.size() << " of " << expected.size();
        ASSERT_EQ(batched.wire.size(), single.wire.size());
        for (size_t i = 0; i < batched.wire.size(); i++) {
            SCOPED_TRACE("receiver " + std::to_string(i + 1));
            const std::vector<std::string>&a = batched.wire[i], &b = single.wire[i];
            EXPECT_EQ(a.size(), b.size());
            for (size_t k = 0; k < a.size() && k < b.size(); k++)
                if (a[k] != b[k]) {
                    ADD_FAILURE() << "datagram " << k << " differs:\n  batched " << a[k]
                                  << "\n  single  " << b[k];
                    break;
                }
        }
    }
};

// With loss, retransmission passes, FEC blocks, a short last block, announcements inside the
// passes and repeated announcements during admission: batched and unbatched runs send the same.
TEST_F(Batched, SameDatagramsAsOneAtATime) {
    std::string input = makeInput(1456 * 400 + 777, 31); // the last slice: one short block
    std::string expected = readFile(input);
    std::vector<std::string> lossy = {"--drop", "4", "--seed", "5", "--drop-block", "3"};
    struct Case {
        const char* name;
        std::vector<std::string> senderArgs;
        std::vector<std::vector<std::string>> peers;
        bool async;
    } cases[] = {
        {"loss, streaming",
         {"--streaming", "--rehello-offset", "20", "--rexmit-hello-interval", "50"},
         {lossy, {}},
         false},
        {"loss, FEC", {"--fec", "8x2", "--streaming"}, {lossy, {}}, false},
        {"asynchronous, FEC", {"--async", "--fec", "8x4"}, {{"--passive", "1"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Run single = run("single", c.senderArgs, c.peers, input, c.async);
        Run batched = run("gso", c.senderArgs, c.peers, input, c.async);
        expectSameTransfer(batched, single, expected);
        EXPECT_NE(single.log.find("Sending blocks one datagram a call\n"), std::string::npos)
            << single.log;
        EXPECT_NE(batched.log.find("Sending blocks with segmentation offload, up to 44 a call\n"),
                  std::string::npos)
            << batched.log;
        if (!c.async) { // the lossy receiver needed retransmissions
            EXPECT_EQ(batched.err.find("re-xmits=0000000"), std::string::npos) << batched.err;
        }
    }
}

// A link too small for a whole block refuses segmentation offload: the sender goes on with
// sendmmsg; where sendmmsg is refused too, with one datagram per call. The copies stay exact and
// the wire the same.
TEST_F(Batched, RefusedOffloadAndSendmmsgFallBack) {
    std::string input = makeInput(1456 * 300 + 100, 32);
    std::string expected = readFile(input);
    std::vector<std::vector<std::string>> peers = {{}, {}};
    Run single = run("single", {}, peers, input);
    Run mmsg = run("gso", {}, peers, input, false, "", true);
    expectSameTransfer(mmsg, single, expected);
    EXPECT_NE(mmsg.log.find("Sending blocks with sendmmsg, up to 44 a call (segmentation offload "
                            "refused: Message too long)\n"),
              std::string::npos)
        << mmsg.log;
    Run one = run("gso", {}, peers, input, false, WITHOUT_SENDMMSG_BINARY, true);
    expectSameTransfer(one, single, expected);
    EXPECT_NE(one.log.find("Sending blocks one datagram a call (sendmmsg refused: Function not "
                           "implemented)\n"),
              std::string::npos)
        << one.log;
}
