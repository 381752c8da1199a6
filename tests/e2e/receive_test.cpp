// brolvane to brolvane-receive in the lab: byte-exact copies in every mode, and every way a
// transfer can go wrong for a receiver, with the status and message the operator sees.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "e2e/receivers.h"
#include "protocol/protocol.h"

class Receive : public ReceiverLabTest {};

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

// Every way the sender can deliver, each to receivers that write files (or standard output).
TEST_F(Receive, DeliveryModes) {
    std::vector<DeliveryMode> cases = deliveryModes();
    for (const DeliveryMode& c : cases) {
        SCOPED_TRACE(c.name);
        runMode(c, unsigned(42 + (&c - cases.data())));
    }
    unsetenv("BROLVANE_TEST_SEND_PATH");
}

// Pages of the file at path that sit in the page cache, and its pages in all.
static std::pair<size_t, size_t> cachedPages(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) < 0 || st.st_size == 0) {
        if (fd >= 0)
            close(fd);
        return {0, 0};
    }
    size_t page = size_t(sysconf(_SC_PAGESIZE)), pages = (size_t(st.st_size) + page - 1) / page;
    void* map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    std::vector<unsigned char> in(pages);
    size_t cached = 0;
    if (map != MAP_FAILED && mincore(map, size_t(st.st_size), in.data()) == 0)
        cached = size_t(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
    if (map != MAP_FAILED)
        munmap(map, size_t(st.st_size));
    return {cached, pages};
}

// A disk image written by a receiver goes to the disk as it arrives and does not stay in the
// page cache: the machine's cache survives an imaging run, and the end of the stream does not
// wait for one long flush of the whole image.
TEST_F(Receive, WrittenImageLeavesThePageCache) {
    std::string probe = tempPath("probe");
    {
        std::string bytes(8 << 20, 'x');
        int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        ASSERT_EQ(fdatasync(fd), 0);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
    }
    auto [probeCached, probePages] = cachedPages(probe);
    if (probeCached * 2 > probePages)
        GTEST_SKIP() << "the file system of " << probe << " keeps written pages in memory";
    std::string input = makeInput(48 << 20, 77);
    startReceivers(1, {"--timeout", "30"});
    std::vector<std::string> args = syncArgs(1);
    args.push_back(input);
    EXPECT_EQ(send(args), 0) << senderErr;
    auto [cached, pages] = cachedPages(rxs[0].copy);
    EXPECT_EQ(pages, size_t(12288)) << rxs[0].err;
    EXPECT_LT(cached * 2, pages) << cached << " of " << pages << " pages still cached";
    expectExactCopies(input);
}

// The size of the file at path, 0 when there is none.
static off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Waits until the copy for path holds at least `bytes` bytes (false after timeoutMs). A transfer
// writes path.part; an older copy may stand at path meanwhile, so the larger of the two counts.
static bool waitForSize(const std::string& path, off_t bytes, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (std::max(sizeOf(path), sizeOf(path + ".part")) >= bytes)
            return true;
        usleep(10000);
    }
    return false;
}

TEST_F(Receive, SenderKilledMidTransferLeavesEveryReceiverIncomplete) {
    std::string input = makeInput(20'000'000, 50);
    startReceivers(2, {"--timeout", "2"});
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--max-bitrate", "20M", input});
    sender = startSender(args);
    ASSERT_TRUE(waitForSize(rxs[0].copy, 1'000'000, 20000)) << readFile(rxs[0].proc.err);
    kill(sender.pid, SIGKILL);
    finish(sender, 5000);
    collect();
    for (Rx& rx : rxs) {
        EXPECT_EQ(rx.status, 4) << rx.err;
        EXPECT_NE(rx.err.find("brolvane-receive: the sender 10.9.0.1 has been silent for 2 s: the "
                              "stream is incomplete ("),
                  std::string::npos)
            << rx.err;
        EXPECT_EQ(rx.err.find("brolvane-receive: complete:"), std::string::npos) << rx.err;
        // No copy stood under the name before: the incomplete one is neither there nor beside it.
        EXPECT_EQ(access(rx.copy.c_str(), F_OK), -1) << "incomplete copy under its name";
        EXPECT_EQ(access((rx.copy + ".part").c_str(), F_OK), -1) << "half copy left behind";
    }
}

// A copy is written beside its name and takes it only once whole: cut off half-way, the last
// complete copy stays under the name, and the half one is removed, or kept as NAME.part when asked.
TEST_F(Receive, HalfCopyNeverStandsUnderItsName) {
    std::string input = makeInput(20'000'000, 73);
    std::string removed = tempPath("removed.img"), kept = tempPath("kept.img");
    for (const std::string& path : {removed, kept})
        writeFile(path, "the last complete copy\n");
    startReceive(addReceiver(1), {"--timeout", "2", "--file", removed});
    startReceive(addReceiver(2), {"--timeout", "2", "--keep-partial", "--file", kept});
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--max-bitrate", "20M", input});
    sender = startSender(args);
    ASSERT_TRUE(waitForSize(kept, 1'000'000, 20000)) << readFile(rxs[1].proc.err);
    EXPECT_EQ(readFile(kept), "the last complete copy\n");
    kill(sender.pid, SIGKILL);
    finish(sender, 5000);
    collect();
    std::string whole = readFile(input);
    for (const std::string& path : {removed, kept})
        EXPECT_EQ(readFile(path), "the last complete copy\n") << path;
    EXPECT_NE(access(removed.c_str(), F_OK), -1);
    EXPECT_EQ(access((removed + ".part").c_str(), F_OK), -1) << "half copy left behind";
    EXPECT_NE(rxs[0].err.find("written to " + removed +
                              "; the incomplete copy was removed, the earlier copy stays;"),
              std::string::npos)
        << rxs[0].err;
    std::string half = readFile(kept + ".part");
    EXPECT_GE(half.size(), 1'000'000u);
    EXPECT_LT(half.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, half.size(), half) == 0) << "kept copy is no prefix";
    EXPECT_NE(rxs[1].err.find("written to " + kept + "; the copy is kept as .part;"),
              std::string::npos)
        << rxs[1].err;
    // A whole stream then replaces the old copy, and nothing stays beside it.
    rxs.clear();
    resetLab();
    std::string small = makeInput(500'000, 74);
    startReceive(addReceiver(1), {"--timeout", "20", "--file", removed});
    std::vector<std::string> again = syncArgs(1);
    again.push_back(small);
    EXPECT_EQ(send(again), 0) << senderErr;
    EXPECT_EQ(rxs[0].status, 0) << rxs[0].err;
    EXPECT_TRUE(readFile(removed) == readFile(small));
    EXPECT_EQ(access((removed + ".part").c_str(), F_OK), -1);
}

// A receiver that is stopped leaves at once; one that is killed is dropped by the sender; the
// others finish exact either way.
TEST_F(Receive, ReceiverGoneOthersFinishExact) {
    struct Case {
        int signal;
        int status;
    } cases[] = {{SIGTERM, 4}, {SIGKILL, 128 + SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        resetLab();
        rxs.clear();
        std::string input = makeInput(8'000'000, 51);
        startReceivers(3, {"--timeout", "20"});
        std::vector<std::string> args = syncArgs(3);
        // Enough retries for the healthy receivers' last flush on a loaded machine (they confirm
        // the end only once the copy is on the disk); the killed one is still dropped in seconds.
        args.insert(args.end(), {"--max-bitrate", "40M", "--retries-until-drop", "20", input});
        sender = startSender(args);
        ASSERT_TRUE(waitForSize(rxs[2].copy, 1'000'000, 20000));
        kill(rxs[2].proc.pid, c.signal);
        rxs[2].status = finish(rxs[2].proc, 5000);
        EXPECT_EQ(finish(sender, 60000), 0) << readFile(sender.err);
        senderErr = readFile(sender.err);
        collect();
        EXPECT_EQ(rxs[2].status, c.status) << rxs[2].err;
        Rx gone = rxs[2];
        rxs.pop_back();
        expectExactCopies(input);
        std::string slot = gone.err.substr(gone.err.find("as receiver #") + 13, 1);
        std::string dropped = "Dropping client #" + slot + " because of timeout";
        std::string left = "Disconnecting #" + slot + " (10.9.0.4)";
        EXPECT_NE(senderErr.find(c.signal == SIGTERM ? left : dropped), std::string::npos)
            << senderErr;
        if (c.signal == SIGTERM) {
            EXPECT_EQ(senderErr.find(dropped), std::string::npos) << senderErr;
            EXPECT_NE(gone.err.find("brolvane-receive: interrupted: the stream is incomplete ("),
                      std::string::npos)
                << gone.err;
        }
    }
}

TEST_F(Receive, ReceiverBoundToOneSenderIgnoresAnother) {
    lab.addHost("s2");
    lab.addInterface("s2", "eth0", "10.9.0.9/24");
    lab.addRoutes("s2", "eth0");
    std::string input = makeInput(1'000'000, 52), other = makeInput(1'000'000, 53);
    Proc second{};
    second.err = tempPath("s2.err");
    second.pid = lab.spawn("s2", {BROLVANE_BINARY, "--nokbd", "-H", "100", "-T", "4", other}, "",
                           second.err);
    ASSERT_TRUE(waitForText(second.err, "Broadcasting control to", 20000)) << readFile(second.err);
    startReceive(addReceiver(1), {"--sender", "10.9.0.1", "--timeout", "20"});
    // The point of the test: the other sender's announcements (every 100 ms) reach the receiver
    // for a while before its own sender starts.
    usleep(500000);
    std::vector<std::string> args = syncArgs(1);
    args.push_back(input);
    EXPECT_EQ(send(args), 0) << senderErr;
    finish(second, 10000);
    expectExactCopies(input);
    EXPECT_EQ(readFile(second.err).find("New connection"), std::string::npos);
}

// A data block of `payload` filler bytes, headed as the sender heads it.
static std::vector<uint8_t> dataMessage(uint32_t slice, uint16_t block, uint32_t sliceBytes,
                                        size_t payload) {
    std::vector<uint8_t> m(DATA_HEADER_SIZE + payload, 0xEE);
    writeDataHeader(std::span<uint8_t, DATA_HEADER_SIZE>(m.data(), DATA_HEADER_SIZE),
                    DataHeader{slice, block, sliceBytes});
    return m;
}

// A FEC block of `payload` filler bytes, headed as the sender heads it.
static std::vector<uint8_t> fecMessage(uint16_t stripes, uint32_t slice, uint16_t fecBlock,
                                       uint32_t sliceBytes, size_t payload) {
    std::vector<uint8_t> m(DATA_HEADER_SIZE + payload, 0xEE);
    writeFecHeader(std::span<uint8_t, DATA_HEADER_SIZE>(m.data(), DATA_HEADER_SIZE),
                   FecHeader{stripes, slice, fecBlock, sliceBytes});
    return m;
}

// The first `bytes` bytes of an acknowledgement request.
static std::vector<uint8_t> truncatedRequest(uint32_t slice, uint32_t sliceBytes, size_t bytes) {
    std::array<uint8_t, ACK_REQUEST_SIZE> m{};
    writeAckRequest(m, AckRequestFields{slice, sliceBytes, 0, {}});
    return std::vector<uint8_t>(m.begin(), m.begin() + ptrdiff_t(bytes));
}

TEST_F(Receive, MalformedAndForgedDatagramsAreIgnored) {
    std::string input = makeInput(6'000'000, 54);
    startReceivers(2, {"--timeout", "20"});
    // What a broken or hostile host could put on the LAN, from the sender's host and another.
    Forger fromSender(lab, "s"), fromOther(lab, addReceiver(3));
    ASSERT_TRUE(fromSender.ok() && fromOther.ok());
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--max-bitrate", "60M", input});
    sender = startSender(args);
    ASSERT_TRUE(waitForSize(rxs[0].copy, 100'000, 20000));
    const uint32_t FULL = 1456 * 130;
    // Slices well before the end only (the stream has about 35): valid-looking blocks of the end
    // slice after the end would prove that end false, which fails the transfer by design.
    for (int round = 0; round < 20; round++) {
        for (uint32_t slice = 0; slice < 20; slice++) {
            std::vector<std::vector<uint8_t>> kinds = {
                {0x00, 0x08, 0, 0, 0, 0},                    // truncated data header
                std::vector<uint8_t>(120, 0x42),             // wrong opcode
                dataMessage(slice, 5000, FULL, 1456),        // block index out of range
                dataMessage(slice + 1000000, 0, FULL, 1456), // wrong slice
                dataMessage(slice, 3, FULL, 2000),           // payload too long
                dataMessage(slice, 999, 1456 * 1000, 1456),  // contradicting size
                fecMessage(0, slice, 0, FULL, 1456),         // FEC without stripes
                fecMessage(8, slice, 60000, FULL, 1456),     // FEC index out of range
                truncatedRequest(slice, FULL, 20),           // truncated request
            };
            for (auto& k : kinds)
                fromSender.send("10.9.0.1", 9001, "234.9.0.1", 9000, k);
            // The right fields from the wrong port or the wrong host.
            fromSender.send("10.9.0.1", 9005, "234.9.0.1", 9000, dataMessage(slice, 1, FULL, 1456));
            fromOther.send("10.9.0.4", 9001, "234.9.0.1", 9000, dataMessage(slice, 2, FULL, 1456));
        }
        usleep(20000);
    }
    EXPECT_EQ(finish(sender, 60000), 0);
    senderErr = readFile(sender.err);
    collect();
    expectExactCopies(input);
    for (Rx& rx : rxs)
        EXPECT_GT(countBefore(rx.err, "datagrams ignored"), 1000) << rx.err;
}

// A block device is written in place from its start: nothing beyond the stream changes, and
// the copy is on the device (its backing file) once the receiver reports success.
TEST_F(Receive, BlockDeviceIsWrittenInPlace) {
    std::string backing = tempPath("disk");
    const size_t diskBytes = 8 << 20;
    ASSERT_TRUE(writeFile(backing, std::string(diskBytes, '\xab')));
    std::string loopName = tempPath("loop-name");
    if (labShell("losetup -f --show " + backing + " > " + loopName + " 2>/dev/null") != 0)
        GTEST_SKIP() << "no loop device here";
    std::string device = readFile(loopName);
    device.erase(device.find_last_not_of('\n') + 1);
    std::string input = makeInput(3'000'000, 56); // not a whole number of 512-byte sectors
    startReceive(addReceiver(1), {"--timeout", "20", "--file", device});
    std::vector<std::string> args = syncArgs(1);
    args.push_back(input);
    EXPECT_EQ(send(args), 0) << senderErr;
    ASSERT_EQ(labShell("losetup -d " + device), 0);
    EXPECT_EQ(rxs[0].status, 0) << rxs[0].err;
    std::string disk = readFile(backing), expected = readFile(input);
    ASSERT_EQ(disk.size(), diskBytes);
    EXPECT_TRUE(disk.compare(0, expected.size(), expected) == 0) << "the stream is not in place";
    EXPECT_EQ(disk.find_first_not_of('\xab', expected.size()), std::string::npos)
        << "bytes beyond the stream changed";
    EXPECT_NE(rxs[0].err.find("complete: 3000000 bytes"), std::string::npos) << rxs[0].err;
}

// A receiver whose disk is full says so, leaves at once, and the sender goes on with the others.
TEST_F(Receive, UnwritableOutputLeavesTheTransfer) {
    std::string dir = tempPath("small-fs");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
    std::string input = makeInput(4'000'000, 55);
    startReceive(addReceiver(1), {"--timeout", "20"});
    startReceive(addReceiver(2), {"--timeout", "20", "--file", dir + "/copy"});
    std::vector<std::string> args = syncArgs(2);
    args.push_back(input);
    EXPECT_EQ(send(args), 0) << senderErr;
    umount2(dir.c_str(), MNT_DETACH);
    rmdir(dir.c_str());
    Rx full = rxs[1];
    rxs.pop_back();
    expectExactCopies(input);
    EXPECT_EQ(full.status, 2) << full.err;
    EXPECT_NE(full.err.find("brolvane-receive: cannot write to " + dir +
                            "/copy: No space left on device; leaving the transfer\n"),
              std::string::npos)
        << full.err;
    std::string slot = full.err.substr(full.err.find("as receiver #") + 13, 1);
    EXPECT_NE(senderErr.find("Disconnecting #" + slot + " (10.9.0.3)"), std::string::npos)
        << senderErr;
    EXPECT_EQ(senderErr.find("Dropping client"), std::string::npos) << senderErr;
}

TEST_F(Receive, RefusedJoinAndSecondReceiverOnOneHost) {
    std::string input = makeInput(500'000, 56);
    startReceive(addReceiver(1), {"--timeout", "20"});
    // The same host and port base: the sender could not tell the two apart.
    Proc twin = startReceive("r1", {"--timeout", "20"}).proc;
    EXPECT_EQ(finish(twin, 5000), 1);
    EXPECT_EQ(readFile(twin.err), "brolvane-receive: port 9000 is already in use on this host: "
                                  "another receiver runs here, and the sender tells receivers "
                                  "apart by address alone; stop it, or use another --portbase "
                                  "with a sender on that port\n");
    rxs.pop_back();
    sender = startSender({"--nokbd", "--pointopoint", "-H", "100", "--max-wait", "3",
                          "--min-receivers", "2", "-T", "15", input});
    // The first receiver holds the point-to-point place before the second asks for it.
    ASSERT_TRUE(waitForText(rxs[0].proc.err, "joined 10.9.0.1", 20000))
        << readFile(rxs[0].proc.err);
    Rx& refused = startReceive(addReceiver(2), {"--timeout", "20"});
    EXPECT_EQ(finish(refused.proc, 10000), 3);
    EXPECT_NE(readFile(refused.proc.err)
                  .find("brolvane-receive: the sender 10.9.0.1 did not admit this receiver: its "
                        "table is full, or it sends point-to-point to another receiver\n"),
              std::string::npos)
        << readFile(refused.proc.err);
    rxs.pop_back();
    EXPECT_EQ(finish(sender, 30000), 0);
    collect();
    expectExactCopies(input);
}

// Started after the sender's only announcement, a receiver still finds it; started while a
// transfer runs, it says so and waits for the next one.
TEST_F(Receive, StartOrderDoesNotMatter) {
    std::string input = makeInput(12'000'000, 57);
    // Streaming repeats the announcement during the transfer: what a late receiver can hear.
    sender = startSender({"--nokbd", "--streaming", "--min-receivers", "1", "-T", "15",
                          "--max-bitrate", "40M", input});
    ASSERT_TRUE(waitForText(sender.err, "Broadcasting control to", 20000));
    startReceive(addReceiver(1), {"--timeout", "20"});
    ASSERT_TRUE(waitForSize(rxs[0].copy, 1'000'000, 20000)) << readFile(rxs[0].proc.err);
    Rx late = startReceive(addReceiver(2), {"--timeout", "2"});
    rxs.pop_back();
    EXPECT_EQ(finish(late.proc, 10000), 4);
    EXPECT_EQ(readFile(late.proc.err),
              "brolvane-receive: waiting for a sender on eth0 (10.9.0.3), port 9000\n"
              "brolvane-receive: 10.9.0.1 is sending to others; waiting for its next transfer\n"
              "brolvane-receive: the sender 10.9.0.1 did not admit this receiver within 2 s (a "
              "transfer may be running without it)\n");
    EXPECT_EQ(finish(sender, 60000), 0);
    senderErr = readFile(sender.err);
    collect();
    expectExactCopies(input);
}

TEST_F(Receive, StartRequestQuietAndChecksum) {
    std::string input = makeInput(700'000, 58);
    std::string sum = runProgram({"/usr/bin/sha256sum", input}, 5000).out.substr(0, 64);
    std::string wrong(64, '0');
    // A digest file as sha256sum writes it.
    std::string sumFile = tempPath("input.sha256");
    ASSERT_TRUE(writeFile(sumFile, sum + "  " + input + "\n"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // exact, or a part of it when partial
        bool partial;
        int senderStatus; // 1: its only receiver left before the end
    } cases[] = {
        {{"--quiet", "--sha256=" + sum}, 0, "", false, 0},
        {{"--sha256"}, 0, "; sha256 " + sum + ";", true, 0},
        {{"--sha256=" + wrong},
         5,
         "brolvane-receive: the stream's SHA-256 is " + sum + " but --sha256 gave " + wrong +
             ": the stream and the digest given differ; the copy is kept as ",
         true,
         1},
        // The digest as a separate word, or read from a file: checked, and said to match.
        {{"--sha256", sum}, 0, "; sha256 " + sum + " matches;", true, 0},
        {{"--sha256", "@" + sumFile}, 0, "; sha256 " + sum + " matches;", true, 0},
        {{"--sha256", wrong},
         5,
         "brolvane-receive: digest mismatch: 700000 bytes received from",
         true,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        resetLab();
        rxs.clear();
        std::vector<std::string> args = {"--start", "--timeout", "20"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Rx& rx = startReceive(addReceiver(1), args);
        // The last good copy under the name: a copy that fails its check never replaces it.
        ASSERT_TRUE(writeFile(rx.copy, "the last good copy\n"));
        // No start condition: only the receiver's start request starts the transfer.
        EXPECT_EQ(send({"--nokbd", input}), c.senderStatus) << senderErr;
        EXPECT_EQ(rx.status, c.status) << rx.err;
        if (c.partial)
            EXPECT_NE(rx.err.find(c.err), std::string::npos) << rx.err;
        else
            EXPECT_EQ(rx.err, c.err);
        if (c.status == 0) {
            EXPECT_TRUE(readFile(rx.copy) == readFile(input));
        } else {
            // The digest may be the wrong one: the copy stays beside the name.
            EXPECT_EQ(readFile(rx.copy), "the last good copy\n");
            EXPECT_NE(rx.err.find("; the copy is kept as .part;"), std::string::npos) << rx.err;
            EXPECT_TRUE(readFile(rx.copy + ".part") == readFile(input)) << "kept copy differs";
        }
    }
}

// Transfer after transfer into numbered files; stopped while it waits, the status of the last
// transfer stands.
TEST_F(Receive, LoopWritesEveryTransfer) {
    std::string input = makeInput(600'000, 59);
    std::string pattern = tempPath("loop") + "-%n";
    Rx& rx = startReceive(addReceiver(1), {"--loop", "--timeout", "20", "--file", pattern});
    sender = startSender({"--daemon-mode", "--nokbd", "--min-receivers", "1", "-H", "100", input});
    std::string first = pattern.substr(0, pattern.size() - 2) + "1";
    std::string second = pattern.substr(0, pattern.size() - 2) + "2";
    for (int i = 0; i < 3000 && occurrences(readFile(rx.proc.err), "complete:") < 2; i++)
        usleep(10000);
    kill(sender.pid, SIGTERM);
    finish(sender, 5000);
    // Stopped while it waits for a third transfer.
    for (int i = 0; i < 1000 && occurrences(readFile(rx.proc.err), "waiting for a sender") < 3; i++)
        usleep(10000);
    kill(rx.proc.pid, SIGTERM);
    EXPECT_EQ(finish(rx.proc, 5000), 0) << readFile(rx.proc.err);
    EXPECT_TRUE(readFile(first) == readFile(input));
    EXPECT_TRUE(readFile(second) == readFile(input));
    unlink(first.c_str());
    unlink(second.c_str());
}

// Looping into one plain file: the complete copy stays whole while the receiver waits for the
// next transfer, even once a sender admitted it for one that has not begun, and a shorter copy
// replaces it whole. Stopped while waiting, it ends with status 0 (every transfer it took part
// in was complete).
TEST_F(Receive, LoopKeepsTheLastCopyWhileWaiting) {
    std::string input = makeInput(600'000, 62), shorter = makeInput(300'000, 63);
    Rx& rx = startReceive(addReceiver(1), {"--loop", "--timeout", "20"});
    auto waitFor = [&](const char* text, int count) {
        for (int i = 0; i < 1000 && occurrences(readFile(rx.proc.err), text) < count; i++)
            usleep(10000);
        return occurrences(readFile(rx.proc.err), text) == count;
    };
    int transfers = 0;
    for (const std::string& in : {input, shorter}) {
        std::vector<std::string> args = syncArgs(1);
        args.push_back(in);
        sender = startSender(args);
        ASSERT_EQ(finish(sender, 30000), 0) << readFile(sender.err);
        ASSERT_TRUE(waitFor("waiting for a sender", ++transfers + 1));
        EXPECT_TRUE(readFile(rx.copy) == readFile(in)) << readFile(rx.proc.err);
    }
    // A sender that admits this receiver, then waits for a second one that never comes.
    std::vector<std::string> args = syncArgs(2);
    args.push_back(input);
    sender = startSender(args);
    ASSERT_TRUE(waitFor("joined 10.9.0.1", 3)) << readFile(rx.proc.err);
    EXPECT_TRUE(readFile(rx.copy) == readFile(shorter)) << readFile(rx.proc.err);
    kill(rx.proc.pid, SIGTERM);
    EXPECT_EQ(finish(rx.proc, 5000), 0) << readFile(rx.proc.err);
    std::string err = readFile(rx.proc.err);
    EXPECT_NE(err.find("brolvane-receive: stopped while waiting for the next transfer\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("incomplete"), std::string::npos) << err;
    EXPECT_TRUE(readFile(rx.copy) == readFile(shorter));
    // It left: the sender drops it at once.
    EXPECT_TRUE(waitForText(sender.err, "Disconnecting #0 (10.9.0.2)")) << readFile(sender.err);
    kill(sender.pid, SIGTERM);
    finish(sender, 5000);
}

// Without a return channel a slice that FEC cannot rebuild is lost for good: the receiver names
// it and ends with the incomplete-stream status; it never sent anything.
// A passive receiver learns of the sender only from an announcement, and at 30 % loss three of
// them all go missing in one run of 37: ten announcements make that one in 170,000.
TEST_F(Receive, PassiveReceiverReportsALostSlice) {
    std::string input = makeInput(3'000'000, 60);
    startReceivers(1, {"--passive", "--timeout", "10"});
    loseOnReceivers(30);
    EXPECT_EQ(send({"--nokbd", "--async", "--fec", "8x1", "--autostart", "9", "-H", "100", input}),
              0)
        << senderErr;
    EXPECT_EQ(rxs[0].status, 4) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find(" is lost: "), std::string::npos) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find(" blocks are missing and FEC could not rebuild them: the stream is "
                              "incomplete ("),
              std::string::npos)
        << rxs[0].err;
}

// A relay: brolvane-receive on a host with two interfaces pipes the stream into brolvane on
// the second one, which sends it on to receivers of a second LAN (how a site outgrows the
// 1024 receivers of one sender). Every copy on both levels is exact.
TEST_F(Receive, RelayToASecondLan) {
    lab.addBridge("br1");
    lab.addHost("relay");
    lab.addInterface("relay", "eth0", "10.9.0.50/24");
    lab.addInterface("relay", "eth1", "10.10.0.1/24", true, "br1");
    lab.addRoutes("relay", "eth0");
    for (int i = 1; i <= 2; i++) {
        std::string host = "d" + std::to_string(i);
        lab.addHost(host);
        lab.addInterface(host, "eth0", "10.10.0." + std::to_string(i + 1) + "/24", true, "br1");
        lab.addRoutes(host, "eth0");
        startReceive(host, {"--timeout", "30"});
    }
    startReceive(addReceiver(1), {"--timeout", "30"});
    std::string relayErr = tempPath("relay.err");
    std::string pipeline = std::string("set -o pipefail; ") + RECEIVE_BINARY +
                           " --interface eth0 --timeout 30 | " + BROLVANE_BINARY +
                           " --interface eth1 --nokbd --min-receivers 2 --max-wait 30 -T 30 -H 100";
    pid_t relay = lab.spawn("relay", {"/bin/bash", "-c", pipeline}, "", relayErr);
    ASSERT_TRUE(waitForText(relayErr, "waiting for a sender", 20000)) << readFile(relayErr);
    std::string input = makeInput(3'000'000, 61);
    std::vector<std::string> args = syncArgs(2);
    args.push_back(input);
    EXPECT_EQ(send(args), 0) << senderErr;
    EXPECT_EQ(lab.wait(relay, 30000), 0) << readFile(relayErr);
    expectExactCopies(input);
    std::string err = readFile(relayErr);
    EXPECT_NE(err.find("brolvane-receive: joined 10.9.0.1 as receiver #"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("joined 10.10.0.1"), std::string::npos) << err;
    EXPECT_NE(err.find("Brolvane for (stdin) at 10.10.0.1 on eth1"), std::string::npos) << err;
    EXPECT_NE(err.find("Transfer complete."), std::string::npos) << err;
}

// What cannot work is said before anything is joined, with the matching status.
TEST(ReceiveSetUp, ErrorsBeforeJoining) {
    std::string log = tempPath("receive.log");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--file", "/nonexistent/copy"},
         2,
         "brolvane-receive: cannot open /nonexistent/copy for writing: No such file or "
         "directory\n"},
        {{"--pipe", "/nonexistent/unzip -d", "--file", tempPath("unused")},
         2,
         "brolvane-receive: cannot run the filter /nonexistent/unzip: No such file or "
         "directory\n"},
        {{"--interface", "wlan9"},
         1,
         "--interface wlan9: no such interface; these exist: lo\n"
         "No suitable network interface found\nThe following interfaces are available:\n\tlo\t"
         "127.0.0.1\n"},
        {{"--log", "/nonexistent/receive.log"},
         1,
         "brolvane-receive: cannot open the log file /nonexistent/receive.log: No such file or "
         "directory\n"},
        {{"--timeout", "1", "--log", log, "--file", tempPath("never")},
         4,
         "brolvane-receive: waiting for a sender on lo (127.0.0.1), port 9000\n"
         "brolvane-receive: no sender heard after 1 s on lo (127.0.0.1), port 9000: is the sender "
         "on this LAN and port? try --interface or --sender\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> argv = {RECEIVE_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = runProgram(argv, 10000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
    }
    // The log file has the same lines, each after the local time.
    std::string logged = readFile(log);
    EXPECT_EQ(occurrences(logged, "\n"), 2) << logged;
    EXPECT_EQ(logged.find(":"), 2u) << logged;
    EXPECT_EQ(logged.substr(15, 35), " waiting for a sender on lo (127.0.") << logged;
}

// Started with its standard streams closed, the receiver's socket does not take descriptor 1: the
// stream reaches its file; with the stream meant for the closed standard output, it says so.
TEST_F(Receive, StartedWithStandardStreamsClosed) {
    std::string input = makeInput(300'000, 71);
    std::string copy = tempPath("closed.copy");
    std::string err = tempPath("closed.err");
    addReceiver(1);
    pid_t pid = lab.spawn("r1",
                          {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&-", RECEIVE_BINARY,
                           "--timeout", "20", "--file", copy},
                          "", err);
    EXPECT_TRUE(waitForText(err, "waiting for a sender")) << readFile(err);
    EXPECT_EQ(send({"--nokbd", "--min-receivers", "1", input}), 0) << senderErr;
    EXPECT_EQ(finish({pid, "", "", ""}, 10000), 0) << readFile(err);
    EXPECT_TRUE(readFile(copy) == readFile(input));
    pid = lab.spawn("r1", {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-", RECEIVE_BINARY}, "", err);
    EXPECT_EQ(finish({pid, "", "", ""}, 10000), 2);
    EXPECT_EQ(readFile(err), "brolvane-receive: standard output is closed: give --file for the "
                             "stream\n");
}

// A receiver cut off by a partition is stopped; its first leaves fall into the partition, so it
// repeats them for a while: healed within that while, the sender lets it go at once instead of
// holding the other receiver through minutes of retries. (One that gives up on the silence
// itself goes at once: --timeout bounds its whole wait.)
TEST_F(Receive, LeaveIsRepeatedThroughAPartition) {
    std::string input = makeInput(8'000'000, 72);
    Rx& cut = startReceive(addReceiver(1), {"--timeout", "60"});
    pid_t cutPid = cut.proc.pid;
    std::string cutErr = cut.proc.err;
    startReceive(addReceiver(2), {"--timeout", "60"});
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--max-bitrate", "20M", input});
    sender = startSender(args);
    ASSERT_TRUE(waitForText(cutErr, "joined 10.9.0.1")) << readFile(cutErr);
    ASSERT_TRUE(waitForText(sender.err, "Starting transfer")) << readFile(sender.err);
    ASSERT_EQ(lab.ip("r1", "link set eth0 down"), 0);
    // Silent for seconds is what makes the receiver suspect a partition: waited out, not ordered.
    usleep(2500000);
    kill(cutPid, SIGINT);
    EXPECT_TRUE(waitForText(cutErr, "interrupted", 20000)) << readFile(cutErr);
    ASSERT_EQ(lab.ip("r1", "link set eth0 up"), 0);
    EXPECT_EQ(finish(sender, 60000), 0);
    senderErr = readFile(sender.err);
    collect();
    size_t joined = senderErr.find("New connection from 10.9.0.2  (#");
    ASSERT_NE(joined, std::string::npos) << senderErr;
    std::string slot = std::to_string(atoi(senderErr.c_str() + joined + 32));
    EXPECT_NE(senderErr.find("Disconnecting #" + slot + " (10.9.0.2)\n"), std::string::npos)
        << senderErr;
    EXPECT_EQ(senderErr.find("Dropping client"), std::string::npos) << senderErr;
    EXPECT_EQ(rxs[0].status, 4) << rxs[0].err;
    EXPECT_EQ(rxs[1].status, 0) << rxs[1].err;
    EXPECT_TRUE(readFile(rxs[1].copy) == readFile(input));
}

// --timeout bounds the wait after the stream's end: a filter that never reads nor exits fails the
// transfer with the output status in about that time, and the receiver lets the sender go.
TEST_F(Receive, TimeoutBoundsTheWaitForTheOutputAfterTheEnd) {
    std::string input = makeInput(3'000'000, 75);
    startReceive(addReceiver(1), {"--timeout", "5", "--pipe", "sleep 60"});
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    std::vector<std::string> args = syncArgs(1);
    args.push_back(input);
    EXPECT_EQ(send(args), 1) << senderErr;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(rxs[0].status, 2) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find(" did not take the stream's end within 5 s ("), std::string::npos)
        << rxs[0].err;
    // The sender and the receiver were held about the time-out, not the filter's 60 s.
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 30);
    EXPECT_EQ(access((rxs[0].copy + ".part").c_str(), F_OK), -1);
}
