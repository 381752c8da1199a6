/*
 * Drives the participant table, the per-address limiter and the decline reader directly, with
 * made-up 10.x.x.x addresses and no sockets. The table tests share a fixture that owns one table
 * and keeps the stderr text of the latest join, because the printed lines are checked as exactly
 * as the returned slots. The summary test replays a whole transfer in order: joins, departures and
 * refusals, settling of the confirmations, removal of the remaining receivers, then printing. The
 * limiter tests pass the time in as a number, so no test waits.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <vector>

#include "rendezvous/rendezvous.h"
#include "support/capture.h"
#include "transfer/transfer.h"

static sockaddr_in peer(uint32_t hostPart, uint16_t port = 9000) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0a000000u + hostPart);
    a.sin_port = htons(port);
    return a;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty table. TearDown
// frees whatever table points to at the end; a test that replaces the table must free the old one
// first.
class Table : public testing::Test {
  protected:
    void TearDown() override { freeParticipantTable(table); }
    int add(uint32_t host, uint32_t caps = 9, int p2p = 0, uint16_t port = 9000) {
        // -2 is neither a slot nor the -1 of a refused join, so a call that never ran cannot pass
        // for a result.
        int slot = -2;
        sockaddr_in a = peer(host, port);
        // Overwritten by each call, so a test must check lastErr before its next add.
        lastErr = captureStderr([&] { slot = addParticipant(table, &a, caps, p2p); });
        return slot;
    }
    ParticipantTable* table = newParticipantTable();
    std::string lastErr;
};

TEST_F(Table, AddPrintsAndRepeatedJoinKeepsSlot) {
    EXPECT_EQ(add(1, 0x29), 0);
    EXPECT_EQ(lastErr, "New connection from 10.0.0.1  (#0) 00000029\n");
    EXPECT_EQ(add(2), 1);
    // Same address from another port: the same receiver, nothing printed, first capabilities kept.
    EXPECT_EQ(add(1, 0x01, 0, 9001), 0);
    EXPECT_EQ(lastErr, "");
    EXPECT_EQ(participantCapabilities(table, 0), 0x29u);
    EXPECT_EQ(countParticipants(table), 2);
    // Host 2 joined from port 9000; finding it from port 1234 shows that lookups go by address
    // alone.
    sockaddr_in other = peer(2, 1234);
    EXPECT_EQ(lookupParticipant(table, &other), 1);
    other = peer(3);
    EXPECT_EQ(lookupParticipant(table, &other), -1);
}

TEST_F(Table, PointToPointUsesSlotZeroOnly) {
    EXPECT_EQ(add(5), 0);
    EXPECT_EQ(add(6), 1);
    EXPECT_EQ(add(7, 9, 1), -1); // slot 0 is taken by another address
    EXPECT_EQ(lastErr, "");
    captureStderr([&] { removeParticipant(table, 0); });
    EXPECT_EQ(add(7, 9, 1), 0); // slot 0 free again: used even though slot 1 is in use
}

TEST_F(Table, FullTableAndSlotReuse) {
    // Host 100 + i lands in slot i, which is why slot 3 is reported below as 10.0.0.103. The loop
    // stops at the first mismatch, since the later checks rely on this layout.
    for (uint32_t i = 0; i < MAX_PARTICIPANTS; i++)
        ASSERT_EQ(add(100 + i), int(i));
    EXPECT_EQ(add(5000), -1);
    std::string err = captureStderr([&] { removeParticipant(table, 3); });
    EXPECT_EQ(err, "Disconnecting #3 (10.0.0.103)\n");
    EXPECT_EQ(captureStderr([&] { removeParticipant(table, 3); }), ""); // already free
    // Slot 3 is the only free one, so the newcomer must get it and the table is full again.
    EXPECT_EQ(add(6000), 3);
    EXPECT_EQ(countParticipants(table), MAX_PARTICIPANTS);
}

TEST_F(Table, PrintParticipantsNotInMap) {
    uint8_t map[128] = {};
    EXPECT_EQ(captureStderr([&] { printParticipantsNotIn(table, map); }), "[]");
    // Hosts 1 to 6 take slots 0 to 5. With 1, 3 and 4 removed, slots 0, 2 and 5 remain, and the
    // map then takes out slot 2.
    add(1), add(2), add(3), add(4), add(5), add(6);
    captureStderr([&] {
        removeParticipant(table, 1);
        removeParticipant(table, 3);
        removeParticipant(table, 4);
    });
    // One bit per slot, lowest bit first: 0x04 is 1 << 2 in byte 0.
    map[0] = 0x04; // slot 2 confirmed
    EXPECT_EQ(captureStderr([&] { printParticipantsNotIn(table, map); }), "[0,5]");
}

TEST_F(Table, RemovingEverySlotReportsOnlyConnected) {
    add(1), add(2), add(3);
    captureStderr([&] { removeParticipant(table, 1); });
    std::string err = captureStderr([&] {
        for (int i = 0; i < MAX_PARTICIPANTS; i++)
            removeParticipant(table, i);
    });
    EXPECT_EQ(err, "Disconnecting #0 (10.0.0.1)\nDisconnecting #2 (10.0.0.3)\n");
    EXPECT_EQ(countParticipants(table), 0);
}

// The closing summary: the headline for each kind of run, then every admitted receiver in slot
// order with its address and outcome, then each address refused or declining before it joined.
TEST_F(Table, SummaryNamesEveryReceiversOutcome) {
    const std::string gone = "  10.0.0.2 (#1) did not confirm: left\n"
                             "  10.0.0.3 (#2) did not confirm: dropped as silent\n";
    const std::string declined =
        "  10.0.0.5 (#4) did not confirm: declined: cannot open its output: Permission denied\n"
        "  10.0.0.6 (#5) did not confirm: rejected its copy: the SHA-256 differs\n";
    // Listed in the order noted below, not by slot. Free space of 200000000 against 200000001
    // bytes would read as 200 MB on both sides, so that line gives exact bytes.
    const std::string refused =
        "  10.0.0.9 was refused: the table was full, or the transfer was point-to-point to another receiver\n"
        "  10.0.0.10 was refused: not in --allow\n"
        "  10.0.0.11 declined: 52 MB free, the stream is 200 MB\n"
        "  10.0.0.12 declined: 200000000 bytes free, the stream is 200000001 bytes\n"
        "  10.0.0.13 declined (reason 9)\n";
    const std::string unfinished = "did not confirm: the stream did not reach its end\n";
    struct Case {
        const char* name;
        // Rates are bits over time: 3000000 bytes are 24000000 bits, which over 2.0 s make 12.0
        // Mbit/s. The undelivered case has zero duration and must print 0.0 instead of dividing by
        // it.
        TransferSummary summary;
        std::string expected;
    } cases[] = {
        {"delivered",
         {0, false, true, 6, 0, 3000000, 2000000, false},
         "Summary: 3000000 bytes in 2.0 s, 12.0 Mbit/s; 2 of 6 receivers confirmed\n"
         "  10.0.0.1 (#0) confirmed\n" +
             gone + "  10.0.0.4 (#3) confirmed\n" + declined + refused},
        {"daemon round, keyed",
         {7, false, true, 6, 0, 3000000, 2000000, true},
         "Summary of round 7: 3000000 bytes in 2.0 s, 12.0 Mbit/s; 2 of 6 receivers confirmed\n"
         "  10.0.0.1 (#0) confirmed and verified\n" +
             gone + "  10.0.0.4 (#3) confirmed and verified\n" + declined + refused},
        {"not delivered",
         {0, false, false, 6, 0, 500, 0, true},
         "Summary: 500 bytes in 0.0 s, 0.0 Mbit/s; 0 of 6 receivers confirmed\n  10.0.0.1 (#0) " +
             unfinished + gone + "  10.0.0.4 (#3) " + unfinished + declined + refused},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        freeParticipantTable(table);
        table = newParticipantTable();
        // Host n sits in slot n - 1. Only hosts 1 and 4 stay to the end, hence 2 of 6 confirmed.
        for (uint32_t host = 1; host <= 6; host++)
            add(host);
        // The meaning of the two numbers depends on the reason: for an output failure the first is
        // an errno, printed as its text, while a digest mismatch uses neither.
        Decline noOutput{SEAL_DECLINE_OUTPUT, EACCES, 0}, badDigest{SEAL_DECLINE_DIGEST, 0, 0};
        std::string lines = captureStderr([&] {
            // The reason is noted while the slot is still occupied, then the slot is freed.
            // removeDeclined does both in one call.
            noteDeparture(table, 1, DEPARTURE_LEFT);
            removeParticipant(table, 1);
            noteDeparture(table, 2, DEPARTURE_DROPPED);
            removeParticipant(table, 2);
            removeDeclined(table, 4, &noOutput);
            removeDeclined(table, 5, &badDigest);
        });
        // The operator sees each decline as it comes, not only in the summary.
        EXPECT_NE(lines.find("10.0.0.5 declined: cannot open its output: Permission denied\n"
                             "Disconnecting #4 (10.0.0.5)\n"),
                  std::string::npos);
        EXPECT_NE(lines.find("10.0.0.6 rejected its copy: the SHA-256 differs\n"),
                  std::string::npos);
        sockaddr_in other = peer(9), outside = peer(10), small = peer(11), close = peer(12),
                    odd = peer(13);
        noteRefusal(table, &other, REFUSED_FULL);
        noteRefusal(table, &other, REFUSED_ALLOW); // an address is named once, first why kept
        noteRefusal(table, &outside, REFUSED_ALLOW);
        Decline room{SEAL_DECLINE_NO_ROOM, 52000000, 200000000};
        Decline tight{SEAL_DECLINE_NO_ROOM, 200000000, 200000001};
        Decline unknown{9, 1, 2};
        noteRefusal(table, &small, REFUSED_DECLINED, &room);
        noteRefusal(table, &close, REFUSED_DECLINED, &tight);
        noteRefusal(table, &odd, REFUSED_DECLINED, &unknown);
        EXPECT_TRUE(refusedByAllow(table, &outside));
        EXPECT_FALSE(refusedByAllow(table, &other));
        // Must come before the slots are emptied, because the receivers still in the table are the
        // ones counted as confirmed. It writes into the summary, so the cases are looped over by
        // reference.
        settleConfirmations(&c.summary, table);
        // The summary is printed from an emptied table, so the outcomes must outlive the slots.
        // The disconnect lines are captured only to keep them out of the compared text.
        captureStderr([&] {
            for (int i = 0; i < MAX_PARTICIPANTS; i++)
                removeParticipant(table, i);
        });
        EXPECT_EQ(captureStderr([&] { printTransferSummary(&c.summary, table); }), c.expected);
    }
    TransferSummary async{0, true, true, 0, 0, 1000000, 1000000, false};
    freeParticipantTable(table);
    table = newParticipantTable();
    settleConfirmations(&async, table);
    EXPECT_EQ(
        captureStderr([&] { printTransferSummary(&async, table); }),
        "Summary: 1000000 bytes in 1.0 s, 8.0 Mbit/s; no return channel, receivers unknown\n");
}

// The address index under churn: receivers leave and others take their slots, far more often
// than the table has slots, and every lookup still finds exactly the receivers in use.
TEST_F(Table, LookupsStayExactThroughChurn) {
    for (uint32_t i = 0; i < MAX_PARTICIPANTS; i++)
        ASSERT_EQ(add(100 + i), int(i));
    std::vector<uint32_t> hostOf(MAX_PARTICIPANTS);
    for (uint32_t i = 0; i < MAX_PARTICIPANTS; i++)
        hostOf[i] = 100 + i;
    uint32_t next = 5000;
    // Stepping by 7 spreads the removals over the table instead of emptying neighbours in turn.
    // The table is full before each removal, so the newcomer must receive exactly the slot just
    // freed.
    for (int round = 0; round < 3 * MAX_PARTICIPANTS; round++) {
        int slot = (round * 7) % MAX_PARTICIPANTS;
        captureStderr([&] { removeParticipant(table, slot); });
        // Looked up between removal and reuse, when a stale index entry would still lead to the
        // slot.
        sockaddr_in gone = peer(hostOf[size_t(slot)]);
        ASSERT_EQ(lookupParticipant(table, &gone), -1) << round;
        hostOf[size_t(slot)] = next;
        ASSERT_EQ(add(next++), slot) << round;
    }
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        sockaddr_in a = peer(hostOf[size_t(i)], 1234);
        EXPECT_EQ(lookupParticipant(table, &a), i);
    }
    sockaddr_in never = peer(4999);
    EXPECT_EQ(lookupParticipant(table, &never), -1);
    EXPECT_EQ(countParticipants(table), MAX_PARTICIPANTS);
}

// What the sender says or answers per address: once, or at most once per interval; a full list
// forgets the address told longest ago, and addresses told once stay told.
TEST(AddressLimitTest, OncePerIntervalPerAddress) {
    AddressLimit every{};
    sockaddr_in a = peer(1), b = peer(2);
    EXPECT_TRUE(addressLimitTake(&every, &a, 0, 1000));
    EXPECT_FALSE(addressLimitTake(&every, &a, 999, 1000));
    EXPECT_TRUE(addressLimitTake(&every, &b, 999, 1000)); // another address has its own second
    // The interval is over at exactly 1000, not one later.
    EXPECT_TRUE(addressLimitTake(&every, &a, 1000, 1000));
    // As many new addresses as the list has room for, all told later than the first two, so both
    // of those are pushed out.
    for (uint32_t host = 3; host < 3 + ADDRESS_LIMIT_ROOM; host++) {
        sockaddr_in h = peer(host);
        EXPECT_TRUE(addressLimitTake(&every, &h, 2000 + host, 1000));
    }
    // Only 1 after its last turn at 1000, so it would be refused if the list still held it.
    EXPECT_TRUE(addressLimitTake(&every, &a, 1001, 1000)); // evicted, so told again at once

    AddressLimit once{};
    // An interval of -1 means once for good: even 1000000 later the answer is no.
    EXPECT_TRUE(addressLimitTake(&once, &a, 0, -1));
    EXPECT_FALSE(addressLimitTake(&once, &a, 1000000, -1));
    // Hosts 2 up to the room, together with host 1, fill the list exactly. Nothing is evicted in
    // this mode, so the next new address is refused although it was never told.
    for (uint32_t host = 2; host <= ADDRESS_LIMIT_ROOM; host++) {
        sockaddr_in h = peer(host);
        EXPECT_TRUE(addressLimitTake(&once, &h, 0, -1));
    }
    sockaddr_in late = peer(ADDRESS_LIMIT_ROOM + 1);
    EXPECT_FALSE(addressLimitTake(&once, &late, 0, -1)); // a flood: nothing more is said
    EXPECT_FALSE(addressLimitTake(&once, &a, 0, -1));
}

// The decline's trailer as the receiver writes it: only a leave with the whole trailer is one.
TEST(DeclineTest, ReadsTheTrailer) {
    std::array<uint8_t, OPCODE_ONLY_SIZE + SEAL_DECLINE_BYTES> m{};
    writeOpcodeOnly(std::span<uint8_t, OPCODE_ONLY_SIZE>(m.data(), OPCODE_ONLY_SIZE), MSG_LEAVE);
    // The trailer follows the opcode: the reason at byte 2, then two big-endian 64-bit numbers at
    // bytes 6 and 14. Bytes 3 to 5 stay zero.
    m[2] = SEAL_DECLINE_NO_ROOM;
    putBig64(m.data() + 6, 52000000);
    putBig64(m.data() + 14, 200000000);
    Decline d{};
    ASSERT_TRUE(readDecline(m, &d));
    EXPECT_EQ(d.reason, SEAL_DECLINE_NO_ROOM);
    EXPECT_EQ(d.a, 52000000u);
    EXPECT_EQ(d.b, 200000000u);
    EXPECT_FALSE(readDecline(std::span<const uint8_t>(m.data(), m.size() - 1), &d));
    // Only the opcode changes and the trailer stays whole, so the refusal can come from the
    // message type alone.
    writeOpcodeOnly(std::span<uint8_t, OPCODE_ONLY_SIZE>(m.data(), OPCODE_ONLY_SIZE), MSG_JOIN);
    EXPECT_FALSE(readDecline(m, &d));
}
