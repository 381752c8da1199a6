// Whole transfers in the lab: every receiver's copy is compared byte for byte with the input.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <set>

#include "e2e/e2e.h"

class Transfer : public LabTest {
  protected:
    // Starts n receivers r1..rn writing to their own output files.
    void startReceivers(int n, std::vector<std::vector<std::string>> extra = {}) {
        for (int i = 1; i <= n; i++) {
            std::string out = tempPath("copy" + std::to_string(i));
            std::vector<std::string> args = {"--output", out, "--duration", "60000"};
            if (size_t(i - 1) < extra.size())
                args.insert(args.end(), extra[size_t(i - 1)].begin(), extra[size_t(i - 1)].end());
            peers.push_back(startPeer(addReceiver(i), args));
            outputs.push_back(out);
        }
    }
    // Runs the sender until its end; starts the transfer once every receiver is in.
    // whileSending, when given, runs once the sender has started, before it is waited for.
    int send(std::vector<std::string> args, int receivers, const std::string& stdinPath = "",
             const std::function<void()>& whileSending = nullptr) {
        std::vector<std::string> all = {
            "--nokbd", "--min-receivers", std::to_string(receivers), "--max-wait", "10", "-T",
            "15"};
        all.insert(all.end(), args.begin(), args.end());
        sender = startSender(all, stdinPath);
        if (whileSending)
            whileSending();
        int status = finish(sender, 90000);
        err = readFile(sender.err);
        // Peers end by themselves after the transfer; a busy machine may slow that down.
        for (Proc& p : peers)
            peerStatus.push_back(finish(p, 30000));
        return status;
    }
    // Starts one case of a test that runs several: the first uses the lab as set up, each later
    // one a fresh lab, with no receiver, output or status left from the case before.
    void startCase(bool first) {
        if (first)
            return;
        peers.clear(), outputs.clear(), peerStatus.clear();
        resetLab();
    }
    void expectCopies(const std::string& input, const std::vector<int>& which) {
        std::string expected = readFile(input);
        for (int i : which)
            EXPECT_TRUE(readFile(outputs[size_t(i - 1)]) == expected)
                << "receiver " << i << ": " << readFile(outputs[size_t(i - 1)]).size() << " of "
                << expected.size() << " bytes; peer said " << readFile(peers[size_t(i - 1)].out)
                << readFile(peers[size_t(i - 1)].err);
    }
    std::vector<Proc> peers;
    std::vector<std::string> outputs;
    // The slot the sender gave the receiver at this address, from its console.
    int slotOf(const std::string& address) {
        size_t at = err.find("New connection from " + address + "  (#");
        return at == std::string::npos ? -1 : atoi(err.c_str() + at + 24 + address.size());
    }
    std::vector<int> peerStatus;
    Proc sender;
    std::string err;
};

TEST_F(Transfer, OneReceiverGetsDataAtItsOwnAddress) {
    std::string input = makeInput(3 * 1456 * 130 + 777, 1);
    startReceivers(1);
    EXPECT_EQ(send({input}, 1), 0) << err;
    expectCopies(input, {1});
    bool toOwnAddress = false, toGroup = false;
    for (auto& d : datagrams(peers[0]))
        if (d.hex.rfind("0008", 0) == 0)
            (d.to == "10.9.0.2" ? toOwnAddress : toGroup) = true;
    EXPECT_TRUE(toOwnAddress);
    EXPECT_FALSE(toGroup);
    EXPECT_NE(err.find("Starting transfer: 00000009\n"), std::string::npos) << err;
    size_t done = err.find("\nTransfer complete.\nDisconnecting #0 (10.9.0.2)\n\n");
    EXPECT_NE(done, std::string::npos) << err;
    // The final progress line counts the whole stream.
    EXPECT_NE(err.rfind("bytes=     568 617  re-xmits=", done), std::string::npos) << err;
}

TEST_F(Transfer, ThreeReceiversMulticastAndBroadcast) {
    std::string input = makeInput(2'000'000, 2);
    for (bool broadcast : {false, true}) {
        SCOPED_TRACE(broadcast ? "broadcast" : "multicast");
        startCase(!broadcast);
        startReceivers(3);
        std::vector<std::string> args = {input};
        if (broadcast)
            args.insert(args.begin(), "--broadcast");
        EXPECT_EQ(send(args, 3), 0) << err;
        expectCopies(input, {1, 2, 3});
        std::string dataTo;
        for (auto& d : datagrams(peers[1]))
            if (d.hex.rfind("0008", 0) == 0)
                dataTo = d.to;
        EXPECT_EQ(dataTo, broadcast ? "10.9.0.255" : "234.9.0.1");
    }
}

TEST_F(Transfer, SeededLossIsRepaired) {
    std::string input = makeInput(3'000'000, 3);
    std::string log = tempPath("sender.log");
    startReceivers(3, {{"--drop", "5", "--seed", "11"},
                       {"--drop", "5", "--seed", "12"},
                       {"--drop", "5", "--seed", "13"}});
    EXPECT_EQ(send({"--log", log, input}, 3), 0) << err;
    expectCopies(input, {1, 2, 3});
    std::string logText = readFile(log);
    EXPECT_NE(logText.find(" RETX "), std::string::npos) << logText;
    EXPECT_EQ(err.find("re-xmits=0000000"), std::string::npos); // the final line counts them
}

TEST_F(Transfer, SilentReceiverIsDroppedOthersComplete) {
    std::string input = makeInput(1456 * 130 * 6, 4);
    startReceivers(3, {{}, {}, {"--silent-after", "2"}});
    // Enough retries that the healthy receivers are not dropped on a loaded machine.
    EXPECT_EQ(send({"--retries-until-drop", "20", input}, 3), 0) << err;
    expectCopies(input, {1, 2});
    std::string slot = std::to_string(slotOf("10.9.0.4"));
    EXPECT_NE(err.find("Dropping client #" + slot + " because of timeout\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Transfer complete."), std::string::npos);
}

TEST_F(Transfer, ReceiverLeavesOthersComplete) {
    std::string input = makeInput(1456 * 130 * 6, 5);
    startReceivers(2, {{"--leave-after-slices", "2"}});
    EXPECT_EQ(send({input}, 2), 0) << err;
    expectCopies(input, {2});
    std::string leaving = "Disconnecting #" + std::to_string(slotOf("10.9.0.2")) + " (10.9.0.2)\n";
    EXPECT_LT(err.find(leaving), err.find("Transfer complete.")) << err;
}

TEST_F(Transfer, EveryReceiverGoneEndsWithFailure) {
    std::string input = makeInput(1456 * 4096 * 3, 6); // more than the data buffer holds
    startReceivers(1, {{"--leave-after-slices", "1"}});
    EXPECT_EQ(send({input}, 1), 1) << err;
    EXPECT_NE(
        err.find("Transfer failed: no receiver left before the end of the stream was confirmed\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find("Transfer complete."), std::string::npos);
}

TEST_F(Transfer, CompressorFromFileAndFromStdin) {
    std::string input = makeInput(500'000, 7);
    for (bool fromStdin : {false, true}) {
        SCOPED_TRACE(fromStdin ? "stdin" : "file");
        startCase(!fromStdin);
        startReceivers(2);
        std::vector<std::string> args = {"--pipe", "gzip -c"};
        if (!fromStdin)
            args.push_back(input);
        EXPECT_EQ(send(args, 2, fromStdin ? input : ""), 0) << err;
        for (const std::string& out : outputs) {
            EXPECT_EQ(labShell("gzip -dc < " + out + " | cmp -s - " + input), 0);
        }
        EXPECT_NE(err.find("Compressed Brolvane for " + std::string(fromStdin ? "(stdin)" : input)),
                  std::string::npos)
            << err;
    }
}

TEST_F(Transfer, FailingFilterIsReportedAsFailure) {
    std::string input = makeInput(10000, 8);
    // A script whose interpreter is gone: it passes the start-up check, and its exec fails only
    // once the transfer has begun (a missing program is refused at start).
    std::string compressor = tempPath("compressor");
    ASSERT_TRUE(writeFile(compressor, "#!/nonexistent/sh\n", 0700));
    startReceivers(1);
    EXPECT_EQ(send({"--pipe", compressor + " -9", input}, 1), 1) << err;
    EXPECT_NE(err.find("exec " + compressor + ": No such file or directory\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("Pipe process died with code 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Transfer failed: the filter command did not complete"), std::string::npos);
    EXPECT_EQ(err.find("Transfer complete."), std::string::npos);
}

TEST_F(Transfer, AsyncWithoutReceiversAndPassiveListener) {
    std::string input = makeInput(1456 * 1024 + 5, 9);
    startReceivers(1, {{"--passive", "1"}});
    sender = startSender({"--nokbd", "--async", "--autostart", "1", "-H", "300", input});
    EXPECT_EQ(finish(sender, 30000), 0);
    err = readFile(sender.err);
    EXPECT_EQ(finish(peers[0], 30000), 0);
    EXPECT_NE(err.find("Starting transfer: 00000029\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Transfer complete."), std::string::npos) << err;
    expectCopies(input, {1});
    for (auto& d : datagrams(peers[0]))
        EXPECT_NE(d.from, "10.9.0.2:9000"); // it never sent anything
}

TEST_F(Transfer, StreamingRepeatsTheAnnouncement) {
    std::string input = makeInput(1456 * 300, 10);
    startReceivers(1);
    EXPECT_EQ(send({"--streaming", input}, 1), 0) << err;
    expectCopies(input, {1});
    int rehellos = 0;
    for (auto& d : datagrams(peers[0]))
        rehellos += d.hex.rfind("000b0000", 0) == 0 && d.len == 28;
    EXPECT_GE(rehellos, 2);
}

TEST_F(Transfer, ShortLastSliceAndEmptyStream) {
    const size_t sizes[] = {1456 * 12 + 88, 88, 0};
    for (const size_t& size : sizes) {
        SCOPED_TRACE(size);
        startCase(&size == sizes);
        std::string input = makeInput(size, 11);
        startReceivers(1);
        EXPECT_EQ(send({input}, 1), 0) << err;
        expectCopies(input, {1});
        std::string lastAckRequest;
        for (auto& d : datagrams(peers[0]))
            if (d.hex.rfind("0006", 0) == 0)
                lastAckRequest = d.hex.substr(16, 8);
        EXPECT_EQ(lastAckRequest, "00000000"); // the end of the stream: a slice of 0 bytes
    }
}

// The bytes a transfer puts on the wire, reduced to what timing cannot change: the first
// announcement, each data block's header once (a retransmission repeats it), and each slice's
// first acknowledgement request (a repeat after a time-out carries the next request number).
// Full duplex with a fixed slice size: loss changes no slice boundary. The payloads are checked
// by the copies. A change of this digest is a change of the wire protocol's bytes.
TEST_F(Transfer, WireBytesOfATransferStayTheSame) {
    std::string input = makeInput(1'000'003, 16);
    startReceivers(2);
    EXPECT_EQ(send({"--full-duplex", "--slice-size", "100", input}, 2), 0) << err;
    expectCopies(input, {1, 2});
    std::string hello;
    std::set<std::string> dataHeaders;
    std::map<std::string, std::string> firstRequests; // by slice number
    for (auto& d : datagrams(peers[0])) {
        if (d.from != "10.9.0.1:9001")
            continue;
        if (d.hex.rfind("0500", 0) == 0 && hello.empty())
            hello = d.hex;
        else if (d.hex.rfind("0008", 0) == 0)
            dataHeaders.insert(d.hex + " " + std::to_string(d.len));
        else if (d.hex.rfind("0006", 0) == 0)
            firstRequests.emplace(d.hex.substr(8, 8), d.hex);
    }
    std::string wire = hello + "\n";
    for (const std::string& h : dataHeaders)
        wire += h + "\n";
    for (auto& [slice, request] : firstRequests)
        wire += request + "\n";
    uint64_t digest = 1469598103934665603ULL; // FNV-1a
    for (char c : wire)
        digest = (digest ^ uint8_t(c)) * 1099511628211ULL;
    // Six slices of 100 blocks; the last 86.8 blocks arrive at once and are cut into 86 whole
    // blocks and a short slice of the rest; then the empty end.
    EXPECT_EQ(dataHeaders.size(), 687u);
    EXPECT_EQ(firstRequests.size(), 9u);
    EXPECT_EQ(digest, 14570254740813317631ULL) << wire;
}

// Governors pace every datagram of a real transfer: the run cannot be faster than the rate.
TEST_F(Transfer, GovernorsPaceTheTransfer) {
    std::string input = makeInput(2'000'000, 12);
    startReceivers(2);
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    EXPECT_EQ(send({"--max-bitrate", "40M", "--autorate", "--rate-governor",
                    std::string(PPS_GOVERNOR) + ":pps=20000", input},
                   2),
              0)
        << err;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    expectCopies(input, {1, 2});
    double seconds = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    // 2 MB at 40 Mbit/s take 0.4 s; the governors may run 40 ms ahead.
    EXPECT_GE(seconds, 0.35);
}

// A filter that fails part-way (or cannot even start): the receivers must never be sent the end
// of the stream, so that none takes its short or empty copy for a whole one.
TEST_F(Transfer, FailedFilterNeverEndsTheStream) {
    std::string input = makeInput(400000, 13);
    std::string script = tempPath("filter.sh");
    // The filters fail only once data of theirs reached the receiver (the test makes this file
    // then), so that the failure comes during the transfer however loaded the machine is; they
    // give up waiting after 20 s.
    std::string dataSeen = tempPath("data-seen");
    std::string waitForData = "for i in $(seq 400); do [ -e " + dataSeen +
                              " ] && break; sleep 0.05; done\n";
    struct Case {
        std::string script; // the text of filter.sh
        std::string command;
        const char* report;
    } cases[] = {
        {"head -c 200000 " + input + "\n" + waitForData + "exit 3\n", "sh " + script,
         "Pipe process died with code 3\n"},
        {"head -c 200000 " + input + "\n" + waitForData + "kill -9 $$\n", "sh " + script,
         "Pipe process caught signal 9\n"},
        // An interpreter that is gone: the script passes the start-up check (a missing program
        // is refused at start), and its exec fails once the transfer has begun.
        {"#!/nonexistent/sh\n", script + " -9", "Pipe process died with code 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + ": " + c.script);
        startCase(&c == cases);
        writeFile(script, c.script, 0700);
        startReceivers(1);
        unlink(dataSeen.c_str());
        auto markDataSeen = [&] {
            for (int i = 0; i < 3000; i++) {
                for (auto& d : datagrams(peers[0]))
                    if (d.hex.rfind("0008", 0) == 0) {
                        writeFile(dataSeen, "");
                        return;
                    }
                usleep(10000);
            }
        };
        bool producesData = c.command.rfind("sh ", 0) == 0;
        EXPECT_EQ(send({"--pipe", c.command, input}, 1, "",
                       producesData ? std::function<void()>(markDataSeen) : nullptr),
                  1)
            << err;
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        EXPECT_NE(err.find("Transfer failed: the filter command did not complete, the stream sent "
                           "is incomplete\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(readFile(peers[0].out).find("transfer 1 "), std::string::npos)
            << readFile(peers[0].out);
        size_t dataBlocks = 0;
        for (auto& d : datagrams(peers[0])) {
            EXPECT_FALSE(d.hex.rfind("0006", 0) == 0 && d.hex.substr(16, 8) == "00000000")
                << "end of stream sent";
            dataBlocks += d.hex.rfind("0008", 0) == 0;
        }
        // The receiver joined and got the filter's output before it failed: the failure came
        // from the filter, not from a transfer that never began.
        if (producesData) {
            EXPECT_GT(dataBlocks, 0u);
        }
    }
}

// With every receiver gone, the filter must not keep the sender alive: on an idle input pipe it
// waits for input for ever, on a busy one it is cut off mid-write. The failure names the cause.
TEST_F(Transfer, EveryReceiverGoneEndsTheFilterToo) {
    struct Case {
        const char* name;
        bool idle;
        const char* duplex;
    } cases[] = {
        {"idle input pipe, half duplex", true, "--half-duplex"},
        // In full duplex the sender cuts the next slice while the last is being confirmed: an
        // idle input must not keep it from seeing the receiver leave.
        {"idle input pipe, full duplex", true, "--full-duplex"},
        {"busy filter", false, "--half-duplex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startCase(&c == cases);
        std::string input;
        int fifo = -1;
        if (c.idle) {
            input = tempPath("fifo" + std::to_string(&c - cases));
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
            fifo = open(input.c_str(), O_RDWR); // stays open and idle after these bytes
            std::string bytes(60000, 'x');
            ASSERT_EQ(write(fifo, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        } else {
            input = makeInput(1456 * 4096 * 3, 15); // more than the data buffer holds
        }
        startReceivers(1, {{"--leave-after-slices", "1"}});
        sender = startSender({"--nokbd", c.duplex, "--min-receivers", "1", "--pipe", "cat"}, input);
        EXPECT_EQ(finish(sender, 30000), 1);
        err = readFile(sender.err);
        EXPECT_NE(err.find("Transfer failed: no receiver left before the end of the stream was "
                           "confirmed\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("Pipe process"), std::string::npos) << err;
        if (fifo >= 0)
            close(fifo);
    }
}

// The filter inherits nothing of the sender but its standard streams: no socket that holds the
// port, no log file.
TEST_F(Transfer, FilterInheritsOnlyStandardDescriptors) {
    std::string input = makeInput(1000, 14);
    // Whatever this test process holds open is not the sender's to pass on.
    for (int fd = 3; fd < 1024; fd++)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    startReceivers(1);
    EXPECT_EQ(send({"--log", tempPath("sender.log"), "--pipe", "ls /proc/self/fd", input}, 1), 0)
        << err;
    // ls lists its own descriptors, among them the directory it reads: 3.
    EXPECT_EQ(readFile(outputs[0]), "0\n1\n2\n3\n");
}

// Started with standard input and output closed (by a service manager or a careless script): the
// log file and the sockets must not take their numbers and be read as the data.
TEST_F(Transfer, StartedWithStandardStreamsClosed) {
    startReceivers(1);
    sender.err = tempPath("sender.err");
    sender.pid = lab.spawn("s",
                           {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&-", BROLVANE_BINARY,
                            "--nokbd", "--min-receivers", "1", "--max-wait", "10", "-T", "15",
                            "--log", tempPath("sender.log")},
                           "", sender.err);
    EXPECT_EQ(finish(sender, 30000), 0) << readFile(sender.err);
    EXPECT_EQ(finish(peers[0], 30000), 0);
    EXPECT_EQ(readFile(outputs[0]), "");
    EXPECT_NE(readFile(peers[0].out).find("transfer 1 bytes=0 "), std::string::npos)
        << readFile(peers[0].out);
}

// While a receiver is silent the operator is told which one holds the others and for how long
// still; the closing summary then names each receiver that did not confirm, and why.
TEST_F(Transfer, SilentReceiverIsNamedAndTheSummaryTellsWhoDidNotConfirm) {
    std::string input = makeInput(1456 * 130 * 6, 21);
    startReceivers(3, {{}, {"--leave-after-slices", "1"}, {"--silent-after", "2"}});
    EXPECT_EQ(send({"--retries-until-drop", "25", input}, 3), 0) << err;
    expectCopies(input, {1});
    std::string silent = std::to_string(slotOf("10.9.0.4"));
    std::string left = std::to_string(slotOf("10.9.0.3"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        err, m,
        std::regex("waiting for 10\\.9\\.0\\.4 \\(#" + silent +
                   "\\), silent for ([0-9]+) s: dropped in about ([0-9]+) s unless it answers; "
                   "--retries-until-drop sets this\n")))
        << err;
    EXPECT_GE(std::stoi(m[1]), 10);
    EXPECT_LE(std::stoi(m[2]), 26); // at most one second for each repeat left
    size_t warned = size_t(m.position(0));
    EXPECT_LT(warned, err.find("Dropping client #" + silent + " because of timeout\n")) << err;
    EXPECT_TRUE(std::regex_search(
        err, std::regex("\nTransfer complete\\.\n(Disconnecting #[0-9]+ \\([0-9.]+\\)\n)+\n"
                        "Summary: 1135680 bytes in [0-9]+\\.[0-9] s, [0-9]+\\.[0-9] Mbit/s; "
                        "1 of 3 receivers confirmed\n")))
        << err;
    EXPECT_NE(err.find("  10.9.0.3 (#" + left + ") did not confirm: left\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("  10.9.0.4 (#" + silent + ") did not confirm: dropped as silent\n"),
              std::string::npos)
        << err;
}
