// The sender's UDP sockets: the three bound kinds, their options, sending, receiving with the
// source-port filter, and socket lists for select.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "log/log.h"
#include "net/net.h"

int openUdpSocket(int kind, const InterfaceDesc* netIf, const sockaddr_in* group, uint16_t port) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        exitWithSystemError("make socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (!netIf)
        exitWithMessage(1, "initSockAddr without ifname\n");
    if (kind == BIND_INTERFACE) {
        addr.sin_addr.s_addr = netIf->ifAddress;
    } else if (kind == BIND_GROUP) {
        addr.sin_addr = group->sin_addr;
    } else {
        if (netIf->ifBroadcast == 0) {
            close(sock);
            return -1;
        }
        addr.sin_addr.s_addr = netIf->ifBroadcast;
    }
    if (bindSocket(sock, &addr) < 0) {
        char text[ADDRESS_TEXT_SIZE];
        exitWithMessage(1, "bind socket to %s:%d (%s)\n", formatAddr(&addr, text), port,
                        strerror(errno));
    }
    // The interface socket sends the announcements, the join replies and the data, and any of
    // their destinations may be a broadcast address, whatever chose it (the interface's, or one
    // named by an option): the platform refuses those sends without this option.
    if (kind == BIND_INTERFACE)
        (void)enableBroadcast(sock);
    if (kind == BIND_GROUP && joinMcastGroup(sock, group->sin_addr.s_addr, netIf->ifIndex) < 0)
        exitWithSystemError("Subscribe to multicast group");
    return sock;
}

int bindSocket(int sock, const sockaddr_in* addr) {
    return bind(sock, reinterpret_cast<const sockaddr*>(addr), sizeof *addr);
}

int joinMcastGroup(int sock, uint32_t group, int32_t ifIndex) {
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = group;
    req.imr_ifindex = ifIndex;
    return setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
}

int chooseMcastInterface(int sock, int32_t ifIndex) {
    // The group field of the request plays no part in choosing the outgoing interface.
    ip_mreqn req{};
    req.imr_ifindex = ifIndex;
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
}

int setMcastTtl(int sock, int ttl) {
    return setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

int enableBroadcast(int sock) {
    int on = 1;
    return setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void setSendBuffer(int sock, int size) {
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
        perror("Set send buffer");
}

int getSendBuffer(int sock) {
    int size = 0;
    socklen_t len = sizeof size;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, &len) < 0)
        return -1;
    return size;
}

int setMcastInterface(int sock, const InterfaceDesc* netIf) {
    if (chooseMcastInterface(sock, netIf->ifIndex) < 0)
        exitWithSystemError("Set multicast send interface");
    return 0;
}

ssize_t sendToAddr(int sock, const void* data, size_t len, const sockaddr_in* to) {
    return sendto(sock, data, len, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
}

bool acceptPeerPort(const sockaddr_in* from, int portBase) {
    int port = getPort(from);
    if (port == portBase || port == portBase + 1)
        return true;
    char text[ADDRESS_TEXT_SIZE];
    printMessage("Bad message from port %s.%d\n", formatAddr(from, text), port);
    return false;
}

ssize_t receiveFromPeer(int sock, void* buf, size_t size, sockaddr_in* from, int portBase) {
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(sock, buf, size, 0, reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0)
        return RECEIVE_FAILED;
    return acceptPeerPort(from, portBase) ? n : RECEIVE_FOREIGN_PORT;
}

int growReceiveBuffer(int sock, int size) {
    int have = 0;
    socklen_t len = sizeof have;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &have, &len) < 0)
        return -1;
    // The kernel reports twice the size asked for (its bookkeeping share).
    if (have / 2 >= size)
        return have;
    // Past the system's cap only with the privilege to exceed it; otherwise up to the cap.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
        return -1;
    if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &have, &len) < 0)
        return -1;
    return have;
}

int prepareFdSet(const int* socks, int n, fd_set* set) {
    FD_ZERO(set);
    int highest = -1;
    for (int i = 0; i < n; i++) {
        if (socks[i] == -1)
            continue;
        FD_SET(socks[i], set);
        if (socks[i] > highest)
            highest = socks[i];
    }
    return highest;
}

int firstReadySocket(const int* socks, int n, const fd_set* set) {
    for (int i = 0; i < n; i++)
        if (socks[i] != -1 && FD_ISSET(socks[i], set))
            return socks[i];
    return -1;
}

void closeSocketSlot(int* socks, int n, int i) {
    int fd = socks[i];
    socks[i] = -1;
    for (int j = 0; j < n; j++)
        if (socks[j] == fd)
            return;
    close(fd);
}
