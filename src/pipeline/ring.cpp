// Single-producer single-consumer ring positions with lock-free fast paths.
#include <errno.h>
#include <stdlib.h>

#include <new>

#include "log/log.h"
#include "pipeline/pipeline.h"

PcRing* pcRingCreate(uint32_t size, const char* name) {
    PcRing* ring = static_cast<PcRing*>(allocZeroed(sizeof(PcRing)));
    new (ring) PcRing{};
    ring->size = size;
    ring->name = name;
    pthread_mutex_init(&ring->mutex, nullptr);
    // Deadlines are absolute times on the monotonic clock, so a wall-clock step neither stalls
    // nor rushes a waiter.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&ring->cond, &attr);
    pthread_condattr_destroy(&attr);
    return ring;
}

void pcRingFree(PcRing* ring) {
    if (!ring)
        return;
    pthread_cond_destroy(&ring->cond);
    pthread_mutex_destroy(&ring->mutex);
    ring->~PcRing();
    free(ring);
}

static uint32_t fillOf(uint32_t produced, uint32_t consumed, uint32_t size) {
    return produced >= consumed ? produced - consumed : 2 * size - consumed + produced;
}

uint32_t pcRingFill(const PcRing* ring) {
    return fillOf(ring->produced.load(), ring->consumed.load(), ring->size);
}

uint32_t pcRingConsumerIndex(const PcRing* ring) {
    return ring->consumed.load() % ring->size;
}

uint32_t pcRingProducerIndex(const PcRing* ring) {
    return ring->produced.load() % ring->size;
}

static void wake(PcRing* ring) {
    // The new position (or end mark) is stored before the flag is read: either we see the
    // waiter and signal under the mutex, or the waiter's own check sees the new position. A
    // waiter stores what it waits for before its flag, so a producer that sees the flag sees
    // that too, and leaves it asleep until the fill is there: each wake-up costs the waiter a
    // context switch.
    if (ring->consumerWaiting.load() &&
        (ring->ended.load() || pcRingFill(ring) >= ring->consumerWants.load())) {
        pthread_mutex_lock(&ring->mutex);
        pthread_cond_signal(&ring->cond);
        pthread_mutex_unlock(&ring->mutex);
    }
}

void pcRingProduce(PcRing* ring, uint32_t n) {
    uint32_t size = ring->size;
    if (n > size)
        exitWithMessage(1, "Buffer overflow in produce %s: %d > %d \n", ring->name, int(n),
                        int(size));
    uint32_t p = ring->produced.load() + n;
    if (p >= 2 * size)
        p -= 2 * size;
    uint32_t consumed = ring->consumed.load();
    if (fillOf(p, consumed, size) > size)
        exitWithMessage(1, "Buffer overflow in produce %s: %d > %d [%d] \n", ring->name, int(p),
                        int(consumed), int(size));
    ring->produced.store(p);
    wake(ring);
}

uint32_t pcRingConsume(PcRing* ring, uint32_t n) {
    uint32_t c = ring->consumed.load();
    ring->consumed.store(c < 2 * ring->size - n ? c + n : c + n - 2 * ring->size);
    return n;
}

void pcRingMarkEnd(PcRing* ring) {
    ring->ended.store(true);
    wake(ring);
}

static void unlockOnCancel(void* arg) {
    PcRing* ring = static_cast<PcRing*>(arg);
    ring->consumerWaiting.store(false);
    pthread_mutex_unlock(&ring->mutex);
}

// Waits until the fill reaches n, the ring ends or the deadline passes; returns the fill.
static uint32_t waitFill(PcRing* ring, uint32_t n, const timespec* deadline) {
    ring->consumerWants.store(n);
    ring->consumerWaiting.store(true);
    uint32_t fill = pcRingFill(ring);
    if (fill < n && !ring->ended.load()) {
        pthread_mutex_lock(&ring->mutex);
        pthread_cleanup_push(unlockOnCancel, ring);
        for (;;) {
            fill = pcRingFill(ring);
            if (fill >= n || ring->ended.load())
                break;
            if (!deadline) {
                pthread_cond_wait(&ring->cond, &ring->mutex);
            } else if (pthread_cond_timedwait(&ring->cond, &ring->mutex, deadline) == ETIMEDOUT) {
                fill = pcRingFill(ring); // a unit produced at the last moment still counts
                break;
            }
        }
        pthread_cleanup_pop(0);
        pthread_mutex_unlock(&ring->mutex);
    }
    ring->consumerWaiting.store(false);
    return fill;
}

uint32_t pcRingWaitFor(PcRing* ring, uint32_t n) {
    return waitFill(ring, n, nullptr);
}

uint32_t pcRingWaitContiguous(PcRing* ring, uint32_t n) {
    uint32_t fill = waitFill(ring, n, nullptr);
    uint32_t toEnd = ring->size - pcRingConsumerIndex(ring);
    return fill <= toEnd ? fill : toEnd;
}

uint32_t pcRingWaitAny(PcRing* ring) {
    return waitFill(ring, 1, nullptr);
}

uint32_t pcRingWaitAnyUntil(PcRing* ring, const timespec* deadline) {
    return waitFill(ring, 1, deadline);
}

uint32_t pcRingWaitForUntil(PcRing* ring, uint32_t n, const timespec* deadline) {
    return waitFill(ring, n, deadline);
}

void initDataRing(DataRing* ring, int blockSize) {
    ring->size = uint32_t(blockSize) * DATA_RING_BLOCKS;
    ring->allocation = malloc(size_t(ring->size) + PAGE_SIZE_BYTES);
    if (!ring->allocation)
        exitWithMessage(1, "Out of memory error");
    uintptr_t start = reinterpret_cast<uintptr_t>(ring->allocation);
    ring->base =
        reinterpret_cast<uint8_t*>((start + PAGE_SIZE_BYTES) & ~uintptr_t(PAGE_SIZE_BYTES - 1));
    ring->freeMemRing = pcRingCreate(ring->size, "free mem");
    pcRingProduce(ring->freeMemRing, ring->size);
    ring->receiveRing = pcRingCreate(ring->size, "receive");
}

void releaseDataRing(DataRing* ring) {
    pcRingFree(ring->freeMemRing);
    pcRingFree(ring->receiveRing);
    free(ring->allocation);
    sha256Discard(&ring->hash);
    *ring = DataRing{};
}
