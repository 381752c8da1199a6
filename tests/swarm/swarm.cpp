// The swarm: one process that plays many receivers of one sender in the lab, for benchmarks and
// tests of scale. Each emulated receiver has an address of its own, from which its joins and
// answers leave through one shared socket in batches, and a socket of its own on that address for
// its join reply; the shared socket takes the data, FEC blocks and requests once for all. Per
// receiver only what the protocol needs is kept: the blocks of the two slices in flight that it
// lost under its own seeded loss, and per FEC stripe how many FEC blocks it lost; FEC repair is
// decided per stripe by counting. No payload is copied.
// With --key the receivers are keyed: each has a party of its own, joins with a challenge and
// seals its answers; what must be answered (announcements, join replies, requests, the end) is
// opened, but data blocks are only counted, never opened, so that the sender's keyed rate is
// measured without decrypting receivers on the same cores. Blocks cannot be told apart without
// opening them, so a keyed swarm holds every block that arrived and emulates no loss.
#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include "fec/fec.h" // its constants only: the swarm links the protocol and seal libraries alone
#include "protocol/protocol.h"
#include "seal/seal.h"

constexpr int MAX_RECEIVERS = 2048;
constexpr int MAX_STRIPES = 128;
constexpr int BATCH = 64;
constexpr int PEEK_BYTES = 160; // headers and requests; payloads are never read
// Keyed: room for the largest envelope that must be opened (the end with its digest). A longer
// datagram is a block; its real length comes with MSG_TRUNC.
constexpr int SEALED_PEEK_BYTES = 256;
static_assert(SEALED_PEEK_BYTES >= ACK_REQUEST_SIZE + SEAL_DIGEST_BYTES + SEAL_OVERHEAD);
// An answer as it leaves: the largest plain answer, sealed.
constexpr size_t ANSWER_BYTES = RESEND_SIZE + SEAL_OVERHEAD;
constexpr int JOIN_RETRY_MS = 300;
constexpr int IDLE_END_MS = 3000; // longer than a sender waits between repeats of the end

struct Options {
    int receivers = 1;
    const char* ifName = "eth0";
    const char* first = "10.77.1.1";
    int prefix = 16;
    const char* sender = nullptr;
    int port = 9000;
    double lossPercent = 0;
    uint64_t seed = 1;
    int silentEvery = 0; // every silentEvery-th receiver stops answering ...
    int silentAfter = 0; // ... once it has confirmed this many slices
    bool start = false;  // ask the sender to start once every join is answered
    int durationMs = 120000;
    uint64_t expectBytes = 0;
    const char* keyFile = nullptr; // keyed receivers
};

// What one emulated receiver knows of one of the two slices in flight.
struct LocalSlice {
    int64_t seq = -1;
    Bitmap lost{}; // data blocks that arrived at the host but not at this receiver
    int lostCount = 0;
    bool requested = false; // complete and asked about before the slice ahead of it
    std::array<uint8_t, MAX_STRIPES> lostFec{};
};

enum { JOINING = 0, ACCEPTED = 1, REFUSED = 2 };

struct Emulated {
    sockaddr_in addr{};
    int sock = -1;
    int state = JOINING;
    int slot = -1;
    int64_t nextJoinMs = 0;
    bool silent = false;
    bool done = false;
    uint32_t nextSeq = 0;
    int confirmed = 0;
    uint64_t bytes = 0;
    LocalSlice slices[2];
    SealReceiver* seal = nullptr; // keyed: its party, the session it follows, its sealing key
};

// What arrived at the host of one slice in flight.
struct SharedSlice {
    int64_t seq = -1;
    uint32_t bytes = 0;
    int nBlocks = 0;
    int stripes = 0;
    Bitmap arrived{};
    int arrivedCount = 0;
    std::array<uint8_t, MAX_STRIPES> fecCount{};
    std::array<std::array<uint64_t, FEC_MAX_BLOCKS / 64>, MAX_STRIPES> fecSeen{};
};

struct Counts {
    uint64_t datagrams = 0, acks = 0, resends = 0, requests = 0, repeated = 0;
    uint64_t blocks = 0;   // keyed: data and FEC blocks counted without opening them
    uint64_t unopened = 0; // keyed: what the sender sent that did not open
};

// Answers waiting to go out together: every answer to one request leaves in a few sendmmsg calls
// instead of one system call each, so the swarm's own cost does not hide the sender's.
constexpr int OUTBOX = 1024;
struct Outbox {
    int count = 0;
    std::array<std::array<uint8_t, ANSWER_BYTES>, OUTBOX> bytes;
    std::array<iovec, OUTBOX> pieces;
    std::array<mmsghdr, OUTBOX> headers;
    struct alignas(cmsghdr) Control {
        uint8_t bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };
    std::array<Control, OUTBOX> control;
};

struct Swarm {
    Options opt;
    Outbox out;
    std::vector<Emulated> em;
    int shared = -1;
    int epoll = -1;
    sockaddr_in sender{};
    int blockSize = 0;
    bool groupJoined = false;
    bool startSent = false;
    SharedSlice slices[2];
    uint64_t rng = 0;
    double logKeep = 0; // log(1 - loss)
    Counts n;
    int64_t lastHeardMs = 0;
    double firstBlockAt = -1, doneAt = -1; // seconds: the transfer's span as the swarm saw it
    bool sendErrorTold = false;            // a send error other than a full buffer was printed
    bool keyed = false;
    uint8_t psk[SEAL_KEY_BYTES]{};
    // Keyed: the receiver whose layer opens what the shared socket takes for all (the first one
    // admitted; the sender seals once for the whole group); -1 before any.
    int listener = -1;
    bool aborted = false; // keyed: the sender said it stopped
};

static double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

static int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A group address (224.0.0.0/4), network byte order; net's test, which the swarm does not link.
static bool isMulticast(uint32_t networkOrder) {
    return (ntohl(networkOrder) >> 28) == 14;
}

[[noreturn]] static void fail(const char* what) {
    fprintf(stderr, "swarm: %s: %s\n", what, strerror(errno));
    exit(2);
}

static double uniform(Swarm* s) {
    s->rng ^= s->rng >> 12, s->rng ^= s->rng << 25, s->rng ^= s->rng >> 27;
    return double((s->rng * 2685821657736338717ULL) >> 11) * 0x1.0p-53;
}

static bool lose(Swarm* s) {
    return s->opt.lossPercent > 0 && uniform(s) * 100 < s->opt.lossPercent;
}

// Calls fn for each receiver that loses this datagram: independent draws at the loss rate,
// taken as gaps between losers so that the cost follows the losses, not the receivers.
template <class F> static void forEachLoser(Swarm* s, F fn) {
    if (s->opt.lossPercent <= 0)
        return;
    int n = int(s->em.size());
    for (double i = -1;;) {
        double u = uniform(s);
        i += 1 + floor(log(u > 0 ? u : 1e-300) / s->logKeep);
        if (i >= n)
            return;
        fn(&s->em[size_t(i)]);
    }
}

// ---- Set-up ----

static void addAddresses(const Options& o) {
    FILE* ip = popen("ip -batch -", "w");
    if (!ip)
        fail("ip");
    in_addr_t first = ntohl(inet_addr(o.first));
    for (int i = 0; i < o.receivers; i++) {
        in_addr a{htonl(first + uint32_t(i))};
        fprintf(ip, "addr add %s/%d dev %s\n", inet_ntoa(a), o.prefix, o.ifName);
    }
    if (pclose(ip) != 0) {
        fprintf(stderr, "swarm: adding the addresses failed\n");
        exit(2);
    }
}

static int boundSocket(in_addr_t addr, int port, int rcvbuf) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (sock < 0)
        fail("socket");
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (rcvbuf > 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr;
    a.sin_port = htons(uint16_t(port));
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        fail("bind");
    return sock;
}

static void watch(Swarm* s, int sock, uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    if (epoll_ctl(s->epoll, EPOLL_CTL_ADD, sock, &ev) < 0)
        fail("epoll_ctl");
}

static void openSockets(Swarm* s) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max =
        rlim_t(s->opt.receivers + 64) > lim.rlim_max ? rlim_t(s->opt.receivers + 64) : lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) < 0)
        fail("setrlimit");
    s->epoll = epoll_create1(0);
    s->shared = boundSocket(INADDR_ANY, s->opt.port, 32 << 20);
    // Room for every receiver's answer to one request at once: the socket is non-blocking.
    int sndbuf = 8 << 20;
    setsockopt(s->shared, SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
    watch(s, s->shared, UINT64_MAX);
    in_addr_t first = ntohl(inet_addr(s->opt.first));
    s->em.resize(size_t(s->opt.receivers));
    for (size_t i = 0; i < s->em.size(); i++) {
        Emulated* e = &s->em[i];
        e->addr.sin_family = AF_INET;
        e->addr.sin_addr.s_addr = htonl(first + uint32_t(i));
        e->sock = boundSocket(e->addr.sin_addr.s_addr, s->opt.port, 0);
        watch(s, e->sock, i);
    }
}

// ---- Answers ----

// Sends the queued answers with as few system calls as the kernel allows. A full socket buffer
// loses the rest, as it would for a real receiver; the sender's repeated request recovers them.
// Any other error loses them too, but is told once: a broken set-up would otherwise look like a
// swarm that never answers.
static void flushAnswers(Swarm* s) {
    Outbox* o = &s->out;
    for (int at = 0; at < o->count;) {
        int sent = sendmmsg(s->shared, &o->headers[size_t(at)], unsigned(o->count - at), 0);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !s->sendErrorTold) {
            fprintf(stderr, "swarm: sending answers: %s\n", strerror(errno));
            s->sendErrorTold = true;
        }
        if (sent <= 0)
            break;
        at += sent;
    }
    o->count = 0;
}

// Lays out every outbox slot once: its header, its one piece and its source-address record
// never change, so an answer has only its bytes and source address to fill in.
static void openOutbox(Swarm* s) {
    Outbox* o = &s->out;
    for (size_t i = 0; i < OUTBOX; i++) {
        cmsghdr* c = reinterpret_cast<cmsghdr*>(o->control[i].bytes);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        memset(CMSG_DATA(c), 0, sizeof(in_pktinfo));
        o->pieces[i] = iovec{o->bytes[i].data(), 0};
        msghdr* h = &o->headers[i].msg_hdr;
        *h = msghdr{};
        h->msg_name = &s->sender;
        h->msg_namelen = sizeof s->sender;
        h->msg_iov = &o->pieces[i];
        h->msg_iovlen = 1;
        h->msg_control = c;
        h->msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
    }
}

[[noreturn]] static void failSealing() {
    fprintf(stderr, "swarm: sealing an answer failed\n");
    exit(2);
}

// Takes the next outbox slot for an answer from e's address: it leaves by the shared socket,
// whose port is the one the sender accepts answers from, with e's address as its source. The
// caller writes the bytes and their length.
static size_t takeSlot(Swarm* s, Emulated* e) {
    Outbox* o = &s->out;
    if (o->count == OUTBOX)
        flushAnswers(s);
    size_t i = size_t(o->count++);
    uint8_t* info = CMSG_DATA(reinterpret_cast<cmsghdr*>(o->control[i].bytes));
    memcpy(info + offsetof(in_pktinfo, ipi_spec_dst), &e->addr.sin_addr, sizeof(in_addr));
    return i;
}

// Queues one answer; a keyed receiver seals it under its own key of the session it follows.
static void answer(Swarm* s, Emulated* e, const uint8_t* msg, size_t len) {
    size_t i = takeSlot(s, e);
    Outbox* o = &s->out;
    if (s->keyed) {
        ssize_t sealed = sealReceiverSeal(e->seal, msg, len, o->bytes[i].data());
        if (sealed < 0)
            failSealing();
        len = size_t(sealed);
    } else {
        memcpy(o->bytes[i].data(), msg, len);
    }
    o->pieces[i].iov_len = len;
}

static void sendAck(Swarm* s, Emulated* e, uint32_t seq) {
    std::array<uint8_t, SLICE_ACK_SIZE> msg;
    writeSliceAck(msg, seq);
    answer(s, e, msg.data(), msg.size());
    s->n.acks++;
}

static LocalSlice* localFor(Emulated* e, const SharedSlice* g) {
    LocalSlice* l = &e->slices[g->seq & 1];
    if (l->seq != g->seq)
        *l = LocalSlice{g->seq};
    return l;
}

// Per stripe: can this receiver rebuild every data block it lacks from the FEC blocks it holds?
static void repairable(const SharedSlice* g, const LocalSlice* l, bool out[MAX_STRIPES]) {
    int missing[MAX_STRIPES] = {};
    for (int b = 0; b < g->nBlocks; b++)
        if (!bitmapTest(g->arrived, b) || bitmapTest(l->lost, b))
            missing[b % g->stripes]++;
    for (int st = 0; st < g->stripes; st++)
        out[st] = missing[st] <= int(g->fecCount[size_t(st)]) - int(l->lostFec[size_t(st)]);
}

static bool complete(const Swarm* s, const SharedSlice* g, const LocalSlice* l) {
    if (s->keyed)
        return true; // blocks are not opened: whatever arrived counts as held
    if (g->arrivedCount - l->lostCount == g->nBlocks)
        return true;
    if (g->stripes == 0)
        return false;
    bool ok[MAX_STRIPES];
    repairable(g, l, ok);
    for (int st = 0; st < g->stripes && st < g->nBlocks; st++)
        if (!ok[st])
            return false;
    return true;
}

static void sendResend(Swarm* s, Emulated* e, const SharedSlice* g, const LocalSlice* l,
                       uint32_t requestNo) {
    ResendFields f{uint32_t(g->seq), requestNo, {}};
    for (size_t i = 0; i < BITMAP_BYTES; i++)
        f.receivedBlocks[i] = g->arrived[i] & uint8_t(~l->lost[i]);
    if (g->stripes > 0) {
        bool ok[MAX_STRIPES];
        repairable(g, l, ok);
        for (int b = 0; b < g->nBlocks; b++)
            if (ok[b % g->stripes])
                bitmapSet(f.receivedBlocks, b);
    }
    std::array<uint8_t, RESEND_SIZE> msg;
    writeResend(msg, f);
    answer(s, e, msg.data(), msg.size());
    s->n.resends++;
}

// Confirms the next slice in order, then the one after it when it was asked about complete.
static void confirm(Swarm* s, Emulated* e, const SharedSlice* g) {
    sendAck(s, e, uint32_t(g->seq));
    e->nextSeq++;
    e->confirmed++;
    e->bytes += g->bytes;
    const SharedSlice* next = &s->slices[e->nextSeq & 1];
    LocalSlice* l = &e->slices[e->nextSeq & 1];
    if (next->seq == int64_t(e->nextSeq) && l->seq == next->seq && l->requested &&
        complete(s, next, l))
        confirm(s, e, next);
}

static SharedSlice* sharedFor(Swarm* s, uint32_t seq, uint32_t bytes) {
    SharedSlice* g = &s->slices[seq & 1];
    if (g->seq != int64_t(seq)) {
        if (g->seq > int64_t(seq) || s->blockSize <= 0)
            return nullptr; // a late block of a slice long confirmed
        *g = SharedSlice{};
        g->seq = seq;
        g->bytes = bytes;
        g->nBlocks = int((bytes + uint32_t(s->blockSize) - 1) / uint32_t(s->blockSize));
        if (g->nBlocks > MAX_BLOCKS_PER_SLICE)
            return nullptr;
    }
    return g;
}

static void answerRequest(Swarm* s, Emulated* e, const AckRequestFields& f) {
    if (f.sliceBytes == 0) {
        if (f.sliceSeq == e->nextSeq) {
            e->done = true;
            sendAck(s, e, f.sliceSeq);
            // A keyed receiver leaves after the end, as the programs do: the sender opens it.
            if (s->keyed) {
                std::array<uint8_t, OPCODE_ONLY_SIZE> leave;
                writeOpcodeOnly(leave, MSG_LEAVE);
                answer(s, e, leave.data(), leave.size());
            }
        }
        return;
    }
    if (int32_t(f.sliceSeq - e->nextSeq) < 0)
        return sendAck(s, e, f.sliceSeq); // this receiver's confirmation was lost
    if (f.sliceSeq - e->nextSeq > 1)
        return;
    SharedSlice* g = sharedFor(s, f.sliceSeq, f.sliceBytes);
    if (!g)
        return;
    LocalSlice* l = localFor(e, g);
    if (!complete(s, g, l))
        return sendResend(s, e, g, l, f.requestNo);
    if (f.sliceSeq == e->nextSeq)
        return confirm(s, e, g);
    l->requested = true;
}

static void onRequest(Swarm* s, std::span<const uint8_t> msg) {
    AckRequestFields f{};
    if (!readAckRequest(msg, &f))
        return;
    s->n.requests++;
    s->n.repeated += f.requestNo > 0;
    for (Emulated& e : s->em) {
        if (e.state != ACCEPTED || bitmapTest(f.readyReceivers, e.slot))
            continue;
        if (s->opt.silentEvery > 0 && e.confirmed >= s->opt.silentAfter &&
            (&e - s->em.data()) % s->opt.silentEvery == s->opt.silentEvery - 1)
            e.silent = true;
        if (!e.silent && (!e.done || f.sliceBytes == 0))
            answerRequest(s, &e, f);
    }
}

// ---- Blocks ----

static void onData(Swarm* s, std::span<const uint8_t> msg) {
    DataHeader h{};
    if (!readDataHeader(msg, &h))
        return;
    SharedSlice* g = sharedFor(s, h.sliceSeq, h.sliceBytes);
    if (!g || h.blockNo >= g->nBlocks)
        return;
    int b = h.blockNo;
    if (!bitmapTest(g->arrived, b)) {
        bitmapSet(g->arrived, b);
        g->arrivedCount++;
        forEachLoser(s, [&](Emulated* e) {
            LocalSlice* l = localFor(e, g);
            bitmapSet(l->lost, b);
            l->lostCount++;
        });
        return;
    }
    for (Emulated& e : s->em) { // a retransmission: another chance for those that lost it
        LocalSlice* l = &e.slices[g->seq & 1];
        if (l->seq == g->seq && bitmapTest(l->lost, b) && !lose(s)) {
            bitmapClear(l->lost, b);
            l->lostCount--;
        }
    }
}

static void onFec(Swarm* s, std::span<const uint8_t> msg) {
    FecHeader h{};
    if (!readFecHeader(msg, &h) || h.sliceBytes == 0 || h.stripes == 0 || h.stripes > MAX_STRIPES)
        return;
    SharedSlice* g = sharedFor(s, h.sliceSeq, h.sliceBytes);
    if (!g)
        return;
    g->stripes = h.stripes;
    int st = h.fecBlockNo % h.stripes, no = h.fecBlockNo / h.stripes;
    if (no >= FEC_MAX_BLOCKS || (g->fecSeen[size_t(st)][size_t(no >> 6)] >> (no & 63)) & 1)
        return;
    g->fecSeen[size_t(st)][size_t(no >> 6)] |= uint64_t(1) << (no & 63);
    g->fecCount[size_t(st)]++;
    forEachLoser(s, [&](Emulated* e) { localFor(e, g)->lostFec[size_t(st)]++; });
}

static void noteFirstBlock(Swarm* s) {
    if (s->firstBlockAt >= 0)
        return;
    s->firstBlockAt = nowSeconds();
    // Tells the lab that admission is over: what the sender's host counts from here on belongs
    // to the transfer.
    printf("started\n");
    fflush(stdout);
}

static void onMessage(Swarm* s, std::span<const uint8_t> msg) {
    uint16_t op = readOpcode(msg);
    if (op == MSG_DATA || op == MSG_FEC)
        noteFirstBlock(s);
    if (s->keyed) {
        s->n.blocks += op == MSG_DATA || op == MSG_FEC;
        if (op == MSG_ACK_REQUEST)
            onRequest(s, msg);
        return;
    }
    if (op == MSG_DATA)
        onData(s, msg);
    else if (op == MSG_FEC)
        onFec(s, msg);
    else if (op == MSG_ACK_REQUEST)
        onRequest(s, msg);
}

// An announcement makes the sender's session a candidate of every receiver still joining: each
// opens its own copy (opening decrypts in place) under its own layer, as a receiver does.
static void onAnnouncement(Swarm* s, std::span<const uint8_t> msg, uint32_t from) {
    uint8_t copy[SEALED_PEEK_BYTES];
    for (Emulated& e : s->em) {
        if (e.state != JOINING)
            continue;
        memcpy(copy, msg.data(), msg.size());
        std::span<uint8_t> plain;
        SealExtra extra{};
        int opened = sealReceiverOpen(e.seal, std::span<uint8_t>(copy, msg.size()), true, &plain,
                                      &extra, from);
        s->n.unopened += opened < 0;
    }
}

// Keyed: only what fits the buffer is opened (requests, the end, the announcements, a short last
// block); anything longer is a block, counted by its length alone.
static void onSealed(Swarm* s, std::span<uint8_t> msg, size_t length, uint32_t from) {
    SealHeader h{};
    if (length > msg.size() && s->listener >= 0) {
        s->n.datagrams++;
        s->n.blocks++;
        return noteFirstBlock(s);
    }
    if (length > msg.size() || !sealReadHeader(msg, &h)) {
        s->n.unopened++;
        return;
    }
    if (h.kind == SEAL_KIND_ANNOUNCE)
        return onAnnouncement(s, msg, from);
    if (s->listener < 0)
        return;
    s->n.datagrams++;
    std::span<uint8_t> plain;
    SealExtra extra{};
    if (sealReceiverOpen(s->em[size_t(s->listener)].seal, msg, false, &plain, &extra) !=
        SEAL_OPENED) {
        s->n.unopened++;
        return;
    }
    if (extra.kind == SEAL_KIND_ABORT)
        s->aborted = true;
    else
        onMessage(s, plain);
}

static void onShared(Swarm* s, std::span<uint8_t> msg, size_t length, const sockaddr_in* from) {
    if (from->sin_addr.s_addr != s->sender.sin_addr.s_addr)
        return;
    if (s->keyed)
        return onSealed(s, msg, length, from->sin_addr.s_addr);
    if (s->blockSize <= 0)
        return;
    s->n.datagrams++;
    onMessage(s, msg);
}

// Drains the shared socket. Returns whether the last batch was full (more is likely waiting).
static bool drainShared(Swarm* s) {
    static uint8_t bufs[BATCH][SEALED_PEEK_BYTES];
    size_t peek = s->keyed ? SEALED_PEEK_BYTES : PEEK_BYTES;
    static sockaddr_in from[BATCH];
    mmsghdr hdr[BATCH] = {};
    iovec iov[BATCH];
    for (int i = 0; i < BATCH; i++) {
        iov[i] = iovec{bufs[i], peek};
        hdr[i].msg_hdr.msg_iov = &iov[i];
        hdr[i].msg_hdr.msg_iovlen = 1;
        hdr[i].msg_hdr.msg_name = &from[i];
        hdr[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Keyed, the length of a block tells it from what must be opened.
    int got = recvmmsg(s->shared, hdr, BATCH, MSG_DONTWAIT | (s->keyed ? MSG_TRUNC : 0), nullptr);
    for (int i = 0; i < got; i++) {
        size_t length = hdr[i].msg_len;
        onShared(s, std::span<uint8_t>(bufs[i], std::min<size_t>(length, peek)), length, &from[i]);
    }
    flushAnswers(s);
    if (got > 0)
        s->lastHeardMs = nowMs();
    return got == BATCH;
}

// ---- Joining ----

// A keyed reply counts only when it opens under e's layer and commits the session it joined.
static bool openReply(Swarm* s, Emulated* e, std::span<uint8_t>* msg, uint32_t from) {
    if (!s->keyed)
        return true;
    SealExtra extra{};
    int opened = sealReceiverOpen(e->seal, *msg, true, msg, &extra, from);
    s->n.unopened += opened < 0;
    return opened == SEAL_OPENED && extra.kind == SEAL_KIND_REPLY && extra.committed;
}

static void onJoinReply(Swarm* s, Emulated* e) {
    uint8_t buf[PEEK_BYTES];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t len;
    while ((len = recvfrom(e->sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl)) >
           0) {
        JoinReplyFields f{};
        std::span<uint8_t> msg(buf, size_t(len));
        if (e->state != JOINING || !openReply(s, e, &msg, from.sin_addr.s_addr) ||
            readOpcode(msg) != MSG_JOIN_REPLY || !readJoinReply(msg, &f))
            continue;
        e->state = f.receiverNumber < 0 ? REFUSED : ACCEPTED;
        if (s->keyed && e->state == ACCEPTED && s->listener < 0)
            s->listener = int(e - s->em.data());
        e->slot = f.receiverNumber;
        s->blockSize = int(f.blockSize);
        if (!s->groupJoined && isMulticast(f.dataAddress)) {
            ip_mreqn req{};
            req.imr_multiaddr.s_addr = f.dataAddress;
            req.imr_ifindex = int(if_nametoindex(s->opt.ifName));
            if (setsockopt(s->shared, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) < 0)
                fail("IP_ADD_MEMBERSHIP");
        }
        s->groupJoined = true;
    }
}

// A keyed receiver joins every session it heard announced, with its challenge for that session;
// while it has heard none, the discovery session, which the sender answers with its announcement.
static void sendJoins(Swarm* s, Emulated* e) {
    std::array<uint8_t, JOIN_SIZE> msg;
    writeJoin(msg, JoinFields{CAP_EXTENDED | CAP_NETWORK_ORDER, 0});
    if (!s->keyed) {
        answer(s, e, msg.data(), msg.size());
        return;
    }
    uint64_t sessions[SEAL_CANDIDATES];
    uint32_t announcers[SEAL_CANDIDATES];
    int n = sealReceiverCandidates(e->seal, sessions, announcers);
    if (n == 0)
        sessions[n++] = 0;
    for (int i = 0; i < n; i++) {
        size_t slot = takeSlot(s, e);
        ssize_t len = sealReceiverSealJoin(e->seal, sessions[i], msg.data(), msg.size(),
                                           s->out.bytes[slot].data());
        if (len < 0)
            failSealing();
        s->out.pieces[slot].iov_len = size_t(len);
    }
}

// Sends the joins that are due; once every join is answered, the start request when asked for.
static void joinDue(Swarm* s) {
    int64_t now = nowMs();
    int waiting = 0, sent = 0;
    for (Emulated& e : s->em) {
        if (e.state != JOINING)
            continue;
        waiting++;
        if (e.nextJoinMs > now || sent >= BATCH)
            continue;
        sendJoins(s, &e);
        e.nextJoinMs = now + JOIN_RETRY_MS + int64_t(uniform(s) * 100);
        sent++;
    }
    if (waiting == 0 && s->opt.start && !s->startSent) {
        for (Emulated& e : s->em)
            if (e.state == ACCEPTED) {
                std::array<uint8_t, OPCODE_ONLY_SIZE> msg;
                writeOpcodeOnly(msg, MSG_START);
                answer(s, &e, msg.data(), msg.size());
                break;
            }
        s->startSent = true;
    }
    flushAnswers(s);
}

// ---- Run and report ----

static bool allDone(const Swarm* s) {
    for (const Emulated& e : s->em)
        if (e.state == JOINING || (e.state == ACCEPTED && !e.silent && !e.done))
            return false;
    return true;
}

static void run(Swarm* s) {
    int64_t start = nowMs(), doneAt = -1;
    bool more = false;
    while (nowMs() - start < s->opt.durationMs) {
        joinDue(s);
        epoll_event evs[64];
        int n = more ? 0 : epoll_wait(s->epoll, evs, 64, 5);
        for (int i = 0; i < n; i++)
            if (evs[i].data.u64 != UINT64_MAX)
                onJoinReply(s, &s->em[evs[i].data.u64]);
        more = drainShared(s);
        if (s->aborted)
            return;
        if (doneAt < 0 && allDone(s)) {
            doneAt = nowMs();
            s->doneAt = nowSeconds();
        }
        // Done receivers still confirm a repeated end until the sender falls quiet.
        if (doneAt >= 0 && nowMs() - s->lastHeardMs > IDLE_END_MS && nowMs() - doneAt > IDLE_END_MS)
            return;
        if (!more)
            usleep(200); // a short batch: let a few datagrams gather before the next look
    }
}

static int report(const Swarm* s) {
    int joined = 0, refused = 0, whole = 0, silent = 0, failedCount = 0;
    for (size_t i = 0; i < s->em.size(); i++) {
        const Emulated& e = s->em[i];
        bool ok = e.state == ACCEPTED && e.done &&
                  (s->opt.expectBytes == 0 || e.bytes == s->opt.expectBytes);
        const char* what = e.state == REFUSED   ? "refused"
                           : e.state == JOINING ? "unanswered"
                           : ok                 ? "complete"
                           : e.silent           ? "silent"
                                                : "incomplete";
        printf("receiver %zu %s slot %d %s %llu\n", i, inet_ntoa(e.addr.sin_addr), e.slot, what,
               static_cast<unsigned long long>(e.bytes));
        joined += e.state == ACCEPTED;
        refused += e.state == REFUSED;
        whole += ok;
        silent += e.silent;
        failedCount += e.state != REFUSED && !ok && !e.silent;
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    printf("summary joined=%d refused=%d complete=%d silent=%d datagrams=%llu answers=%llu "
           "acks=%llu resends=%llu requests=%llu repeated=%llu span=%.3f user=%.3f sys=%.3f "
           "maxrss=%ld blocks=%llu unopened=%llu%s\n",
           joined, refused, whole, silent, static_cast<unsigned long long>(s->n.datagrams),
           static_cast<unsigned long long>(s->n.acks + s->n.resends),
           static_cast<unsigned long long>(s->n.acks),
           static_cast<unsigned long long>(s->n.resends),
           static_cast<unsigned long long>(s->n.requests),
           static_cast<unsigned long long>(s->n.repeated),
           s->firstBlockAt >= 0 && s->doneAt >= 0 ? s->doneAt - s->firstBlockAt : -1.0,
           double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6, u.ru_maxrss,
           static_cast<unsigned long long>(s->n.blocks),
           static_cast<unsigned long long>(s->n.unopened), s->aborted ? " aborted" : "");
    return failedCount == 0 ? 0 : 1;
}

static void usage() {
    fprintf(stderr,
            "usage: swarm --sender ADDR [--receivers N] [--interface IF] [--first ADDR] "
            "[--prefix LEN] [--port P] [--loss PERCENT] [--seed S] [--silent-every K "
            "--silent-after SLICES] [--start] [--duration MS] [--expect BYTES] [--key FILE]\n");
    exit(2);
}

static Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "--start")) {
            o.start = true;
            continue;
        }
        if (i + 1 >= argc)
            usage();
        const char* v = argv[++i];
        if (!strcmp(a, "--receivers"))
            o.receivers = atoi(v);
        else if (!strcmp(a, "--interface"))
            o.ifName = v;
        else if (!strcmp(a, "--first"))
            o.first = v;
        else if (!strcmp(a, "--prefix"))
            o.prefix = atoi(v);
        else if (!strcmp(a, "--sender"))
            o.sender = v;
        else if (!strcmp(a, "--port"))
            o.port = atoi(v);
        else if (!strcmp(a, "--loss"))
            o.lossPercent = atof(v);
        else if (!strcmp(a, "--seed"))
            o.seed = strtoull(v, nullptr, 10);
        else if (!strcmp(a, "--silent-every"))
            o.silentEvery = atoi(v);
        else if (!strcmp(a, "--silent-after"))
            o.silentAfter = atoi(v);
        else if (!strcmp(a, "--duration"))
            o.durationMs = atoi(v);
        else if (!strcmp(a, "--expect"))
            o.expectBytes = strtoull(v, nullptr, 10);
        else if (!strcmp(a, "--key"))
            o.keyFile = v;
        else
            usage();
    }
    if (!o.sender || o.receivers < 1 || o.receivers > MAX_RECEIVERS || o.lossPercent < 0 ||
        o.lossPercent >= 100)
        usage();
    if (o.keyFile && o.lossPercent > 0) {
        fprintf(stderr, "swarm: --loss needs the blocks' headers, which --key seals\n");
        exit(2);
    }
    return o;
}

// Every receiver gets a layer of its own: a party id, challenges and counters of its own.
static void openKeyed(Swarm* s) {
    char why[512];
    if (sealLoadKeyFile(s->opt.keyFile, s->psk, why, sizeof why) < 0) {
        fprintf(stderr, "swarm: %s\n", why);
        exit(2);
    }
    s->keyed = true;
}

static void newLayers(Swarm* s) {
    for (Emulated& e : s->em)
        if (!(e.seal = sealReceiverNew(s->psk)))
            fail("sealReceiverNew");
}

int main(int argc, char** argv) {
    static Swarm s;
    s.opt = parse(argc, argv);
    s.rng = s.opt.seed * 0x9E3779B97F4A7C15ULL + 1;
    s.logKeep = log(1 - s.opt.lossPercent / 100);
    s.sender.sin_family = AF_INET;
    s.sender.sin_addr.s_addr = inet_addr(s.opt.sender);
    s.sender.sin_port = htons(uint16_t(s.opt.port + 1));
    if (s.opt.keyFile)
        openKeyed(&s);
    addAddresses(s.opt);
    openSockets(&s);
    openOutbox(&s);
    if (s.keyed)
        newLayers(&s);
    // The lab starts the sender once this line is out: every socket is bound.
    printf("ready %d\n", s.opt.receivers);
    fflush(stdout);
    run(&s);
    return report(&s);
}
