// Whole-program runs in the lab: a sender host and receiver hosts on one bridge, the built
// brolvane on the sender host and test peers on the receivers, every run bounded in time.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/lab.h"

// A file of `size` seeded random bytes.
inline std::string makeInput(size_t size, unsigned seed) {
    std::string path = tempPath("input-" + std::to_string(size));
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = char(rng());
    writeFile(path, bytes);
    return path;
}

// How many times `what` occurs in text.
inline int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// The number before `what` in a receiver's summary ("12 FEC repairs"), or -1.
inline long countBefore(const std::string& err, const std::string& what) {
    size_t at = err.rfind(" " + what);
    if (at == std::string::npos)
        return -1;
    size_t start = err.rfind(' ', at - 1);
    return atol(err.c_str() + start + 1);
}

// The bytes of a string, for what takes bytes.
inline std::span<const uint8_t> asBytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sends UDP datagrams with any source address from a lab host (a raw socket: the host lies about
// who it is, as a broken or hostile host on the LAN can). The kernel fills in the IP checksum.
class Forger {
  public:
    Forger(Lab& lab, const std::string& host) {
        Lab::Enter in(lab, host);
        fd_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    }
    ~Forger() {
        if (fd_ >= 0)
            close(fd_);
    }
    Forger(const Forger&) = delete;
    Forger& operator=(const Forger&) = delete;
    bool ok() const { return fd_ >= 0; }
    void send(const char* src, uint16_t sport, const char* dst, uint16_t dport,
              std::span<const uint8_t> payload) {
        send(inet_addr(src), sport, inet_addr(dst), dport, payload);
    }
    // Addresses in network byte order.
    void send(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
              std::span<const uint8_t> payload) {
        std::vector<uint8_t> pkt(20 + 8 + payload.size());
        iphdr* ip = reinterpret_cast<iphdr*>(pkt.data());
        ip->version = 4, ip->ihl = 5, ip->ttl = 1, ip->protocol = IPPROTO_UDP;
        ip->saddr = src, ip->daddr = dst;
        ip->tot_len = htons(uint16_t(pkt.size()));
        udphdr* udp = reinterpret_cast<udphdr*>(pkt.data() + 20);
        udp->source = htons(sport), udp->dest = htons(dport);
        udp->len = htons(uint16_t(8 + payload.size()));
        memcpy(pkt.data() + 28, payload.data(), payload.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = dst;
        if (sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            failed++;
        else
            sent++;
    }
    uint64_t sent = 0;   // datagrams the socket took
    uint64_t failed = 0; // datagrams it refused

  private:
    int fd_ = -1;
};

struct Proc {
    pid_t pid;
    std::string out, err, record;
};

class LabTest : public testing::Test {
  protected:
    // The sender host "s" (eth0 10.9.0.1/24) exists from the start; receivers come with
    // addReceiver.
    void SetUp() override {
        lab.addHost("s");
        lab.addInterface("s", "eth0", "10.9.0.1/24");
        lab.addRoutes("s", "eth0");
    }

    // A fresh lab with only the sender host, for a test that runs several cases in turn.
    void resetLab() {
        lab.reset();
        SetUp();
    }

    // Receiver host rN with eth0 10.9.0.(N+1)/24.
    std::string addReceiver(int n) {
        std::string host = "r" + std::to_string(n);
        lab.addHost(host);
        lab.addInterface(host, "eth0", "10.9.0." + std::to_string(n + 1) + "/24");
        lab.addRoutes(host, "eth0");
        return host;
    }

    Proc startSender(std::vector<std::string> args, const std::string& inPath = "") {
        args.insert(args.begin(), BROLVANE_BINARY);
        Proc r{};
        r.out = tempPath("sender.out");
        r.err = tempPath("sender.err");
        r.pid = lab.spawn("s", args, r.out, r.err, inPath);
        return r;
    }

    // Starts a peer and waits until its socket is bound (its record file exists).
    Proc startPeer(const std::string& host, std::vector<std::string> args) {
        Proc r{};
        r.out = tempPath(host + ".out");
        r.err = tempPath(host + ".err");
        r.record = tempPath(host + ".rec");
        args.insert(args.begin(), {PEER_BINARY, "--record", r.record});
        r.pid = lab.spawn(host, args, r.out, r.err);
        // On a busy machine a peer may take seconds to start: a run that went on before it
        // listens would lose the announcement it needs. The peer makes the file only once its
        // socket is bound, so what arrives after is queued for it.
        for (int i = 0; i < 4000 && access(r.record.c_str(), F_OK) != 0; i++)
            usleep(5000);
        return r;
    }

    // Waits until the file (a peer's output or record) holds `text`, at most timeoutMs. Returns
    // whether it does: runs are ordered by what the peers saw, not by guessed delays.
    static bool waitForText(const std::string& path, const std::string& text,
                            int timeoutMs = 8000) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            if (readFile(path).find(text) != std::string::npos)
                return true;
            usleep(10000);
        }
        return readFile(path).find(text) != std::string::npos;
    }

    // Waits for the run to end (killed after timeoutMs) and returns its status.
    int finish(const Proc& r, int timeoutMs) { return lab.wait(r.pid, timeoutMs); }

    // Datagrams a peer recorded: "ms src:port dst ttl len hex digest" (hex: the whole datagram,
    // or a data block's header; digest: of the whole datagram).
    struct Datagram {
        long ms;
        std::string from, to;
        int ttl;
        size_t len;
        std::string hex, digest;
    };
    static std::vector<Datagram> datagrams(const Proc& peer) {
        std::vector<Datagram> list;
        std::string text = readFile(peer.record);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            Datagram d{};
            char from[32], to[32], hex[4096], digest[32] = "";
            if (sscanf(line.c_str(), "%ld %31s %31s %d %zu %4095s %31s", &d.ms, from, to, &d.ttl,
                       &d.len, hex, digest) >= 6) {
                d.from = from, d.to = to, d.hex = hex, d.digest = digest;
                list.push_back(d);
            }
        }
        return list;
    }

    // The inodes of the sockets the process holds; false when its descriptors cannot be read.
    static bool socketInodes(pid_t pid, std::vector<unsigned long>* inodes) {
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR* d = opendir(dir.c_str());
        if (!d)
            return false;
        while (dirent* e = readdir(d)) {
            char target[64] = {};
            unsigned long inode;
            if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
                sscanf(target, "socket:[%lu]", &inode) == 1)
                inodes->push_back(inode);
        }
        closedir(d);
        return true;
    }

    static int countSockets(pid_t pid) {
        std::vector<unsigned long> inodes;
        return socketInodes(pid, &inodes) ? int(inodes.size()) : -1;
    }

    Lab lab;
};
