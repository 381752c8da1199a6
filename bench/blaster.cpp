// The raw datagram path of the lab, measured without the protocol: "send" pushes datagrams of
// one size as fast as it can (two-piece gathered sends, one datagram a call or, with "gso", 44 a
// call cut by UDP segmentation offload; with a file, payloads read from it; bounded in time and
// count) and reports its CPU time;
// "receive" counts them with batched reads that take offloaded batches whole, as the receivers
// of a transfer do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

static double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One send of `count` datagrams of header and payload, cut by the kernel.
static msghdr segmented(msghdr base, iovec* iov, int count, int size, char* control) {
    for (int i = 1; i < count; i++)
        iov[2 * i] = iov[0], iov[2 * i + 1] = iov[1];
    base.msg_iov = iov;
    base.msg_iovlen = size_t(2 * count);
    base.msg_control = control;
    base.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
    cmsghdr* cm = CMSG_FIRSTHDR(&base);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segment = uint16_t(size);
    memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    return base;
}

// With an input file, each call's payloads are read from it first (from its start again at its
// end): the least a sender of a file does per datagram.
static int sendMode(const char* from, const char* to, double seconds, int size, bool gso,
                    const char* input) {
    int in = input ? open(input, O_RDONLY | O_CLOEXEC) : -1;
    if (input && in < 0)
        return perror(input), 1;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    src.sin_addr.s_addr = inet_addr(from);
    src.sin_port = htons(9001);
    dst.sin_addr.s_addr = inet_addr(to);
    dst.sin_port = htons(9000);
    if (bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) < 0)
        return perror("bind"), 1;
    ip_mreqn req{};
    req.imr_ifindex = int(if_nametoindex("eth0"));
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    static char header[16], payload[44 * 65536]; // room for 44 payloads of any size
    static iovec iov[2 * 44] = {{header, 16}, {payload, size_t(size - 16)}};
    iov[1].iov_len = size_t(size - 16);
    const size_t block = size_t(size - 16);
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    alignas(cmsghdr) static char control[CMSG_SPACE(sizeof(uint16_t))];
    const int perCall = gso ? 44 : 1; // 44 datagrams of 1472 bytes fill 64 KiB
    if (gso)
        msg = segmented(msg, iov, perCall, size, control);
    for (int i = 0; i < perCall; i++)
        iov[2 * i + 1].iov_base = payload + size_t(i) * block;
    long sent = 0;
    double t0 = now(), t = t0, cpu0 = cpuSeconds();
    while (sent < 100'000'000 && (t = now()) - t0 < seconds) {
        for (int i = 0; i < 64; i += perCall, sent += perCall) {
            if (in >= 0) {
                size_t want = block * size_t(perCall);
                ssize_t got = read(in, payload, want);
                if (got < ssize_t(want) && lseek(in, 0, SEEK_SET) == 0 && got >= 0)
                    got = read(in, payload + got, want - size_t(got));
                if (got < 0)
                    return perror("read"), 1;
            }
            if (sendmsg(s, &msg, 0) < 0)
                return perror("sendmsg"), 1;
        }
    }
    printf("sent %ld %.6f %.6f\n", sent, t - t0, cpuSeconds() - cpu0);
    return 0;
}

// Datagrams in one received piece: one, or as many as its segment size gives.
static long datagramsIn(mmsghdr* m) {
    msghdr* h = &m->msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(h); c; c = CMSG_NXTHDR(h, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int segment = 0;
            memcpy(&segment, CMSG_DATA(c), sizeof segment);
            if (segment > 0)
                return (long(m->msg_len) + segment - 1) / segment;
        }
    return 1;
}

static int receiveMode(const char* group, double idleSeconds) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    // A batch sent with segmentation offload arrives whole: one receive for its datagrams.
    int on = 1;
    setsockopt(s, SOL_UDP, UDP_GRO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9000);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0)
        return perror("bind"), 1;
    if (group) {
        ip_mreqn req{};
        req.imr_multiaddr.s_addr = inet_addr(group);
        req.imr_ifindex = int(if_nametoindex("eth0"));
        setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
    }
    static char bufs[64][65536];
    alignas(cmsghdr) static char controls[64][64];
    mmsghdr msgs[64];
    iovec iov[64];
    long count = 0;
    double first = 0, last = now();
    while (now() - last < idleSeconds || count == 0) {
        if (count == 0 && now() - last > 60)
            break;
        for (int i = 0; i < 64; i++) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = controls[i];
            msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        int n = recvmmsg(s, msgs, 64, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            if (count == 0)
                first = now();
            for (int i = 0; i < n; i++)
                count += datagramsIn(&msgs[i]);
            last = now();
        }
        if (n < 64)
            usleep(200);
    }
    printf("received %ld %.6f\n", count, count > 0 ? last - first : 0.0);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 5 && strcmp(argv[1], "send") == 0)
        return sendMode(argv[2], argv[3], atof(argv[4]), argc > 5 ? atoi(argv[5]) : 1472,
                        argc > 6 && strcmp(argv[6], "gso") == 0, argc > 7 ? argv[7] : nullptr);
    if (argc >= 2 && strcmp(argv[1], "receive") == 0)
        return receiveMode(argc > 2 && strcmp(argv[2], "-") != 0 ? argv[2] : nullptr, 1.0);
    fprintf(stderr, "blaster send FROM TO SECONDS [SIZE [gso|single [FILE]]] | blaster receive "
                    "[GROUP|-]\n");
    return 2;
}
