// The network layer: choice of the interface, IPv4 socket addresses, the sender's UDP sockets
// and their options, socket lists for select, and byte-count parsing.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/uio.h>

struct InterfaceDesc {
    uint32_t ifAddress;   // network byte order, as the interface list gives it
    uint32_t ifBroadcast; // network byte order; 0 when the interface has none
    char* ifName;         // own copy, at most 15 characters
    int32_t ifIndex;
};

// ---- Interface selection ----

// Chooses the interface by exact name, address or name prefix when `wanted` (or else the
// environment variable IFNAME) is given, by the automatic score table otherwise. Returns a new
// record owned by the caller (free with freeInterfaceDesc). Every failure ends the process.
InterfaceDesc* selectInterface(const char* wanted);
void freeInterfaceDesc(InterfaceDesc* desc);

// 1 full duplex, 0 half, another driver value (255 unknown), -1 when the query fails.
[[nodiscard]] int queryFullDuplex(int sock, const char* ifName);

// Prints the dotted interface address with printMessage; fatal without a description.
void printInterfaceAddr(const InterfaceDesc* netIf);

// ---- Address records (sockaddr_in; compared by IPv4 address alone) ----

// Each works on the caller's records and never fails; none prints.

// 1 when both records hold the same IPv4 address (ports and families are not compared), else 0.
int sameAddr(const sockaddr_in* a, const sockaddr_in* b);
// 1 when the address is 0.0.0.0 (not yet chosen), else 0.
int isAddrUnset(const sockaddr_in* a);
// Sets the family to IPv4 and the address to 0.0.0.0; keeps the port.
void clearAddr(sockaddr_in* a);
// Copies the family and the address; keeps dst's port.
void copyAddr(sockaddr_in* dst, const sockaddr_in* src);
// 1 when the address is a multicast group (224.0.0.0 to 239.255.255.255), else 0.
int isMcastAddr(const sockaddr_in* a);
// 1 when a bare IPv4 address (network byte order) is a multicast group (224.0.0.0/4), else 0.
int isMcastInAddr(uint32_t networkOrder);
// 1 when a bare IPv4 address (network byte order) is a loopback address (127.0.0.0/8), else 0.
int isLoopbackInAddr(uint32_t networkOrder);
// Writes and reads the port in host byte order.
void setPort(sockaddr_in* a, uint16_t port);
uint16_t getPort(const sockaddr_in* a);
// Copies the four address bytes, in wire order, into dst.
void getIpAddr(uint8_t dst[4], const sockaddr_in* a);
// Room for the text of an IPv4 address, "255.255.255.255" and its terminating zero.
constexpr int ADDRESS_TEXT_SIZE = 16;
// Writes "a.b.c.d" into buf (at least ADDRESS_TEXT_SIZE bytes) and returns buf.
char* formatAddr(const sockaddr_in* a, char* buf);
// The same for a bare IPv4 address in network byte order, as wire fields and interface records
// hold it.
char* formatInAddr(uint32_t networkOrder, char* buf);
// Parses a numbers-and-dots address; "Bad address %s" and status 255 on bad text.
void parseAddr(sockaddr_in* a, const char* text);

// The three derived addresses. Each overwrites the whole record `a` and returns 0; a missing
// interface description ends the process with "initSockAddr without ifname\n" (status 1).
// The control address on `port`: the interface's broadcast address; a loopback interface, which
// has none, uses its own address; any other interface without one leaves it 0.0.0.0 (unset).
int initControlAddr(const InterfaceDesc* netIf, sockaddr_in* a, uint16_t port);
// The rendezvous group of both programs when none is named: the all-hosts group, which every
// multicast interface has joined already.
constexpr const char* DEFAULT_RENDEZVOUS_GROUP = "224.0.0.1";
// The rendezvous group named by `text` (DEFAULT_RENDEZVOUS_GROUP when null or empty) on `port`;
// bad text ends the process as parseAddr does.
int initRendezvousAddr(sockaddr_in* a, const char* text, uint16_t port);
// The default data group, derived from the interface's address: its first byte becomes 232 plus
// that byte modulo 8, the others stay. Port 0.
int initDataMcastAddr(const InterfaceDesc* netIf, sockaddr_in* a);

// ---- Sockets ----

// Checked set-up: each returns 0, or -1 with errno set and nothing printed, so that the caller
// chooses its own message and whether to go on. The sender's fatal forms below wrap them.

// Binds the socket to the address and port of `addr`.
[[nodiscard]] int bindSocket(int sock, const sockaddr_in* addr);
// Joins the multicast group (network byte order) on the interface with index `ifIndex`.
[[nodiscard]] int joinMcastGroup(int sock, uint32_t group, int32_t ifIndex);
// Sends multicast datagrams of this socket out of the interface with index `ifIndex`.
[[nodiscard]] int chooseMcastInterface(int sock, int32_t ifIndex);

enum : int { BIND_INTERFACE = 0, BIND_GROUP = 1, BIND_BROADCAST = 2 };

// Opens and binds a UDP socket of the kind on `port` (host order); a BIND_INTERFACE socket may
// also send to broadcast addresses. Returns the descriptor, or -1 only for BIND_BROADCAST on an
// interface without broadcast address (nothing left open). Creation, bind and join failures end
// the process.
[[nodiscard]] int openUdpSocket(int kind, const InterfaceDesc* netIf, const sockaddr_in* group,
                                uint16_t port);

[[nodiscard]] int setMcastTtl(int sock, int ttl);
[[nodiscard]] int enableBroadcast(int sock);
void setSendBuffer(int sock, int size);
[[nodiscard]] int getSendBuffer(int sock);
// Fatal ("Set multicast send interface") when the option is refused.
int setMcastInterface(int sock, const InterfaceDesc* netIf, const sockaddr_in* group);

// One sendto; the platform's result unchanged.
[[nodiscard]] ssize_t sendToAddr(int sock, const void* data, size_t len, const sockaddr_in* to);

// Whether a receiver's datagram came from portBase or portBase + 1; otherwise prints "Bad
// message from port %s.%d\n" and returns false. Used by receiveFromPeer and by batched readers.
[[nodiscard]] bool acceptPeerPort(const sockaddr_in* from, int portBase);
// Makes the socket's receive buffer hold at least `size` bytes of datagrams, never shrinking
// it; beyond the system's cap when the process is privileged. Returns the size the kernel then
// reports (twice the usable bytes), or -1 when the socket refuses.
int growReceiveBuffer(int sock, int size);

// Results of receiveFromPeer other than a byte count.
constexpr ssize_t RECEIVE_FOREIGN_PORT = -1; // refused for its source port, already reported
constexpr ssize_t RECEIVE_FAILED = -2;       // the receive itself failed; errno tells why
// Receives one datagram into buf and its source into *from. Returns the byte count,
// RECEIVE_FAILED when the receive fails, or RECEIVE_FOREIGN_PORT (after "Bad message from port
// %s.%d\n") when the source port is neither portBase nor portBase + 1. Only RECEIVE_FAILED
// leaves a system error to report.
[[nodiscard]] ssize_t receiveFromPeer(int sock, void* buf, size_t size, sockaddr_in* from,
                                      int portBase);

// ---- Socket lists (-1 marks an empty slot) ----

// Clears the set, marks every listed descriptor; returns the highest, or -1 for none.
[[nodiscard]] int prepareFdSet(const int* socks, int n, fd_set* set);
// First listed descriptor marked in the set, or -1.
[[nodiscard]] int firstReadySocket(const int* socks, int n, const fd_set* set);
// Empties slot i; closes its descriptor unless another slot still holds it.
void closeSocketSlot(int* socks, int n, int i);

// ---- Units ----

// Decimal number with an optional K/k (2^10) or M/m (2^20) unit; "Unit %c unsupported\n" and
// status 1 for another unit character.
unsigned long parseByteCount(const char* text);

// ---- Several datagrams to one address in one system call ----

// Most datagrams sendDatagrams takes at once, and most segments of one sendSegmented.
constexpr int MAX_BATCH_DATAGRAMS = 64;

// 1 when the kernel knows UDP segmentation offload (the UDP_SEGMENT option), else 0. A kernel
// without it would ignore the request and send one oversized datagram: never offer it there.
int segmentationOffloadKnown(int sock);

// One datagram gathered from `count` buffers, with no copy; the platform's result (bytes sent,
// or -1 with the system error).
ssize_t sendGathered(int sock, const iovec* pieces, int count, const sockaddr_in* to);

// One send that the kernel cuts into datagrams of `segmentSize` bytes each, the last of which
// may be shorter (UDP segmentation offload). The bytes of the `count` buffers are taken in order
// as one run, without copying. The platform's result: bytes sent, or -1 with the system error
// (EIO, EINVAL and the like when the socket, the route or the interface refuses the offload).
ssize_t sendSegmented(int sock, const iovec* pieces, int count, int segmentSize,
                      const sockaddr_in* to);

// One sendmmsg of `datagrams` datagrams (at most MAX_BATCH_DATAGRAMS), datagram k gathered from
// the `piecesEach` buffers that start at pieces[k * piecesEach]. Returns how many went out, in
// order (fewer than asked when a later one failed), or -1 with the system error when the first
// failed.
int sendDatagrams(int sock, const iovec* pieces, int datagrams, int piecesEach,
                  const sockaddr_in* to);
