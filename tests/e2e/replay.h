// Recording and playing back a host's traffic in the lab: a packet socket records every UDP
// datagram a host sends or receives with the time it crossed the interface, and a raw socket on
// another host plays a recording back with its original addresses, ports and gaps.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"

// One UDP datagram seen on a host's interface.
struct Captured {
    uint32_t src, dst; // network byte order
    uint16_t sport, dport;
    std::string payload;
    int64_t atUs; // when it crossed the interface: the monotonic clock, microseconds
};

// Records every IPv4 UDP datagram that a host sends or receives on its LAN interfaces, from a
// thread in the host's namespace, until stopped (at most `limit` datagrams are kept).
class Capture {
  public:
    Capture(Lab& lab, const std::string& host, size_t limit = 200000)
        : limit_(limit), thread_([this, &lab, host] { run(lab, host); }) {
        while (!ready_.load())
            usleep(1000);
    }
    ~Capture() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Captured> snapshot() {
        std::lock_guard<std::mutex> g(mutex_);
        return list_;
    }
    // Calls f on every datagram captured so far, under the lock: for counting while programs run,
    // without copying what was captured.
    template <typename F> void each(F f) {
        std::lock_guard<std::mutex> g(mutex_);
        for (const Captured& c : list_)
            f(c);
    }
    // What was captured since the last call: a copy of the new datagrams only, so that a caller
    // polling while programs run holds the lock (and the capture thread) for a moment only.
    std::vector<Captured> takeNew() {
        std::lock_guard<std::mutex> g(mutex_);
        std::vector<Captured> fresh(list_.begin() + long(handed_), list_.end());
        handed_ = list_.size();
        return fresh;
    }

  private:
    void run(Lab& lab, const std::string& host) {
        Lab::Enter in(lab, host);
        // Only a socket for every protocol is shown what the host sends as well.
        int fd = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
        int size = 64 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // The kernel's time stamp, taken as the datagram passed: the capture thread may read it
        // much later on a busy machine, which would squeeze the gaps a replay keeps.
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        unsigned loopback = if_nametoindex("lo");
        ready_ = true;
        if (fd < 0)
            return;
        std::vector<uint8_t> buf(70000);
        alignas(cmsghdr) char control[256];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            iovec iov{buf.data(), buf.size()};
            sockaddr_ll link{};
            msghdr m{};
            m.msg_name = &link, m.msg_namelen = sizeof link;
            m.msg_iov = &iov, m.msg_iovlen = 1;
            m.msg_control = control, m.msg_controllen = sizeof control;
            ssize_t n = recvmsg(fd, &m, 0);
            // What the LAN carries: not the host's own loopback, nor the copy of its multicast
            // that it hands back to itself.
            bool onLan = unsigned(link.sll_ifindex) != loopback &&
                         link.sll_pkttype != PACKET_LOOPBACK &&
                         link.sll_protocol == htons(ETH_P_IP);
            if (n >= 28 && onLan)
                keep(buf.data(), size_t(n), stampUs(&m));
        }
        close(fd);
    }
    // The kernel stamps with the wall clock; moved onto the monotonic clock by the two clocks'
    // present difference (the wall clock does not step during a test).
    static int64_t stampUs(msghdr* m) {
        timespec wall{}, mono{}, now{};
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        wall = now;
        for (cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
                memcpy(&wall, CMSG_DATA(c), sizeof wall);
        auto us = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000; };
        return us(mono) - (us(now) - us(wall));
    }
    void keep(const uint8_t* p, size_t n, int64_t atUs) {
        const iphdr* ip = reinterpret_cast<const iphdr*>(p);
        size_t ihl = size_t(ip->ihl) * 4;
        if (ip->protocol != IPPROTO_UDP || n < ihl + 8)
            return;
        const udphdr* udp = reinterpret_cast<const udphdr*>(p + ihl);
        Captured c{ip->saddr,
                   ip->daddr,
                   ntohs(udp->source),
                   ntohs(udp->dest),
                   std::string(reinterpret_cast<const char*>(p + ihl + 8), n - ihl - 8),
                   atUs};
        std::lock_guard<std::mutex> g(mutex_);
        if (list_.size() < limit_)
            list_.push_back(std::move(c));
    }
    size_t limit_;
    std::atomic<bool> ready_{false}, stop_{false};
    std::mutex mutex_;
    std::vector<Captured> list_;
    size_t handed_ = 0; // list_ entries takeNew has handed over
    std::thread thread_;
};

// How a recording is played back: its gaps divided by `speed`, ending after `maxDatagrams`, after
// `maxMs`, or once *stop is set, whichever comes first.
struct ReplayLimits {
    double speed = 1;
    size_t maxDatagrams = 100000;
    int64_t maxMs = 20000;
    const std::atomic<bool>* stop = nullptr;
};

// Plays recordings back from a lab host that has no key and no part in the transfer: each
// datagram leaves with the source and destination addresses and ports it was recorded with, at
// its recorded offset from the first one.
class Replayer {
  public:
    Replayer(Lab& lab, const std::string& host) : forger_(lab, host) {}
    bool ok() const { return forger_.ok(); }

    // Plays `list` once, in order; blocks until done. Returns the datagrams sent by this call.
    // A datagram the socket refuses counts in failed() (a recording holding datagrams longer
    // than one packet, sent with segmentation offload, cannot be replayed as recorded).
    uint64_t play(const std::vector<Captured>& list, const ReplayLimits& limits = {}) {
        uint64_t before = forger_.sent;
        if (list.empty())
            return 0;
        int64_t startUs = nowUs();
        for (size_t i = 0; i < list.size() && i < limits.maxDatagrams; i++) {
            if (limits.stop && limits.stop->load())
                break;
            int64_t due = startUs + int64_t(double(list[i].atUs - list[0].atUs) / limits.speed);
            if (std::max(due, nowUs()) - startUs > limits.maxMs * 1000)
                break;
            // Behind schedule (a busy machine) it sends at once and catches up.
            if (due > nowUs()) {
                timespec t{time_t(due / 1000000), long(due % 1000000) * 1000};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
            }
            const Captured& c = list[i];
            forger_.send(c.src, c.sport, c.dst, c.dport, asBytes(c.payload));
        }
        return forger_.sent - before;
    }
    uint64_t sent() const { return forger_.sent; }
    uint64_t failed() const { return forger_.failed; }

  private:
    static int64_t nowUs() {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }
    Forger forger_;
};
