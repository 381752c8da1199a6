// Where a receiver joins a candidate session: at the address the session was last announced
// from. A copy of a live announcement sent first from another address must not decide for good
// where this receiver's joins of that session go, or one datagram keeps it out of the transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "protocol/protocol.h"
#include "seal/seal.h"

using Bytes = std::vector<uint8_t>;

static uint8_t PSK[SEAL_KEY_BYTES] = {9, 8, 7};

static Bytes announcement(SealKey* k) {
    std::array<uint8_t, HELLO_SIZE> hello;
    writeHello(hello, HelloFields{false, 9, 0, 1412});
    Bytes plain(hello.begin(), hello.end());
    plain.resize(HELLO_SIZE + SEAL_LENGTH_BYTES + SEAL_CLOCK_BYTES);
    putBig64(plain.data() + HELLO_SIZE, 1000);
    putBig64(plain.data() + HELLO_SIZE + SEAL_LENGTH_BYTES, 5);
    Bytes out(plain.size() + SEAL_OVERHEAD);
    iovec piece{plain.data(), plain.size()};
    EXPECT_EQ(sealGatheredKind(k, SEAL_KIND_ANNOUNCE, &piece, 1, out.data()), ssize_t(out.size()));
    return out;
}

TEST(SealAnnouncer, CandidateIsJoinedWhereItWasLastAnnounced) {
    SealSender* sender = sealSenderNew(PSK);
    SealReceiver* receiver = sealReceiverNew(PSK);
    ASSERT_EQ(sealSenderNewSession(sender), 0);
    uint32_t spoofed = inet_addr("10.9.0.50"), live = inet_addr("10.9.0.1");
    std::span<uint8_t> plain;
    // The live sender's announcement, copied by a host without the key and sent from its own
    // address before the receiver hears the sender itself.
    Bytes first = announcement(&sender->own);
    ASSERT_EQ(sealReceiverOpen(receiver, first, true, &plain, nullptr, spoofed), SEAL_CANDIDATE);
    Bytes next = announcement(&sender->own);
    ASSERT_EQ(sealReceiverOpen(receiver, next, true, &plain, nullptr, live), SEAL_CANDIDATE);
    uint64_t sessions[SEAL_CANDIDATES];
    uint32_t addresses[SEAL_CANDIDATES];
    ASSERT_EQ(sealReceiverCandidates(receiver, sessions, addresses), 1);
    EXPECT_EQ(sessions[0], sealSenderSession(sender));
    EXPECT_EQ(addresses[0], live);
    // A copy of an announcement already taken changes nothing: the replay window drops it.
    ASSERT_EQ(sealReceiverOpen(receiver, first, true, &plain, nullptr, spoofed), SEAL_DROPPED);
    ASSERT_EQ(sealReceiverCandidates(receiver, sessions, addresses), 1);
    EXPECT_EQ(addresses[0], live);
    sealSenderFree(sender);
    sealReceiverFree(receiver);
}
