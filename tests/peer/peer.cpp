// Receiver test peer: speaks the receiver side of the wire protocol from a lab host. It joins,
// asks to start, leaves, sends chosen datagrams, and records every datagram it receives.
// Every action is bounded by --duration.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/protocol.h"

struct PeerOptions {
    int portBase = 9000;
    const char* sender = nullptr; // where requests go; null: the source of the first hello
    const char* ifName = "eth0";  // interface for multicast memberships
    std::vector<const char*> groups;
    uint32_t capabilities = CAP_EXTENDED | CAP_NETWORK_ORDER;
    int joins = 1;            // join replies to collect (0: never join)
    int joinIntervalMs = 200; // a join is repeated this often until its reply arrives
    int startAfterMs = -1;    // MSG_START this long after the first join reply
    int leaveAfterMs = -1;    // MSG_LEAVE this long after the first join reply
    std::string sendHex;      // a raw datagram sent to the sender at the first chance
    int sourcePort = -1;      // send requests from this port instead of portBase
    int durationMs = 10000;
    const char* recordPath = nullptr;
};

struct Peer {
    PeerOptions opt;
    int sock = -1;     // bound to portBase: receives everything, sends requests
    int sendSock = -1; // the socket requests leave from
    sockaddr_in sender{};
    bool senderKnown = false;
    int replies = 0;
    int64_t start = 0, nextJoin = 0, firstReply = -1;
    bool startSent = false, leaveSent = false, rawSent = false;
    FILE* record = nullptr;
};

static int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] static void die(const char* what) {
    fprintf(stderr, "peer: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void usage() {
    fprintf(stderr, "peer [--port P] [--sender ADDR] [--if NAME] [--group ADDR]... [--caps HEX]\n"
                    "     [--joins N] [--join-interval MS] [--start-after MS] [--leave-after MS]\n"
                    "     [--send-hex HEX] [--source-port N] [--duration MS] [--record FILE]\n");
    exit(2);
}

static void parseOptions(PeerOptions* o, int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc)
            usage();
        const char* v = argv[++i];
        if (a == "--port") o->portBase = atoi(v);
        else if (a == "--sender") o->sender = v;
        else if (a == "--if") o->ifName = v;
        else if (a == "--group") o->groups.push_back(v);
        else if (a == "--caps") o->capabilities = uint32_t(strtoul(v, nullptr, 16));
        else if (a == "--joins") o->joins = atoi(v);
        else if (a == "--join-interval") o->joinIntervalMs = atoi(v);
        else if (a == "--start-after") o->startAfterMs = atoi(v);
        else if (a == "--leave-after") o->leaveAfterMs = atoi(v);
        else if (a == "--send-hex") o->sendHex = v;
        else if (a == "--source-port") o->sourcePort = atoi(v);
        else if (a == "--duration") o->durationMs = atoi(v);
        else if (a == "--record") o->recordPath = v;
        else usage();
    }
}

static int boundSocket(int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        die("socket");
    int on = 1, big = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(s, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        die("bind");
    return s;
}

static void openSockets(Peer* p) {
    p->sock = boundSocket(p->opt.portBase);
    p->sendSock = p->opt.sourcePort >= 0 ? boundSocket(p->opt.sourcePort) : p->sock;
    for (const char* g : p->opt.groups) {
        ip_mreqn req{};
        req.imr_multiaddr.s_addr = inet_addr(g);
        req.imr_ifindex = int(if_nametoindex(p->opt.ifName));
        if (setsockopt(p->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) < 0)
            die("join group");
    }
    int on = 1;
    setsockopt(p->sendSock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (p->opt.sender) {
        p->sender.sin_family = AF_INET;
        p->sender.sin_addr.s_addr = inet_addr(p->opt.sender);
        p->sender.sin_port = htons(uint16_t(p->opt.portBase + 1));
        p->senderKnown = true;
        ip_mreqn req{};
        req.imr_ifindex = int(if_nametoindex(p->opt.ifName));
        setsockopt(p->sendSock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    }
}

static void sendToSender(Peer* p, const void* data, size_t len) {
    if (sendto(p->sendSock, data, len, 0, reinterpret_cast<sockaddr*>(&p->sender), sizeof p->sender) < 0)
        fprintf(stderr, "peer: send: %s\n", strerror(errno));
}

static void sendOpcode(Peer* p, uint16_t opcode) {
    std::array<uint8_t, OPCODE_ONLY_SIZE> msg;
    writeOpcodeOnly(msg, opcode);
    sendToSender(p, msg.data(), msg.size());
}

static void sendRaw(Peer* p) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < p->opt.sendHex.size(); i += 2)
        bytes.push_back(uint8_t(strtoul(p->opt.sendHex.substr(i, 2).c_str(), nullptr, 16)));
    sendToSender(p, bytes.data(), bytes.size());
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
    for (size_t i = 0; i < len; i++)
        fprintf(p->record, "%02x", data[i]);
    fputc('\n', p->record);
    fflush(p->record);
}

static void handleDatagram(Peer* p, const uint8_t* data, size_t len, const sockaddr_in& from) {
    std::span<const uint8_t> msg(data, len);
    uint16_t op = readOpcode(msg);
    if ((op == HELLO_WIRE_OPCODE || op == MSG_REHELLO) && !p->senderKnown) {
        p->sender = from;
        p->sender.sin_port = htons(uint16_t(p->opt.portBase + 1));
        p->senderKnown = true;
    } else if (op == MSG_JOIN_REPLY) {
        JoinReplyFields r{};
        if (!readJoinReply(msg, &r))
            return;
        char data4[16];
        inet_ntop(AF_INET, &r.dataAddress, data4, sizeof data4);
        printf("reply slot=%d blocksize=%u caps=%08x data=%s\n", r.receiverNumber, r.blockSize,
               r.capabilities, data4);
        fflush(stdout);
        if (p->firstReply < 0)
            p->firstReply = nowMs();
        p->replies++;
        p->nextJoin = nowMs(); // ask again at once when more replies are wanted
    }
}

static void receiveOne(Peer* p) {
    uint8_t buf[65536];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(p->sock, &mh, MSG_DONTWAIT);
    if (n < 0)
        return;
    in_addr dst{};
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            dst = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    }
    recordDatagram(p, buf, size_t(n), from, dst, ttl);
    handleDatagram(p, buf, size_t(n), from);
}

// Sends whatever is due now; returns the milliseconds until the next action is due.
static int runActions(Peer* p) {
    int64_t now = nowMs();
    int64_t next = p->start + p->opt.durationMs;
    if (!p->senderKnown)
        return int(next - now);
    if (p->replies < p->opt.joins && now >= p->nextJoin) {
        std::array<uint8_t, JOIN_SIZE> join;
        writeJoin(join, JoinFields{p->opt.capabilities, 4 << 20});
        sendToSender(p, join.data(), join.size());
        p->nextJoin = now + p->opt.joinIntervalMs;
    }
    if (p->replies < p->opt.joins && p->nextJoin < next)
        next = p->nextJoin;
    bool joined = p->firstReply >= 0 || p->opt.joins == 0;
    if (!p->opt.sendHex.empty() && !p->rawSent && joined) {
        sendRaw(p);
        p->rawSent = true;
    }
    struct Timed {
        int afterMs;
        bool* done;
        uint16_t opcode;
    } timed[] = {{p->opt.startAfterMs, &p->startSent, MSG_START},
                 {p->opt.leaveAfterMs, &p->leaveSent, MSG_LEAVE}};
    for (Timed& t : timed) {
        if (t.afterMs < 0 || *t.done || !joined)
            continue;
        int64_t due = (p->firstReply >= 0 ? p->firstReply : p->start) + t.afterMs;
        if (now >= due) {
            sendOpcode(p, t.opcode);
            *t.done = true;
        } else if (due < next) {
            next = due;
        }
    }
    return int(next > now ? next - now : 0);
}

int main(int argc, char** argv) {
    Peer p;
    parseOptions(&p.opt, argc, argv);
    p.start = nowMs();
    p.nextJoin = p.start;
    if (p.opt.recordPath && !(p.record = fopen(p.opt.recordPath, "w")))
        die("record file");
    openSockets(&p);
    while (nowMs() - p.start < p.opt.durationMs) {
        int waitMs = runActions(&p);
        pollfd pfd{p.sock, POLLIN, 0};
        if (poll(&pfd, 1, waitMs > 50 ? 50 : waitMs) > 0)
            receiveOne(&p);
    }
    return 0;
}
