// IPv4 socket-address records, the three derived addresses, and byte-count parsing.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "net/net.h"

// Addresses stay in network byte order throughout, so the first byte in memory is the first dotted
// number on any host, and the range tests and the formatter read it there. The init functions zero
// a whole record before filling it, from an interface or from text. Unusable text or a missing
// interface ends the process through exitWithMessage, so callers get no error to handle.
// Comparison looks at the address alone and ignores the port.
int sameAddr(const sockaddr_in* a, const sockaddr_in* b) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr;
}

int isAddrUnset(const sockaddr_in* a) {
    return a->sin_addr.s_addr == 0;
}

void clearAddr(sockaddr_in* a) {
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = 0;
}

void copyAddr(sockaddr_in* dst, const sockaddr_in* src) {
    // The port is left out: dst keeps the one it had.
    dst->sin_family = src->sin_family;
    dst->sin_addr = src->sin_addr;
}

int isMcastAddr(const sockaddr_in* a) {
    return isMcastInAddr(a->sin_addr.s_addr);
}

int isMcastInAddr(uint32_t networkOrder) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    return b[0] >= 224 && b[0] <= 239;
}

int isLoopbackInAddr(uint32_t networkOrder) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    return b[0] == 127;
}

void setPort(sockaddr_in* a, uint16_t port) {
    a->sin_port = htons(port);
}

uint16_t getPort(const sockaddr_in* a) {
    return ntohs(a->sin_port);
}

void getIpAddr(uint8_t dst[4], const sockaddr_in* a) {
    memcpy(dst, &a->sin_addr.s_addr, 4);
}

char* formatAddr(const sockaddr_in* a, char* buf) {
    return formatInAddr(a->sin_addr.s_addr, buf);
}

char* formatInAddr(uint32_t networkOrder, char* buf) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    // The buffer must hold ADDRESS_TEXT_SIZE bytes; it is returned so that a call can stand
    // directly among printf arguments.
    snprintf(buf, ADDRESS_TEXT_SIZE, "%ld.%ld.%ld.%ld", (long)b[0], (long)b[1], (long)b[2],
             (long)b[3]);
    return buf;
}

void parseAddr(sockaddr_in* a, const char* text) {
    in_addr_t addr = inet_addr(text);
    // inet_addr answers all ones both for an error and for the broadcast address itself.
    if (addr == INADDR_NONE && strcmp(text, "255.255.255.255") != 0)
        exitWithMessage(-1, "Bad address %s", text);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = addr;
}

static void requireInterface(const InterfaceDesc* netIf) {
    if (!netIf)
        exitWithMessage(1, "initSockAddr without ifname\n");
}

int initControlAddr(const InterfaceDesc* netIf, sockaddr_in* a, uint16_t port) {
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    requireInterface(netIf);
    a->sin_addr.s_addr = netIf->ifBroadcast;
    if (a->sin_addr.s_addr != 0)
        return 0;
    // The loopback interface has no broadcast address: it reaches its receivers at its own.
    if (isLoopbackInAddr(netIf->ifAddress))
        a->sin_addr.s_addr = netIf->ifAddress;
    return 0;
}

int initRendezvousAddr(sockaddr_in* a, const char* text, uint16_t port) {
    sockaddr_in parsed{};
    // Null and empty text both select the default group.
    parseAddr(&parsed, text && *text ? text : DEFAULT_RENDEZVOUS_GROUP);
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    a->sin_addr = parsed.sin_addr;
    a->sin_port = htons(port);
    return 0;
}

int initDataMcastAddr(const InterfaceDesc* netIf, sockaddr_in* a) {
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    requireInterface(netIf);
    uint32_t addr = netIf->ifAddress;
    uint8_t* b = reinterpret_cast<uint8_t*>(&addr);
    b[0] = uint8_t(232 + (b[0] % 8));
    a->sin_addr.s_addr = addr;
    return 0;
}

unsigned long parseByteCount(const char* text) {
    char* end = nullptr;
    // Base 10 keeps a leading zero from meaning octal. The end pointer stops at the first
    // character that is not part of the number, which selects the unit: "4k" gives 4096 and "2M"
    // gives 2097152.
    unsigned long n = strtoul(text, &end, 10);
    switch (*end) {
    case '\0':
        return n;
    case 'k':
    case 'K':
        return n * 1024;
    case 'm':
    case 'M':
        return n * 1024 * 1024;
    default:
        exitWithMessage(1, "Unit %c unsupported\n", *end);
    }
}
