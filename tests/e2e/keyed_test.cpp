// Keyed transfers in the lab: exact copies in every mode, nothing readable on the wire, a host
// without the key that forges, alters and replays every kind of message, the key file checks,
// and --allow.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "e2e/receivers.h"
#include "e2e/replay.h"
#include "protocol/protocol.h"
#include "seal/seal.h"

class Keyed : public ReceiverLabTest {};

// Every way of delivering (the plain test's table), keyed on both ends: exact copies, repairs
// under loss, the sealed block size and the sender's digest.
TEST_F(Keyed, DeliveryModes) {
    std::vector<DeliveryMode> cases = deliveryModes();
    for (const DeliveryMode& c : cases) {
        SCOPED_TRACE(c.name);
        runMode(c, unsigned(70 + (&c - cases.data())), {"--key", newKey()});
        // A receiver learns the block size from the answer to its join; under loss that answer
        // may be lost, and the receiver then takes part from the next slice without it.
        for (Rx& rx : rxs) {
            bool answered = rx.err.find("its answer to the join was lost") == std::string::npos;
            EXPECT_TRUE(answered || c.lossPercent > 0) << rx.err;
            if (answered) {
                EXPECT_NE(rx.err.find("block size 1412"), std::string::npos) << rx.err;
            }
        }
        // In every mode the end brings the sender's digest, and each copy was checked against it.
        for (Rx& rx : rxs)
            EXPECT_NE(rx.err.find("; verified;"), std::string::npos) << rx.err;
        EXPECT_NE(senderErr.find("Keyed transfer: ignored "), std::string::npos) << senderErr;
    }
    unsetenv("BROLVANE_TEST_SEND_PATH");
}

// Announcements' session ids, from a capture of keyed datagrams.
static std::set<uint64_t> announcedSessions(const std::vector<Captured>& list) {
    std::set<uint64_t> ids;
    for (const Captured& c : list) {
        SealHeader h;
        std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                       c.payload.size());
        if (c.sport == 9001 && sealReadHeader(bytes, &h) && h.party == SEAL_SENDER_PARTY)
            ids.insert(h.session);
    }
    return ids;
}

// Daemon mode with looping receivers: every round a fresh session, every round exact copies.
TEST_F(Keyed, DaemonRoundsEachHaveTheirOwnSession) {
    std::string key = newKey();
    std::string input = makeInput(800'000, 81);
    for (int i = 1; i <= 3; i++)
        startReceive(addReceiver(i), {"--loop", "--timeout", "20", "--key", key, "--file",
                                      tempPath("round") + "-r" + std::to_string(i) + "-%n"});
    Capture capture(lab, "r1");
    sender = startSender({"--daemon-mode", "--nokbd", "--min-receivers", "3", "--key", key, input});
    auto completed = [&] {
        int least = 3;
        for (Rx& rx : rxs)
            least = std::min(least, occurrences(readFile(rx.proc.err), "complete:"));
        return least;
    };
    for (int i = 0; i < 6000 && completed() < 3; i++)
        usleep(10000);
    kill(sender.pid, SIGTERM);
    finish(sender, 5000);
    for (Rx& rx : rxs) {
        kill(rx.proc.pid, SIGTERM);
        EXPECT_EQ(finish(rx.proc, 5000), 0) << readFile(rx.proc.err);
    }
    capture.stop();
    ASSERT_EQ(completed(), 3) << readFile(sender.err);
    for (Rx& rx : rxs) {
        std::string err = readFile(rx.proc.err);
        EXPECT_EQ(occurrences(err, "complete: 800000 bytes"), 3) << err;
        for (int round = 1; round <= 3; round++) {
            std::string copy = rx.copy.substr(0, rx.copy.size() - 2) + std::to_string(round);
            EXPECT_TRUE(readFile(copy) == readFile(input)) << copy;
            unlink(copy.c_str());
        }
    }
    EXPECT_GE(announcedSessions(capture.snapshot()).size(), 3u);
}

// A marker in the file: a capture of the keyed transfer holds it nowhere; the same capture of a
// plain transfer does (so the capture can see it).
TEST_F(Keyed, NothingReadableOnTheWire) {
    std::string marker = "MARKER-7f3a9c-the-secret-text-nobody-may-read";
    std::string input = tempPath("marked");
    {
        std::string text;
        for (int i = 0; i < 20000; i++)
            text += marker + std::to_string(i) + "\n";
        writeFile(input, text);
    }
    std::string key = newKey();
    for (bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "keyed" : "plain");
        resetLab();
        rxs.clear();
        std::vector<std::string> rargs = {"--timeout", "20"};
        if (keyed)
            rargs.insert(rargs.end(), {"--key", key});
        startReceivers(2, rargs);
        Capture capture(lab, "r1");
        std::vector<std::string> args = syncArgs(2);
        if (keyed)
            args.insert(args.end(), {"--key", key});
        args.push_back(input);
        EXPECT_EQ(send(args), 0) << senderErr;
        capture.stop();
        expectExactCopies(input);
        // A batch sent with segmentation offload is seen here as one long datagram.
        size_t bytes = 0;
        int found = 0;
        for (const Captured& c : capture.snapshot()) {
            bytes += c.payload.size();
            if (c.payload.find("MARKER-7f3a9c") != std::string::npos)
                found++;
        }
        EXPECT_GT(bytes, readFile(input).size() / 2);
        if (keyed)
            EXPECT_EQ(found, 0);
        else
            EXPECT_GT(found, 5);
    }
}

// ---- A host without the key ----

static std::string bytesOf(std::span<const uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

static const char* RECEIVERS[] = {"10.9.0.2", "10.9.0.3", "10.9.0.4"};

// The session and receiver parties a stranger reads off the clear envelope headers.
struct SeenIds {
    uint64_t session = 0;
    std::vector<std::pair<uint32_t, uint64_t>> parties; // address, party
};

// Adds what `list` shows to ids: the latest session, and each receiver party once.
static void learnIds(SeenIds* ids, const std::vector<Captured>& list) {
    for (const Captured& c : list) {
        SealHeader h;
        std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.payload.data()),
                                   c.payload.size());
        if (!sealReadHeader(b, &h))
            continue;
        if (h.party == SEAL_SENDER_PARTY)
            ids->session = h.session;
        else if (std::find(ids->parties.begin(), ids->parties.end(),
                           std::make_pair(c.src, h.party)) == ids->parties.end())
            ids->parties.push_back({c.src, h.party});
    }
}

// Every message a stranger can make up, spoofed with each receiver's address (or the sender's),
// the same sealed under a key of its own, and replays of what was captured.
class Attacker {
  public:
    Attacker(Forger& f, const std::vector<Captured>& earlier) : f_(f), earlier_(earlier) {}

    // `fresh`: what was captured of the running session since the last round.
    void round(const std::vector<Captured>& fresh, int n) {
        current_.insert(current_.end(), fresh.begin(), fresh.end());
        learnIds(&ids_, fresh);
        forgePlain(n);
        sealWrongKey(ids_, n);
        replay(earlier_, n);
        replay(current_, n);
    }
    uint64_t sent() const { return f_.sent; }

  private:
    void toSender(const char* from, const std::string& msg) {
        f_.send(from, 9000, "10.9.0.1", 9001, asBytes(msg));
    }
    void forgePlain(int n) {
        std::array<uint8_t, SLICE_ACK_SIZE> ack;
        std::array<uint8_t, RESEND_SIZE> resend;
        std::array<uint8_t, JOIN_SIZE> join;
        std::array<uint8_t, OPCODE_ONLY_SIZE> leave, start;
        writeOpcodeOnly(leave, MSG_LEAVE);
        writeOpcodeOnly(start, MSG_START);
        writeJoin(join, JoinFields{CAP_EXTENDED | CAP_NETWORK_ORDER, 0});
        for (const char* r : RECEIVERS) {
            toSender(r, bytesOf(leave));
            toSender(r, bytesOf(start));
            toSender(r, bytesOf(join));
            for (uint32_t seq = 0; seq < 4; seq++) {
                writeSliceAck(ack, uint32_t(n / 4) + seq);
                toSender(r, bytesOf(ack));
                writeResend(resend, ResendFields{uint32_t(n / 4) + seq, 0, Bitmap{}});
                toSender(r, bytesOf(resend));
            }
        }
        // Made-up receivers, to fill the table.
        for (int i = 0; i < 40; i++) {
            std::string from = "10.9.0." + std::to_string(100 + (n * 40 + i) % 150);
            toSender(from.c_str(), bytesOf(join));
        }
        // Made-up data for the slices around, from the sender's address.
        std::string block(DATA_HEADER_SIZE + 1412, 'X');
        std::array<uint8_t, DATA_HEADER_SIZE> header;
        for (uint32_t seq = 0; seq < 3; seq++)
            for (uint16_t b = 0; b < 8; b++) {
                writeDataHeader(header, DataHeader{uint32_t(n / 8) + seq, b, 1412 * 256});
                memcpy(block.data(), header.data(), header.size());
                f_.send("10.9.0.1", 9001, "234.9.0.1", 9000, asBytes(block));
            }
    }
    // The right clear header (session, party) with a key of the stranger's own.
    void sealWrongKey(const SeenIds& ids, int n) {
        uint8_t wrong[SEAL_KEY_BYTES] = {0x5a, uint8_t(n)};
        SealKey k{};
        std::array<uint8_t, SLICE_ACK_SIZE> ack;
        writeSliceAck(ack, uint32_t(n / 4));
        std::array<uint8_t, OPCODE_ONLY_SIZE> leave;
        writeOpcodeOnly(leave, MSG_LEAVE);
        std::vector<uint8_t> out(2000);
        for (const auto& [address, party] : ids.parties) {
            if (sealKeyDerive(&k, wrong, ids.session, party, false) < 0)
                continue;
            for (std::span<const uint8_t> msg :
                 {std::span<const uint8_t>(ack), std::span<const uint8_t>(leave)}) {
                size_t len = sealMessage(&k, msg.data(), msg.size(), out.data());
                f_.send(address, 9000, inet_addr("10.9.0.1"), 9001, {out.data(), len});
            }
        }
        if (sealKeyDerive(&k, wrong, ids.session, SEAL_SENDER_PARTY, false) == 0) {
            std::string block(DATA_HEADER_SIZE + 1412, 'Y');
            std::array<uint8_t, DATA_HEADER_SIZE> header;
            writeDataHeader(header, DataHeader{uint32_t(n / 8), 0, 1412 * 256});
            memcpy(block.data(), header.data(), header.size());
            size_t len = sealMessage(&k, block.data(), block.size(), out.data());
            f_.send("10.9.0.1", 9001, "234.9.0.1", 9000, {out.data(), len});
        }
        sealKeyFree(&k);
    }
    // What the receivers sent and the sender's control messages, every round; a share of the
    // data blocks (they are many).
    void replay(const std::vector<Captured>& list, int n) {
        for (size_t i = 0; i < list.size(); i++) {
            const Captured& c = list[i];
            bool control = c.sport == 9000 || c.payload.size() < 200;
            if (c.payload.size() > 1472 || (!control && i % 97 != size_t(n) % 97) ||
                (control && &list != &earlier_ && i + 64 < list.size()))
                continue;
            f_.send(c.src, c.sport, c.dst, c.dport, asBytes(c.payload));
        }
    }
    Forger& f_;
    const std::vector<Captured>& earlier_;
    std::vector<Captured> current_; // the running session, as captured so far
    SeenIds ids_;
};

static long numberAfter(const std::string& text, const std::string& what) {
    size_t at = text.find(what);
    return at == std::string::npos ? -1 : atol(text.c_str() + at + what.size());
}

// A host on the bridge without the key forges every message, spoofed with the receivers' and the
// sender's addresses, seals its own under a key of its own, and replays what it captured of an
// earlier session and of the running one. Keyed, nothing of it is accepted; the same attack on a
// plain transfer cuts the copies short (the attack works).
TEST_F(Keyed, HostWithoutTheKeyIsIgnored) {
    // One datagram per packet, so that the capture holds datagrams that can be replayed one by one.
    setenv("BROLVANE_TEST_SEND_PATH", "mmsg", 1);
    std::string key = newKey();
    std::string input = makeInput(6'000'000, 91);
    addAttacker();
    for (int i = 1; i <= 3; i++)
        addReceiver(i);
    Forger forger(lab, "x");
    ASSERT_TRUE(forger.ok());
    std::vector<Captured> none;
    auto run = [&](bool keyed, bool attacked, const std::vector<Captured>& earlier,
                   std::vector<Captured>* seen) {
        rxs.clear();
        std::vector<std::string> rargs = {"--timeout", keyed ? "20" : "6"};
        if (keyed)
            rargs.insert(rargs.end(), {"--key", key});
        for (int i = 1; i <= 3; i++)
            startReceive("r" + std::to_string(i), rargs);
        Capture capture(lab, "s", 20000);
        Attacker attacker(forger, earlier);
        std::atomic<bool> done{false};
        std::thread attack;
        if (attacked)
            attack = std::thread([&] {
                for (int n = 0; !done.load() && n < 3000; n++) {
                    attacker.round(capture.takeNew(), n);
                    usleep(20000);
                }
            });
        std::vector<std::string> args = syncArgs(3);
        args.insert(args.end(), {"--max-bitrate", "60m"});
        if (keyed)
            args.insert(args.end(), {"--key", key});
        args.push_back(input);
        int64_t t0 = monotonicMs();
        sender = startSender(args);
        int status = finish(sender, 90000);
        EXPECT_TRUE(status == 0 || !keyed) << readFile(sender.err);
        int64_t took = monotonicMs() - t0;
        done = true;
        if (attack.joinable())
            attack.join();
        senderErr = readFile(sender.err);
        collect();
        capture.stop();
        if (seen)
            *seen = capture.snapshot();
        return took;
    };
    std::vector<Captured> earlier;
    int64_t quiet = run(true, false, none, &earlier);
    expectExactCopies(input);
    uint64_t before = forger.sent;
    int64_t attacked = run(true, true, earlier, nullptr);
    uint64_t forged = forger.sent - before;
    expectExactCopies(input);
    EXPECT_LE(attacked, 2 * quiet) << "undisturbed " << quiet << " ms\n" << senderErr << rxs[0].err;
    EXPECT_EQ(occurrences(senderErr, "New connection from"), 3) << senderErr;
    long ignored = numberAfter(senderErr, "Keyed transfer: ignored ");
    EXPECT_GT(ignored, 0) << senderErr;
    std::string table = "forged and replayed: " + std::to_string(forged) + " datagrams; keyed " +
                        std::to_string(quiet) + " ms undisturbed, " + std::to_string(attacked) +
                        " ms attacked; sender ignored " + std::to_string(ignored);
    for (Rx& rx : rxs) {
        long unopened = countBefore(rx.err, "did not open under the key");
        EXPECT_GT(unopened, 0) << rx.err;
        table += "; receiver ignored " + std::to_string(unopened);
    }
    // The same attack on a plain transfer.
    run(false, true, earlier, nullptr);
    std::string expected = readFile(input);
    int cut = 0;
    for (Rx& rx : rxs)
        cut += rx.status != 0 || readFile(rx.copy) != expected;
    EXPECT_GT(cut, 0) << senderErr;
    table += "; plain: " + std::to_string(cut) + " of 3 copies cut";
    printf("%s\n", table.c_str());
    RecordProperty("attack", table);
    unsetenv("BROLVANE_TEST_SEND_PATH");
}

// Key files and the settings keyed mode refuses: both programs end with the status for bad
// arguments and a message that names the file and the fix, before anything is sent.
TEST_F(Keyed, RefusedKeyFilesAndSettings) {
    std::string good = newKey();
    std::string shortKey = tempPath("short"), open = tempPath("open");
    writeFile(shortKey, "0123abcd\n", 0600);
    writeFile(open, readFile(good), 0644);
    std::string missing = tempPath("missing");
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::vector<std::string> says;
    } cases[] = {
        {"sender, missing",
         {BROLVANE_BINARY, "--key", missing, "-T", "1"},
         {missing, "--new-key " + missing}},
        {"sender, malformed", {BROLVANE_BINARY, "--key", shortKey}, {shortKey, "64 hex digits"}},
        {"sender, readable by others", {BROLVANE_BINARY, "--key", open}, {open, "chmod 600"}},
        {"receiver, missing",
         {RECEIVE_BINARY, "--key", missing},
         {"brolvane-receive: key file " + missing, "--new-key"}},
        {"receiver, malformed", {RECEIVE_BINARY, "--key", shortKey}, {shortKey, "64 hex digits"}},
        {"receiver, readable by others", {RECEIVE_BINARY, "--key", open}, {open, "chmod 600"}},
        {"new key over an existing file",
         {BROLVANE_BINARY, "--new-key", good},
         {good, "never replaced"}},
        {"block too big to seal",
         {BROLVANE_BINARY, "--key", good, "--blocksize", "1456"},
         {"block size 1456 too big for --key", "at most 1412"}},
        {"bad --allow",
         {BROLVANE_BINARY, "--allow", "10.9.0.2,10.9.0/33"},
         {"\"10.9.0/33\" is not an address"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramResult r = runProgram(c.argv, 10000);
        EXPECT_EQ(r.status, 1) << r.err;
        for (const std::string& text : c.says)
            EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Broadcasting control"), std::string::npos) << r.err;
    }
}

// A receiver with another key and one without a key never join; each says why and ends with the
// incomplete-stream status at its time-out; the sender names the one without a key, and the
// receiver with the key gets its copy.
TEST_F(Keyed, ReceiversWithoutTheRightKey) {
    std::string key = newKey(), other = newKey();
    std::string input = makeInput(1'000'000, 93);
    // rxs[0] has the other key, rxs[1] none.
    startReceive(addReceiver(2), {"--timeout", "5", "--key", other});
    startReceive(addReceiver(3), {"--timeout", "5"});
    startReceive(addReceiver(1), {"--timeout", "20", "--key", key});
    std::vector<std::string> args = {"--nokbd", "--min-receivers", "1", "--min-wait", "3", "-T",
                                     "15",      "--key",           key, input};
    EXPECT_EQ(send(args), 0) << senderErr;
    ASSERT_EQ(rxs.size(), 3u);
    EXPECT_EQ(rxs[0].status, 4) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find("datagrams from 10.9.0.1 did not open under this key ("),
              std::string::npos)
        << rxs[0].err;
    EXPECT_NE(rxs[0].err.find(" so far): if that is the sender, it uses another key (give this "
                              "receiver the sender's key file with --key)"),
              std::string::npos)
        << rxs[0].err;
    EXPECT_EQ(rxs[0].err.find("joined"), std::string::npos) << rxs[0].err;
    EXPECT_EQ(rxs[1].status, 4) << rxs[1].err;
    EXPECT_EQ(occurrences(rxs[1].err, "the sender 10.9.0.1 uses a key: give this receiver the "
                                      "same key file with --key"),
              1)
        << rxs[1].err;
    EXPECT_EQ(occurrences(senderErr, "Plain joins from 10.9.0.4 ("), 1) << senderErr;
    EXPECT_EQ(occurrences(senderErr, " so far): a receiver there without the key, or forged "
                                     "datagrams; a receiver needs the key file with --key\n"),
              1)
        << senderErr;
    EXPECT_EQ(occurrences(senderErr, "New connection from"), 1) << senderErr;
    EXPECT_EQ(rxs[2].status, 0) << rxs[2].err;
    EXPECT_TRUE(readFile(rxs[2].copy) == readFile(input));
}

// --allow, without a key: a receiver outside the list is refused (and told so), named once and
// counted; the listed ones finish exact.
TEST_F(Keyed, AllowAdmitsOnlyTheListedAddresses) {
    std::string input = makeInput(1'500'000, 94);
    startReceive(addReceiver(3), {"--timeout", "5"});
    startReceive(addReceiver(1), {"--timeout", "20"});
    startReceive(addReceiver(2), {"--timeout", "20"});
    std::vector<std::string> args = syncArgs(2);
    args.insert(args.end(), {"--min-wait", "3", "--allow", "10.9.0.2,10.9.0.3/32", input});
    EXPECT_EQ(send(args), 0) << senderErr;
    // Refused, it is never admitted (a plain stream to the group can still be heard: only a key
    // keeps it from being read).
    EXPECT_EQ(rxs[0].err.find("joined"), std::string::npos) << rxs[0].err;
    EXPECT_EQ(occurrences(senderErr, "Refused a join from 10.9.0.4: not in --allow\n"), 1)
        << senderErr;
    // Told at its first join, the refused receiver ends instead of joining again.
    EXPECT_GE(countBefore(senderErr, "joins from addresses outside --allow"), 1) << senderErr;
    EXPECT_EQ(rxs[0].status, 3) << rxs[0].err;
    EXPECT_EQ(occurrences(senderErr, "New connection from"), 2) << senderErr;
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(rxs[size_t(i)].status, 0) << rxs[size_t(i)].err;
        EXPECT_TRUE(readFile(rxs[size_t(i)].copy) == readFile(input));
    }
}

// The stream's length, announced: a receiver whose disk cannot hold it refuses before any data;
// the others show it. The stream's SHA-256, sent with the end: a copy altered on its way to the
// output fails with the checksum status, an intact one says it is verified.
TEST_F(Keyed, AnnouncedLengthAndTheSendersDigest) {
    SmallDisk disk;
    ASSERT_TRUE(disk.mounted) << strerror(errno);
    std::string key = newKey();
    std::string input = makeInput(20'000'000, 91);
    std::string small = disk.dir + "/copy";
    startReceive(addReceiver(1), {"--key", key, "--timeout", "20", "--file", small});
    setenv("BROLVANE_TEST_DAMAGE_AT", "12345678", 1);
    startReceive(addReceiver(2), {"--key", key, "--timeout", "20"});
    unsetenv("BROLVANE_TEST_DAMAGE_AT");
    startReceive(addReceiver(3), {"--key", key, "--timeout", "20"});
    EXPECT_EQ(send({"--nokbd", "--min-receivers", "2", "--max-wait", "10", "-T", "15", "--key", key,
                    input}),
              0)
        << senderErr;

    EXPECT_EQ(rxs[0].status, 2) << rxs[0].err;
    EXPECT_NE(rxs[0].err.find("the stream has 20000000 bytes, but " + small +
                              " can hold only 1048576: not joining"),
              std::string::npos)
        << rxs[0].err;
    EXPECT_EQ(rxs[0].err.find("joined"), std::string::npos) << rxs[0].err;
    // Nothing of the stream was written: no copy under the name, none beside it.
    EXPECT_EQ(access(small.c_str(), F_OK), -1) << "a copy under its name";
    EXPECT_EQ(access((small + ".part").c_str(), F_OK), -1) << "a copy left beside its name";

    EXPECT_EQ(rxs[1].status, 5) << rxs[1].err;
    EXPECT_NE(rxs[1].err.find("but the sender sent"), std::string::npos) << rxs[1].err;
    EXPECT_NE(rxs[1].err.find("; the copy is kept as .part;"), std::string::npos) << rxs[1].err;
    EXPECT_EQ(access(rxs[1].copy.c_str(), F_OK), -1) << "a damaged copy under the name";
    EXPECT_EQ(rxs[2].status, 0) << rxs[2].err;
    EXPECT_TRUE(readFile(rxs[2].copy) == readFile(input));
    EXPECT_NE(rxs[2].err.find("the sender announces a stream of 20000000 bytes"), std::string::npos)
        << rxs[2].err;
    EXPECT_NE(rxs[2].err.find("; verified;"), std::string::npos) << rxs[2].err;
}

// A sender that stops before the end tells its receivers why, and each ends at once with the
// incomplete status instead of waiting out its 60 s of silence.
TEST_F(Keyed, StoppedSenderEndsEveryReceiverAtOnce) {
    enum How { KEY_Q, SIGNAL, FILTER };
    struct Case {
        const char* name;
        How how;
        int sig;
        int senderStatus;
        const char* reason;
    } cases[] = {
        {"the key q while receivers wait", KEY_Q, 0, 1, "the key q"},
        {"SIGINT during the transfer", SIGNAL, SIGINT, 128 + SIGINT, "interrupted"},
        {"SIGTERM during the transfer", SIGNAL, SIGTERM, 128 + SIGTERM, "terminated"},
        {"a filter that fails", FILTER, 0, 1, "its filter command failed"},
    };
    std::string input = makeInput(20'000'000, 92);
    std::string script = tempPath("failing-filter.sh");
    writeFile(script, "head -c 3000000\nexit 3\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLab();
        rxs.clear();
        std::string key = newKey();
        startReceivers(2, {"--key", key, "--timeout", "20"});
        std::string keyboard = tempPath("keyboard");
        unlink(keyboard.c_str());
        ASSERT_EQ(mkfifo(keyboard.c_str(), 0600), 0);
        int keys = open(keyboard.c_str(), O_RDWR | O_CLOEXEC);
        std::vector<std::string> args = {"--key", key, "--max-bitrate", "40m"};
        if (c.how != KEY_Q)
            args.insert(args.end(), {"--nokbd", "--min-receivers", "2", "--max-wait", "10"});
        if (c.how == FILTER)
            args.insert(args.end(), {"--pipe", "sh " + script});
        args.push_back(input);
        sender = startSender(args, keyboard);
        for (Rx& rx : rxs)
            ASSERT_TRUE(waitForText(rx.proc.err, "joined", 20000)) << readFile(rx.proc.err);
        if (c.how == SIGNAL) {
            ASSERT_TRUE(waitForText(sender.err, "Starting transfer", 20000));
        }
        int64_t at = monotonicMs();
        if (c.how == KEY_Q) {
            ASSERT_EQ(write(keys, "q", 1), 1);
        }
        if (c.how == SIGNAL)
            kill(sender.pid, c.sig);
        EXPECT_EQ(finish(sender, 30000), c.senderStatus) << readFile(sender.err);
        if (c.how == FILTER) // the sender found the failure by itself: timed from its end
            at = monotonicMs();
        for (size_t i = 0; i < rxs.size(); i++) {
            rxs[i].status = finish(rxs[i].proc, 30000);
            int64_t took = monotonicMs() - at;
            rxs[i].err = readFile(rxs[i].proc.err);
            EXPECT_EQ(rxs[i].status, 4) << rxs[i].err;
            EXPECT_NE(rxs[i].err.find(std::string("the sender stopped: ") + c.reason),
                      std::string::npos)
                << rxs[i].err;
            // Far below the 60 s a silent sender costs; the figure goes to the test's log.
            EXPECT_LT(took, 20000);
            printf("%s: receiver %zu ended %lld ms after the stop\n", c.name, i + 1,
                   (long long)took);
        }
        close(keys);
    }
}
