// Receiver test peer: the receiver side of the wire protocol, run on a lab host. It joins,
// receives data and FEC blocks into slices, rebuilds lost blocks from FEC blocks, answers
// acknowledgement requests with MSG_SLICE_ACK or MSG_RESEND, writes the stream in order, and
// has seeded knobs for tests (loss, silence, leaving). Everything is bounded by --duration.
#include "peer/peer.h"

int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void die(const char* what) {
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
        "     [--drop-block N]...\n");
    exit(2);
}

static void parseOptions(PeerOptions* o, int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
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
        else
            usage();
    }
}

// ---- sockets ----

static int boundSocket(int port, bool recording) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        die("socket");
    int on = 1, big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    // A sender's batch cut by segmentation offload arrives as one piece (its datagrams split
    // below): one receive and one wake-up for up to 44 datagrams.
    setsockopt(s, SOL_UDP, UDP_GRO, &on, sizeof on);
    // Destination and ttl of each datagram are only asked for when they are recorded: the kernel
    // looks up a route for every datagram to report them, on the sender's time.
    if (recording) {
        setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        die("bind");
    return s;
}

void joinGroup(Peer* p, uint32_t group) {
    for (uint32_t g : p->joinedGroups)
        if (g == group)
            return;
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = group;
    req.imr_ifindex = int(if_nametoindex(p->opt.ifName));
    if (setsockopt(p->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) < 0)
        die("join group");
    p->joinedGroups.push_back(group);
}

static void openSockets(Peer* p) {
    bool recording = p->opt.recordPath != nullptr;
    p->sock = boundSocket(p->opt.portBase, recording);
    p->sendSock = p->opt.sourcePort >= 0 ? boundSocket(p->opt.sourcePort, false) : p->sock;
    for (const char* g : p->opt.groups)
        joinGroup(p, inet_addr(g));
    int on = 1;
    setsockopt(p->sendSock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ip_mreqn req{};
    req.imr_ifindex = int(if_nametoindex(p->opt.ifName));
    setsockopt(p->sendSock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    if (p->opt.sender) {
        p->sender.sin_family = AF_INET;
        p->sender.sin_addr.s_addr = inet_addr(p->opt.sender);
        p->sender.sin_port = htons(uint16_t(p->opt.portBase + 1));
        p->senderKnown = true;
    }
}

void sendToSender(Peer* p, const void* data, size_t len) {
    if (p->opt.passive)
        return;
    if (sendto(p->sendSock, data, len, 0, reinterpret_cast<sockaddr*>(&p->sender),
               sizeof p->sender) < 0)
        fprintf(stderr, "peer: send: %s\n", strerror(errno));
}

void sendOpcode(Peer* p, uint16_t opcode) {
    std::array<uint8_t, OPCODE_ONLY_SIZE> msg;
    writeOpcodeOnly(msg, opcode);
    sendToSender(p, msg.data(), msg.size());
}

static void handleHello(Peer* p, const uint8_t* data, size_t len, const sockaddr_in& from) {
    HelloFields h{};
    if (!readHello(std::span<const uint8_t>(data, len), &h))
        return;
    p->t.awaitHello = false;
    if (!p->senderKnown) {
        p->sender = from;
        p->sender.sin_port = htons(uint16_t(p->opt.portBase + 1));
        p->senderKnown = true;
    }
    // Without a return channel the announcement is all a receiver learns.
    if (p->opt.passive && p->t.blockSize == 0 && p->lingerUntil < 0) {
        p->t.blockSize = h.blockSize;
        p->t.nextSeq = 0;
        if ((ntohl(h.dataAddress) >> 28) == 14)
            joinGroup(p, h.dataAddress);
    }
}

static void handleJoinReply(Peer* p, const uint8_t* data, size_t len, const sockaddr_in& from) {
    JoinReplyFields r{};
    if (!readJoinReply(std::span<const uint8_t>(data, len), &r))
        return;
    char data4[16];
    inet_ntop(AF_INET, &r.dataAddress, data4, sizeof data4);
    printf("reply slot=%d blocksize=%u caps=%08x data=%s\n", r.receiverNumber, r.blockSize,
           r.capabilities, data4);
    fflush(stdout);
    Transfer& t = p->t;
    if (t.firstReply < 0)
        t.firstReply = nowMs();
    t.replies++;
    t.nextJoin = nowMs();
    if (r.receiverNumber >= 0 && !t.joined) {
        // Requests went to a group or broadcast address perhaps; the transfer talks to the sender.
        p->sender = from;
        p->sender.sin_port = htons(uint16_t(p->opt.portBase + 1));
        t.joined = true;
        t.slot = r.receiverNumber;
        t.blockSize = int(r.blockSize);
        if (t.nextSeq == uint32_t(-1))
            t.nextSeq = 0;
        if ((ntohl(r.dataAddress) >> 28) == 14)
            joinGroup(p, r.dataAddress);
    }
}

static bool dropped(Peer* p) {
    return p->opt.dropPercent > 0 &&
           std::uniform_real_distribution<double>(0, 100)(p->rng) < p->opt.dropPercent;
}

static void handleData(Peer* p, const uint8_t* data, size_t len) {
    DataHeader h{};
    if (!readDataHeader(std::span<const uint8_t>(data, len), &h) || dropped(p))
        return;
    RxSlice* s = sliceFor(p, h.sliceSeq, int32_t(h.sliceBytes));
    if (!s)
        return;
    for (int b : p->opt.dropBlocks)
        if (b == h.blockNo && !bitmapTest(s->dropped, b)) {
            bitmapSet(s->dropped, b);
            return;
        }
    storeBlock(s, h.blockNo, data + DATA_HEADER_SIZE, len - DATA_HEADER_SIZE, p->t.blockSize);
    if (s->complete())
        flushInOrder(p);
}

static void handleFec(Peer* p, const uint8_t* data, size_t len) {
    FecHeader h{};
    if (!readFecHeader(std::span<const uint8_t>(data, len), &h) || dropped(p))
        return;
    if (h.sliceBytes == 0) { // the end of the stream, sent this way without a return channel
        if (p->t.endSeq < 0 && h.sliceSeq >= p->t.nextSeq && p->t.blockSize > 0)
            p->t.endSeq = h.sliceSeq;
        flushInOrder(p);
        return;
    }
    RxSlice* s = sliceFor(p, h.sliceSeq, int32_t(h.sliceBytes));
    if (!s || s->complete() || h.stripes == 0)
        return;
    s->stripes = h.stripes;
    s->fec[h.fecBlockNo].assign(data + DATA_HEADER_SIZE, data + len);
    s->fec[h.fecBlockNo].resize(size_t(p->t.blockSize), 0);
    tryRebuildStripe(p, s, h.fecBlockNo % h.stripes);
    if (s->complete())
        flushInOrder(p);
}

static void recordDatagram(Peer* p, const uint8_t* data, size_t len, const sockaddr_in& from,
                           in_addr dst, int ttl) {
    if (!p->record)
        return;
    char src[16], to[16];
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    inet_ntop(AF_INET, &dst, to, sizeof to);
    fprintf(p->record, "%lld %s:%d %s %d %zu ", (long long)(nowMs() - p->start), src,
            ntohs(from.sin_port), to, ttl, len);
    size_t shown = len <= 200 ? len : DATA_HEADER_SIZE; // headers only for data blocks
    for (size_t i = 0; i < shown; i++)
        fprintf(p->record, "%02x", data[i]);
    // A digest of the whole datagram, so that recordings compare payloads too.
    uint64_t digest = 1469598103934665603ULL;
    for (size_t i = 0; i < len; i++)
        digest = (digest ^ data[i]) * 1099511628211ULL;
    fprintf(p->record, " %016llx\n", (unsigned long long)digest);
    fflush(p->record);
}

static void handleDatagram(Peer* p, const uint8_t* data, size_t len, const sockaddr_in& from) {
    std::span<const uint8_t> msg(data, len);
    switch (readOpcode(msg)) {
    case HELLO_WIRE_OPCODE:
    case MSG_REHELLO:
        handleHello(p, data, len, from);
        break;
    case MSG_JOIN_REPLY:
        handleJoinReply(p, data, len, from);
        break;
    case MSG_DATA:
        handleData(p, data, len);
        break;
    case MSG_FEC:
        handleFec(p, data, len);
        break;
    case MSG_ACK_REQUEST: {
        AckRequestFields f{};
        if (!readAckRequest(msg, &f))
            break;
        bool oldEnd = f.sliceBytes == 0 && int64_t(f.sliceSeq) == p->previousEnd && !p->t.joined;
        if (oldEnd) { // our confirmation of the last transfer's end was lost
            std::array<uint8_t, SLICE_ACK_SIZE> ack;
            writeSliceAck(ack, f.sliceSeq);
            sendToSender(p, ack.data(), ack.size());
        } else if (p->t.joined || p->lingerUntil >= 0 || p->opt.passive) {
            answerAckRequest(p, f);
        }
        if (p->opt.passive && f.sliceBytes == 0)
            flushInOrder(p);
        break;
    }
    default:
        break;
    }
}

static void receiveBatch(Peer* p) {
    constexpr int BATCH = 32;
    static uint8_t bufs[BATCH][65536];
    static char controls[BATCH][128];
    sockaddr_in froms[BATCH];
    iovec iov[BATCH];
    mmsghdr msgs[BATCH];
    for (int i = 0; i < BATCH; i++) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &froms[i];
        msgs[i].msg_hdr.msg_namelen = sizeof froms[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
    }
    int n = recvmmsg(p->sock, msgs, BATCH, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; i++) {
        in_addr dst{};
        int ttl = -1;
        size_t len = msgs[i].msg_len, segment = len;
        msghdr* mh = &msgs[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(mh); c; c = CMSG_NXTHDR(mh, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                dst = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int size = 0;
                memcpy(&size, CMSG_DATA(c), sizeof size);
                if (size > 0)
                    segment = size_t(size);
            }
        }
        for (size_t at = 0; at < len; at += segment) {
            size_t n = std::min(segment, len - at);
            recordDatagram(p, bufs[i] + at, n, froms[i], dst, ttl);
            handleDatagram(p, bufs[i] + at, n, froms[i]);
        }
    }
    // A short batch means the queue is drained: pause briefly rather than wake per datagram.
    if (n < BATCH)
        usleep(200);
}

// Sends whatever is due now; returns the milliseconds until the next action is due.
static int runActions(Peer* p) {
    int64_t now = nowMs();
    int64_t next = p->start + p->opt.durationMs;
    Transfer& t = p->t;
    if (!p->senderKnown || p->lingerUntil >= 0 || t.awaitHello)
        return int(next - now);
    if (t.replies < p->opt.joins && now >= t.nextJoin && !p->opt.passive) {
        std::array<uint8_t, JOIN_SIZE> join;
        writeJoin(join, JoinFields{p->opt.capabilities, 8 << 20});
        sendToSender(p, join.data(), join.size());
        t.nextJoin = now + p->opt.joinIntervalMs;
    }
    if (t.replies < p->opt.joins && t.nextJoin < next)
        next = t.nextJoin;
    bool joined = t.firstReply >= 0 || p->opt.joins == 0;
    if (!p->opt.sendHex.empty() && !t.rawSent && joined) {
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < p->opt.sendHex.size(); i += 2)
            bytes.push_back(uint8_t(strtoul(p->opt.sendHex.substr(i, 2).c_str(), nullptr, 16)));
        sendToSender(p, bytes.data(), bytes.size());
        t.rawSent = true;
    }
    struct Timed {
        int afterMs;
        bool* done;
        uint16_t opcode;
    } timed[] = {{p->opt.startAfterMs, &t.startSent, MSG_START},
                 {p->opt.leaveAfterMs, &t.leaveSent, MSG_LEAVE}};
    for (Timed& d : timed) {
        if (d.afterMs < 0 || *d.done || !joined)
            continue;
        int64_t due = (t.firstReply >= 0 ? t.firstReply : p->start) + d.afterMs;
        if (now >= due) {
            sendOpcode(p, d.opcode);
            *d.done = true;
        } else if (due < next) {
            next = due;
        }
    }
    return int(next > now ? next - now : 0);
}

int main(int argc, char** argv) {
    Peer p;
    parseOptions(&p.opt, argc, argv);
    p.rng.seed(p.opt.seed);
    fec_setup();
    p.start = nowMs();
    p.t.nextJoin = p.start;
    if (p.opt.recordPath && !(p.record = fopen(p.opt.recordPath, "w")))
        die("record file");
    openSockets(&p);
    openOutput(&p);
    while (!p.quit && nowMs() - p.start < p.opt.durationMs) {
        if (p.lingerUntil >= 0 && nowMs() >= p.lingerUntil)
            break;
        int waitMs = runActions(&p);
        pollfd pfd{p.sock, POLLIN, 0};
        if (poll(&pfd, 1, waitMs > 50 ? 50 : waitMs) > 0)
            receiveBatch(&p);
    }
    return p.transfersDone >= p.opt.transfers || p.opt.joins == 0 || p.quit ? 0 : 1;
}
