/*
 * Checks the network layer from the outside, by return values, text on standard error and exit
 * status. The address tests work on plain records, the socket tests send real datagrams over lo,
 * and the selection tests build a host with interfaces in a Lab, enter it and compare the
 * interface chosen. An InterfaceDesc from describe is filled in by hand and matches a real
 * interface only as far as the test gives it a real address and index, while one from
 * selectInterface has to be freed. Fatal errors end the process, so they run in death-test
 * children.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/net.h"
#include "support/capture.h"
#include "support/lab.h"

static sockaddr_in makeAddr(const char* text, uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(text);
    a.sin_port = htons(port);
    return a;
}

static std::string dotted(const sockaddr_in& a) {
    char buf[16];
    return formatAddr(&a, buf);
}

static std::string dotted(uint32_t networkOrder) {
    sockaddr_in a{};
    a.sin_addr.s_addr = networkOrder;
    return dotted(a);
}

static bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// A missing broadcast address is stored as 0. The name points at a literal, so nothing may write
// to it or free it.
static InterfaceDesc describe(const char* address, const char* broadcast, int index = 1) {
    InterfaceDesc d{};
    d.ifAddress = inet_addr(address);
    d.ifBroadcast = broadcast ? inet_addr(broadcast) : 0;
    d.ifName = const_cast<char*>("test0");
    d.ifIndex = index;
    return d;
}

// ---- address records ----

TEST(Address, FormatFillsSixteenBytes) {
    char buf[16];
    sockaddr_in a = makeAddr("10.0.0.7");
    EXPECT_STREQ(formatAddr(&a, buf), "10.0.0.7");
    a = makeAddr("255.255.255.255");
    EXPECT_EQ(formatAddr(&a, buf), buf);
    EXPECT_STREQ(buf, "255.255.255.255");
}

TEST(Address, RecordOperations) {
    sockaddr_in a = makeAddr("10.0.0.1", 9000), b = makeAddr("10.0.0.1", 9001);
    EXPECT_EQ(sameAddr(&a, &b), 1);
    b = makeAddr("10.0.0.2", 9000);
    EXPECT_EQ(sameAddr(&a, &b), 0);

    sockaddr_in data = makeAddr("239.1.1.1", 9000);
    copyAddr(&data, &b);
    EXPECT_EQ(dotted(data), "10.0.0.2");
    EXPECT_EQ(getPort(&data), 9000);
    // Clearing resets the address and keeps the port, and isAddrUnset ignores the port: 9000 is
    // still there below.
    clearAddr(&data);
    EXPECT_EQ(isAddrUnset(&data), 1);
    EXPECT_EQ(getPort(&data), 9000);

    struct {
        const char* addr;
        int mcast;
    } cases[] = {{"224.0.0.1", 1},
                 {"239.255.255.255", 1},
                 {"223.255.255.255", 0},
                 {"240.0.0.1", 0},
                 {"255.255.255.255", 0}};
    for (auto& c : cases) {
        sockaddr_in m = makeAddr(c.addr);
        EXPECT_EQ(isMcastAddr(&m), c.mcast) << c.addr;
    }
    uint8_t raw[4];
    sockaddr_in g = makeAddr("1.2.3.4");
    getIpAddr(raw, &g);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[3], 4);
}

// The low 27 bits of the interface address are kept and the top five become 11101, so the first
// byte is 232 plus its own low three bits: 192 gives 232 + 0, 10 gives 232 + 2 and 127 gives 232 +
// 7.
TEST(Address, DataMcastAddressFromInterface) {
    struct {
        const char* ifAddr;
        const char* expected;
    } cases[] = {
        {"192.168.1.5", "232.168.1.5"}, {"10.1.2.3", "234.1.2.3"}, {"127.0.0.1", "239.0.0.1"}};
    for (auto& c : cases) {
        InterfaceDesc d = describe(c.ifAddr, nullptr);
        sockaddr_in a = makeAddr("1.1.1.1", 5);
        EXPECT_EQ(initDataMcastAddr(&d, &a), 0);
        EXPECT_EQ(dotted(a), c.expected);
        EXPECT_EQ(getPort(&a), 0);
    }
}

TEST(Address, ControlAddressFromInterface) {
    struct {
        const char* ifAddr;
        const char* broadcast;
        const char* expected;
    } cases[] = {{"192.168.1.5", "192.168.1.255", "192.168.1.255"},
                 {"127.0.0.1", nullptr, "127.0.0.1"},
                 {"10.0.0.5", nullptr, "0.0.0.0"}};
    for (auto& c : cases) {
        InterfaceDesc d = describe(c.ifAddr, c.broadcast);
        sockaddr_in a{};
        EXPECT_EQ(initControlAddr(&d, &a, 9000), 0);
        EXPECT_EQ(dotted(a), c.expected);
        EXPECT_EQ(getPort(&a), 9000);
    }
}

TEST(Address, RendezvousAddress) {
    sockaddr_in a{};
    initRendezvousAddr(&a, nullptr, 9000);
    EXPECT_EQ(dotted(a), "224.0.0.1");
    EXPECT_EQ(getPort(&a), 9000);
    initRendezvousAddr(&a, "", 9000);
    EXPECT_EQ(dotted(a), "224.0.0.1");
    initRendezvousAddr(&a, "239.1.2.3", 7000);
    EXPECT_EQ(dotted(a), "239.1.2.3");
    EXPECT_EQ(getPort(&a), 7000);
    EXPECT_EXIT(initRendezvousAddr(&a, "nowhere", 1), testing::ExitedWithCode(255),
                "^Bad address nowhere$");
}

TEST(Address, ParseAddr) {
    sockaddr_in a = makeAddr("0.0.0.0", 1234);
    // inet_addr returns the same value for this valid address as for an error, so parseAddr has to
    // tell the two apart.
    parseAddr(&a, "255.255.255.255");
    EXPECT_EQ(dotted(a), "255.255.255.255");
    EXPECT_EQ(getPort(&a), 1234);
    parseAddr(&a, "0x7f.1"); // the short and hexadecimal forms inet_addr knows
    EXPECT_EQ(dotted(a), "127.0.0.1");
    EXPECT_EXIT(parseAddr(&a, "300.1.1.1"), testing::ExitedWithCode(255),
                "^Bad address 300.1.1.1$");
}

TEST(Address, ParseByteCount) {
    // Units are powers of 1024 in either case: 64k is 64 * 1024 = 65536 and 2M is 2 * 1024 * 1024
    // = 2097152. The B after a unit is accepted, and an empty text gives 0.
    struct {
        const char* text;
        unsigned long bytes;
    } cases[] = {{"100", 100},    {"64k", 65536}, {"64K", 65536}, {"2M", 2097152},
                 {"2m", 2097152}, {"2kB", 2048},  {"", 0}};
    for (auto& c : cases)
        EXPECT_EQ(parseByteCount(c.text), c.bytes) << c.text;
    EXPECT_EXIT(parseByteCount("10x"), testing::ExitedWithCode(1), "^Unit x unsupported\n$");
}

// ---- socket lists ----

TEST(SocketList, CloseSlotKeepsSharedDescriptors) {
    int five = dup(2), six = dup(2);
    int socks[3] = {five, six, five};
    // Slot 0 still holds the same descriptor, so slot 2 is set to -1 and nothing is closed; the
    // descriptor goes with its last slot.
    closeSocketSlot(socks, 3, 2);
    EXPECT_EQ(socks[2], -1);
    EXPECT_TRUE(isOpen(five));
    closeSocketSlot(socks, 3, 1);
    EXPECT_FALSE(isOpen(six));
    closeSocketSlot(socks, 3, 1); // an empty slot closes nothing
    EXPECT_TRUE(isOpen(five));
    closeSocketSlot(socks, 3, 0);
    EXPECT_FALSE(isOpen(five));
}

TEST(SocketList, FdSetAndFirstReady) {
    int none[2] = {-1, -1};
    fd_set set;
    // The set holds leftovers and bit 3, so the loop below passes only if prepareFdSet empties it
    // first.
    FD_SET(3, &set);
    EXPECT_EQ(prepareFdSet(none, 2, &set), -1);
    for (int fd = 0; fd < FD_SETSIZE; fd++)
        ASSERT_FALSE(FD_ISSET(fd, &set));
    // No select runs here: the bits alone stand for readiness, so 9 and 4 need not be open.
    // prepareFdSet returns the highest descriptor, while firstReadySocket goes by list order and
    // picks 9 before 4.
    int socks[3] = {9, -1, 4};
    EXPECT_EQ(prepareFdSet(socks, 3, &set), 9);
    EXPECT_TRUE(FD_ISSET(4, &set));
    EXPECT_EQ(firstReadySocket(socks, 3, &set), 9);
    FD_CLR(9, &set);
    EXPECT_EQ(firstReadySocket(socks, 3, &set), 4);
    FD_CLR(4, &set);
    EXPECT_EQ(firstReadySocket(socks, 3, &set), -1);
}

// ---- sockets (on lo inside the test's private namespace) ----

static int boundSocket(const char* addr, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = makeAddr(addr, port);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and cannot stand in a
    // function that returns one.
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr << ":" << port;
    return s;
}

TEST(Socket, ReceiveFromPeerFiltersSourcePort) {
    InterfaceDesc lo = describe("127.0.0.1", nullptr, int(if_nametoindex("lo")));
    int control = openUdpSocket(BIND_INTERFACE, &lo, nullptr, 9001);
    ASSERT_GE(control, 0);
    sockaddr_in to = makeAddr("127.0.0.1", 9001);
    // With 9000 as the last argument, source ports 9000 and 9001 pass and 9002 is refused with a
    // message. The peers have addresses of their own, so 9001 can be bound while control holds it
    // on 127.0.0.1.
    struct {
        const char* from;
        uint16_t port;
        ssize_t result;
        const char* err;
    } cases[] = {
        {"127.0.0.2", 9000, 3, ""},
        {"127.0.0.3", 9001, 3, ""},
        {"127.0.0.7", 9002, RECEIVE_FOREIGN_PORT, "Bad message from port 127.0.0.7.9002\n"}};
    for (auto& c : cases) {
        int peer = boundSocket(c.from, c.port);
        ASSERT_EQ(sendToAddr(peer, "abc", 3, &to), 3);
        char buf[140];
        sockaddr_in from{};
        ssize_t n = 0;
        std::string err =
            captureStderr([&] { n = receiveFromPeer(control, buf, sizeof buf, &from, 9000); });
        EXPECT_EQ(n, c.result) << c.port;
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(dotted(from), c.from); // filled also when refused
        close(peer);
    }
    close(control);
    // A failed receive is told apart from a refused datagram: only it has a system error.
    char buf[140];
    sockaddr_in from{};
    ssize_t n = 0;
    int error = 0;
    // errno is saved inside the lambda, before captureStderr puts standard error back and may
    // change it.
    std::string err = captureStderr([&] {
        n = receiveFromPeer(-1, buf, sizeof buf, &from, 9000);
        error = errno;
    });
    EXPECT_EQ(n, RECEIVE_FAILED);
    EXPECT_EQ(error, EBADF);
    EXPECT_EQ(err, "");
}

TEST(Socket, BroadcastKindWithoutBroadcastAddressLeavesNothingOpen) {
    InterfaceDesc lo = describe("127.0.0.1", nullptr);
    // dup returns the lowest free descriptor. If the failed open left a socket behind, that number
    // would be taken and the second dup would return a higher one.
    int before = dup(0);
    close(before);
    std::string err =
        captureStderr([&] { EXPECT_EQ(openUdpSocket(BIND_BROADCAST, &lo, nullptr, 9001), -1); });
    EXPECT_EQ(err, "");
    int after = dup(0);
    EXPECT_EQ(after, before);
    close(after);
}

TEST(Socket, GroupSocketReceivesMulticastOnLoopback) {
    InterfaceDesc lo = describe("127.0.0.1", nullptr, int(if_nametoindex("lo")));
    sockaddr_in group = makeAddr("224.0.0.1", 9001);
    int listener = openUdpSocket(BIND_GROUP, &lo, &group, 9001);
    int sender = openUdpSocket(BIND_INTERFACE, &lo, nullptr, 9000);
    // Without this the routing table would choose the interface for the group, and the datagram
    // might not go out on lo.
    ASSERT_EQ(setMcastInterface(sender, &lo), 0);
    EXPECT_EQ(setMcastTtl(sender, 2), 0);
    EXPECT_EQ(enableBroadcast(sender), 0);
    setSendBuffer(sender, 65536);
    // Linux doubles the size asked for and reports the doubled value, so only a lower bound is
    // checked.
    EXPECT_GE(getSendBuffer(sender), 65536);
    ASSERT_EQ(sendToAddr(sender, "hello", 5, &group), 5);
    char buf[16];
    sockaddr_in from{};
    EXPECT_EQ(receiveFromPeer(listener, buf, sizeof buf, &from, 9000), 5);
    close(listener);
    close(sender);
}

TEST(Socket, FatalErrors) {
    InterfaceDesc far = describe("10.99.99.99", nullptr);
    EXPECT_EXIT((void)openUdpSocket(BIND_INTERFACE, &far, nullptr, 9001),
                testing::ExitedWithCode(1),
                "^bind socket to 10.99.99.99:9001 \\(Cannot assign requested address\\)\n$");
    EXPECT_EXIT((void)openUdpSocket(BIND_INTERFACE, nullptr, nullptr, 9001),
                testing::ExitedWithCode(1), "^initSockAddr without ifname\n$");
    sockaddr_in a{};
    EXPECT_EXIT(initControlAddr(nullptr, &a, 1), testing::ExitedWithCode(1),
                "^initSockAddr without ifname\n$");
    EXPECT_EXIT(printInterfaceAddr(nullptr), testing::ExitedWithCode(1),
                "^initSockAddr without ifname\n$");
}

// ---- interface selection in the lab ----

class Selection : public testing::Test {
  protected:
    // selectInterface turns to IFNAME when no name is given, so a value from the outer environment
    // would decide the tests.
    void SetUp() override { unsetenv("IFNAME"); }
    void TearDown() override { unsetenv("IFNAME"); }

    // Selects inside host h and returns "name address broadcast".
    std::string select(const char* wanted, const char* host = "h") {
        Lab::Enter in(lab, host);
        InterfaceDesc* d = selectInterface(wanted);
        std::string name = d->ifName;
        std::string r = name + " " + dotted(d->ifAddress) + " " + dotted(d->ifBroadcast);
        // An alias such as eth0:1 has the index of eth0, so the name is cut at the colon; with no
        // colon find returns npos and the whole name stays.
        EXPECT_EQ(d->ifIndex, int(if_nametoindex(name.substr(0, name.find(':')).c_str())));
        freeInterfaceDesc(d);
        return r;
    }

    Lab lab;
};

TEST_F(Selection, AutomaticPrefersEth0OverLoopback) {
    lab.addHost("h");
    lab.addInterface("h", "eth0", "10.9.0.2/24");
    EXPECT_EQ(select(nullptr), "eth0 10.9.0.2 10.9.0.255");
}

TEST_F(Selection, AutomaticLinkDownAndTies) {
    lab.addHost("h");
    lab.addInterface("h", "eth0", "10.9.0.2/24");
    lab.addInterface("h", "wlan0", "10.9.1.2/24");
    lab.setPeerDown("h", "eth0");
    // eth0 down scores 12 + 1 and ties with wlan0's 12 + 1: the earlier entry stays.
    EXPECT_EQ(select(nullptr), "eth0 10.9.0.2 10.9.0.255");
    // eth1 is added last, so it cannot win a tie: it has to score above the 13 of the other two.
    lab.addInterface("h", "eth1", "10.9.2.2/24");
    EXPECT_EQ(select(nullptr), "eth1 10.9.2.2 10.9.2.255");
}

TEST_F(Selection, AutomaticAliasOfEth0BeatsEth1) {
    lab.addHost("h");
    lab.addInterface("h", "eth1", "10.9.1.2/24");
    lab.addInterface("h", "eth0", "");
    lab.addAlias("h", "eth0", "10.9.0.3/24", "eth0:1");
    EXPECT_EQ(select(nullptr), "eth0:1 10.9.0.3 10.9.0.255");
}

TEST_F(Selection, OnlyLoopback) {
    lab.addHost("h");
    EXPECT_EQ(select(nullptr), "lo 127.0.0.1 0.0.0.0");
}

TEST_F(Selection, WantedNameAddressAndPrefix) {
    lab.addHost("h");
    lab.addInterface("h", "eth0", "10.9.0.2/24");
    lab.addInterface("h", "eth1", "10.9.1.2/24");
    lab.addInterface("h", "eth10", "10.9.2.2/24", false);
    lab.addInterface("h", "odd7", "10.9.3.5/24");
    lab.setPeerDown("h", "eth0");
    // With eth0 at 14 + 1, the empty prefix gives eth1 and odd7 21 each, and the earlier eth1
    // stays; eth10 has no broadcast address and gets 20.
    struct {
        const char* wanted;
        const char* chosen;
    } cases[] = {
        {"eth1", "eth1 10.9.1.2 10.9.1.255"},     // exact name 30 beats prefix of eth10
        {"eth", "eth1 10.9.1.2 10.9.1.255"},      // eth0 down: 14 + 1 against 20 + 1
        {"10.9.3.5", "odd7 10.9.3.5 10.9.3.255"}, // address match, unusual name
        {"eth10", "eth10 10.9.2.2 0.0.0.0"},
        {"", "eth1 10.9.1.2 10.9.1.255"}, // empty prefix: 20 each, the broadcast point decides
    };
    for (auto& c : cases)
        EXPECT_EQ(select(c.wanted), c.chosen) << c.wanted;
}

TEST_F(Selection, IfnameAndInterfaceOption) {
    lab.addHost("h");
    lab.addInterface("h", "eth0", "10.9.0.2/24");
    lab.addInterface("h", "eth1", "10.9.1.2/24");
    setenv("IFNAME", "eth1", 1);
    // IFNAME counts only without an explicit name; the next call shows that the argument wins.
    EXPECT_EQ(select(nullptr), "eth1 10.9.1.2 10.9.1.255");
    EXPECT_EQ(select("eth0"), "eth0 10.9.0.2 10.9.0.255");
}

TEST_F(Selection, NothingMatchesListsInterfaces) {
    lab.addHost("h");
    lab.addInterface("h", "eth0", "10.9.0.2/24");
    Lab::Enter in(lab, "h");
    EXPECT_EXIT(selectInterface("wlan9"), testing::ExitedWithCode(1),
                "^--interface wlan9: no such interface; these exist: lo, eth0\n"
                "No suitable network interface found\nThe following interfaces are available:\n"
                "\tlo\t127.0.0.1\n\teth0\t10.9.0.2\n$");
}

TEST_F(Selection, NoInterfaceListed) {
    lab.addHost("h", false);
    Lab::Enter in(lab, "h");
    EXPECT_EXIT(selectInterface(nullptr), testing::ExitedWithCode(1), "^vendrak: SIOCGIFCONF: : ");
}

TEST_F(Selection, DuplexQueries) {
    lab.addHost("h");
    lab.addInterface("h", "eth0", "10.9.0.2/24");
    Lab::Enter in(lab, "h");
    // A socket belongs to the namespace it was created in, so this must come after entering the
    // host, or eth0 would not be found.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(queryFullDuplex(s, "eth0"), 1);
    // -1 is the answer for loopback as well as for a name that does not exist, so a caller cannot
    // tell the two apart.
    EXPECT_EQ(queryFullDuplex(s, "lo"), -1);
    EXPECT_EQ(queryFullDuplex(s, "nosuch"), -1);
    close(s);
    InterfaceDesc d = describe("10.9.0.2", nullptr);
    EXPECT_EQ(captureStderr([&] { printInterfaceAddr(&d); }), "10.9.0.2");
}
