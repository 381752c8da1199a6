// Chooses the network interface by name, address, prefix or preference score, and asks the
// driver about link state and duplex.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "log/log.h"
#include "net/net.h"

// Interfaces past this many entries of the list are not seen.
constexpr int IFCONF_ENTRIES = 100;

struct ScoreRow {
    int up;
    int down;
};

struct Wanted {
    const char* text;   // null in automatic selection
    const char* source; // where the text came from: "--interface " or "IFNAME="
    size_t length;
    bool isAddress;
    in_addr_t address;
};

static void setRequestName(ifreq* req, const char* name) {
    memset(req, 0, sizeof *req);
    memcpy(req->ifr_name, name, strnlen(name, IFNAMSIZ - 1));
}

// Asks the driver of interface `name` one ethtool question; `command` is the request record,
// its first word the command, filled in by the driver. -1 when the driver cannot tell, else 0.
static int ethtoolQuery(int sock, const char* name, void* command) {
    ifreq req;
    setRequestName(&req, name);
    req.ifr_data = static_cast<char*>(command);
    return ioctl(sock, SIOCETHTOOL, &req) < 0 ? -1 : 0;
}

// -1 when the driver cannot tell, else 0 (down) or 1 (up).
static int queryLink(int sock, const char* name) {
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    if (ethtoolQuery(sock, name, &link) < 0)
        return -1;
    return link.data ? 1 : 0;
}

// The score row for one entry, or null when a wanted text rules it out.
static const ScoreRow* scoreRow(const Wanted* w, const char* name, in_addr_t addr) {
    static const ScoreRow byAddress{22, 16}, byName{30, 24}, byPrefix{20, 14};
    static const ScoreRow unset{8, 2}, loopback{10, 4}, primary{18, 12}, primaryAlias{16, 10},
        ethLike{14, 8}, other{12, 6};
    if (w->text) {
        if (w->isAddress && w->address == addr)
            return &byAddress;
        if (strcmp(name, w->text) == 0)
            return &byName;
        if (strncmp(name, w->text, w->length) == 0)
            return &byPrefix;
        return nullptr;
    }
    if (addr == 0)
        return &unset;
    if (addr == htonl(INADDR_LOOPBACK))
        return &loopback;
    if (strcmp(name, "eth0") == 0 || strcmp(name, "en0") == 0)
        return &primary;
    if (strncmp(name, "eth0:", 5) == 0)
        return &primaryAlias;
    if (strncmp(name, "eth", 3) == 0 || strncmp(name, "en", 2) == 0)
        return &ethLike;
    return &other;
}

static in_addr_t queryBroadcast(int sock, const char* name) {
    ifreq req;
    setRequestName(&req, name);
    if (ioctl(sock, SIOCGIFBRDADDR, &req) < 0)
        exitWithMessage(-1, "Error getting broadcast address for %s: %s", name, strerror(errno));
    return reinterpret_cast<sockaddr_in*>(&req.ifr_broadaddr)->sin_addr.s_addr;
}

static in_addr_t entryAddress(const ifreq* entry) {
    return reinterpret_cast<const sockaddr_in*>(&entry->ifr_addr)->sin_addr.s_addr;
}

// A wanted name that is no interface's name nor the start of one is most often a placeholder or
// a typo: the operator is told which names exist, not only which have IPv4 addresses.
static void reportUnknownName(const Wanted* w) {
    if (!w->text || w->isAddress)
        return;
    struct if_nameindex* names = if_nameindex();
    if (!names)
        return;
    bool known = false;
    for (struct if_nameindex* n = names; n->if_name; n++)
        known = known || strncmp(n->if_name, w->text, w->length) == 0;
    if (!known) {
        fprintf(stderr, "%s%s: no such interface; these exist:", w->source, w->text);
        for (struct if_nameindex* n = names; n->if_name; n++)
            fprintf(stderr, "%s %s", n == names ? "" : ",", n->if_name);
        fprintf(stderr, "\n");
    }
    if_freenameindex(names);
}

[[noreturn]] static void listInterfacesAndExit(const Wanted* w, const ifreq* entries, int count) {
    reportUnknownName(w);
    fprintf(stderr, "No suitable network interface found\n");
    fprintf(stderr, "The following interfaces are available:\n");
    for (int i = 0; i < count; i++) {
        if (entries[i].ifr_addr.sa_family != AF_INET)
            continue;
        char text[ADDRESS_TEXT_SIZE];
        fprintf(stderr, "\t%s\t%s\n", entries[i].ifr_name,
                formatAddr(reinterpret_cast<const sockaddr_in*>(&entries[i].ifr_addr), text));
    }
    exit(1);
}

static Wanted makeWanted(const char* wanted) {
    Wanted w{};
    w.source = "--interface ";
    if (!wanted) {
        wanted = getenv("IFNAME");
        w.source = "IFNAME=";
    }
    if (!wanted)
        return w;
    w.text = wanted;
    w.length = strlen(wanted);
    w.address = inet_addr(wanted);
    w.isAddress = w.address != INADDR_NONE || strcmp(wanted, "255.255.255.255") == 0;
    return w;
}

// Walks the list and returns the index of the best entry, or -1.
static int bestEntry(int sock, const Wanted* w, const ifreq* entries, int count) {
    int best = -1, bestScore = 0;
    for (int i = 0; i < count; i++) {
        if (entries[i].ifr_addr.sa_family != AF_INET)
            continue;
        const ScoreRow* row = scoreRow(w, entries[i].ifr_name, entryAddress(&entries[i]));
        if (!row)
            continue;
        int score = queryLink(sock, entries[i].ifr_name) == 0 ? row->down : row->up;
        // Entries that can no longer win or tie are not asked for their broadcast address,
        // so a failing query on them does not end the run.
        if (score < bestScore)
            continue;
        if (queryBroadcast(sock, entries[i].ifr_name) != 0)
            score++;
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    return best;
}

InterfaceDesc* selectInterface(const char* wanted) {
    Wanted w = makeWanted(wanted);
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0)
        exitWithSystemError("make socket");
    static ifreq entries[IFCONF_ENTRIES];
    ifconf conf{};
    conf.ifc_len = sizeof entries;
    conf.ifc_req = entries;
    if (ioctl(sock, SIOCGIFCONF, &conf) < 0 || conf.ifc_len < int(sizeof(ifreq)))
        exitWithSystemError("vendrak: SIOCGIFCONF: ");
    int count = conf.ifc_len / int(sizeof(ifreq));
    int best = bestEntry(sock, &w, entries, count);
    if (best < 0)
        listInterfacesAndExit(&w, entries, count);
    // Only now: the exits above would leave the description unreachable behind them.
    InterfaceDesc* desc = static_cast<InterfaceDesc*>(allocZeroed(sizeof(InterfaceDesc)));
    desc->ifAddress = entryAddress(&entries[best]);
    desc->ifName = strdup(entries[best].ifr_name);
    if (!desc->ifName)
        exitWithMessage(1, "Out of memory error");
    ifreq req;
    setRequestName(&req, desc->ifName);
    if (ioctl(sock, SIOCGIFINDEX, &req) < 0)
        exitWithMessage(-1, "Error getting index for %s: %s", desc->ifName, strerror(errno));
    desc->ifIndex = req.ifr_ifindex;
    desc->ifBroadcast = queryBroadcast(sock, desc->ifName);
    close(sock);
    return desc;
}

void freeInterfaceDesc(InterfaceDesc* desc) {
    if (!desc)
        return;
    free(desc->ifName);
    free(desc);
}

int queryFullDuplex(int sock, const char* ifName) {
    ethtool_cmd cmd{};
    cmd.cmd = ETHTOOL_GSET;
    if (ethtoolQuery(sock, ifName, &cmd) < 0)
        return -1;
    return cmd.duplex;
}

void printInterfaceAddr(const InterfaceDesc* netIf) {
    if (!netIf)
        exitWithMessage(1, "initSockAddr without ifname\n");
    sockaddr_in a{};
    a.sin_addr.s_addr = netIf->ifAddress;
    char text[ADDRESS_TEXT_SIZE];
    printMessage("%s", formatAddr(&a, text));
}
