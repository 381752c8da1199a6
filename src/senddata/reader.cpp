// The return-channel reader: drains the receivers' answers from the control socket in batches
// and queues those of admitted receivers for the sender thread, in arrival order.
#include <string.h>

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

// Receives up to `want` datagrams straight into the free slots from k on: blocks for the first
// only. Returns how many arrived (0 when the receive failed).
static int receiveBatch(EngineState* st, uint32_t k, int want) {
    ReaderBatch* b = &st->readerBatch;
    for (int j = 0; j < want; j++) {
        MessageSlot* slot = &st->messageSlots[(k + uint32_t(j)) % MESSAGE_SLOTS];
        b->pieces[size_t(j)] = iovec{slot->message.data(), slot->message.size()};
        if (st->config->seal)
            b->pieces[size_t(j)] = iovec{b->sealed[size_t(j)].data(), b->sealed[size_t(j)].size()};
        b->headers[size_t(j)] = mmsghdr{};
        msghdr* h = &b->headers[size_t(j)].msg_hdr;
        h->msg_name = &b->sources[size_t(j)];
        h->msg_namelen = sizeof(sockaddr_in);
        h->msg_iov = &b->pieces[size_t(j)];
        h->msg_iovlen = 1;
    }
    int n = recvmmsg(st->rxSocket, b->headers.data(), unsigned(want), MSG_WAITFORONE, nullptr);
    return n < 0 ? 0 : n;
}

// Keyed mode: an answer counts only when it opens under the key of the party that joined into
// its source address's slot; the plain message it carries goes into the slot.
static bool openKeyed(EngineState* st, int receiver, int j, size_t len, MessageSlot* dst) {
    std::span<uint8_t> plain;
    std::span<uint8_t> envelope(st->readerBatch.sealed[size_t(j)].data(), len);
    if (sealSenderOpenFrom(st->config->seal, receiver, envelope, &plain) != SEAL_OPENED)
        return false;
    copyReceived(dst->message, plain);
    return true;
}

// Keeps the admitted receivers' datagrams of the batch, moved down over the dropped ones so that
// the queued slots stay consecutive, each zero beyond its length. Returns how many are kept.
static uint32_t keepAdmitted(EngineState* st, uint32_t k, int n) {
    ReaderBatch* b = &st->readerBatch;
    uint32_t kept = 0;
    for (int j = 0; j < n; j++) {
        const sockaddr_in* from = &b->sources[size_t(j)];
        if (!acceptPeerPort(from, st->config->portBase))
            continue;
        int r = lookupParticipant(st->participants, from);
        if (r < 0)
            continue; // not an admitted receiver
        MessageSlot* src = &st->messageSlots[(k + uint32_t(j)) % MESSAGE_SLOTS];
        MessageSlot* dst = &st->messageSlots[(k + kept) % MESSAGE_SLOTS];
        size_t len = b->headers[size_t(j)].msg_len;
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
        kept++;
    }
    return kept;
}

void* messageReaderMain(void* arg) {
    EngineState* st = static_cast<EngineState*>(arg);
    sizeReceiveBuffer(st);
    for (;;) {
        uint32_t k = pcRingConsumerIndex(st->freeQueue);
        uint32_t free = pcRingWaitAny(st->freeQueue);
        int want = free < uint32_t(READER_BATCH) ? int(free) : READER_BATCH;
        uint32_t kept = keepAdmitted(st, k, receiveBatch(st, k, want));
        if (kept == 0)
            continue;
        pcRingConsume(st->freeQueue, kept);
        pcRingProduce(st->incomingQueue, kept);
    }
    return nullptr;
}
