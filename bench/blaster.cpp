// The raw datagram path of the lab, measured without the protocol: "send" pushes datagrams of
// one size as fast as it can (two-piece gathered sends, bounded in time and count); "receive"
// counts them with batched reads, as the receivers of a transfer do.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

static int sendMode(const char* from, const char* to, double seconds, int size) {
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
    static char header[16], payload[65536];
    iovec iov[2] = {{header, 16}, {payload, size_t(size - 16)}};
    msghdr msg{};
    msg.msg_name = &dst;
    msg.msg_namelen = sizeof dst;
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    long sent = 0;
    double t0 = now(), t = t0;
    while (sent < 100'000'000 && (t = now()) - t0 < seconds) {
        for (int i = 0; i < 64; i++, sent++)
            if (sendmsg(s, &msg, 0) < 0)
                return perror("sendmsg"), 1;
    }
    printf("sent %ld %.6f\n", sent, t - t0);
    return 0;
}

static int receiveMode(const char* group, double idleSeconds) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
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
    static char bufs[64][2048];
    mmsghdr msgs[64];
    iovec iov[64];
    long count = 0;
    double last = now();
    while (now() - last < idleSeconds || count == 0) {
        if (count == 0 && now() - last > 60)
            break;
        for (int i = 0; i < 64; i++) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(s, msgs, 64, MSG_DONTWAIT, nullptr);
        if (n > 0) {
            count += n;
            last = now();
        }
        if (n < 64)
            usleep(200);
    }
    printf("received %ld\n", count);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 5 && strcmp(argv[1], "send") == 0)
        return sendMode(argv[2], argv[3], atof(argv[4]), argc > 5 ? atoi(argv[5]) : 1472);
    if (argc >= 2 && strcmp(argv[1], "receive") == 0)
        return receiveMode(argc > 2 && strcmp(argv[2], "-") != 0 ? argv[2] : nullptr, 1.0);
    fprintf(stderr, "blaster send FROM TO SECONDS [SIZE] | blaster receive [GROUP|-]\n");
    return 2;
}
