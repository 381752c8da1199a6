#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fec/fec.h"
#include "governor/governor.h"
#include "governor/governor_internal.h"
#include "log/log.h"
#include "rendezvous/rendezvous.h"
#include "senddata/senddata_internal.h"
#include "support/capture.h"
#include "support/no_sendmmsg.h"

// The datagrams received so far, and how they arrived: the receiving socket takes segmentation
// offload whole (UDP_GRO), so each batch sent with the offload arrives as one piece of several
// datagrams, which `pieces` counts.
struct Wire {
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<int> pieces; // datagrams in each piece received
};

static Wire receiveAll(int sock) {
    Wire w;
    static uint8_t buf[65536];
    for (;;) {
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[64];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT);
        if (n <= 0)
            return w;
        int segment = int(n);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
                memcpy(&segment, CMSG_DATA(c), sizeof segment);
        int count = 0;
        for (ssize_t at = 0; at < n; at += segment, count++)
            w.datagrams.emplace_back(buf + at, buf + std::min(n, at + segment));
        w.pieces.push_back(count);
    }
}

// An engine without threads: slices are cut and sent on the test thread to a socket on lo.
class Engine : public testing::Test {
  protected:
    void SetUp() override {
        config.blockSize = 1000;
        config.defaultSliceSize = 130;
        config.maxSliceSize = 1024;
        config.rehelloOffset = 50;
        config.fec_stripes = 8;
        config.fec_redundancy = 2;
        initDataRing(&ring, config.blockSize);
        // Built as for a transfer with FEC, so that every test has the FEC store; each test then
        // sets the flags of the mode it drives.
        config.flags = CFG_FEC;
        st = initEngineState(&ring, socket(AF_INET, SOCK_DGRAM, 0), &config, nullptr, nullptr);
        config.flags = 0;
        rx = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr("127.0.0.1");
        a.sin_port = htons(9000);
        int big = 8 << 20;
        setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        int on = 1;
        setsockopt(rx, SOL_UDP, UDP_GRO, &on, sizeof on);
        bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
        config.dataMcastAddress = a;
        config.controlMcastAddress = a;
    }
    void TearDown() override {
        close(rx);
        close(st->engineSocket);
        freeEngineState(st);
        releaseDataRing(&ring);
    }
    void input(uint32_t bytes, bool end) {
        for (uint32_t i = 0; i < bytes; i++)
            ring.base[(pcRingProducerIndex(ring.receiveRing) + i) % ring.size] = uint8_t(i * 7);
        pcRingConsume(ring.freeMemRing, bytes);
        pcRingProduce(ring.receiveRing, bytes);
        if (end)
            pcRingMarkEnd(ring.receiveRing);
    }
    // Headers of the datagrams sent so far: "D<block>" for data, "F<j>" for FEC, "A" for an
    // acknowledgement request, "H" for an announcement.
    std::vector<std::string> sent() {
        std::vector<std::string> list;
        for (const std::vector<uint8_t>& d : receiveAll(rx).datagrams) {
            DataHeader data;
            FecHeader fec;
            AckRequestFields request;
            uint16_t op = readOpcode(d);
            if (op == MSG_DATA && readDataHeader(d, &data))
                list.push_back("D" + std::to_string(data.blockNo) + ":" +
                               std::to_string(d.size() - DATA_HEADER_SIZE));
            else if (op == MSG_FEC && readFecHeader(d, &fec))
                list.push_back("F" + std::to_string(fec.fecBlockNo));
            else if (op == MSG_ACK_REQUEST && readAckRequest(d, &request))
                list.push_back("A"), ackRequests.push_back(request);
            else
                list.push_back("H");
        }
        return list;
    }
    SenderConfig config{};
    DataRing ring{};
    EngineState* st;
    int rx;
    std::vector<AckRequestFields> ackRequests; // every acknowledgement request sent() saw
};

TEST_F(Engine, MakeSliceCutsWholeBlocks) {
    input(10500, false);
    Slice* a = makeSlice(st, 0);
    EXPECT_EQ(a->byteCount, 10000); // the last 500 bytes start the next slice
    EXPECT_EQ(a->state, SLICE_FILLED);
    EXPECT_EQ(a->fecArea, st->fecStore);
    input(200000 - 500, false);
    Slice* b = makeSlice(st, 1);
    EXPECT_EQ(b->byteCount, 130000);
    EXPECT_EQ(b->ringOffset, 10000u);
    EXPECT_EQ(b->sliceSeq, 1);
    EXPECT_EQ(b->fecArea, st->fecStore + 16 * 1000);
}

TEST_F(Engine, MakeSliceAtTheEndOfTheInput) {
    input(2500, true);
    std::vector<int> sizes;
    for (int n = 0; n < 3; n++) {
        Slice* s = makeSlice(st, n);
        sizes.push_back(s->byteCount);
        s->state = SLICE_CONFIRMED;
        retireSlice(st, s);
    }
    EXPECT_EQ(sizes, (std::vector<int>{2000, 500, 0}));
}

struct Waiting {
    EngineState* st;
    Slice* got;
};

static void* cutOne(void* arg) {
    Waiting* w = static_cast<Waiting*>(arg);
    w->got = makeSlice(w->st, 9);
    return nullptr;
}

TEST_F(Engine, MakeSliceWaitsForDataAndForAFreeSlot) {
    input(5000, false);
    Waiting w{st, nullptr};
    pthread_t t;
    pthread_create(&t, nullptr, cutOne, &w);
    usleep(50000);
    EXPECT_EQ(w.got, nullptr); // fewer than ten blocks and the input still open
    input(0, true);
    pthread_join(t, nullptr);
    ASSERT_NE(w.got, nullptr);
    EXPECT_EQ(w.got->byteCount, 5000);

    // Two slots in use: a third cut waits until the older one is recycled.
    Slice* second = makeSlice(st, 10);
    w.got = nullptr;
    pthread_create(&t, nullptr, cutOne, &w);
    usleep(50000);
    EXPECT_EQ(w.got, nullptr);
    retireSlice(st, second); // the newer slot: waits for the older
    usleep(20000);
    EXPECT_EQ(w.got, nullptr);
    EXPECT_EQ(second->state, SLICE_RETIRED);
    retireSlice(st, &st->slices[0]);
    pthread_join(t, nullptr);
    EXPECT_EQ(w.got, &st->slices[0]);
    EXPECT_EQ(second->state, SLICE_FREE);
}

TEST_F(Engine, NoteAnswerCountsOnce) {
    Slice s{};
    noteAnswer(&s, 5);
    noteAnswer(&s, 5);
    noteAnswer(&s, 1023);
    EXPECT_EQ(s.answeredCount, 2);
}

TEST_F(Engine, FirstPassSendsDataThenFec) {
    config.flags = CFG_FEC;
    input(100 * 1000, true);
    Slice* s = makeSlice(st, 0);
    ASSERT_EQ(s->byteCount, 100000);
    EXPECT_EQ(transmitSlice(st, s, 0), PASS_COMPLETE);
    EXPECT_EQ(s->state, SLICE_SENT);
    std::vector<std::string> expected;
    for (int i = 0; i < 100; i++)
        expected.push_back("D" + std::to_string(i) + ":1000");
    for (int j = 0; j < 16; j++)
        expected.push_back("F" + std::to_string(j));
    EXPECT_EQ(sent(), expected);
    EXPECT_EQ(transmitSlice(st, s, 0), PASS_WRONG_STATE); // already sent: nothing happens
    EXPECT_TRUE(sent().empty());
}

TEST_F(Engine, FirstPassStopsForAWaitingMessage) {
    input(20 * 1000, true);
    Slice* s = makeSlice(st, 0);
    // With a message waiting, a first pass stops after every block and the next call resumes
    // where it stopped.
    pcRingProduce(st->incomingQueue, 1);
    EXPECT_EQ(transmitSlice(st, s, 0), PASS_INTERRUPTED);
    EXPECT_EQ(s->resumeBlock, 1);
    s->resumeBlock = 6;
    EXPECT_EQ(transmitSlice(st, s, 0), PASS_INTERRUPTED);
    EXPECT_EQ(s->resumeBlock, 7);
    EXPECT_EQ(sent(), (std::vector<std::string>{"D0:1000", "D6:1000"}));
}

TEST_F(Engine, RetransmissionSendsOnlyWhatIsMissing) {
    std::string log = tempPath("retx.log");
    FILE* f = fopen(log.c_str(), "a");
    st->stats = newSenderStats(-1, f, 0, 0, 0);
    input(10 * 1000, true);
    Slice* s = makeSlice(st, 0);
    transmitSlice(st, s, 0);
    sent();
    bitmapSet(s->missingBlocks, 3);
    bitmapSet(s->missingBlocks, 7);
    bitmapSet(s->resentBlocks, 7);
    EXPECT_EQ(transmitSlice(st, s, 1), PASS_COMPLETE);
    EXPECT_EQ(sent(), (std::vector<std::string>{"D3:1000"}));
    EXPECT_EQ(s->highestSkipped, 9);
    EXPECT_EQ(st->stats->retransmits, 1u);
    EXPECT_NE(readFile(log).find("RETX         1    1\n"), std::string::npos);
    freeSenderStats(st->stats);
    fclose(f);
}

TEST_F(Engine, StreamingAnnouncementPlace) {
    config.flags = CFG_STREAMING;
    struct Case {
        uint32_t blocks;
        int helloBefore;
    } cases[] = {{100, 50}, {30, 0}};
    for (const Case& c : cases) {
        input(c.blocks * 1000, false);
        Slice* s = makeSlice(st, 0);
        transmitSlice(st, s, 0);
        std::vector<std::string> got = sent();
        ASSERT_EQ(got.size(), c.blocks + 1);
        EXPECT_EQ(got[size_t(c.helloBefore)], "H");
        EXPECT_EQ(got[size_t(c.helloBefore) + 1], "D" + std::to_string(c.helloBefore) + ":1000");
        s->state = SLICE_CONFIRMED;
        retireSlice(st, s);
    }
}

TEST_F(Engine, EndOfStreamSlice) {
    struct Case {
        uint32_t flags;
        std::vector<std::string> wire;
    } cases[] = {
        {0, {"A"}},
        {CFG_FEC, {"A"}},
        {CFG_ASYNC | CFG_FEC,
         {"F0", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "F13",
          "F14", "F15"}},
    };
    input(0, true);
    for (const Case& c : cases) {
        config.flags = c.flags;
        Slice* s = makeSlice(st, 0);
        EXPECT_EQ(s->byteCount, 0);
        transmitSlice(st, s, 0);
        requestSliceAck(s, &config, &ring, nullptr, st->engineSocket);
        EXPECT_EQ(sent(), c.wire) << c.flags;
        s->state = SLICE_CONFIRMED;
        retireSlice(st, s);
    }
}

TEST_F(Engine, AsyncConfirmsAfterTheFirstPass) {
    config.flags = CFG_ASYNC | CFG_FULL_DUPLEX;
    input(12000, true);
    Slice* s = makeSlice(st, 0);
    uint32_t freeBefore = pcRingFill(ring.freeMemRing);
    transmitSlice(st, s, 0);
    requestSliceAck(s, &config, &ring, nullptr, st->engineSocket);
    EXPECT_EQ(s->state, SLICE_CONFIRMED);
    EXPECT_EQ(pcRingFill(ring.freeMemRing), freeBefore + 12000);
    std::vector<std::string> wire = sent();
    EXPECT_EQ(wire.size(), 12u); // data only, no acknowledgement request
}

TEST_F(Engine, SliceSizeGrowsByAQuarterThenSettles) {
    std::string log = tempPath("size.log");
    globalLogFile = fopen(log.c_str(), "a");
    std::vector<int> sizes;
    Slice s{};
    while (!config.sliceSizeSettled) {
        s.state = SLICE_SENT;
        s.byteCount = 0;
        completeSlice(&s, &config, &ring, nullptr);
        sizes.push_back(config.sliceSize);
    }
    EXPECT_EQ(sizes, (std::vector<int>{162, 202, 252, 315, 393, 491, 613, 766, 957, 1024}));
    EXPECT_NE(readFile(log).find("Doubling slice size to 162\n"), std::string::npos);
    config.flags = CFG_FULL_DUPLEX;
    config.sliceSizeSettled = 0;
    s.state = SLICE_SENT;
    completeSlice(&s, &config, &ring, nullptr);
    EXPECT_EQ(config.sliceSize, 1024); // full duplex: the size never changes
    fclose(globalLogFile);
    globalLogFile = nullptr;
}

TEST_F(Engine, SliceSizeReduction) {
    struct Case {
        int size, highestSkipped, retry, expected;
    } cases[] = {{1024, 300, 1, 512},
                 {1024, 700, 1, 700},
                 {40, 3, 1, 32},
                 {1024, 300, 0, 1024},
                 {1024, 0, 1, 1024}};
    for (const Case& c : cases) {
        config.sliceSize = c.size;
        config.sliceSizeSettled = 0;
        Slice s{};
        s.byteCount = 1024 * 1000;
        s.highestSkipped = c.highestSkipped;
        s.retryCount = c.retry;
        requestSliceAck(&s, &config, &ring, nullptr, st->engineSocket);
        EXPECT_EQ(config.sliceSize, c.expected) << c.size << " " << c.highestSkipped;
        EXPECT_EQ(config.sliceSizeSettled, c.expected != c.size);
        EXPECT_EQ(s.highestSkipped, 0);
    }
    sent();
}

TEST(SenderLoop, StartingSliceSizes) {
    struct Case {
        const char* name;
        uint32_t flags;
        int stripes, stripesize, defaultSize, maxSize;
        int expected, expectedMax;
    } cases[] = {
        {"half duplex", 0, 0, 0, 0, 1024, 130, 1024},
        {"full duplex", CFG_FULL_DUPLEX, 0, 0, 0, 1024, 112, 1024},
        {"asynchronous: the largest", CFG_ASYNC | CFG_FULL_DUPLEX, 0, 0, 0, 1024, 1024, 1024},
        {"FEC: stripes x stripe size", CFG_FEC, 8, 64, 0, 1024, 512, 1024},
        {"FEC: a configured default and the maximum capped at stripes x 128", CFG_FEC, 4, 128, 900,
         1024, 512, 512},
        {"capped by the maximum", 0, 0, 0, 0, 100, 100, 100},
        {"a configured default", 0, 0, 0, 200, 1024, 200, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SenderConfig config{};
        config.flags = c.flags;
        config.fec_stripes = c.stripes;
        config.fec_stripesize = c.stripesize;
        config.defaultSliceSize = c.defaultSize;
        config.maxSliceSize = c.maxSize;
        config.sliceSizeSettled = 1;
        chooseStartingSliceSize(&config);
        EXPECT_EQ(config.sliceSize, c.expected) << c.flags << " default " << c.defaultSize;
        EXPECT_EQ(config.maxSliceSize, c.expectedMax);
        // A configured default size keeps the settled flag as the configuration holds it.
        EXPECT_EQ(config.sliceSizeSettled, c.defaultSize ? 1 : 0);
    }
}

TEST(SenderLoop, ReplyTimeAverage) {
    EXPECT_EQ(nextReplyAverage(10000, 20000, 0), 11008); // (10009 x 0.9) + 2000, truncated
    EXPECT_EQ(nextReplyAverage(10000, 5000, 1), 10508);  // after a time-out: 15000 elapsed
}

// ---- the sender loop's steps, with receivers scripted by the messages the test queues ----

class Loop : public Engine {
  protected:
    void SetUp() override {
        Engine::SetUp();
        config.retriesUntilDrop = 200;
        st->participants = newParticipantTable();
        captureStderr([&] {
            for (int i = 0; i < 2; i++) {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(0x0a090002 + uint32_t(i)); // 10.9.0.2, 10.9.0.3
                ASSERT_EQ(addParticipant(st->participants, &a, CAP_EXTENDED, 0), i);
            }
        });
        initSenderLoop(&loop, st);
    }
    void TearDown() override {
        freeParticipantTable(st->participants);
        Engine::TearDown();
    }
    // Queues a message as the return-channel reader does: a free slot is filled, then handed on.
    void queue(int receiver, const uint8_t* msg, size_t len) {
        MessageSlot& slot = st->messageSlots[pcRingConsumerIndex(st->freeQueue)];
        slot.receiver = receiver;
        slot.message.fill(0);
        memcpy(slot.message.data(), msg, len);
        pcRingConsume(st->freeQueue, 1);
        pcRingProduce(st->incomingQueue, 1);
    }
    void ack(int r, uint32_t seq) {
        std::array<uint8_t, SLICE_ACK_SIZE> m;
        writeSliceAck(m, seq);
        queue(r, m.data(), m.size());
    }
    void resend(int r, uint32_t seq, uint32_t requestNo, std::vector<int> missing) {
        ResendFields f{seq, requestNo, {}};
        f.receivedBlocks.fill(0xff);
        for (int b : missing)
            bitmapClear(f.receivedBlocks, b);
        std::array<uint8_t, RESEND_SIZE> m;
        writeResend(m, f);
        queue(r, m.data(), m.size());
    }
    void leave(int r) {
        std::array<uint8_t, OPCODE_ONLY_SIZE> m;
        writeOpcodeOnly(m, MSG_LEAVE);
        queue(r, m.data(), m.size());
    }
    // Handles every queued message; returns what the loop printed.
    std::string handleAll() {
        return captureStderr([&] {
            while (pcRingFill(st->incomingQueue) > 0)
                handleIncomingMessage(&loop);
        });
    }
    // Two slices in flight as in full-duplex operation: slice 0 pending with its first request
    // sent, slice 1 current and sent.
    void twoSlicesInFlight() {
        config.sliceSize = 10;
        input(25 * 1000, true);
        loop.pending = makeSlice(st, 0);
        transmitSlice(st, loop.pending, 0);
        requestSliceAck(loop.pending, &config, &ring, nullptr, st->engineSocket);
        loop.current = makeSlice(st, 1);
        transmitSlice(st, loop.current, 0);
        sent();
    }
    // Runs loop iterations until the condition holds (at most `most` of them); returns what the
    // loop printed. A wait without a message in the queue lasts one reply time-out (11 ms).
    template <typename F>
    std::string iterateUntil(F done, int most = 50, int line = __builtin_LINE()) {
        SCOPED_TRACE(testing::Message() << "iterations from line " << line);
        return captureStderr([&] {
            for (int i = 0; i < most && !done(); i++)
                ASSERT_TRUE(senderLoopIteration(&loop)) << "the loop ended at iteration " << i;
        });
    }
    SenderLoop loop;
};

TEST_F(Loop, AcknowledgementsEarlyRepeatedAndStale) {
    twoSlicesInFlight();
    Slice *p = loop.pending, *c = loop.current;
    ack(0, 0);
    ack(0, 0); // a repeated confirmation changes nothing
    ack(1, 1); // early: the slice is still being sent
    ack(1, 7); // neither current nor pending: dropped silently
    EXPECT_EQ(handleAll(), "");
    EXPECT_EQ(p->readyCount, 1);
    EXPECT_EQ(p->answeredCount, 1);
    EXPECT_TRUE(readyBit(p, 0));
    EXPECT_EQ(c->readyCount, 1);
    EXPECT_TRUE(readyBit(c, 1));
    // Every handled message's slot went back to the reader.
    EXPECT_EQ(pcRingFill(st->freeQueue), uint32_t(MESSAGE_SLOTS));
    // A message queued before its sender was removed names a slot no longer in use.
    captureStderr([&] { removeParticipant(st->participants, 1); });
    ack(1, 0);
    resend(1, 0, 0, {2});
    leave(1); // a second departure changes nothing
    EXPECT_EQ(handleAll(), "Invalid participant 1\nInvalid participant 1\n");
    EXPECT_EQ(p->readyCount, 1);
    EXPECT_FALSE(p->retransmitPending);
    const uint8_t odd[2] = {0x00, 0x0a};
    queue(0, odd, 2);
    EXPECT_EQ(handleAll(), "Bad command 0a00\n");
}

TEST_F(Loop, ResendForAnOlderRequestIsDropped) {
    twoSlicesInFlight();
    Slice* p = loop.pending;
    p->retryCount = 3;
    resend(0, 0, 2, {4}); // answers request 2: stale
    resend(0, 9, 3, {4}); // names no slice in flight
    EXPECT_EQ(handleAll(), "");
    EXPECT_FALSE(p->retransmitPending);
    EXPECT_EQ(p->answeredCount, 0);
    resend(0, 0, 3, {4, 6});
    resend(1, 0, 5, {6});
    handleAll();
    EXPECT_TRUE(p->retransmitPending);
    EXPECT_EQ(p->answeredCount, 2);
    EXPECT_EQ(p->readyCount, 0);
    std::vector<int> missing;
    for (int b = 0; b < 1024; b++)
        if (bitmapTest(p->missingBlocks, b))
            missing.push_back(b);
    EXPECT_EQ(missing, (std::vector<int>{4, 6}));
}

// A receiver that leaves or is dropped is taken out of both slices in flight: its early
// confirmation of the current slice and its answer to the pending one no longer count.
TEST_F(Loop, LeaveAndDropClearBothSlices) {
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "drop" : "leave");
        TearDown();
        SetUp();
        twoSlicesInFlight();
        Slice *p = loop.pending, *c = loop.current;
        ack(0, 1);            // receiver 0 confirms the current slice early
        resend(0, 0, 0, {3}); // and asks for a block of the pending one
        ack(1, 0);            // receiver 1 has the pending slice
        handleAll();
        ASSERT_EQ(c->readyCount, 1);
        ASSERT_EQ(p->answeredCount, 2);
        std::string out;
        if (drop) {
            p->retryCount = config.retriesUntilDrop + 1;
            out = captureStderr([&] { onReplyTimeout(&loop); });
            EXPECT_EQ(out, "Dropping client #0 because of timeout\nDisconnecting #0 (10.9.0.2)\n");
        } else {
            leave(0);
            out = handleAll();
            EXPECT_EQ(out, "Disconnecting #0 (10.9.0.2)\n");
        }
        EXPECT_EQ(countParticipants(st->participants), 1);
        EXPECT_EQ(c->readyCount, 0);
        EXPECT_FALSE(readyBit(c, 0));
        EXPECT_EQ(p->answeredCount, 1);
        EXPECT_FALSE(bitmapTest(p->answeredMask, 0));
        EXPECT_EQ(p->readyCount, 1);
        EXPECT_FALSE(loop.finished);
        EXPECT_TRUE(sent().empty()); // neither sends a request
    }
}

TEST_F(Loop, TimeoutArithmetic) {
    EXPECT_EQ(replyWaitUs(10000, 0), 11000);
    EXPECT_EQ(replyWaitUs(10000, 10), 11000);
    EXPECT_EQ(replyWaitUs(10000, 11), 1011000); // a second more after ten repeats
    EXPECT_EQ(replyWaitUs(20000, 0), 22000);

    twoSlicesInFlight();
    Slice* p = loop.pending;
    config.retriesUntilDrop = 18;
    // Every time-out repeats the request with the next number; the diagnostic comes at the 7th
    // consecutive time-out and at every 6th after it.
    std::vector<int> diagnosticsAt;
    for (int n = 1; n <= 19; n++) {
        std::string out = captureStderr([&] { onReplyTimeout(&loop); });
        if (!out.empty()) {
            diagnosticsAt.push_back(n);
            EXPECT_EQ(out, "Timeout notAnswered=[0,1] notReady=[0,1] nrAns=0 nrRead=0 nrPart=2 "
                           "avg=10000\n");
        }
        EXPECT_EQ(p->retryCount, n);
    }
    EXPECT_EQ(diagnosticsAt, (std::vector<int>{7, 13, 19}));
    ASSERT_EQ(sent().size(), 19u);
    EXPECT_EQ(ackRequests.back().requestNo, 19u);
    // The drop point: at retriesUntilDrop repeats the request is repeated once more; beyond it
    // the silent receivers are dropped, and with the last one gone the loop is finished.
    EXPECT_EQ(p->retryCount, config.retriesUntilDrop + 1);
    std::string out = captureStderr([&] { onReplyTimeout(&loop); });
    EXPECT_EQ(out, "Dropping client #0 because of timeout\nDisconnecting #0 (10.9.0.2)\n"
                   "Dropping client #1 because of timeout\nDisconnecting #1 (10.9.0.3)\n");
    EXPECT_TRUE(loop.finished);
    EXPECT_TRUE(sent().empty());
}

// The whole loop, full duplex, two receivers: receiver 0 confirms slice 1 while it is still
// being sent, then stays silent about slice 0 and is dropped. Slice 1 must then wait for
// receiver 1, who still lacks a block of it.
TEST_F(Loop, DroppedReceiverIsNotReadyForTheNextSlice) {
    config.flags = CFG_FULL_DUPLEX;
    config.sliceSize = 10;
    config.retriesUntilDrop = 2;
    input(25 * 1000, true);
    iterateUntil([&] { return loop.pending && loop.current && loop.current->state == SLICE_SENT; });
    ASSERT_EQ(loop.pending->sliceSeq, 0);
    ASSERT_EQ(loop.current->sliceSeq, 1);
    Slice* second = loop.current;
    ack(0, 1);
    ack(1, 0);
    std::string out = iterateUntil([&] { return !participantInUse(st->participants, 0); });
    EXPECT_NE(out.find("Dropping client #0 because of timeout\n"), std::string::npos) << out;
    // Slice 0 is confirmed by the receiver that remains; slice 1 is asked for next.
    iterateUntil([&] { return loop.pending == second; });
    sent();
    ASSERT_FALSE(ackRequests.empty());
    const AckRequestFields& request = ackRequests.back();
    EXPECT_EQ(request.sliceSeq, 1u);
    EXPECT_EQ(std::count(request.readyReceivers.begin(), request.readyReceivers.end(), 0), 128)
        << "the dropped receiver is advertised as ready";
    EXPECT_EQ(second->readyCount, 0);
    uint32_t freeBefore = pcRingFill(ring.freeMemRing);
    resend(1, 1, 0, {3});
    iterateUntil([&] { return pcRingFill(st->incomingQueue) == 0; });
    iterateUntil([&] { return !second->retransmitPending; }, 5);
    EXPECT_EQ(loop.pending, second);
    EXPECT_EQ(second->state, SLICE_SENT);
    EXPECT_EQ(pcRingFill(ring.freeMemRing), freeBefore);
    std::vector<std::string> wire = sent();
    EXPECT_NE(std::find(wire.begin(), wire.end(), "D3:1000"), wire.end());
    ack(1, 1);
    // Confirmed now; its slot, where the dropped receiver had confirmed early, starts clean when
    // the next slice is cut into it.
    iterateUntil([&] { return loop.current && loop.current->sliceSeq == 3; });
    EXPECT_EQ(pcRingFill(ring.freeMemRing), freeBefore + 10000);
    Slice* reused = loop.current;
    EXPECT_EQ(reused, second);
    EXPECT_EQ(reused->readyCount, 0);
    EXPECT_EQ(reused->answeredCount, 0);
    EXPECT_EQ(std::count(reused->ackRequest.begin() + 16, reused->ackRequest.end(), 0), 128);
}

// ---- batched transmission ----

class Batch : public Engine {
  protected:
    void TearDown() override {
        unsetenv(SEND_PATH_VARIABLE);
        setGovernorPlatform(nullptr);
        Engine::TearDown();
    }
    // A fresh engine whose batches take the given path ("single", "mmsg", "gso").
    void restart(const char* path) {
        Engine::TearDown();
        setenv(SEND_PATH_VARIABLE, path, 1);
        Engine::SetUp();
    }
};

// A pass puts the same datagrams on the wire in the same order on every path; with the offload
// they go out in batches of at most 64 (1016-byte datagrams: 64 fit 64 KiB), broken where a short
// block ends one and where an announcement goes out.
TEST_F(Batch, EveryPathSendsTheSameDatagrams) {
    struct Case {
        const char* name;
        uint32_t flags;
        int32_t bytes;                    // slice bytes (input is cut into a slice of this size)
        std::vector<int> missing, resent; // for a retransmission pass after the first one
        std::vector<int> offloadPieces;   // how the pass arrives with the offload
    } cases[] = {
        {"130 blocks and a short one", 0, 130500, {}, {}, {64, 64, 3}},
        {"data then FEC", CFG_FEC, 100000, {}, {}, {64, 52}},
        {"one short block then FEC", CFG_FEC, 500, {}, {}, {1, 16}},
        {"announcement before block 50", CFG_STREAMING, 100000, {}, {}, {50, 1, 50}},
        {"retransmission with an announcement",
         CFG_STREAMING,
         130500,
         {3, 7, 8, 81, 100, 130},
         {7},
         {2, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> reference;
        for (const char* path : {"single", "mmsg", "gso"}) {
            SCOPED_TRACE(path);
            restart(path);
            config.flags = c.flags;
            input(uint32_t(c.bytes) + 20000, false); // more than makeSlice waits for
            Slice* s = makeSlice(st, 0);
            s->byteCount = c.bytes; // a short last block, as the end of a stream has it
            ASSERT_EQ(transmitSlice(st, s, 0), PASS_COMPLETE);
            if (!c.missing.empty()) {
                receiveAll(rx);
                for (int b : c.missing)
                    bitmapSet(s->missingBlocks, b);
                for (int b : c.resent)
                    bitmapSet(s->resentBlocks, b);
                ASSERT_EQ(transmitSlice(st, s, 1), PASS_COMPLETE);
            }
            Wire w = receiveAll(rx);
            if (reference.empty())
                reference = w.datagrams;
            EXPECT_TRUE(w.datagrams == reference) << w.datagrams.size() << " datagrams";
            if (strcmp(path, "gso") == 0)
                EXPECT_EQ(w.pieces, c.offloadPieces);
            else
                EXPECT_EQ(w.pieces, std::vector<int>(reference.size(), 1));
        }
    }
}

TEST_F(Batch, PathAndBatchSize) {
    struct Case {
        const char* variable; // BROLVANE_TEST_SEND_PATH, or null
        int blockSize;
        const RateGovernor* governor;
        int32_t path, limit;
    } cases[] = {
        {nullptr, 1000, nullptr, SEND_PATH_GSO, 64},
        {nullptr, 1456, nullptr, SEND_PATH_GSO, 44}, // 1472-byte datagrams
        {"gso", 1456, &maxBitrateGovernor, SEND_PATH_GSO, 44},
        {"gso", 1456, &autorateGovernor, SEND_PATH_GSO, 44},
        {"mmsg", 1456, nullptr, SEND_PATH_MMSG, 44},
        {"single", 1456, nullptr, SEND_PATH_SINGLE, 1},
        {"bogus", 1456, nullptr, SEND_PATH_GSO, 44},
        {nullptr, 40000, nullptr, SEND_PATH_SINGLE, 1}, // one datagram fills 64 KiB
    };
    static const RateGovernor moduleLike = {[]() -> void* { return nullptr; }, nullptr, nullptr,
                                            [](void*, int, uint32_t, int) { return 0; }, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.variable ? c.variable : "unset") << " " << c.blockSize);
        if (c.variable)
            setenv(SEND_PATH_VARIABLE, c.variable, 1);
        else
            unsetenv(SEND_PATH_VARIABLE);
        config.blockSize = c.blockSize;
        config.governorCount = 0;
        if (c.governor)
            (void)attachGovernor(&config, c.governor);
        prepareBlockBatch(st);
        EXPECT_EQ(st->batch.path, c.path);
        EXPECT_EQ(st->batch.limit, c.limit);
    }
    // A governor from a module may wait before any datagram: no batching at all.
    (void)attachGovernor(&config, &moduleLike);
    prepareBlockBatch(st);
    EXPECT_EQ(st->batch.path, SEND_PATH_SINGLE);
    EXPECT_EQ(st->batch.limit, 1);
}

// A governor's clock, sleep and send queue for the tests below: time passes only in sleeps, the
// send queue grows by 3000 bytes a query and empties in a sleep. Every sleep checks that no
// collected block is waiting in the batch meanwhile.
static EngineState* watched;
static int64_t fakeNow;
static int fakeQueued, sleeps, sleepsWithBlocksWaiting;
static bool messageAfterTenBlocks;

static int64_t fakeNowUs() {
    // The tenth block finds a receiver's message waiting once it is collected.
    if (messageAfterTenBlocks && watched->batch.count == 9 &&
        pcRingFill(watched->incomingQueue) == 0)
        pcRingProduce(watched->incomingQueue, 1);
    return fakeNow;
}
static void fakeSleepUs(int64_t us) {
    sleeps++;
    sleepsWithBlocksWaiting += watched->batch.count != 0;
    fakeNow += us;
    fakeQueued = 0;
}
static int fakeOutputQueue(int, int* bytes) {
    *bytes = fakeQueued;
    fakeQueued += 3000;
    return 0;
}
static const GovernorPlatform fakePlatform = {fakeNowUs, fakeSleepUs, fakeOutputQueue};

TEST_F(Batch, NoBlockWaitsInABatchWhileAGovernorWaits) {
    struct Case {
        const RateGovernor* governor;
        const char* rate;
    } cases[] = {{&maxBitrateGovernor, "10M"}, {&autorateGovernor, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate ? "maximum bit rate" : "automatic rate");
        restart("gso");
        setGovernorPlatform(&fakePlatform);
        watched = st;
        fakeNow = 0, fakeQueued = 0, sleeps = 0, sleepsWithBlocksWaiting = 0;
        config.governorCount = 0;
        void* g = attachGovernor(&config, c.governor);
        if (c.rate)
            c.governor->setProperty(g, "maxBitrate", c.rate);
        prepareBlockBatch(st);
        config.sliceSize = 1000;
        input(1000 * 1000, true);
        Slice* s = makeSlice(st, 0);
        ASSERT_EQ(transmitSlice(st, s, 0), PASS_COMPLETE);
        Wire w = receiveAll(rx);
        EXPECT_EQ(w.datagrams.size(), 1000u);
        EXPECT_GT(sleeps, 5);
        EXPECT_EQ(sleepsWithBlocksWaiting, 0);
        // Between the waits the blocks still go out in batches.
        EXPECT_GT(*std::max_element(w.pieces.begin(), w.pieces.end()), 10);
        free(g);
    }
}

// A message that arrives while blocks are collected stops the pass after the block that finds
// it, as without batches; what was collected goes out first.
TEST_F(Batch, WaitingMessageSendsTheCollectedBlocksAndStops) {
    setGovernorPlatform(&fakePlatform);
    watched = st;
    messageAfterTenBlocks = true;
    void* g = attachGovernor(&config, &maxBitrateGovernor);
    maxBitrateGovernor.setProperty(g, "maxBitrate", "2000M"); // never waits with this clock
    prepareBlockBatch(st);
    input(130 * 1000, true);
    Slice* s = makeSlice(st, 0);
    EXPECT_EQ(transmitSlice(st, s, 0), PASS_INTERRUPTED);
    messageAfterTenBlocks = false;
    EXPECT_EQ(s->resumeBlock, 10);
    Wire w = receiveAll(rx);
    EXPECT_EQ(w.pieces, (std::vector<int>{10}));
    EXPECT_EQ(w.datagrams.back()[9], 9); // block 9 last
    pcRingWaitAny(st->incomingQueue);
    pcRingConsume(st->incomingQueue, 1);
    EXPECT_EQ(transmitSlice(st, s, 0), PASS_COMPLETE);
    w = receiveAll(rx);
    EXPECT_EQ(w.pieces, (std::vector<int>{64, 56}));
    EXPECT_EQ(w.datagrams.front()[9], 10);
    free(g);
}

class Fallback : public Batch {
  protected:
    // Sends the first pass of a fresh 130-block slice; returns what arrived.
    Wire pass(int n) {
        input(130 * 1000, false);
        Slice* s = makeSlice(st, n);
        transmitSlice(st, s, 0);
        Wire w = receiveAll(rx);
        s->state = SLICE_CONFIRMED;
        retireSlice(st, s);
        return w;
    }
    // The kernel refuses segmentation offload on a socket without UDP checksums (EINVAL).
    void refuseOffload() {
        int on = 1;
        ASSERT_EQ(setsockopt(st->engineSocket, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    std::string logPath = tempPath("batch.log");
    void SetUp() override {
        Batch::SetUp();
        globalLogFile = fopen(logPath.c_str(), "w");
    }
    void TearDown() override {
        fclose(globalLogFile);
        globalLogFile = nullptr;
        Batch::TearDown();
    }
    void clearLog() {
        ASSERT_EQ(ftruncate(fileno(globalLogFile), 0), 0);
        rewind(globalLogFile);
    }
    std::string logged() {
        std::string text = readFile(logPath), lines;
        for (size_t at = 0; (at = text.find(' ', at)) != std::string::npos;) { // drop the times
            size_t end = text.find('\n', at);
            lines += text.substr(at + 1, end - at);
            at = end;
        }
        return lines;
    }
};

TEST_F(Fallback, RefusedOffloadFallsBackToSendmmsgForTheRestOfTheTransfer) {
    restart("single");
    std::vector<std::vector<uint8_t>> reference = pass(0).datagrams;
    clearLog();
    restart("gso");
    refuseOffload();
    for (int n = 0; n < 2; n++) {
        Wire w = pass(0);
        EXPECT_TRUE(w.datagrams == reference);
        EXPECT_EQ(w.pieces, std::vector<int>(130, 1));
        EXPECT_EQ(st->batch.path, SEND_PATH_MMSG);
    }
    EXPECT_EQ(logged(), "Sending blocks with sendmmsg, up to 64 a call (segmentation offload "
                        "refused: Invalid argument)\n");
}

TEST_F(Fallback, RefusedSendmmsgFallsBackToOneDatagramACall) {
    restart("single");
    std::vector<std::vector<uint8_t>> reference = pass(0).datagrams;
    EXPECT_EQ(logged(), "Sending blocks one datagram a call\n");
    clearLog();
    restart("gso");
    refuseOffload();
    EXPECT_EXIT(
        {
            bool denied = denySendmmsg();
            Wire w = pass(0);
            bool ok = denied && w.datagrams == reference && st->batch.path == SEND_PATH_SINGLE &&
                      logged() == "Sending blocks one datagram a call (sendmmsg refused: Function "
                                  "not implemented)\n";
            if (!ok)
                fprintf(stderr, "%d datagrams, path %d, log: %s", int(w.datagrams.size()),
                        st->batch.path, logged().c_str());
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

// Once a path has worked, a failure is the network's: the process ends as for any block.
TEST_F(Fallback, FailureOfAWorkingPathEndsTheProcess) {
    EXPECT_EXIT(
        {
            pass(0);
            refuseOffload();
            pass(1);
        },
        testing::ExitedWithCode(1),
        "^Could not broadcast data packet to 127.0.0.1:9000 \\(Invalid argument\\)\n$");
}

// The return-channel reader on a real socket: answers of admitted receivers are queued in
// arrival order with their slot, short ones zero beyond their length, while datagrams from
// unknown hosts and foreign ports are dropped in between; it stops at the queue's 256 slots and
// goes on once the sender thread frees some.
class Reader : public testing::Test {
  protected:
    static int udpSocket(const char* addr, int port) {
        int sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(addr);
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << addr << port;
        return sock;
    }
    void SetUp() override {
        config.portBase = 9000;
        st->config = &config;
        st->participants = table;
        st->rxSocket = udpSocket("127.0.0.1", 9001);
        // Room for every datagram of the test before the reader starts.
        int size = 4 << 20;
        setsockopt(st->rxSocket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        st->freeQueue = pcRingCreate(MESSAGE_SLOTS, "msg:free-queue");
        pcRingProduce(st->freeQueue, MESSAGE_SLOTS);
        st->incomingQueue = pcRingCreate(MESSAGE_SLOTS, "msg:incoming");
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        to.sin_port = htons(9001);
    }
    void TearDown() override {
        pthread_cancel(st->readerThread);
        pthread_join(st->readerThread, nullptr);
        close(st->rxSocket);
        pcRingFree(st->freeQueue);
        pcRingFree(st->incomingQueue);
        freeParticipantTable(table);
        free(st);
    }
    void send(int sock, uint8_t tag, size_t len) {
        std::vector<uint8_t> msg(len, tag);
        ASSERT_EQ(sendto(sock, msg.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(len));
    }
    SenderConfig config{};
    ParticipantTable* table = newParticipantTable();
    EngineState* st = static_cast<EngineState*>(calloc(1, sizeof(EngineState)));
    sockaddr_in to{};
};

TEST_F(Reader, QueuesAdmittedAnswersInOrderAndDropsTheRest) {
    int admitted[2] = {udpSocket("127.0.0.2", 9000), udpSocket("127.0.0.3", 9000)};
    int stranger = udpSocket("127.0.0.4", 9000), wrongPort = udpSocket("127.0.0.2", 9002);
    captureStderr([&] {
        for (const char* a : {"127.0.0.3", "127.0.0.2"}) {
            sockaddr_in p{};
            p.sin_addr.s_addr = inet_addr(a);
            (void)addParticipant(table, &p, 0, 0);
        }
    });
    // 300 answers, alternating receivers, lengths 1 to 140, with strays after every tenth;
    // all are in the socket before the reader starts, so that its batches meet the strays.
    for (int i = 0; i < 300; i++) {
        send(admitted[i % 2], uint8_t(i), size_t(1 + i % 140));
        if (i % 10 == 0) {
            send(stranger, 0xee, 8);
            send(wrongPort, 0xdd, 8);
        }
    }
    std::string err = captureStderr([&] {
        ASSERT_EQ(pthread_create(&st->readerThread, nullptr, messageReaderMain, st), 0);
        timespec limit{};
        clock_gettime(CLOCK_MONOTONIC, &limit);
        limit.tv_sec += 10;
        ASSERT_EQ(pcRingWaitForUntil(st->incomingQueue, MESSAGE_SLOTS, &limit),
                  uint32_t(MESSAGE_SLOTS));
        // The queue is full: nothing more is taken until slots come back.
        usleep(50000);
        EXPECT_EQ(pcRingFill(st->incomingQueue), uint32_t(MESSAGE_SLOTS));
        for (int i = 0; i < 300; i++) {
            uint32_t k = pcRingConsumerIndex(st->incomingQueue);
            ASSERT_GE(pcRingWaitAny(st->incomingQueue), 1u);
            const MessageSlot* m = &st->messageSlots[k];
            size_t len = size_t(1 + i % 140);
            EXPECT_EQ(m->receiver, 1 - i % 2) << i;
            EXPECT_EQ(m->message[len - 1], uint8_t(i)) << i;
            if (len < RECEIVE_BUFFER_SIZE) {
                EXPECT_EQ(m->message[len], 0) << i;
            }
            pcRingConsume(st->incomingQueue, 1);
            pcRingProduce(st->freeQueue, 1);
        }
    });
    // Each foreign-port datagram is reported once, as a single receive would.
    size_t reports = 0;
    for (size_t at = 0;
         (at = err.find("Bad message from port 127.0.0.2.9002\n", at)) != std::string::npos; at++)
        reports++;
    EXPECT_EQ(reports, 30u);
    for (int sock : {admitted[0], admitted[1], stranger, wrongPort})
        close(sock);
}
