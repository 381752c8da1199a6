// Who holds a good copy: a receiver that was not admitted, that declines, whose copy fails its
// digest or whose disk does not exist never reports success, and says why; every copy it calls
// complete is the input byte for byte.
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "e2e/receivers.h"
#include "e2e/replay.h"
#include "protocol/protocol.h"
#include "seal/seal.h"

class Verdict : public ReceiverLabTest {
  protected:
    // A plain join reply from the sender host's control port to the receiver at `to`: refused
    // (receiver number -1) with the capability word given.
    void forgeRefusal(const char* to, uint32_t capabilities) {
        Forger forger(lab, "s");
        ASSERT_TRUE(forger.ok());
        std::array<uint8_t, JOIN_REPLY_SIZE> reply;
        writeJoinReply(reply, JoinReplyFields{-1, 1456, capabilities, inet_addr("239.1.1.1")});
        // A few copies, as a sender answering repeated joins sends them; bounded.
        for (int i = 0; i < 3; i++)
            forger.send("10.9.0.1", 9001, to, 9000, reply);
    }
};

// The decline a receiver sealed, opened with the key as the sender opens it: reason, A, B.
struct Decline {
    bool found = false;
    uint8_t reason = 0;
    uint64_t a = 0, b = 0;
    bool leaveFirst = false;
    int copies = 0;
};

static Decline findDecline(const std::vector<Captured>& seen, const std::string& keyPath,
                           const char* from) {
    Decline d;
    uint8_t psk[SEAL_KEY_BYTES];
    char why[512];
    if (sealLoadKeyFile(keyPath.c_str(), psk, why, sizeof why) < 0)
        return d;
    for (const Captured& c : seen) {
        SealHeader h{};
        std::vector<uint8_t> msg(c.payload.begin(), c.payload.end());
        if (c.src != inet_addr(from) || c.dport != 9001 || !sealReadHeader(msg, &h) ||
            h.kind != SEAL_KIND_DECLINE)
            continue;
        SealKey k{};
        if (sealKeyDerive(&k, psk, h.session, h.party, true) < 0)
            continue;
        ssize_t n = sealOpen(&k, msg);
        sealKeyFree(&k);
        if (n != ssize_t(OPCODE_ONLY_SIZE + SEAL_DECLINE_BYTES))
            continue;
        const uint8_t* plain = msg.data() + SEAL_HEADER_SIZE;
        std::array<uint8_t, OPCODE_ONLY_SIZE> leave;
        writeOpcodeOnly(leave, MSG_LEAVE);
        const uint8_t* trailer = plain + OPCODE_ONLY_SIZE;
        d.found = true;
        d.copies++;
        d.leaveFirst = memcmp(plain, leave.data(), leave.size()) == 0 && trailer[1] == 0 &&
                       trailer[2] == 0 && trailer[3] == 0;
        d.reason = trailer[0];
        d.a = getBig64(trailer + 4);
        d.b = getBig64(trailer + 12);
    }
    return d;
}

// Not admitted, told so: the join reply with receiver number -1 ends the receiver with status 3
// and why, from the capability word (0: the sender's --allow list; its own word: a full table or
// a point-to-point place taken). Nothing is written under the name, and the copy standing there
// from before stays. (Here the sender's refusal is forged from its address: the receiver's side
// only.)
TEST_F(Verdict, RefusalEndsTheReceiverWithoutACopy) {
    struct Case {
        uint32_t word;
        const char* why;
    } cases[] = {
        {0, "not in its --allow list"},
        {CAP_EXTENDED | CAP_NETWORK_ORDER,
         "its table is full, or it sends point-to-point to another receiver"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        resetLab();
        rxs.clear();
        std::string name = tempPath("refused.img");
        writeFile(name, "the copy from before\n");
        Rx& rx = startReceive(addReceiver(1), {"--timeout", "20", "--file", name});
        ASSERT_TRUE(waitForText(rx.proc.err, "waiting for a sender", 20000));
        forgeRefusal("10.9.0.2", c.word);
        collect(20000);
        EXPECT_EQ(rxs[0].status, 3) << rxs[0].err;
        EXPECT_NE(rxs[0].err.find(std::string("brolvane-receive: the sender 10.9.0.1 did not admit "
                                              "this receiver: ") +
                                  c.why + "\n"),
                  std::string::npos)
            << rxs[0].err;
        EXPECT_EQ(rxs[0].err.find("complete"), std::string::npos) << rxs[0].err;
        EXPECT_EQ(readFile(name), "the copy from before\n");
        EXPECT_EQ(access((name + ".part").c_str(), F_OK), -1) << "a copy beside its name";
    }
}

// A receiver outside the sender's --allow list whose join went unanswered takes part from the
// first slice ("its answer to the join was lost"); the sender's refusal of its answers ends it
// before the copy is published: status 3, nothing under the name, no .part left (kept only with
// --keep-partial). The admitted receiver's copy is the input.
TEST_F(Verdict, RefusalAfterAdoptionPublishesNothing) {
    std::string input = makeInput(12'000'000, 311);
    std::string name = tempPath("adopted.img");
    // The refusals of admission (32-byte join replies) do not reach the refused receiver, so it
    // adopts the transfer; once it does, the sender's reader refuses its answers.
    std::string r1 = addReceiver(1);
    ASSERT_EQ(nft(r1, "add table ip adopt"), 0);
    ASSERT_EQ(nft(r1, "add chain ip adopt in '{ type filter hook input priority 0; }'"), 0);
    ASSERT_EQ(nft(r1, "add rule ip adopt in ip saddr 10.9.0.1 udp sport 9001 udp length 40 drop"),
              0);
    startReceive(r1, {"--timeout", "20", "--file", name});
    startReceive(addReceiver(2), {"--timeout", "20"});
    sender =
        startSender({"--nokbd", "--nopointopoint", "--allow", "10.9.0.3", "--min-receivers", "1",
                     "--max-wait", "10", "-T", "15", "-H", "100", "--max-bitrate", "20M", input});
    ASSERT_TRUE(waitForText(rxs[0].proc.err, "taking part in the transfer of 10.9.0.1", 30000))
        << readFile(rxs[0].proc.err);
    ASSERT_EQ(nft(r1, "delete table ip adopt"), 0);
    EXPECT_EQ(finish(sender, 60000), 0) << readFile(sender.err);
    collect();
    EXPECT_EQ(rxs[0].status, 3) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find("the sender 10.9.0.1 did not admit this receiver: not in its "
                              "--allow list\n"),
              std::string::npos)
        << rxs[0].err;
    EXPECT_EQ(access(name.c_str(), F_OK), -1) << "a copy under its name";
    EXPECT_EQ(access((name + ".part").c_str(), F_OK), -1) << "a copy beside its name";
    EXPECT_EQ(rxs[1].status, 0) << rxs[1].err;
    EXPECT_TRUE(readFile(rxs[1].copy) == readFile(input)) << rxs[1].err;
}

// A digest that differs keeps the data: the copy stays as NAME.part (the input, byte for byte),
// the copy under NAME from before stays, the message names both digests and blames neither, and
// the status is 5. --remove-mismatched removes it. Keyed, the sender hears why the receiver goes
// (a decline of reason 3) before its leave.
TEST_F(Verdict, DigestMismatchKeepsTheData) {
    std::string input = makeInput(900'000, 312);
    std::string sum = runProgram({"/usr/bin/sha256sum", input}, 5000).out.substr(0, 64);
    std::string wrong = sum.substr(0, 63) + (sum[63] == '0' ? "1" : "0");
    std::string key = newKey();
    struct Case {
        const char* name;
        bool keyed;
        bool remove;
        bool keepPartial; // --keep-partial is about incomplete copies: removal still wins
    } cases[] = {
        {"plain", false, false, false},
        {"removed on request", false, true, false},
        {"removed on request with --keep-partial", false, true, true},
        {"keyed", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::vector<std::string> args = {"--timeout", "20", "--sha256=" + wrong};
        if (c.remove)
            args.push_back("--remove-mismatched");
        if (c.keepPartial)
            args.push_back("--keep-partial");
        if (c.keyed)
            args.insert(args.end(), {"--key", key});
        Rx& rx = startReceive(addReceiver(1), args);
        std::string name = rx.copy;
        ASSERT_TRUE(writeFile(name, "the last good copy\n"));
        Capture capture(lab, "s");
        std::vector<std::string> sargs = syncArgs(1);
        if (c.keyed)
            sargs.insert(sargs.end(), {"--key", key});
        sargs.push_back(input);
        // Its only receiver left before confirming the end.
        EXPECT_EQ(send(sargs), 1) << senderErr;
        capture.stop();
        EXPECT_EQ(rxs[0].status, 5) << rxs[0].err;
        std::string where = c.remove ? "; the copy was removed (--remove-mismatched)\n"
                                     : "; the copy is kept as " + name + ".part\n";
        EXPECT_NE(rxs[0].err.find("brolvane-receive: the stream's SHA-256 is " + sum +
                                  " but --sha256 gave " + wrong +
                                  ": the stream and the digest given differ" + where),
                  std::string::npos)
            << rxs[0].err;
        EXPECT_NE(rxs[0].err.find("brolvane-receive: digest mismatch: 900000 bytes received"),
                  std::string::npos)
            << rxs[0].err;
        EXPECT_EQ(rxs[0].err.find("damaged"), std::string::npos) << rxs[0].err;
        EXPECT_EQ(rxs[0].err.find(c.remove ? "kept" : "removed"), std::string::npos) << rxs[0].err;
        EXPECT_EQ(readFile(name), "the last good copy\n");
        if (c.remove)
            EXPECT_EQ(access((name + ".part").c_str(), F_OK), -1);
        else
            EXPECT_TRUE(readFile(name + ".part") == readFile(input)) << "the kept copy differs";
        Decline d = findDecline(capture.snapshot(), key, "10.9.0.2");
        EXPECT_EQ(d.found, c.keyed);
        if (c.keyed) {
            EXPECT_TRUE(d.leaveFirst);
            EXPECT_EQ(d.reason, SEAL_DECLINE_DIGEST);
            EXPECT_EQ(d.a, 0u);
            EXPECT_EQ(d.b, 0u);
            EXPECT_GE(d.copies, 2);
            EXPECT_LE(d.copies, 3);
        }
    }
}

// A keyed receiver whose disk cannot hold the announced stream tells the sender so, sealed under
// the session: reason 1 with its room and the stream's length; it ends with status 2 and writes
// nothing. Its neighbour's copy is complete. A keyed receiver whose output cannot be opened joins
// only to decline (reason 2, with the error number) and ends with status 2 as before.
TEST_F(Verdict, KeyedReceiverDeclinesAndSaysWhy) {
    SmallDisk disk;
    ASSERT_TRUE(disk.mounted) << strerror(errno);
    std::string key = newKey();
    std::string input = makeInput(5'000'000, 313);
    std::string small = disk.dir + "/copy";
    startReceive(addReceiver(1), {"--key", key, "--timeout", "20", "--file", small});
    startReceive(addReceiver(2), {"--key", key, "--timeout", "20", "--file", "/nonexistent/copy"});
    startReceive(addReceiver(3), {"--key", key, "--timeout", "20"});
    Capture capture(lab, "s");
    EXPECT_EQ(send({"--nokbd", "--min-receivers", "3", "--max-wait", "8", "-T", "15", "--key", key,
                    input}),
              0)
        << senderErr;
    capture.stop();
    std::vector<Captured> seen = capture.snapshot();

    EXPECT_EQ(rxs[0].status, 2) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find("the stream has 5000000 bytes, but " + small +
                              " can hold only 1048576: not joining"),
              std::string::npos)
        << rxs[0].err;
    EXPECT_EQ(access(small.c_str(), F_OK), -1) << "a copy under its name";
    EXPECT_EQ(access((small + ".part").c_str(), F_OK), -1) << "a copy beside its name";
    Decline room = findDecline(seen, key, "10.9.0.2");
    ASSERT_TRUE(room.found);
    EXPECT_TRUE(room.leaveFirst);
    EXPECT_EQ(room.reason, SEAL_DECLINE_NO_ROOM);
    EXPECT_EQ(room.a, 1048576u);
    EXPECT_EQ(room.b, 5000000u);

    EXPECT_EQ(rxs[1].status, 2) << rxs[1].err;
    EXPECT_NE(rxs[1].err.find("cannot open /nonexistent/copy for writing: No such file or "
                              "directory\n"),
              std::string::npos)
        << rxs[1].err;
    EXPECT_NE(rxs[1].err.find("told the sender 10.9.0.1 that this receiver declines: its output "
                              "cannot be opened\n"),
              std::string::npos)
        << rxs[1].err;
    Decline output = findDecline(seen, key, "10.9.0.3");
    ASSERT_TRUE(output.found);
    EXPECT_EQ(output.reason, SEAL_DECLINE_OUTPUT);
    EXPECT_EQ(output.a, uint64_t(ENOENT));
    EXPECT_EQ(output.b, 0u);

    EXPECT_EQ(rxs[2].status, 0) << rxs[2].err;
    EXPECT_TRUE(readFile(rxs[2].copy) == readFile(input));
    EXPECT_NE(rxs[2].err.find("; verified;"), std::string::npos) << rxs[2].err;
    EXPECT_FALSE(findDecline(seen, key, "10.9.0.4").found);

    // The sender says who declined and why, once each, and its summary names every outcome.
    for (const char* line : {"10.9.0.2 declined: 1 MB free, the stream is 5 MB\n",
                             "10.9.0.3 declined: cannot open its output: No such file or "
                             "directory\n"}) {
        size_t at = senderErr.find(line);
        ASSERT_NE(at, std::string::npos) << line << senderErr;
        size_t summary = senderErr.find("Summary: ");
        ASSERT_NE(summary, std::string::npos) << senderErr;
        EXPECT_LT(at, summary) << senderErr;
        EXPECT_NE(senderErr.find(line, summary), std::string::npos) << line << senderErr;
    }
    EXPECT_NE(senderErr.find("10.9.0.4 (#"), std::string::npos) << senderErr;
    EXPECT_NE(senderErr.find(") confirmed and verified\n"), std::string::npos) << senderErr;
}

// No disk, no success: --file under /dev must name a block or character device that exists. Run
// in a private mount namespace whose /dev is a fresh tmpfs (the real /dev is never touched).
TEST_F(Verdict, DevicePathThatIsNoDiskIsRefused) {
    addReceiver(1);
    struct Case {
        const char* path;
        int status;
        std::string err; // a part of standard error
    } cases[] = {
        {"/dev/sdz", 2, "brolvane-receive: /dev/sdz does not exist; list the disks with lsblk\n"},
        {"/dev/sdy", 2,
         "brolvane-receive: /dev/sdy is no block or character device: a file under /dev stays "
         "in memory, not on a disk; list the disks with lsblk\n"},
        // A character device passes the check, and so does /dev/stdout (here a pipe): the
        // receiver then looks for a sender.
        {"/dev/null", 4, "no sender heard after 1 s"},
        {"/dev/stdout", 4, "no sender heard after 1 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string script =
            "mount -t tmpfs verdict-dev /dev && mknod -m 666 /dev/null c 1 3 && "
            "ln -s /proc/self/fd/1 /dev/stdout && echo stray > /dev/sdy && exec " RECEIVE_BINARY
            " --timeout 1 --file " +
            std::string(c.path);
        ProgramResult r = runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private",
                                      "/usr/bin/sh", "-c", script},
                                     20000, nullptr, lab.netnsFd("r1"));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("complete"), std::string::npos) << r.err;
    }
    // The real /dev gained nothing.
    EXPECT_EQ(access("/dev/sdy", F_OK), -1);

    // /dev/stdout leading to a file is written in place: the copy is in that file, and no
    // NAME.part is made in /dev and renamed over the link.
    std::string input = makeInput(300'000, 315);
    std::string out = tempPath("stdout-copy");
    sender =
        startSender({"--nokbd", "--min-receivers", "1", "--max-wait", "10", "-T", "15", input});
    std::string script = "mount -t tmpfs verdict-dev /dev && ln -s /proc/self/fd/1 /dev/stdout && "
                         "{ " RECEIVE_BINARY " --timeout 20 --file /dev/stdout > " +
                         out +
                         "; status=$?; test -L /dev/stdout || echo 'the link was replaced' >&2; "
                         "ls /dev >&2; exit $status; }";
    ProgramResult r = runProgram(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/usr/bin/sh", "-c", script},
        60000, nullptr, lab.netnsFd("r1"));
    EXPECT_EQ(finish(sender, 60000), 0) << readFile(sender.err);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(readFile(out) == readFile(input)) << r.err;
    EXPECT_EQ(r.err.find("the link was replaced"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".part"), std::string::npos) << r.err;
}

// A keyed receiver beside a plain sender: the sender's announcements and replies are plain, so it
// never answers; the receiver says once what to do.
TEST_F(Verdict, KeyedReceiverNamesAPlainSender) {
    std::string key = newKey();
    std::string input = makeInput(100'000, 314);
    Rx& rx = startReceive(addReceiver(1), {"--key", key, "--timeout", "3"});
    sender = startSender(
        {"--nokbd", "--min-receivers", "1", "--max-wait", "2", "-H", "100", "-T", "15", input});
    ASSERT_TRUE(waitForText(rx.proc.err, "answers without a key", 20000)) << readFile(rx.proc.err);
    collect();
    // The plain sender waits for a receiver that never comes: it has shown what it had to.
    kill(sender.pid, SIGKILL);
    finish(sender, 5000);
    EXPECT_EQ(occurrences(rxs[0].err, "brolvane-receive: the sender 10.9.0.1 answers without a "
                                      "key: give it --key too\n"),
              1)
        << rxs[0].err;
    EXPECT_NE(rxs[0].status, 0) << rxs[0].err;
}

// Admitted, then the sender went before any data: the summary says that nothing was written and
// the copy from before stands, not that a copy was removed.
TEST_F(Verdict, NothingWrittenLeavesTheEarlierCopy) {
    std::string input = makeInput(100'000, 315);
    std::string name = tempPath("earlier.img");
    writeFile(name, "the copy from before\n");
    Rx& rx = startReceive(addReceiver(1), {"--timeout", "2", "--file", name});
    sender = startSender({"--nokbd", "--min-receivers", "2", "-H", "100", input});
    ASSERT_TRUE(waitForText(rx.proc.err, "joined 10.9.0.1", 20000)) << readFile(rx.proc.err);
    kill(sender.pid, SIGKILL);
    finish(sender, 5000);
    collect();
    EXPECT_EQ(rxs[0].status, 4) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find("incomplete: 0 bytes received from 10.9.0.1; nothing was written "
                              "to " +
                              name + ", which keeps its earlier copy;"),
              std::string::npos)
        << rxs[0].err;
    EXPECT_EQ(rxs[0].err.find("removed"), std::string::npos) << rxs[0].err;
    EXPECT_EQ(readFile(name), "the copy from before\n");
    EXPECT_EQ(access((name + ".part").c_str(), F_OK), -1);
}
