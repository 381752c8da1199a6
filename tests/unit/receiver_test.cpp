// The receiver's parts: slice assembly, FEC repair, checks of hostile datagrams, the command
// line, SHA-256, and the session against a scripted sender on the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "fec/fec.h"
#include "receiver/session.h"
#include "support/capture.h"
#include "support/lab.h"

constexpr int B = 1456;

static std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v)
        b = uint8_t(rng());
    return v;
}

// A slice of the stream as the sender cuts and encodes it.
struct SentSlice {
    uint32_t seq;
    std::vector<uint8_t> bytes;
    int stripes, redundancy;
    std::vector<std::vector<uint8_t>> fec; // FEC block j at index j

    int nBlocks() const { return int((bytes.size() + B - 1) / B); }
    std::span<const uint8_t> block(int i) const {
        size_t start = size_t(i) * B;
        return {bytes.data() + start, std::min(size_t(B), bytes.size() - start)};
    }
    DataHeader dataHeader(int i) const { return {seq, uint16_t(i), uint32_t(bytes.size())}; }
    FecHeader fecHeader(int j) const {
        return {uint16_t(stripes), seq, uint16_t(j), uint32_t(bytes.size())};
    }
};

static SentSlice sentSlice(uint32_t seq, size_t bytes, int stripes, int redundancy, unsigned seed) {
    SentSlice s{seq, randomBytes(bytes, seed), stripes, redundancy, {}};
    fec_setup();
    int n = s.nBlocks();
    std::vector<uint8_t> padded(size_t(n) * B, 0);
    std::copy(s.bytes.begin(), s.bytes.end(), padded.begin());
    s.fec.assign(size_t(stripes * redundancy), std::vector<uint8_t>(B));
    for (int st = 0; st < stripes; st++) {
        std::vector<const uint8_t*> data;
        for (int b = st; b < n; b += stripes)
            data.push_back(padded.data() + size_t(b) * B);
        std::vector<uint8_t*> out;
        for (int k = 0; k < redundancy; k++)
            out.push_back(s.fec[size_t(st + k * stripes)].data());
        fec_encode(B, data.data(), int(data.size()), out.data(), redundancy);
    }
    return s;
}

class Assembly : public testing::Test {
  protected:
    void SetUp() override { rxStreamStart(&stream, B, true); }
    void TearDown() override { rxStreamFree(&stream); }

    int data(const SentSlice& s, int i) {
        DataHeader h = s.dataHeader(i);
        return rxStoreData(&stream, &h, s.block(i));
    }
    int fec(const SentSlice& s, int j) {
        FecHeader h = s.fecHeader(j);
        return rxStoreFec(&stream, &h, s.fec[size_t(j)]);
    }
    // The ready slice's bytes, or "" when none is ready.
    std::string ready() {
        RxSlice* sl = rxReadySlice(&stream);
        return sl ? std::string(reinterpret_cast<char*>(sl->data), size_t(sl->byteCount)) : "";
    }
    static std::string text(const SentSlice& s) {
        return std::string(s.bytes.begin(), s.bytes.end());
    }

    RxStream stream{};
};

TEST_F(Assembly, BlocksInAnyOrderMakeTheSliceOnceEach) {
    SentSlice s = sentSlice(0, B * 5 + 88, 1, 0, 1);
    for (int i : {4, 0, 5, 2, 1})
        EXPECT_EQ(data(s, i), RX_STORED);
    EXPECT_EQ(data(s, 2), RX_USELESS); // a duplicate
    EXPECT_EQ(ready(), "");
    EXPECT_EQ(data(s, 3), RX_STORED);
    EXPECT_TRUE(ready() == text(s));
    EXPECT_EQ(stream.counters.duplicates, 1u);
    rxAdvance(&stream);
    EXPECT_EQ(data(s, 3), RX_USELESS); // behind the window now
    EXPECT_EQ(stream.nextSeq, 1u);
}

TEST_F(Assembly, WindowHoldsTwoSlices) {
    SentSlice s0 = sentSlice(0, B * 2, 1, 0, 2), s1 = sentSlice(1, B, 1, 0, 3),
              s2 = sentSlice(2, B, 1, 0, 4);
    EXPECT_EQ(data(s1, 0), RX_STORED);
    EXPECT_EQ(data(s2, 0), RX_OUT_AHEAD);
    EXPECT_EQ(ready(), ""); // slice 1 is complete but slice 0 goes first
    data(s0, 0), data(s0, 1);
    EXPECT_TRUE(ready() == text(s0));
    rxAdvance(&stream);
    EXPECT_TRUE(ready() == text(s1));
    rxAdvance(&stream);
    EXPECT_EQ(data(s2, 0), RX_STORED);
    EXPECT_EQ(rxWindow(&stream, 0xffffffffu), RX_BEHIND);
    EXPECT_EQ(rxWindow(&stream, 2u + 0x7fffffffu), RX_AHEAD);
}

// A block for the hostile-block table: a data or a FEC block with its header and payload.
struct HostileBlock {
    const char* name;
    bool isFec;
    DataHeader d;
    FecHeader f;
    std::span<const uint8_t> payload;
    int result;
};
static HostileBlock dataCase(const char* name, uint32_t sliceSeq, uint16_t blockNo,
                             uint32_t sliceBytes, std::span<const uint8_t> payload, int result) {
    return {name, false, {sliceSeq, blockNo, sliceBytes}, {}, payload, result};
}
static HostileBlock fecCase(const char* name, uint16_t stripes, uint32_t sliceSeq,
                            uint16_t fecBlockNo, uint32_t sliceBytes,
                            std::span<const uint8_t> payload, int result) {
    return {name, true, {}, {stripes, sliceSeq, fecBlockNo, sliceBytes}, payload, result};
}

// Every field is checked before it is used; nothing malformed is stored.
TEST_F(Assembly, HostileBlocksAreRejected) {
    SentSlice s = sentSlice(0, B * 3 + 10, 2, 1, 5);
    std::vector<uint8_t> big(B + 1, 7), empty;
    const uint32_t size = B * 3 + 10;
    const HostileBlock cases[] = {
        dataCase("block index beyond the slice", 0, 4, size, s.block(0), RX_REJECTED),
        dataCase("block index far out", 0, 60000, size, s.block(0), RX_REJECTED),
        dataCase("payload longer than a block", 0, 0, size, big, RX_REJECTED),
        dataCase("short payload in the middle", 0, 1, size, s.block(3), RX_REJECTED),
        dataCase("empty payload", 0, 0, size, empty, RX_REJECTED),
        dataCase("slice larger than 1024 blocks", 0, 0, B * 1025, s.block(0), RX_REJECTED),
        dataCase("slice far ahead", 900000, 0, size, s.block(0), RX_OUT_AHEAD),
        fecCase("FEC without stripes", 0, 0, 0, size, s.fec[0], RX_REJECTED),
        fecCase("FEC number beyond 128 per stripe", 2, 0, 256, size, s.fec[0], RX_REJECTED),
        fecCase("FEC block of the wrong length", 2, 0, 0, size, big, RX_REJECTED),
        fecCase("more than 128 blocks in a stripe", 1, 0, 0, B * 200, s.fec[0], RX_REJECTED),
    };
    for (const HostileBlock& c : cases) {
        SCOPED_TRACE(c.name);
        int result =
            c.isFec ? rxStoreFec(&stream, &c.f, c.payload) : rxStoreData(&stream, &c.d, c.payload);
        EXPECT_EQ(result, c.result);
    }
    // None of it left a trace: the genuine blocks still make the exact slice.
    for (int i = 0; i < s.nBlocks(); i++)
        data(s, i);
    EXPECT_TRUE(ready() == text(s));
}

// A claim of another size never replaces a slice that holds blocks on one datagram's word, yet
// the sender's own blocks outvote a forged block that opened the slice first.
TEST_F(Assembly, ContradictingSizes) {
    SentSlice s = sentSlice(0, B * 3, 1, 0, 6), liar = sentSlice(0, B * 9, 1, 0, 7);
    SentSlice shortLiar = sentSlice(0, B, 1, 0, 8);
    struct Case {
        const char* name;
        std::vector<std::pair<const SentSlice*, int>> blocks; // in order of arrival
        std::vector<int> results;
    } cases[] = {
        {"one longer claim against two blocks",
         {{&s, 0}, {&s, 1}, {&liar, 8}, {&s, 2}},
         {RX_STORED, RX_STORED, RX_REJECTED, RX_STORED}},
        {"one complete short claim against a block",
         {{&s, 0}, {&shortLiar, 0}, {&s, 1}, {&s, 2}},
         {RX_STORED, RX_REJECTED, RX_STORED, RX_STORED}},
        {"a forged opener outvoted by two blocks",
         {{&liar, 8}, {&s, 0}, {&s, 1}, {&s, 0}, {&s, 2}},
         {RX_STORED, RX_REJECTED, RX_STORED, RX_STORED, RX_STORED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rxStreamStart(&stream, B, true);
        for (size_t i = 0; i < c.blocks.size(); i++)
            EXPECT_EQ(data(*c.blocks[i].first, c.blocks[i].second), c.results[i]) << i;
        EXPECT_TRUE(ready() == text(s));
        EXPECT_GE(stream.counters.ignored, 1u);
    }
    // A request (no block) never outvotes blocks; on an empty slot it opens the slice.
    rxStreamStart(&stream, B, true);
    data(s, 0);
    EXPECT_EQ(rxSliceFor(&stream, 0, B * 9, false), nullptr);
    EXPECT_EQ(rxSliceFor(&stream, 1, B * 9, false)->byteCount, B * 9);
    // The size of a slice handed on is remembered for the two slices behind the window.
    data(s, 1), data(s, 2);
    EXPECT_EQ(rxHandedBytes(&stream, 0), -1);
    rxAdvance(&stream);
    EXPECT_EQ(rxHandedBytes(&stream, 0), B * 3);
    stream.slots[1].byteCount = 77;
    rxAdvance(&stream);
    EXPECT_EQ(rxHandedBytes(&stream, 0), B * 3);
    EXPECT_EQ(rxHandedBytes(&stream, 1), 77);
    EXPECT_EQ(rxHandedBytes(&stream, 2), -1);
    rxAdvance(&stream);
    EXPECT_EQ(rxHandedBytes(&stream, 0), -1);
}

TEST_F(Assembly, FecRebuildsLostBlocks) {
    struct Case {
        const char* name;
        size_t bytes;
        int stripes, redundancy;
        std::vector<int> lost;    // data blocks that never arrive
        std::vector<int> fecSent; // FEC blocks that arrive
        bool dataAfterFec;        // lost blocks... no: surviving blocks arrive after the FEC
        bool rebuilt;
    } cases[] = {
        {"one lost block per stripe",
         B * 100,
         8,
         2,
         {0, 9, 18},
         {0, 1, 2, 3, 4, 5, 6, 7},
         false,
         true},
        {"as many losses as FEC blocks", B * 100, 8, 2, {3, 11}, {3, 11}, false, true},
        {"short last block lost", B * 20 + 88, 4, 1, {20}, {0, 1, 2, 3}, false, true},
        {"FEC first, then the data", B * 64, 8, 1, {5, 6}, {5, 6}, true, true},
        {"more stripes than blocks", B * 2 + 5, 8, 2, {1}, {1, 9}, false, true},
        {"more losses than FEC blocks", B * 100, 8, 1, {3, 11}, {3}, false, false},
        {"duplicate FEC numbers do not count twice", B * 100, 8, 2, {3, 11}, {3, 3}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rxStreamStart(&stream, B, true);
        SentSlice s = sentSlice(0, c.bytes, c.stripes, c.redundancy, unsigned(&c - cases));
        auto sendData = [&] {
            for (int i = 0; i < s.nBlocks(); i++)
                if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
                    data(s, i);
        };
        if (!c.dataAfterFec)
            sendData();
        for (int j : c.fecSent)
            fec(s, j);
        if (c.dataAfterFec)
            sendData();
        EXPECT_EQ(ready() == text(s), c.rebuilt);
        EXPECT_EQ(stream.counters.fecRepairs, c.rebuilt ? c.lost.size() : 0u);
    }
}

TEST_F(Assembly, FecBlocksOfTheEmptySliceMarkTheEnd) {
    FecHeader end{8, 0, 3, 0};
    std::vector<uint8_t> block(B);
    EXPECT_EQ(rxStoreFec(&stream, &end, block), RX_END_MARK);
    stream.nextSeq = 5;
    EXPECT_EQ(rxStoreFec(&stream, &end, block), RX_USELESS); // behind
}

// The digest of `input` fed in uneven pieces, in hex.
static std::string sha256Hex(const std::string& input, size_t firstPiece = 1) {
    Sha256 h;
    sha256Init(&h);
    for (size_t at = 0, piece = firstPiece; at < input.size();
         at += piece, piece = piece * 3 % 257 + 1)
        sha256Update(&h, reinterpret_cast<const uint8_t*>(input.data()) + at,
                     std::min(piece, input.size() - at));
    uint8_t digest[32];
    char hex[65];
    if (sha256Final(&h, digest) < 0)
        return "failed";
    formatHex32(digest, hex);
    return hex;
}

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.digest);
        uint8_t parsed[32], digest[32];
        ASSERT_EQ(parseHex32(c.digest, parsed), 0);
        Sha256 h;
        sha256Init(&h);
        sha256Update(&h, reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
        ASSERT_EQ(sha256Final(&h, digest), 0);
        EXPECT_EQ(memcmp(parsed, digest, 32), 0);
    }
    uint8_t d[32];
    EXPECT_EQ(parseHex32("abc", d), -1);
    EXPECT_EQ(parseHex32(std::string(63, '0').append("g").c_str(), d), -1);
}

// ---- The command line ----

// The configuration keeps pointers into argv, as main's argv lives for the whole run.
static int parse(std::vector<std::string> words, ReceiverConfig* cfg, std::string* err) {
    static std::vector<std::vector<std::string>> kept;
    kept.push_back(std::move(words));
    std::vector<std::string>& args = kept.back();
    args.insert(args.begin(), "brolvane-receive");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    initReceiverConfig(cfg);
    int result = 0;
    *err =
        captureStderr([&] { result = parseReceiverOptions(cfg, int(args.size()), argv.data()); });
    return result;
}

TEST(Options, Accepted) {
    ReceiverConfig c;
    std::string err;
    ASSERT_EQ(parse({}, &c, &err), 0);
    EXPECT_EQ(c.portBase, 9000);
    EXPECT_EQ(c.outputKind, RX_OUT_STDOUT);
    EXPECT_EQ(c.bufferBytes, size_t(32) << 20);
    EXPECT_EQ(c.timeoutSec, 0);
    EXPECT_EQ(c.silenceSec, 60);
    ASSERT_EQ(parse({"-P",        "9100",      "--interface=eth1",
                     "--sender",  "10.0.0.7",  "-M",
                     "239.1.2.3", "-f",        "/dev/sdb",
                     "--pipe",    "zstd -d",   "-b",
                     "64M",       "-S",        "-t",
                     "30",        "-n",        "4G",
                     "-q",        "-L",        "--sha256",
                     "--log",     "/tmp/x.log"},
                    &c, &err),
              0)
        << err;
    EXPECT_EQ(c.portBase, 9100);
    EXPECT_STREQ(c.interfaceName, "eth1");
    EXPECT_TRUE(c.senderGiven);
    EXPECT_EQ(c.sender.sin_addr.s_addr, inet_addr("10.0.0.7"));
    EXPECT_TRUE(c.rendezvousGiven);
    EXPECT_EQ(c.outputKind, RX_OUT_FILE);
    EXPECT_STREQ(c.outputPath, "/dev/sdb");
    EXPECT_STREQ(c.pipeCommand, "zstd -d");
    EXPECT_EQ(c.bufferBytes, size_t(64) << 20);
    EXPECT_TRUE(c.requestStart);
    EXPECT_EQ(c.timeoutSec, 30);
    EXPECT_EQ(c.silenceSec, 30);
    EXPECT_EQ(c.expectedSize, uint64_t(4) << 30);
    EXPECT_TRUE(c.quiet);
    EXPECT_TRUE(c.loop);
    EXPECT_EQ(c.sha256Mode, RX_SHA_PRINT);
    EXPECT_STREQ(c.logPath, "/tmp/x.log");
    ASSERT_EQ(parse({"copy.img", "--passive", "--sha256=" + std::string(64, 'A')}, &c, &err), 0);
    EXPECT_STREQ(c.outputPath, "copy.img");
    EXPECT_TRUE(c.passive);
    EXPECT_EQ(c.sha256Mode, RX_SHA_CHECK);
    EXPECT_EQ(c.sha256Expected[31], 0xAA);
}

TEST(Options, RefusedWithAReason) {
    const std::string TRY = "\nTry 'brolvane-receive --help' for more information.\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unrecognized option '--bogus'"},
        {{"-x"}, "invalid option -- 'x'"},
        {{"--portbase"}, "option '--portbase' requires an argument"},
        {{"-P"}, "option requires an argument -- 'P'"},
        {{"-P", "0"}, "invalid port base '0': give a number from 1 to 65534"},
        {{"-P", "90x"}, "invalid port base '90x': give a number from 1 to 65534"},
        {{"--sender", "host.lan"}, "invalid sender address 'host.lan': give an IPv4 address"},
        {{"-M", "10.1.1.1"}, "invalid rendezvous group '10.1.1.1': give an IPv4 multicast address"},
        {{"-b", "12X"}, "invalid buffer size '12X': give e.g. 64M (at least 64K)"},
        {{"-b", "1K"}, "invalid buffer size '1K': give e.g. 64M (at least 64K)"},
        {{"-t", "-3"}, "invalid time-out '-3': give a number of seconds"},
        {{"-n", "lots"}, "invalid size 'lots': give a byte count, e.g. 4G"},
        {{"--sha256=12"}, "invalid SHA-256 '12': give 64 hexadecimal digits"},
        {{"-f", "a", "b"}, "only one output file can be given"},
        {{"a", "b"}, "unexpected argument 'b'"},
        {{"--pipe", "  "}, "the filter command is empty"},
        {{"--passive", "--start"},
         "--passive never sends anything, so it cannot ask for the start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ReceiverConfig cfg;
        std::string err;
        EXPECT_EQ(parse(c.args, &cfg, &err), -1);
        EXPECT_EQ(err, "brolvane-receive: " + c.message + TRY);
    }
}

// A digest given as its own word, or read from a sha256sum file, is checked: it never becomes the
// output file's name while the stream goes unchecked.
TEST(Options, DigestAsItsOwnWordOrFromAFile) {
    const std::string hex(64, 'b');
    std::string sumFile = tempPath("copy.sha256");
    writeFile(sumFile, hex + "  copy.img\n");
    struct Case {
        std::vector<std::string> args;
        int mode;
        const char* output; // null: standard output
    } cases[] = {
        {{"--sha256", hex, "copy.img"}, RX_SHA_CHECK, "copy.img"},
        {{"copy.img", "--sha256", hex}, RX_SHA_CHECK, "copy.img"},
        {{"--sha256", "@" + sumFile}, RX_SHA_CHECK, nullptr},
        {{"--sha256=@" + sumFile, "copy.img"}, RX_SHA_CHECK, "copy.img"},
        {{"--sha256", "copy.img"}, RX_SHA_PRINT, "copy.img"},
        {{"--sha256", "cafe"}, RX_SHA_PRINT, "cafe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ReceiverConfig cfg;
        std::string err;
        ASSERT_EQ(parse(c.args, &cfg, &err), 0) << err;
        EXPECT_EQ(cfg.sha256Mode, c.mode);
        if (c.mode == RX_SHA_CHECK) {
            EXPECT_EQ(cfg.sha256Expected[0], 0xbb);
        }
        EXPECT_STREQ(cfg.outputPath, c.output);
    }
    const std::string TRY = "\nTry 'brolvane-receive --help' for more information.\n";
    struct Refused {
        std::vector<std::string> args;
        std::string message;
    } refused[] = {
        {{"--sha256", hex.substr(1), "copy.img"},
         "invalid SHA-256 '" + hex.substr(1) + "': give 64 hexadecimal digits"},
        {{"--sha256", "@/nonexistent/x.sha256"},
         "--sha256 @/nonexistent/x.sha256: No such file or directory"},
    };
    for (const Refused& c : refused) {
        ReceiverConfig cfg;
        std::string err;
        EXPECT_EQ(parse(c.args, &cfg, &err), -1);
        EXPECT_EQ(err, "brolvane-receive: " + c.message + TRY);
    }
}

TEST(Options, HelpAndVersion) {
    ReceiverConfig c;
    std::string err;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"--help"}, &c, &err), 1);
    std::string help = testing::internal::GetCapturedStdout();
    EXPECT_EQ(help.rfind("Usage: brolvane-receive [OPTION]... [FILE]\n", 0), 0u);
    for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  ", "\n  4  ", "\n  5  "})
        EXPECT_NE(help.find(status), std::string::npos) << status;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-V"}, &c, &err), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("brolvane-receive ") + RECEIVER_VERSION + "\n");
    EXPECT_EQ(err, "");
}

// ---- The session against a scripted sender on the loopback interface ----

class Session : public testing::Test {
  protected:
    static constexpr int SMALL = 64; // block size: two slices of 1024 blocks make the buffer

    void SetUp() override {
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9001);
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        fifo = tempPath("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened first without waiting, so that the receiver's open finds a reader.
        drain = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        initReceiverConfig(&cfg);
        cfg.interfaceName = "lo";
        cfg.outputKind = RX_OUT_FILE;
        cfg.outputPath = fifo.c_str();
        cfg.bufferBytes = 64 << 10;
        cfg.lingerMs = 100;
        cfg.quiet = 1;
        cfg.timeoutSec = cfg.silenceSec = 20;
    }
    void TearDown() override {
        close(sock);
        close(drain);
        unlink(fifo.c_str());
    }

    static void* run(void* arg) {
        Session* t = static_cast<Session*>(arg);
        Receiver* r = receiverOpen(&t->cfg, nullptr);
        if (!r)
            return nullptr;
        t->status = receiverRun(r, 1, nullptr);
        receiverClose(r);
        return nullptr;
    }

    // The next message from the receiver within ms, or an empty one.
    std::vector<uint8_t> answer(int ms) {
        pollfd p{sock, POLLIN, 0};
        std::vector<uint8_t> m(200);
        if (poll(&p, 1, ms) <= 0)
            return {};
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(sock, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        m.resize(n > 0 ? size_t(n) : 0);
        return m;
    }
    void toReceiver(const void* data, size_t len) {
        sendto(sock, data, len, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    void sendBlock(uint32_t seq, int block, const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> m(DATA_HEADER_SIZE + SMALL);
        writeDataHeader(std::span<uint8_t, DATA_HEADER_SIZE>(m.data(), DATA_HEADER_SIZE),
                        DataHeader{seq, uint16_t(block), uint32_t(bytes.size())});
        std::copy_n(bytes.begin() + block * SMALL, SMALL, m.begin() + DATA_HEADER_SIZE);
        toReceiver(m.data(), m.size());
    }
    void request(uint32_t seq, uint32_t bytes, uint32_t number, bool ready = false) {
        std::array<uint8_t, ACK_REQUEST_SIZE> m;
        AckRequestFields f{seq, bytes, number, {}};
        if (ready)
            bitmapSet(f.readyReceivers, 0);
        writeAckRequest(m, f);
        toReceiver(m.data(), m.size());
    }
    static bool isAck(const std::vector<uint8_t>& m, uint32_t seq) {
        std::array<uint8_t, SLICE_ACK_SIZE> ack;
        writeSliceAck(ack, seq);
        return m.size() == SLICE_ACK_SIZE && std::equal(ack.begin(), ack.end(), m.begin());
    }
    std::string drained() {
        std::string got;
        char buf[65536];
        ssize_t n;
        while ((n = read(drain, buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        return got;
    }

    int sock = -1, drain = -1;
    std::string fifo;
    ReceiverConfig cfg;
    sockaddr_in peer{};
    std::atomic<int> status{-1};
};

// Answers follow the protocol, and a slice is confirmed only once it is in the write buffer:
// a stalled output holds the sender back instead of losing data.
TEST_F(Session, AnswersAndFlowControl) {
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
    std::vector<uint8_t> join = answer(5000);
    ASSERT_EQ(readOpcode(join), MSG_JOIN) << "no join on lo";
    std::array<uint8_t, JOIN_REPLY_SIZE> reply;
    writeJoinReply(
        reply, JoinReplyFields{0, SMALL, CAP_EXTENDED | CAP_NETWORK_ORDER, inet_addr("127.0.0.1")});
    toReceiver(reply.data(), reply.size());

    const uint32_t SLICE = 1024 * SMALL;
    std::string sent;
    std::vector<uint8_t> bytes = randomBytes(SLICE, 99);
    // Slice 0 with blocks 3 and 7 lost: the answer names what it has.
    for (int b = 0; b < 1024; b++)
        if (b != 3 && b != 7)
            sendBlock(0, b, bytes);
    request(0, SLICE, 4);
    std::vector<uint8_t> m = answer(2000);
    ResendFields resend{};
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> buf;
    copyReceived(buf, m);
    resend = readResend(buf);
    ASSERT_EQ(readOpcode(m), MSG_RESEND);
    EXPECT_EQ(resend.sliceSeq, 0u);
    EXPECT_EQ(resend.requestNo, 4u);
    for (int b : {0, 2, 4, 1023})
        EXPECT_TRUE(bitmapTest(resend.receivedBlocks, b)) << b;
    EXPECT_FALSE(bitmapTest(resend.receivedBlocks, 3));
    EXPECT_FALSE(bitmapTest(resend.receivedBlocks, 7));
    sendBlock(0, 3, bytes), sendBlock(0, 7, bytes);
    request(0, SLICE, 5, true); // already confirmed by this receiver: no answer
    EXPECT_TRUE(answer(300).empty());
    request(0, SLICE, 6);
    EXPECT_TRUE(isAck(answer(2000), 0));
    sent += std::string(bytes.begin(), bytes.end());

    // Nobody reads the output: the pipe (64 KiB) and the buffer (two slices) fill up.
    uint32_t seq = 1;
    for (;; seq++) {
        ASSERT_LT(seq, 10u) << "the buffer never filled";
        bytes = randomBytes(SLICE, seq);
        for (int b = 0; b < 1024; b++)
            sendBlock(seq, b, bytes);
        sent += std::string(bytes.begin(), bytes.end());
        request(seq, SLICE, 0);
        m = answer(500);
        if (m.empty())
            break;
        EXPECT_TRUE(isAck(m, seq));
    }
    EXPECT_GE(seq, 3u);
    // Room again: the withheld confirmation comes without another request.
    std::string got = drained();
    m = answer(2000);
    EXPECT_TRUE(isAck(m, seq));
    // The end is confirmed once everything is written.
    request(seq + 1, 0, 0);
    for (int i = 0; i < 200 && !isAck(m, seq + 1); i++) {
        got += drained();
        m = answer(20);
    }
    EXPECT_TRUE(isAck(m, seq + 1));
    pthread_join(thread, nullptr);
    got += drained();
    EXPECT_EQ(status.load(), RX_EXIT_OK);
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
}

// The answer to the join is lost and the transfer starts at once: a transfer that begins at
// its first slice is the one the sender admitted this receiver to; one further on is not.
TEST_F(Session, LostJoinReply) {
    struct Case {
        uint32_t firstSlice;
        int status;
    } cases[] = {{0, RX_EXIT_OK}, {5, RX_EXIT_INCOMPLETE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.firstSlice);
        cfg.timeoutSec = cfg.silenceSec = 3;
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
        std::vector<uint8_t> m = answer(5000);
        ASSERT_EQ(readOpcode(m), MSG_JOIN);
        std::array<uint8_t, HELLO_SIZE> hello;
        writeHello(hello, HelloFields{false, CAP_EXTENDED | CAP_NETWORK_ORDER,
                                      inet_addr("127.0.0.1"), SMALL});
        toReceiver(hello.data(), hello.size());
        ASSERT_EQ(readOpcode(answer(2000)), MSG_JOIN); // answered at once, as a reply would be
        std::vector<uint8_t> bytes = randomBytes(10 * SMALL, 7);
        for (int b = 0; b < 10; b++)
            sendBlock(c.firstSlice, b, bytes);
        request(c.firstSlice, 10 * SMALL, 0);
        m = answer(2000);
        if (c.firstSlice == 0) {
            EXPECT_TRUE(isAck(m, 0));
            request(1, 0, 0); // the end
            for (int i = 0; i < 100 && !isAck(m, 1); i++)
                m = answer(20);
            EXPECT_TRUE(isAck(m, 1));
            pthread_join(thread, nullptr);
            EXPECT_TRUE(drained() == std::string(bytes.begin(), bytes.end()));
        } else {
            // It says the transfer runs without it and leaves, in case the sender waits for it.
            EXPECT_EQ(readOpcode(m), MSG_LEAVE);
            pthread_join(thread, nullptr);
        }
        EXPECT_EQ(status.load(), c.status);
    }
}

// Stopped while it lingers after confirming the end, the copy is complete: written, flushed and
// confirmed. It leaves, so that a sender that lost the confirmation need not wait for it.
TEST_F(Session, StopWhileLingeringKeepsTheCopyComplete) {
    cfg.lingerMs = 8000;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
    ASSERT_EQ(readOpcode(answer(5000)), MSG_JOIN);
    std::array<uint8_t, JOIN_REPLY_SIZE> reply;
    writeJoinReply(
        reply, JoinReplyFields{0, SMALL, CAP_EXTENDED | CAP_NETWORK_ORDER, inet_addr("127.0.0.1")});
    toReceiver(reply.data(), reply.size());
    std::vector<uint8_t> bytes = randomBytes(4 * SMALL, 12);
    for (int b = 0; b < 4; b++)
        sendBlock(0, b, bytes);
    request(0, 4 * SMALL, 0);
    std::vector<uint8_t> m = answer(2000);
    EXPECT_TRUE(isAck(m, 0));
    std::string got;
    request(1, 0, 0); // the end
    for (int i = 0; i < 200 && !isAck(m, 1); i++) {
        got += drained();
        m = answer(20);
    }
    ASSERT_TRUE(isAck(m, 1));
    receiverStopRequested = 1;
    EXPECT_EQ(readOpcode(answer(2000)), MSG_LEAVE);
    pthread_join(thread, nullptr);
    receiverStopRequested = 0;
    EXPECT_EQ(status.load(), RX_EXIT_OK);
    EXPECT_TRUE(got + drained() == std::string(bytes.begin(), bytes.end()));
}

// ---- Datagrams with the sender's address that contradict its stream ----

// A plain receiver cannot tell a forged datagram from the sender's, but it must not believe one
// that contradicts what it has: each case forges one datagram (or one block run) into a
// two-slice transfer and shows the outcome.
class Forged : public Session {
  public: // the cases' scripts are plain functions of the fixture
    using Session::request;
    static constexpr uint32_t FULL = 10 * SMALL; // every genuine slice

    // Starts the receiver and admits it.
    void admit(pthread_t* thread) {
        ASSERT_EQ(pthread_create(thread, nullptr, run, this), 0);
        ASSERT_EQ(readOpcode(answer(5000)), MSG_JOIN);
        std::array<uint8_t, JOIN_REPLY_SIZE> reply;
        writeJoinReply(reply, JoinReplyFields{0, SMALL, CAP_EXTENDED | CAP_NETWORK_ORDER,
                                              inet_addr("127.0.0.1")});
        toReceiver(reply.data(), reply.size());
    }
    // Blocks [from, to) of genuine slice seq.
    void genuine(uint32_t seq, int from = 0, int to = 10) {
        for (int b = from; b < to; b++)
            sendBlock(seq, b, stream[seq]);
    }
    // One block of filler bytes claiming a slice of sliceBytes.
    void forgedBlock(uint32_t seq, int block, uint32_t sliceBytes) {
        sendBlock(seq, block, std::vector<uint8_t>(sliceBytes, 0xEE));
    }
    void forgedFecEnd(uint32_t seq) {
        std::vector<uint8_t> m(DATA_HEADER_SIZE + SMALL, 0xEE);
        writeFecHeader(std::span<uint8_t, DATA_HEADER_SIZE>(m.data(), DATA_HEADER_SIZE),
                       FecHeader{4, seq, 0, 0});
        toReceiver(m.data(), m.size());
    }
    // Waits for the confirmation of slice seq, reading the output meanwhile; true when it came.
    bool waitAck(uint32_t seq, std::string* got) {
        std::vector<uint8_t> m;
        for (int i = 0; i < 300 && !isAck(m, seq); i++) {
            *got += drained();
            m = answer(20);
        }
        return isAck(m, seq);
    }

    std::vector<uint8_t> stream[2] = {randomBytes(FULL, 31), randomBytes(FULL, 32)};
};

TEST_F(Forged, ContradictionsAreNotBelieved) {
    struct Case {
        const char* name;
        void (*forge)(Forged*); // after genuine slice 0 was confirmed, or anything at all
        int status;
        const char* why; // the receiver's reason, for a failed transfer
    } cases[] = {
        {"a block claiming a short slice 1 that holds blocks",
         [](Forged* t) {
             t->genuine(1, 0, 5);
             t->forgedBlock(1, 0, SMALL);
         },
         RX_EXIT_OK, nullptr},
        {"a short slice 1 completed by a forged block before any genuine one",
         [](Forged* t) { t->forgedBlock(1, 0, SMALL); }, RX_EXIT_INCOMPLETE,
         "the sender's slice 1 has 640 bytes, not the 64 written: the stream is incomplete"},
        {"the end requested for slice 1 while it holds blocks",
         [](Forged* t) {
             t->genuine(1, 0, 5);
             t->request(1, 0, 0);
         },
         RX_EXIT_INCOMPLETE,
         "the end of the stream came for slice 1, which holds blocks: the stream is incomplete"},
        {"a FEC end mark in a synchronous transfer", [](Forged* t) { t->forgedFecEnd(1); },
         RX_EXIT_OK, nullptr},
        {"an end request for slice 1, then the sender's slice 1",
         [](Forged* t) {
             std::string got;
             t->request(1, 0, 0);
             EXPECT_TRUE(t->waitAck(1, &got)); // taken for the end, as nothing contradicts it yet
         },
         RX_EXIT_INCOMPLETE,
         "slice 1 of 640 bytes came after the end of the stream at slice 1: the stream is "
         "incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg.lingerMs = 3000; // the sender's slice 1 comes while the receiver lingers
        std::string got;
        std::string err = captureStderr([&] {
            pthread_t thread;
            admit(&thread);
            genuine(0);
            request(0, FULL, 1);
            EXPECT_TRUE(waitAck(0, &got));
            c.forge(this);
            // The sender goes on: the rest of slice 1, its request, the end.
            genuine(1);
            request(1, FULL, 2);
            request(2, 0, 3);
            for (int i = 0; i < 300 && status.load() < 0; i++) {
                got += drained();
                answer(10);
            }
            pthread_join(thread, nullptr);
            got += drained();
        });
        EXPECT_EQ(status.load(), c.status) << err;
        std::string whole(stream[0].begin(), stream[0].end());
        whole.append(stream[1].begin(), stream[1].end());
        if (c.status == RX_EXIT_OK)
            EXPECT_TRUE(got == whole) << got.size() << " bytes; " << err;
        else
            EXPECT_NE(err.find(std::string("brolvane-receive: ") + c.why), std::string::npos)
                << err;
        status = -1;
    }
}

// An empty stream never wipes the copy a looping receiver keeps in its file, and says so.
TEST_F(Forged, EmptyStreamKeepsALoopingReceiversCopy) {
    std::string copy = tempPath("kept");
    ASSERT_TRUE(writeFile(copy, "the last transfer's copy"));
    cfg.outputPath = copy.c_str();
    cfg.loop = 1;
    cfg.quiet = 0;
    std::string err = captureStderr([&] {
        pthread_t thread;
        admit(&thread);
        request(0, 0, 0); // the end before any block
        std::string got;
        EXPECT_TRUE(waitAck(0, &got));
        pthread_join(thread, nullptr);
    });
    EXPECT_EQ(status.load(), RX_EXIT_OK) << err;
    EXPECT_EQ(readFile(copy), "the last transfer's copy");
    EXPECT_NE(err.find("brolvane-receive: complete: 0 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("brolvane-receive: note: the stream was empty; nothing was written, and the "
                       "file keeps its earlier content\n"),
              std::string::npos)
        << err;
    unlink(copy.c_str());
}

// One announcement from a host that never answers the joins holds the receiver only for a few
// seconds: then its joins reach every sender on the LAN (here the loopback's own address) again.
TEST_F(Forged, SilentAnnouncerIsDropped) {
    int announcer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9001);
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(announcer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    cfg.quiet = 0;
    cfg.emptyExpected = 1; // the transfer ends at once with an empty stream
    std::string err = captureStderr([&] {
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
        ASSERT_EQ(readOpcode(answer(5000)), MSG_JOIN);
        std::array<uint8_t, HELLO_SIZE> hello;
        writeHello(hello, HelloFields{false, CAP_EXTENDED | CAP_NETWORK_ORDER,
                                      inet_addr("127.0.0.1"), SMALL});
        sendto(announcer, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&peer),
               sizeof peer);
        // Its joins now go to the announcer alone...
        pollfd p{announcer, POLLIN, 0};
        std::array<uint8_t, 64> m;
        ASSERT_EQ(poll(&p, 1, 3000), 1);
        EXPECT_EQ(readOpcode(std::span<const uint8_t>(m.data(), recv(announcer, m.data(), 64, 0))),
                  MSG_JOIN);
        while (!answer(0).empty()) {
        } // joins sent before the announcement
        // ...until it has been silent for a few seconds.
        EXPECT_EQ(readOpcode(answer(8000)), MSG_JOIN);
        std::array<uint8_t, JOIN_REPLY_SIZE> reply;
        writeJoinReply(reply, JoinReplyFields{0, SMALL, CAP_EXTENDED | CAP_NETWORK_ORDER,
                                              inet_addr("127.0.0.1")});
        toReceiver(reply.data(), reply.size());
        request(0, 0, 0);
        pthread_join(thread, nullptr);
    });
    close(announcer);
    EXPECT_EQ(status.load(), RX_EXIT_OK) << err;
    EXPECT_NE(err.find("brolvane-receive: 127.0.0.2 announced a transfer but does not answer; "
                       "asking every sender again\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("joined 127.0.0.1"), std::string::npos) << err;
}

TEST(Progress, PlainLinesOrRewrittenInPlace) {
    Receiver* r = new Receiver();
    r->cfg.progress = 1;
    r->cfg.expectedSize = 1'000'000'000;
    r->t.firstBlockMs = 0;
    rxShowProgress(r, 1000); // the first call only starts the clock of the current rate
    r->t.delivered = 250'000'000;
    r->t.resends = 3;
    r->stream.counters.fecRepairs = 7;
    EXPECT_EQ(captureStderr([&] { rxShowProgress(r, 11000); }),
              "brolvane-receive: 250.0 MB received, 25.0 MB/s, 0:11 elapsed, 3 resends asked, 7 "
              "FEC repairs, 25%, 0:33 left\n");
    EXPECT_EQ(r->t.nextProgressMs, 21000);
    r->progressTty = true;
    r->t.delivered = 1'250'000'000; // more than announced: no time left to guess
    std::string line = captureStderr([&] { rxShowProgress(r, 3'611'000); });
    EXPECT_EQ(line.rfind("\r1.25 GB received, 0.3 MB/s, 1:00:11 elapsed, 3 resends asked, 7 FEC "
                         "repairs, 125%, ? left",
                         0),
              0u)
        << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(r->t.nextProgressMs, 3'611'500);
    // The next message ends the line first.
    EXPECT_EQ(captureStderr([&] { rxNote(r, true, "x"); }), "\nbrolvane-receive: x\n");
    r->cfg.quiet = 1;
    EXPECT_EQ(captureStderr([&] { rxShowProgress(r, 4'000'000); }), "");
    delete r;
}
