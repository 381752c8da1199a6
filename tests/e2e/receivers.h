// Lab runs of the sender against brolvane-receive: receivers started and collected the same way
// by every test that needs real receivers.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/e2e.h"

// The sender on "s" and brolvane-receive on receiver hosts r1..rn.
// A 1 MiB file system for a receiver's copy, unmounted at the end.
struct SmallDisk {
    std::string dir = tempPath("small-disk");
    bool mounted = false;
    SmallDisk() {
        mkdir(dir.c_str(), 0700);
        mounted = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        if (mounted)
            umount2(dir.c_str(), MNT_DETACH);
        rmdir(dir.c_str());
    }
};

class ReceiverLabTest : public LabTest {
  protected:
    // A host "x" on the lab's bridge at 10.9.0.50 without the programs: the attacker of the
    // forging and replaying tests.
    void addAttacker() {
        lab.addHost("x");
        lab.addInterface("x", "eth0", "10.9.0.50/24");
        lab.addRoutes("x", "eth0");
    }

    // Runs an nft command in the host's namespace; returns its status.
    int nft(const std::string& host, const std::string& args) {
        Lab::Enter in(lab, host);
        return labShell("nft " + args + " >/dev/null 2>&1");
    }

    // A key file made the way an operator makes one, for both ends of a keyed transfer.
    std::string newKey() {
        std::string path = tempPath("key");
        ProgramResult r = runProgram({BROLVANE_BINARY, "--new-key", path}, 10000);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    }

    struct Rx {
        Proc proc;
        std::string copy; // where its stream goes
        int status = -1;
        std::string err;
    };

    // Starts brolvane-receive on host with args; unless toStdout, it writes to a file of its
    // own. Returns once it listens (or has ended); the reference lasts until the next start.
    Rx& startReceive(const std::string& host, std::vector<std::string> args,
                     bool toStdout = false) {
        Rx rx;
        rx.copy = tempPath(host + ".copy");
        rx.proc.out = toStdout ? rx.copy : tempPath(host + ".out");
        rx.proc.err = tempPath(host + ".err");
        auto file = std::find(args.begin(), args.end(), "--file");
        if (file != args.end() && file + 1 != args.end())
            rx.copy = file[1];
        else if (!toStdout)
            args.insert(args.begin(), {"--file", rx.copy});
        args.insert(args.begin(), RECEIVE_BINARY);
        rx.proc.pid = lab.spawn(host, args, rx.proc.out, rx.proc.err);
        waitUntilListening(rx.proc, listenPort(args));
        rxs.push_back(rx);
        return rxs.back();
    }

    // The UDP port a receiver with these arguments listens on: its port base.
    static int listenPort(const std::vector<std::string>& args) {
        for (size_t i = 0; i < args.size(); i++) {
            const std::string& a = args[i];
            if ((a == "--portbase" || a == "--port" || a == "-P") && i + 1 < args.size())
                return atoi(args[i + 1].c_str());
            for (std::string prefix : {"--portbase=", "--port=", "-P"})
                if (a.size() > prefix.size() && a.compare(0, prefix.size(), prefix) == 0)
                    return atoi(a.c_str() + prefix.size());
        }
        return 9000;
    }

    // 1 once the process holds a UDP socket bound to `port` in its network namespace, 0 while
    // it does not, -1 once it has ended.
    static int holdsUdpPort(pid_t pid, int port) {
        std::string proc = "/proc/" + std::to_string(pid);
        std::string stat = readFile(proc + "/stat");
        size_t name = stat.rfind(')');
        if (name == std::string::npos || stat.compare(name + 1, 3, " Z ") == 0)
            return -1;
        std::vector<unsigned long> inodes;
        if (!socketInodes(pid, &inodes))
            return -1;
        // The table of the namespace the process is in: "sl: local:port remote:port st ...".
        std::string table = readFile(proc + "/net/udp");
        for (size_t at = table.find('\n'); at != std::string::npos; at = table.find('\n', at + 1)) {
            unsigned localPort = 0;
            unsigned long inode = 0;
            if (sscanf(table.c_str() + at + 1,
                       "%*d: %*x:%x %*x:%*x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu", &localPort,
                       &inode) == 2 &&
                int(localPort) == port &&
                std::find(inodes.begin(), inodes.end(), inode) != inodes.end())
                return 1;
        }
        return 0;
    }

    // Waits until the receiver's socket is bound to its port in its host: what arrives from then
    // on is queued for it. Its first line and its count of sockets are no sign (a quiet one
    // says nothing; the interface query's socket comes and goes before). On a busy machine a
    // start may take seconds. One that ended first is left to the test's checks of its status.
    void waitUntilListening(const Proc& proc, int port) {
        for (int i = 0; i < 4000; i++) {
            if (holdsUdpPort(proc.pid, port) != 0)
                return;
            usleep(5000);
        }
        ADD_FAILURE() << "the receiver did not bind port " << port
                      << " within 20 s: " << readFile(proc.err);
    }

    // Receivers r1..rn, each with the same arguments.
    void startReceivers(int n, const std::vector<std::string>& args, bool toStdout = false) {
        for (int i = 1; i <= n; i++)
            startReceive(addReceiver(i), args, toStdout);
    }

    // Receivers r1..rn that each lose `lossPercent` % of what reaches them (none when 0).
    void startReceiversUnderLoss(int n, const std::vector<std::string>& args, int lossPercent,
                                 bool toStdout = false) {
        startReceivers(n, args, toStdout);
        if (lossPercent)
            loseOnReceivers(lossPercent);
    }

    // Every receiver host drops `percent` % of what arrives on the receivers' port. In this lab a
    // batch that the sender hands to segmentation offload reaches a receiver that takes coalesced
    // batches as one packet, so the filter would drop up to 44 datagrams at once, or none; on a
    // real wire each datagram is lost on its own. The sender sends one datagram per packet here.
    void loseOnReceivers(int percent) {
        setenv("BROLVANE_TEST_SEND_PATH", "mmsg", 1);
        for (size_t i = 1; i <= rxs.size(); i++)
            ASSERT_EQ(lab.loseShare("r" + std::to_string(i), 9000, percent), 0);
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
        return {"--nokbd",
                "--min-receivers",
                std::to_string(receivers),
                "--max-wait",
                "10",
                "-T",
                "15",
                "-H",
                "100"};
    }

    // The sender's arguments for a delivery mode: asynchronous (no return channel, started by
    // the first join, announced every 300 ms), else synchronous to `receivers`.
    static std::vector<std::string> modeArgs(bool async, int receivers) {
        if (async)
            return {"--nokbd", "--async", "--autostart", "1", "-H", "300"};
        return syncArgs(receivers);
    }

    // With a filter on the way the stream's length is not the input's.
    void expectExactCopies(const std::string& input, bool streamIsInput = true) {
        std::string expected = readFile(input);
        for (size_t i = 0; i < rxs.size(); i++) {
            EXPECT_EQ(rxs[i].status, 0) << "receiver " << i + 1 << ": " << rxs[i].err;
            EXPECT_TRUE(readFile(rxs[i].copy) == expected)
                << "receiver " << i + 1 << ": " << readFile(rxs[i].copy).size() << " of "
                << expected.size() << " bytes; " << rxs[i].err << "\nsender: " << senderErr;
            std::string length = streamIsInput ? std::to_string(expected.size()) + " bytes" : "";
            EXPECT_NE(rxs[i].err.find("complete: " + length), std::string::npos) << rxs[i].err;
        }
    }

    // A way of delivering, as a row of a table of cases.
    struct DeliveryMode {
        const char* name;
        std::vector<std::string> sender; // beside the input
        std::vector<std::string> receiver;
        int receivers;
        size_t size;
        int lossPercent;
        bool async, toStdout;
        const char* repairs; // a summary count that must be above 0, or null
    };

    using Args = std::vector<std::string>;
    // Row constructors, one row a line. A lossless synchronous mode to files; `sender` and
    // `receiver` are the arguments the mode adds on each end.
    static DeliveryMode mode(const char* name, int receivers, size_t size, Args sender = {},
                             Args receiver = {}) {
        return {name, sender, receiver, receivers, size, 0, false, false, nullptr};
    }
    // The same with every receiver writing to its standard output.
    static DeliveryMode stdoutMode(const char* name, int receivers, size_t size) {
        return {name, {}, {}, receivers, size, 0, false, true, nullptr};
    }
    // Three receivers, each losing `lossPercent` % of what arrives; `repairs` is the summary
    // count that shows the loss was made good.
    static DeliveryMode lossyMode(const char* name, int lossPercent, const char* repairs,
                                  size_t size, Args sender = {}) {
        return {name, sender, {}, 3, size, lossPercent, false, false, repairs};
    }
    // The same without a return channel.
    static DeliveryMode asyncMode(const char* name, int lossPercent, const char* repairs,
                                  size_t size, Args sender) {
        return {name, sender, {}, 3, size, lossPercent, true, false, repairs};
    }

    // Every way the sender can deliver: the table that runs plain and keyed.
    static std::vector<DeliveryMode> deliveryModes() {
        return {
            mode("three receivers", 3, 4'000'000),
            lossyMode("5 % loss", 5, "resends asked", 3'000'000),
            lossyMode("5 % loss, FEC 8x8", 5, "FEC repairs", 3'000'000, {"--fec", "8x8"}),
            asyncMode("async, FEC 8x8, 1 % loss", 1, "FEC repairs", 2'000'000, {"--fec", "8x8"}),
            mode("point-to-point", 1, 1'000'000),
            mode("broadcast", 3, 1'000'000, {"--broadcast"}),
            mode("streaming announcements", 3, 2'000'000, {"--streaming", "--rehello-offset", "5"}),
            mode("gzip on both ends", 3, 1'000'000, {"--pipe", "gzip -c"}, {"--pipe", "gzip -dc"}),
            stdoutMode("standard output", 2, 1'000'000),
            mode("not a multiple of the block size", 2, 1456 * 130 * 3 + 777),
            mode("empty stream", 2, 0, {}, {"--size", "0"}),
        };
    }

    // Runs one mode in a fresh lab: a seeded input, receivers given `both` and the mode's own
    // arguments, the sender given `both` and its own. The sender must end well, every copy be
    // exact and, where the mode says, every receiver have repaired something (loss that nothing
    // repaired would mean the loss never happened).
    void runMode(const DeliveryMode& m, unsigned seed, const std::vector<std::string>& both = {}) {
        unsetenv("BROLVANE_TEST_SEND_PATH");
        resetLab();
        rxs.clear();
        std::string input = makeInput(m.size, seed);
        std::vector<std::string> rargs = {"--timeout", "20"};
        rargs.insert(rargs.end(), both.begin(), both.end());
        rargs.insert(rargs.end(), m.receiver.begin(), m.receiver.end());
        startReceiversUnderLoss(m.receivers, rargs, m.lossPercent, m.toStdout);
        std::vector<std::string> args = modeArgs(m.async, m.receivers);
        args.insert(args.end(), both.begin(), both.end());
        args.insert(args.end(), m.sender.begin(), m.sender.end());
        args.push_back(input);
        EXPECT_EQ(send(args), 0) << senderErr;
        // A filter on the sender's end makes the stream's length another than the input's.
        bool filtered = std::find(m.sender.begin(), m.sender.end(), "--pipe") != m.sender.end();
        expectExactCopies(input, !filtered);
        for (Rx& rx : rxs) {
            if (m.repairs) {
                EXPECT_GT(countBefore(rx.err, m.repairs), 0) << rx.err;
            }
        }
    }

    std::vector<Rx> rxs;
    Proc sender;
    std::string senderErr;
};
