// Receiver test peer: runs the receiving library on a lab host, with seeded knobs for tests
// (loss, silence, leaving, scripted start, leave and raw messages) and a record of every
// datagram with its destination and ttl. Everything is bounded by --duration.
#include "peer/peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "net/net.h"
#include "seal/seal.h"

// Prints the text for errno, so call it straight after the failed call, before anything else can
// overwrite errno. Status 2 marks a set-up failure, apart from the 1 that main returns for a run
// that ended short.
[[noreturn]] static void die(const char* what) {
    fprintf(stderr, "peer: %s: %s\n", what, strerror(errno));
    exit(2);
}

[[noreturn]] static void usage() {
    fprintf(
        stderr,
        "peer [--port P] [--sender ADDR] [--if NAME] [--group ADDR]... [--caps HEX]\n"
        "     [--joins N] [--join-interval MS] [--start-after MS] [--leave-after MS]\n"
        "     [--send-hex HEX] [--source-port N] [--duration MS] [--record FILE]\n"
        "     [--output FILE] [--drop PERCENT] [--seed N] [--silent-after SLICES]\n"
        "     [--leave-after-slices N] [--transfers N] [--passive 1] [--fec 0|1] [--digest 0|1]\n"
        "     [--drop-block N]... [--key FILE]\n");
    exit(2);
}

// The sender, interface and path options keep pointers into argv, which lives as long as the
// process. Numbers go through atoi, so text without leading digits reads as 0.
static void parseOptions(PeerOptions* o, int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Each option takes exactly one value, switches included (--passive 1), so a name standing
        // last on the command line ends in the usage text.
        if (i + 1 >= argc)
            usage();
        const char* v = argv[++i];
        if (a == "--port")
            o->portBase = atoi(v);
        else if (a == "--sender")
            o->sender = v;
        else if (a == "--if")
            o->ifName = v;
        else if (a == "--group")
            o->groups.push_back(v);
        else if (a == "--caps")
            o->capabilities = uint32_t(strtoul(v, nullptr, 16));
        else if (a == "--joins")
            o->joins = atoi(v);
        else if (a == "--join-interval")
            o->joinIntervalMs = atoi(v);
        else if (a == "--start-after")
            o->startAfterMs = atoi(v);
        else if (a == "--leave-after")
            o->leaveAfterMs = atoi(v);
        else if (a == "--send-hex")
            o->sendHex = v;
        else if (a == "--source-port")
            o->sourcePort = atoi(v);
        else if (a == "--duration")
            o->durationMs = atoi(v);
        else if (a == "--record")
            o->recordPath = v;
        else if (a == "--output")
            o->outputPath = v;
        else if (a == "--drop")
            o->dropPercent = atof(v);
        else if (a == "--seed")
            o->seed = unsigned(atoi(v));
        else if (a == "--silent-after")
            o->silentAfter = atoi(v);
        else if (a == "--leave-after-slices")
            o->leaveAfterSlices = atoi(v);
        else if (a == "--transfers")
            o->transfers = atoi(v);
        else if (a == "--passive")
            o->passive = atoi(v) != 0;
        else if (a == "--fec")
            o->useFec = atoi(v) != 0;
        else if (a == "--digest")
            o->digest = atoi(v) != 0;
        else if (a == "--drop-block")
            o->dropBlocks.push_back(atoi(v));
        else if (a == "--key")
            o->keyPath = v;
        else
            usage();
    }
}

// ---- Hooks into the library ----

static void recordDatagram(void* ctx, std::span<const uint8_t> msg, const sockaddr_in* from,
                           const RxArrival* arrival) {
    Peer* p = static_cast<Peer*>(ctx);
    if (!p->record)
        return;
    char src[ADDRESS_TEXT_SIZE], to[ADDRESS_TEXT_SIZE];
    formatAddr(from, src);
    formatInAddr(arrival->destination, to);
    fprintf(p->record, "%lld %s:%d %s %d %zu ", (long long)(monotonicMilliseconds() - p->start),
            src, ntohs(from->sin_port), to, arrival->ttl, msg.size());
    // Up to 200 bytes the hex dump shows the whole datagram, beyond that only the data header; the
    // size printed before it is the full length either way.
    size_t shown = msg.size() <= 200 ? msg.size() : DATA_HEADER_SIZE; // headers of data blocks
    for (size_t i = 0; i < shown; i++)
        fprintf(p->record, "%02x", msg[i]);
    // A digest of the whole datagram, so that recordings compare payloads too.
    uint64_t digest = 1469598103934665603ULL;
    // XOR, then multiply modulo 2^64, so the order of the bytes matters as well as their values.
    for (uint8_t byte : msg)
        digest = (digest ^ byte) * 1099511628211ULL;
    fprintf(p->record, " %016llx\n", (unsigned long long)digest);
    // Flushed per line so that a test can read the file while the peer still runs.
    fflush(p->record);
}

// Combines two kinds of loss: a random one that can hit any block each time it arrives, and a
// scripted one that hits each listed data block once per slice.
static bool dropBlock(void* ctx, bool fec, uint32_t sliceSeq, int blockNo) {
    Peer* p = static_cast<Peer*>(ctx);
    // With a percentage of 0 no random number is drawn. Otherwise each call draws one from 0 to
    // 100, so --drop 25 loses a block when the draw is below 25, and the same seed repeats the
    // pattern for the same sequence of calls.
    if (p->opt.dropPercent > 0 &&
        std::uniform_real_distribution<double>(0, 100)(p->rng) < p->opt.dropPercent)
        return true;
    // Scripted loss covers data blocks only, and only numbers that fit the per-slice bitmap tested
    // below.
    if (fec || blockNo >= BITMAP_BITS)
        return false;
    for (int b : p->opt.dropBlocks) {
        if (b != blockNo)
            continue;
        Bitmap* seen = nullptr;
        for (auto& [seq, map] : p->dropped)
            if (seq == sliceSeq)
                seen = &map;
        if (!seen) {
            // The list is cut when it holds nine slices, so it stays at nine at most. A slice
            // pushed out is forgotten: if its listed block came again, it would be dropped again.
            if (p->dropped.size() > 8) // only slices in reception matter
                p->dropped.erase(p->dropped.begin());
            p->dropped.push_back({sliceSeq, Bitmap{}});
            // Taken after the push, which may move the elements.
            seen = &p->dropped.back().second;
        }
        // A set bit means the first copy was already dropped, so the resend passes. With
        // --drop-block 5, block 5 of slice 0 is lost on first arrival and let through on the
        // second.
        if (bitmapTest(*seen, b))
            return false;
        bitmapSet(*seen, b);
        return true;
    }
    return false;
}

static bool mayAnswer(void* ctx) {
    Peer* p = static_cast<Peer*>(ctx);
    // A negative limit turns the knob off, and 0 is silent from the start. With 2 the peer answers
    // until two slices are delivered; startTransfer resets the count, so a further transfer begins
    // answering again.
    return p->opt.silentAfter < 0 || p->slicesWritten < p->opt.silentAfter;
}

static void joinReply(void* ctx, const JoinReplyFields* r) {
    Peer* p = static_cast<Peer*>(ctx);
    char data[ADDRESS_TEXT_SIZE];
    formatInAddr(r->dataAddress, data);
    printf("reply slot=%d blocksize=%u caps=%08x data=%s\n", r->receiverNumber, r->blockSize,
           r->capabilities, data);
    fflush(stdout);
    // Only the first reply of a transfer sets this time, because tick counts the start and leave
    // delays from it.
    if (p->firstReply < 0)
        p->firstReply = monotonicMilliseconds();
    p->replies++;
    // Makes the next extra join due at once; the join interval then spaces the repeats for as long
    // as no reply comes.
    p->nextJoin = monotonicMilliseconds();
}

static bool delivered(void* ctx, const uint8_t* data, size_t len) {
    Peer* p = static_cast<Peer*>(ctx);
    // Runs on across the slices of a transfer, so the result does not depend on how the data is
    // cut into slices.
    for (size_t i = 0; p->opt.digest && i < len; i++)
        p->digest = (p->digest ^ data[i]) * 1099511628211ULL;
    p->written += len;
    p->slicesWritten++;
    if (p->opt.leaveAfterSlices >= 0 && p->slicesWritten >= p->opt.leaveAfterSlices) {
        // Also stops main's transfer loop and makes its exit status 0, since leaving early was
        // asked for.
        p->quit = true;
        return true;
    }
    return false;
}

// Where scripted messages go: the sender once known, else the --sender address.
static bool scriptTarget(Peer* p, sockaddr_in* to) {
    if (const sockaddr_in* known = receiverSenderAddress(p->receiver)) {
        *to = *known;
        return true;
    }
    if (!p->opt.sender)
        return false;
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_addr.s_addr = inet_addr(p->opt.sender);
    // The sender listens one port above the base: base 900 gives 901.
    to->sin_port = htons(uint16_t(p->opt.portBase + 1));
    return true;
}

// False while no sender is known yet: the datagram is sent on a later tick.
static bool sendScripted(Peer* p, const void* data, size_t len) {
    sockaddr_in to;
    // A passive peer also gets false, so its scripted messages stay pending and are not sent.
    if (p->opt.passive || !scriptTarget(p, &to))
        return false;
    // With --source-port the datagram leaves from a port other than the receiver's own. The result
    // of either send is ignored: a message counts as sent once it has a target.
    if (p->scriptSock >= 0)
        sendto(p->scriptSock, data, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    else
        (void)receiverSend(p->receiver, data, len, &to);
    return true;
}

static bool sendScriptedOpcode(Peer* p, uint16_t opcode) {
    std::array<uint8_t, OPCODE_ONLY_SIZE> msg;
    writeOpcodeOnly(msg, opcode);
    return sendScripted(p, msg.data(), msg.size());
}

// Extra joins, the timed start and leave requests and the raw datagram. True at the end of the
// run.
static bool tick(void* ctx, Receiver*) {
    Peer* p = static_cast<Peer*>(ctx);
    int64_t now = monotonicMilliseconds();
    // Measured from the start of the process, so one duration covers all transfers together.
    if (now - p->start >= p->opt.durationMs)
        return true;
    // The library sends the first join; extra ones follow only after a reply. The limit counts
    // replies, not joins sent: --joins 3 keeps asking until three replies have come.
    if (p->replies > 0 && p->replies < p->opt.joins && now >= p->nextJoin) {
        std::array<uint8_t, JOIN_SIZE> join;
        writeJoin(join, JoinFields{p->opt.capabilities, 8 << 20});
        sendScripted(p, join.data(), join.size());
        p->nextJoin = now + p->opt.joinIntervalMs;
    }
    // With --joins 0 no reply is waited for, so scripted messages may go out at once.
    bool joined = p->firstReply >= 0 || p->opt.joins == 0;
    if (!p->opt.sendHex.empty() && !p->rawSent && joined) {
        std::vector<uint8_t> bytes;
        // Two hex digits make one byte, and an odd last digit is left out: "0a1" sends the single
        // byte 0a.
        for (size_t i = 0; i + 1 < p->opt.sendHex.size(); i += 2)
            bytes.push_back(uint8_t(strtoul(p->opt.sendHex.substr(i, 2).c_str(), nullptr, 16)));
        p->rawSent = sendScripted(p, bytes.data(), bytes.size());
    }
    struct Timed {
        int afterMs;
        bool* done;
        uint16_t opcode;
    } timed[] = {{p->opt.startAfterMs, &p->startSent, MSG_START},
                 {p->opt.leaveAfterMs, &p->leaveSent, MSG_LEAVE}};
    for (Timed& d : timed) {
        // A first reply at 5000 ms with --start-after 200 makes the start due at 5200. Without a
        // reply, as with --joins 0, the delay runs from the start of the process.
        int64_t due = (p->firstReply >= 0 ? p->firstReply : p->start) + d.afterMs;
        if (d.afterMs >= 0 && !*d.done && joined && now >= due) {
            *d.done = sendScriptedOpcode(p, d.opcode);
        }
    }
    return false;
}

// ---- Set-up ----

// The library's configuration for the knobs. --sender names the sender itself only when it is a
// host address; a group or broadcast address is only where joins go.
static void configure(const PeerOptions& o, ReceiverConfig* cfg) {
    initReceiverConfig(cfg);
    cfg->portBase = o.portBase;
    cfg->interfaceName = o.ifName;
    cfg->capabilities = o.capabilities;
    cfg->joinMode = o.joins == 0 ? RX_JOIN_NEVER : RX_JOIN_AUTO;
    cfg->waitForHello = 1;
    cfg->joinIntervalMs = o.joinIntervalMs;
    cfg->rejoinIntervalMs = 0;
    cfg->passive = o.passive;
    cfg->timeoutSec = cfg->silenceSec = 0; // the duration bounds the run
    cfg->lingerMs = 300;
    cfg->outputKind = o.outputPath ? RX_OUT_FILE : RX_OUT_NONE;
    cfg->quiet = 1;
    cfg->progress = 0;
    cfg->fecRepair = o.useFec;
    cfg->recordArrival = o.recordPath != nullptr;
    cfg->emptyExpected = 1; // the peer takes what the sender under test sends, empty streams too
    char why[1024];
    // The key must load before the configuration is marked keyed; a failure ends the peer with the
    // loader's reason.
    if (o.keyPath && sealLoadKeyFile(o.keyPath, cfg->key, why, sizeof why) < 0) {
        fprintf(stderr, "peer: %s\n", why);
        exit(2);
    }
    cfg->keyed = o.keyPath != nullptr;
    if (o.sender) {
        in_addr_t a = inet_addr(o.sender);
        cfg->joinTarget.sin_family = AF_INET;
        cfg->joinTarget.sin_addr.s_addr = a;
        cfg->joinTargetGiven = 1;
        bool group = isMcastInAddr(a), broadcast = (ntohl(a) & 0xff) == 0xff;
        if (!group && !broadcast) {
            cfg->sender = cfg->joinTarget;
            cfg->senderGiven = 1;
        }
    }
}

static int boundSocket(int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        die("bind");
    return s;
}

// Resets what belongs to one transfer. The start time, the random generator and the resend and
// rebuild totals carry on from one transfer to the next.
static void startTransfer(Peer* p, ReceiverConfig* cfg) {
    p->replies = 0;
    p->firstReply = -1;
    p->nextJoin = 0;
    p->startSent = p->leaveSent = p->rawSent = false;
    p->written = 0;
    p->digest = 1469598103934665603ULL;
    p->slicesWritten = 0;
    p->dropped.clear();
    if (p->opt.outputPath) {
        // outputName owns the text that cfg->outputPath points to, so the pointer holds only until
        // the next call changes the name. For "copy" the transfers write copy, copy.2, copy.3.
        p->outputName = p->opt.outputPath;
        if (p->transfersDone > 0)
            p->outputName += "." + std::to_string(p->transfersDone + 1);
        cfg->outputPath = p->outputName.c_str();
    }
}

int main(int argc, char** argv) {
    Peer p;
    parseOptions(&p.opt, argc, argv);
    p.rng.seed(p.opt.seed);
    p.start = monotonicMilliseconds();
    ReceiverConfig cfg;
    configure(p.opt, &cfg);
    // The hooks carry a pointer to p, so p must outlive the receiver, which is closed before main
    // returns.
    ReceiverHooks hooks{&p,        recordDatagram, dropBlock, mayAnswer,
                        joinReply, delivered,      tick,      nullptr};
    p.receiver = receiverOpen(&cfg, &hooks);
    if (!p.receiver)
        exit(2);
    for (const char* g : p.opt.groups)
        if (receiverJoinGroup(p.receiver, inet_addr(g)) < 0)
            exit(2);
    if (p.opt.sourcePort >= 0)
        p.scriptSock = boundSocket(p.opt.sourcePort);
    // The record file exists once the socket is bound: tests wait for it.
    if (p.opt.recordPath && !(p.record = fopen(p.opt.recordPath, "w")))
        die("record file");
    while (p.transfersDone < p.opt.transfers && !p.quit) {
        startTransfer(&p, &cfg);
        receiverSetOutput(p.receiver, cfg.outputPath);
        TransferReport report;
        int status = receiverRun(p.receiver, p.transfersDone + 1, &report);
        // Added before the status check, so a failed transfer counts too. The line printed below
        // therefore shows running totals for resends and rebuilds, but bytes and digest of this
        // transfer alone.
        p.resends += report.resends;
        p.fecRebuilt += report.fecRepairs;
        if (status != RX_EXIT_OK)
            break;
        printf("transfer %d bytes=%llu digest=%016llx resends=%llu rebuilt=%llu\n",
               p.transfersDone + 1, (unsigned long long)p.written, (unsigned long long)p.digest,
               (unsigned long long)p.resends, (unsigned long long)p.fecRebuilt);
        fflush(stdout);
        p.transfersDone++;
    }
    receiverClose(p.receiver);
    // Success is every requested transfer done, a run that was told not to join, or a deliberate
    // leave after a number of slices.
    return p.transfersDone >= p.opt.transfers || p.opt.joins == 0 || p.quit ? 0 : 1;
}
