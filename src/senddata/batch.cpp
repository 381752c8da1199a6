// Sends the blocks of a pass in batches: one send cut into datagrams by UDP segmentation offload,
// else one sendmmsg, else one datagram per call. The datagrams on the wire are the same either
// way. Sender thread only, apart from the preparation at engine start-up.
#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "governor/governor.h"
#include "log/log.h"
#include "senddata/senddata.h"

[[noreturn]] static void blockSendFailed(const sockaddr_in* to) {
    char text[ADDRESS_TEXT_SIZE];
    exitWithMessage(1, "Could not broadcast data packet to %s:%d (%s)\n", formatAddr(to, text),
                    getPort(to), strerror(errno));
}

// Blocks of segmentSize bytes that one offloaded send carries: at most 64 KiB of UDP payload,
// and at most the segment count that every kernel with the offload accepts.
static int offloadLimit(int segmentSize) {
    int n = int(MAX_UDP_PAYLOAD) / segmentSize;
    if (n > MAX_BATCH_DATAGRAMS)
        n = MAX_BATCH_DATAGRAMS;
    return n < 1 ? 1 : n;
}

// A governor loaded from a module may wait before any datagram: every block then goes alone.
static bool moduleGovernorAttached(const SenderConfig* c) {
    for (int i = 0; i < c->governorCount; i++)
        if (c->governorOps[i] != &maxBitrateGovernor && c->governorOps[i] != &autorateGovernor)
            return true;
    return false;
}

static int32_t requestedPath() {
    const char* wanted = getenv(SEND_PATH_VARIABLE);
    if (wanted && strcmp(wanted, "single") == 0)
        return SEND_PATH_SINGLE;
    if (wanted && strcmp(wanted, "mmsg") == 0)
        return SEND_PATH_MMSG;
    return SEND_PATH_GSO;
}

void prepareBlockBatch(EngineState* st) {
    const SenderConfig* c = st->config;
    BlockBatch* b = &st->batch;
    *b = BlockBatch{};
    b->blockSize = c->blockSize;
    b->segmentSize = int(DATA_HEADER_SIZE) + c->blockSize + (c->seal ? int(SEAL_OVERHEAD) : 0);
    assert((!c->seal || size_t(b->segmentSize) <= SEAL_MTU_PAYLOAD) &&
           "keyed blocks fit one packet");
    b->limit = offloadLimit(b->segmentSize);
    b->path = moduleGovernorAttached(c) || b->limit == 1 ? SEND_PATH_SINGLE : requestedPath();
    if (b->path == SEND_PATH_SINGLE)
        b->limit = 1;
    if (b->path == SEND_PATH_GSO && !segmentationOffloadKnown(st->engineSocket)) {
        b->refusedPath = SEND_PATH_GSO;
        b->refusedErrno = errno;
        b->path = SEND_PATH_MMSG;
    }
}

static const char* pathName(int32_t path) {
    return path == SEND_PATH_GSO ? "segmentation offload" : "sendmmsg";
}

static void announcePath(BlockBatch* b) {
    if (b->announced)
        return;
    b->announced = 1;
    char why[128] = "";
    if (b->refusedErrno)
        snprintf(why, sizeof why, " (%s refused: %s)", pathName(b->refusedPath),
                 strerror(b->refusedErrno));
    if (b->path == SEND_PATH_SINGLE)
        logLine(globalLogFile, "Sending blocks one datagram a call%s\n", why);
    else
        logLine(globalLogFile, "Sending blocks with %s, up to %d a call%s\n", pathName(b->path),
                b->limit, why);
}

// The platform refuses a way of sending (rather than the datagrams themselves) with these.
static bool refusal(int error) {
    return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP ||
           error == ENOSYS || error == EMSGSIZE;
}

// A path that fails before it ever worked, for a reason that says it is not supported here, is
// left for the next slower one for the rest of the transfer. Returns false for a send failure.
static bool fallBack(BlockBatch* b) {
    if (b->proven || !refusal(errno))
        return false;
    b->refusedPath = b->path;
    b->refusedErrno = errno;
    b->path = b->path == SEND_PATH_GSO ? SEND_PATH_MMSG : SEND_PATH_SINGLE;
    return true;
}

static void sendEach(int sock, const iovec* pieces, int count, const sockaddr_in* to) {
    for (int k = 0; k < count; k++)
        if (sendGathered(sock, pieces + 2 * k, 2, to) < 0)
            blockSendFailed(to);
}

// Returns false when the path was refused before any datagram of the batch went out.
static bool sendWithPath(EngineState* st, BlockBatch* b, const iovec* pieces, int count) {
    int sock = st->engineSocket;
    const sockaddr_in* to = &st->config->dataMcastAddress;
    if (b->path == SEND_PATH_GSO) {
        if (sendSegmented(sock, pieces, 2 * count, b->segmentSize, to) < 0) {
            if (fallBack(b))
                return false;
            blockSendFailed(to);
        }
        return true;
    }
    if (b->path == SEND_PATH_MMSG) {
        int done = 0;
        while (done < count) {
            int n = sendDatagrams(sock, pieces + 2 * done, count - done, 2, to);
            if (n < 0 && done == 0 && fallBack(b))
                return false;
            if (n <= 0)
                blockSendFailed(to);
            done += n;
        }
        return true;
    }
    sendEach(sock, pieces, count, to);
    return true;
}

static void sendSide(EngineState* st, const BatchSide* side, int count) {
    BlockBatch* b = &st->batch;
    if (count == 0)
        return;
    if (count == 1 && b->path != SEND_PATH_SINGLE) {
        // One block is one plain datagram whatever the path; it proves nothing about the path.
        sendEach(st->engineSocket, side->pieces.data(), 1, &st->config->dataMcastAddress);
        return;
    }
    while (!sendWithPath(st, b, side->pieces.data(), count)) {
    }
    b->proven = 1;
    announcePath(b);
}

static void awaitSeal(SealWorkers* pool) {
    if (!sealWorkersWait(pool))
        exitWithMessage(1, "Could not seal a data block\n");
}

// The side being filled goes to the seal workers once they are done with the one before, which
// then goes out while they seal this one.
static void handOverFilled(EngineState* st) {
    BlockBatch* b = &st->batch;
    int before = b->sealingCount;
    if (before > 0)
        awaitSeal(&st->sealWorkers);
    sealWorkersHandOver(&st->sealWorkers, b->filling, b->count);
    b->sealingCount = b->count;
    b->sealingBytes = b->bytes;
    b->filling = 1 - b->filling;
    b->count = 0;
    b->bytes = 0;
    sendSide(st, &b->sides[size_t(b->filling)], before);
}

void sendBlockBatch(EngineState* st) {
    BlockBatch* b = &st->batch;
    if (st->sealWorkers.count == 0) {
        sendSide(st, &b->sides[0], b->count);
        b->count = 0;
        b->bytes = 0;
        return;
    }
    if (b->count > 0)
        handOverFilled(st);
    if (b->sealingCount > 0) {
        awaitSeal(&st->sealWorkers);
        sendSide(st, &b->sides[size_t(1 - b->filling)], b->sealingCount);
        b->sealingCount = 0;
        b->sealingBytes = 0;
    }
}

// Keyed mode on the sender thread: sealing the block into the batch buffer is its one copy on
// the way to the socket.
static void sealBlock(SealSender* seal, BatchSide* side, int segmentSize, int k,
                      const uint8_t* header, const uint8_t* payload, int plen) {
    uint8_t* out = side->sealed.data() + size_t(k) * size_t(segmentSize);
    iovec plain[2] = {{const_cast<uint8_t*>(header), DATA_HEADER_SIZE},
                      {const_cast<uint8_t*>(payload), size_t(plen)}};
    ssize_t n = sealGathered(&seal->own, plain, 2, out);
    if (n < 0)
        exitWithMessage(1, "Could not seal a data block\n");
    side->pieces[size_t(2 * k)] = {out, size_t(n)};
    side->pieces[size_t(2 * k + 1)] = {nullptr, 0};
}

// Keyed mode with seal workers: the block's counter is taken now, in send order, and a worker
// seals it into the place its datagram is sent from.
static void queueSeal(SealSender* seal, BatchSide* side, int segmentSize, int k,
                      const uint8_t* header, const uint8_t* payload, int plen) {
    memcpy(side->headers[size_t(k)].data(), header, DATA_HEADER_SIZE);
    side->jobs[size_t(k)] = SealJob{payload, plen, sealReserveCounters(&seal->own, 1)};
    side->pieces[size_t(2 * k)] = {side->sealed.data() + size_t(k) * size_t(segmentSize),
                                   DATA_HEADER_SIZE + SEAL_OVERHEAD + size_t(plen)};
    side->pieces[size_t(2 * k + 1)] = {nullptr, 0};
}

static void addBlock(EngineState* st, int k, const uint8_t* header, const uint8_t* payload,
                     int plen) {
    const SenderConfig* c = st->config;
    BlockBatch* b = &st->batch;
    BatchSide* side = &b->sides[size_t(b->filling)];
    if (st->sealWorkers.count > 0) {
        queueSeal(c->seal, side, b->segmentSize, k, header, payload, plen);
    } else if (c->seal) {
        sealBlock(c->seal, side, b->segmentSize, k, header, payload, plen);
    } else {
        memcpy(side->headers[size_t(k)].data(), header, DATA_HEADER_SIZE);
        side->pieces[size_t(2 * k)] = {side->headers[size_t(k)].data(), DATA_HEADER_SIZE};
        side->pieces[size_t(2 * k + 1)] = {const_cast<uint8_t*>(payload), size_t(plen)};
    }
}

void collectBlock(EngineState* st, const uint8_t* header, const uint8_t* payload, int plen) {
    const SenderConfig* c = st->config;
    BlockBatch* b = &st->batch;
    int length = int(DATA_HEADER_SIZE) + plen;
    // No collected datagram waits in the batch, nor with the seal workers, while a governor makes
    // the sender wait.
    if ((b->count > 0 || b->sealingCount > 0) && c->governorCount > 0 &&
        governorsMayWait(c, st->engineSocket, length, b->bytes + b->sealingBytes))
        sendBlockBatch(st);
    paceAllGovernors(c, st->engineSocket, c->dataMcastAddress.sin_addr.s_addr, length);
    b->bytes += length;
    addBlock(st, b->count++, header, payload, plen);
    // Only the last datagram of an offloaded send may be shorter than the others.
    if (b->count < b->limit && plen >= b->blockSize)
        return;
    if (st->sealWorkers.count > 0)
        handOverFilled(st);
    else
        sendBlockBatch(st);
}
