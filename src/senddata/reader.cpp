// The return-channel reader: drains the receivers' answers from the control socket in batches
// and queues those of admitted receivers for the sender thread, in arrival order.
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>

#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "seal/seal.h"
#include "senddata/senddata.h"

// A thousand receivers answer one request within a few hundred microseconds; the socket must
// hold them all while the reader is descheduled. A buffer that cannot grow only costs repeated
// requests, so a refusal is not reported.
static void sizeReceiveBuffer(EngineState* st) {
    int receivers = countParticipants(st->participants);
    (void)growReceiveBuffer(st->rxSocket, receivers * RECEIVE_BUFFER_PER_RECEIVER);
}

// Points every header at its own buffer: plain answers land in their message slot, keyed ones in
// an envelope buffer to be opened into the slot.
static void layReaderBatch(EngineState* st) {
    ReaderBatch* b = &st->readerBatch;
    bool keyed = st->config->seal != nullptr;
    for (size_t i = 0; i < size_t(MESSAGE_SLOTS); i++) {
        b->pieces[i] =
            iovec{st->messageSlots[i].message.data(), st->messageSlots[i].message.size()};
        if (keyed && i < size_t(READER_BATCH))
            b->pieces[i] = iovec{b->sealed[i].data(), b->sealed[i].size()};
        b->headers[i] = mmsghdr{};
        b->headers[i].msg_hdr.msg_name = &b->sources[i];
        b->headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        b->headers[i].msg_hdr.msg_iov = &b->pieces[i];
        b->headers[i].msg_hdr.msg_iovlen = 1;
    }
}

// The first header of a batch for the free slots from k on.
static size_t batchBase(const EngineState* st, uint32_t k) {
    return st->config->seal ? 0 : size_t(k);
}

// Receives up to `want` datagrams for the free slots from k on, which must not wrap past the last
// slot: blocks for the first only. Returns how many arrived (0 when the receive failed).
static int receiveBatch(EngineState* st, uint32_t k, int want) {
    mmsghdr* headers = &st->readerBatch.headers[batchBase(st, k)];
    int n = recvmmsg(st->rxSocket, headers, unsigned(want), MSG_WAITFORONE, nullptr);
    return n < 0 ? 0 : n;
}

// A join from an admitted receiver during the transfer: its reply was lost. The reply kept at
// admission goes again, unchanged (the reader never seals), when the join carries the challenge
// that reply echoes; the receiver has not taken that reply's counter, since it never got it.
static void answerRejoin(EngineState* st, int receiver, const uint8_t* challenge,
                         const sockaddr_in* from) {
    size_t len = 0;
    const uint8_t* reply = sealSenderKeptReply(st->config->seal, receiver, challenge, &len);
    if (reply)
        (void)sendto(st->rxSocket, reply, len, 0, reinterpret_cast<const sockaddr*>(from),
                     sizeof *from);
}

// Keyed mode: an answer counts only when it opens under the key of the party that joined into
// its source address's slot; the plain message it carries goes into the slot.
static bool openKeyed(EngineState* st, int receiver, int j, size_t len, MessageSlot* dst) {
    std::span<uint8_t> plain;
    std::span<uint8_t> envelope(st->readerBatch.sealed[size_t(j)].data(), len);
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    uint8_t kind = SEAL_KIND_MESSAGE;
    if (sealSenderOpenFrom(st->config->seal, receiver, envelope, &plain, challenge, &kind) !=
        SEAL_OPENED)
        return false;
    dst->decline = kind == SEAL_KIND_DECLINE;
    if (readOpcode(plain) == MSG_JOIN) {
        answerRejoin(st, receiver, challenge, &st->readerBatch.sources[size_t(j)]);
        return false;
    }
    copyReceived(dst->message, plain);
    return true;
}

// A plain receiver refused by --allow whose refusal was lost takes the transfer up from its first
// slice; told again, it stops. Its join or answer gets the refusal, once a second at most. Keyed
// receivers are not answered here: the reader never seals.
static void answerRefused(EngineState* st, const uint8_t* message, size_t len,
                          const sockaddr_in* from) {
    const SenderConfig* c = st->config;
    if (c->seal || c->allow.count == 0 || len < OPCODE_ONLY_SIZE)
        return;
    uint16_t opcode = readOpcode(std::span<const uint8_t>(message, len));
    if (opcode != MSG_JOIN && opcode != MSG_SLICE_ACK && opcode != MSG_RESEND)
        return;
    if (!refusedByAllow(st->participants, from) ||
        !addressLimitTake(&st->participants->refusalAnswers, from, monotonicMicroseconds() / 1000,
                          REFUSAL_EVERY_MS))
        return;
    std::array<uint8_t, JOIN_REPLY_SIZE> reply;
    writeRefusal(reply, c, REFUSED_ALLOW);
    (void)sendto(st->rxSocket, reply.data(), reply.size(), 0,
                 reinterpret_cast<const sockaddr*>(from), sizeof *from);
}

// Keeps the admitted receivers' datagrams of the batch, moved down over the dropped ones so that
// the queued slots stay consecutive, each zero beyond its length. Returns how many are kept.
static uint32_t keepAdmitted(EngineState* st, uint32_t k, int n) {
    ReaderBatch* b = &st->readerBatch;
    uint32_t kept = 0;
    int64_t receivedUs = monotonicMicroseconds(); // one clock read for the whole batch
    size_t base = batchBase(st, k);
    for (int j = 0; j < n; j++) {
        mmsghdr* header = &b->headers[base + size_t(j)];
        header->msg_hdr.msg_namelen = sizeof(sockaddr_in); // the kernel shortens it for a receive
        const sockaddr_in* from = &b->sources[base + size_t(j)];
        if (!acceptPeerPort(from, st->config->portBase))
            continue;
        int r = lookupParticipant(st->participants, from);
        MessageSlot* src = &st->messageSlots[(k + uint32_t(j)) % MESSAGE_SLOTS];
        MessageSlot* dst = &st->messageSlots[(k + kept) % MESSAGE_SLOTS];
        size_t len = header->msg_len;
        if (r < 0) {
            answerRefused(st, src->message.data(), std::min(len, src->message.size()), from);
            continue; // not an admitted receiver
        }
        dst->decline = false;
        if (st->config->seal) {
            if (!openKeyed(st, r, j, len, dst))
                continue;
        } else {
            if (len < src->message.size())
                memset(src->message.data() + len, 0, src->message.size() - len);
            if (dst != src)
                dst->message = src->message;
        }
        dst->receiver = r;
        dst->receivedUs = receivedUs;
        kept++;
    }
    return kept;
}

// A burst of answers (a thousand receivers answering one request) reaches the socket over a few
// milliseconds. A reader that takes each datagram as it lands sleeps and is woken for every one
// or two of them, and each wake-up costs more than the answer; so while many answers are owed and
// the last receive came short, it pauses for this long and then takes a batch.
constexpr int64_t ANSWER_GATHER_NS = 100000;

static void gatherAnswers(EngineState* st, int got, int want) {
    if (got >= want || st->answersOwed.load(std::memory_order_relaxed) <= READER_BATCH / 4)
        return;
    timespec pause{0, ANSWER_GATHER_NS};
    nanosleep(&pause, nullptr);
}

void* messageReaderMain(void* arg) {
    EngineState* st = static_cast<EngineState*>(arg);
    sizeReceiveBuffer(st);
    layReaderBatch(st);
    // The gathering pause is short: the default slack would double it.
    (void)prctl(PR_SET_TIMERSLACK, 1000UL);
    for (;;) {
        uint32_t k = pcRingConsumerIndex(st->freeQueue);
        uint32_t free = pcRingWaitAny(st->freeQueue);
        uint32_t toLast = uint32_t(MESSAGE_SLOTS) - k;
        int want = int(std::min({free, toLast, uint32_t(READER_BATCH)}));
        int got = receiveBatch(st, k, want);
        uint32_t kept = keepAdmitted(st, k, got);
        if (kept != 0) {
            pcRingConsume(st->freeQueue, kept);
            pcRingProduce(st->incomingQueue, kept);
        }
        gatherAnswers(st, got, want);
    }
    return nullptr;
}
