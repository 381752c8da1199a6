#include <arpa/inet.h>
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

class Table : public testing::Test {
  protected:
    void TearDown() override { freeParticipantTable(table); }
    int add(uint32_t host, uint32_t caps = 9, int p2p = 0, uint16_t port = 9000) {
        int slot = -2;
        sockaddr_in a = peer(host, port);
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
    for (uint32_t i = 0; i < MAX_PARTICIPANTS; i++)
        ASSERT_EQ(add(100 + i), int(i));
    EXPECT_EQ(add(5000), -1);
    std::string err = captureStderr([&] { removeParticipant(table, 3); });
    EXPECT_EQ(err, "Disconnecting #3 (10.0.0.103)\n");
    EXPECT_EQ(captureStderr([&] { removeParticipant(table, 3); }), ""); // already free
    EXPECT_EQ(add(6000), 3);
    EXPECT_EQ(countParticipants(table), MAX_PARTICIPANTS);
}

TEST_F(Table, PrintParticipantsNotInMap) {
    uint8_t map[128] = {};
    EXPECT_EQ(captureStderr([&] { printParticipantsNotIn(table, map); }), "[]");
    add(1), add(2), add(3), add(4), add(5), add(6);
    captureStderr([&] {
        removeParticipant(table, 1);
        removeParticipant(table, 3);
        removeParticipant(table, 4);
    });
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

// The closing summary: the headline for each kind of run, then every receiver that did not
// confirm, in slot order, with its address and why; a refused address is named once, last.
TEST_F(Table, SummaryNamesEveryReceiverThatDidNotConfirm) {
    const std::string left = "  10.0.0.2 (#1) did not confirm: left\n"
                             "  10.0.0.3 (#2) did not confirm: dropped as silent\n";
    const std::string refused = "  10.0.0.9 was refused: the table was full, or the transfer "
                                "was point-to-point to another receiver\n";
    const std::string unfinished = "did not confirm: the stream did not reach its end\n";
    struct Case {
        const char* name;
        TransferSummary summary;
        std::string expected;
    } cases[] = {
        {"delivered",
         {0, false, true, 4, 0, 3000000, 2000000},
         "Summary: 3000000 bytes in 2.0 s, 12.0 Mbit/s; 2 of 4 receivers confirmed\n" + left +
             refused},
        {"daemon round",
         {7, false, true, 4, 0, 3000000, 2000000},
         "Summary of round 7: 3000000 bytes in 2.0 s, 12.0 Mbit/s; 2 of 4 receivers confirmed\n" +
             left + refused},
        {"not delivered",
         {0, false, false, 4, 0, 500, 0},
         "Summary: 500 bytes in 0.0 s, 0.0 Mbit/s; 0 of 4 receivers confirmed\n  10.0.0.1 (#0) " +
             unfinished + left + "  10.0.0.4 (#3) " + unfinished + refused},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        freeParticipantTable(table);
        table = newParticipantTable();
        for (uint32_t host = 1; host <= 4; host++)
            add(host);
        captureStderr([&] {
            noteDeparture(table, 1, DEPARTURE_LEFT);
            removeParticipant(table, 1);
            noteDeparture(table, 2, DEPARTURE_DROPPED);
            removeParticipant(table, 2);
        });
        sockaddr_in other = peer(9);
        noteRefusal(table, &other);
        noteRefusal(table, &other);
        settleConfirmations(&c.summary, table);
        captureStderr([&] {
            for (int i = 0; i < MAX_PARTICIPANTS; i++)
                removeParticipant(table, i);
        });
        EXPECT_EQ(captureStderr([&] { printTransferSummary(&c.summary, table); }), c.expected);
    }
    TransferSummary async{0, true, true, 0, 0, 1000000, 1000000};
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
    for (int round = 0; round < 3 * MAX_PARTICIPANTS; round++) {
        int slot = (round * 7) % MAX_PARTICIPANTS;
        captureStderr([&] { removeParticipant(table, slot); });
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
