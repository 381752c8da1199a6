// brolvane to brolvane-receive in the lab: byte-exact copies in every mode, and every way a
// transfer can go wrong for a receiver, with the status and message the operator sees.
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "e2e/e2e.h"

static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The number before `what` in the receiver's summary ("12 FEC repairs"), or -1.
static long countBefore(const std::string& err, const std::string& what) {
    size_t at = err.rfind(" " + what);
    if (at == std::string::npos)
        return -1;
    size_t start = err.rfind(' ', at - 1);
    return atol(err.c_str() + start + 1);
}

class Receive : public LabTest {
  protected:
    struct Rx {
        Proc proc;
        std::string copy; // where its stream goes
        int status = -1;
        std::string err;
    };

    // Starts brolvane-receive on host with args; unless toStdout, it writes to a file of its
    // own. Returns once it listens.
    Rx& startReceive(const std::string& host, std::vector<std::string> args,
                     bool toStdout = false) {
        Rx rx;
        rx.copy = tempPath(host + ".copy");
        rx.proc.out = toStdout ? rx.copy : tempPath(host + ".out");
        rx.proc.err = tempPath(host + ".err");
        if (!toStdout)
            args.insert(args.begin(), {"--file", rx.copy});
        args.insert(args.begin(), RECEIVE_BINARY);
        rx.proc.pid = lab.spawn(host, args, rx.proc.out, rx.proc.err);
        for (int i = 0;
             i < 400 && readFile(rx.proc.err).find("waiting for a sender") == std::string::npos;
             i++)
            usleep(5000);
        rxs.push_back(rx);
        return rxs.back();
    }

    // Receivers r1..rn, each with the same arguments.
    void startReceivers(int n, const std::vector<std::string>& args, bool toStdout = false) {
        for (int i = 1; i <= n; i++)
            startReceive(addReceiver(i), args, toStdout);
    }

    // Every receiver host drops `percent` % of what arrives on the receivers' port.
    void loseOnReceivers(int percent) {
        for (size_t i = 1; i <= rxs.size(); i++) {
            Lab::Enter in(lab, "r" + std::to_string(i));
            ASSERT_EQ(labShell("nft add table ip loss && nft add chain ip loss in "
                               "'{ type filter hook input priority 0; }' && nft add rule ip loss "
                               "in udp dport 9000 numgen random mod 100 '<' " +
                               std::to_string(percent) + " drop"),
                      0);
        }
    }

    // Runs the sender to its end, then collects every receiver.
    int send(const std::vector<std::string>& args, const std::string& stdinPath = "") {
        sender = startSender(args, stdinPath);
        int status = finish(sender, 90000);
        senderErr = readFile(sender.err);
        collect();
        return status;
    }

    void collect(int timeoutMs = 30000) {
        for (Rx& rx : rxs) {
            if (rx.status < 0)
                rx.status = finish(rx.proc, timeoutMs);
            rx.err = readFile(rx.proc.err);
        }
    }

    static std::vector<std::string> syncArgs(int receivers) {
        return {"--nokbd", "--min-receivers", std::to_string(receivers), "--max-wait", "10", "-T",
                "15"};
    }

    void expectExactCopies(const std::string& input) {
        std::string expected = readFile(input);
        for (size_t i = 0; i < rxs.size(); i++) {
            EXPECT_EQ(rxs[i].status, 0) << "receiver " << i + 1 << ": " << rxs[i].err;
            EXPECT_TRUE(readFile(rxs[i].copy) == expected)
                << "receiver " << i + 1 << ": " << readFile(rxs[i].copy).size() << " of "
                << expected.size() << " bytes; " << rxs[i].err << "\nsender: " << senderErr;
            EXPECT_NE(rxs[i].err.find("complete: " + std::to_string(expected.size()) + " bytes"),
                      std::string::npos)
                << rxs[i].err;
        }
    }

    std::vector<Rx> rxs;
    Proc sender;
    std::string senderErr;
};

TEST_F(Receive, ThreeReceiversByMulticast) {
    std::string input = makeInput(2'000'000, 41);
    startReceivers(3, {"--timeout", "20"});
    std::vector<std::string> args = syncArgs(3);
    args.push_back(input);
    EXPECT_EQ(send(args), 0) << senderErr;
    expectExactCopies(input);
    for (Rx& rx : rxs)
        EXPECT_NE(rx.err.find("(block size 1456, data to 234.9.0.1)"), std::string::npos) << rx.err;
}
