// The writer thread: takes complete slices from the queue and has the output write them, many
// per call, then finish. The receiving thread never waits for the disk, and no slice is copied on
// its way: buffers are exchanged, full for free.
#include "receiver/queue.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>

#include "log/log.h"
#include "protocol/protocol.h"

// Slices per write: large writes for the disk, while buffers still come back steadily.
constexpr int WRITE_SLICES = 64;
constexpr size_t WRITE_BYTES = 8 << 20;

// The output failed (it recorded why, before this release).
static void markFailed(RxWriter* w) {
    w->queue.state.store(RX_WRITER_FAILED, std::memory_order_release);
}

// After the last byte the output finishes: the writer is then done, or failed.
static void finishOutput(RxWriter* w) {
    if (rxOutputFinish(&w->output, w->queue.bytesWritten.load(std::memory_order_relaxed)) < 0)
        return markFailed(w);
    w->queue.state.store(RX_WRITER_DONE, std::memory_order_release);
}

int rxQueuePublish(RxWriter* w) {
    if (rxOutputPublish(&w->output) == 0)
        return 0;
    markFailed(w);
    return -1;
}

// Writes the queued slices from position `from` to `to`, as many per call as fit; returns the
// position reached (from again after a failure).
static uint64_t writeQueued(RxWriter* w, uint64_t from, uint64_t to) {
    iovec iov[WRITE_SLICES];
    int n = 0;
    size_t bytes = 0;
    for (uint64_t q = from; q < to && n < WRITE_SLICES && bytes < WRITE_BYTES; q++, n++) {
        size_t i = size_t(q % uint64_t(w->queue.count));
        iov[n] = {w->queue.entries[i], w->queue.lengths[i]};
        bytes += w->queue.lengths[i];
    }
    uint64_t before = w->queue.bytesWritten.load(std::memory_order_relaxed); // the output's offset
    if (rxOutputWrite(&w->output, iov, n, before) < 0) {
        markFailed(w);
        return from;
    }
    w->queue.bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
    return from + uint64_t(n);
}

// The buffers just written go back on top of the free stack: the receiving thread takes the
// most recently used one first, which is still in the cache when the output keeps up.
static void releaseWritten(RxWriter* w, uint64_t from, uint64_t to) {
    pthread_mutex_lock(&w->queue.mutex);
    for (uint64_t q = from; q < to; q++)
        w->queue.freeStack[w->queue.freeCount.load(std::memory_order_relaxed) + (q - from)] =
            w->queue.entries[size_t(q % uint64_t(w->queue.count))];
    w->queue.freeCount.fetch_add(int(to - from), std::memory_order_release);
    pthread_mutex_unlock(&w->queue.mutex);
    w->queue.written.store(to, std::memory_order_release);
}

static void unlockMutex(void* mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

static void* threadMain(void* arg) {
    RxWriter* w = static_cast<RxWriter*>(arg);
    for (;;) {
        uint64_t done = w->queue.written.load(std::memory_order_relaxed), q;
        pthread_mutex_lock(&w->queue.mutex);
        // An abandoned writer is cancelled: a cancel in the wait must not leave the lock held.
        pthread_cleanup_push(unlockMutex, &w->queue.mutex);
        while ((q = w->queue.queued.load(std::memory_order_acquire)) == done && !w->queue.closing)
            pthread_cond_wait(&w->queue.cond, &w->queue.mutex);
        pthread_cleanup_pop(0);
        bool ending = w->queue.closing;
        q = w->queue.queued.load(std::memory_order_acquire);
        pthread_mutex_unlock(&w->queue.mutex);
        if (q == done && ending)
            break;
        uint64_t reached = writeQueued(w, done, q);
        if (reached == done)
            return nullptr;
        releaseWritten(w, done, reached);
    }
    finishOutput(w);
    return nullptr;
}

void rxQueueInit(RxWriter* w) {
    pthread_mutex_init(&w->queue.mutex, nullptr);
    pthread_cond_init(&w->queue.cond, nullptr);
}

void rxQueueRelease(RxWriter* w) {
    rxQueueClose(w);
    pthread_mutex_destroy(&w->queue.mutex);
    pthread_cond_destroy(&w->queue.cond);
}

int rxQueueOpen(RxWriter* w, const ReceiverConfig* cfg, int transferNo, int* exitStatus) {
    w->queue.state.store(RX_WRITER_IDLE);
    return rxOutputOpen(&w->output, cfg, transferNo, exitStatus);
}

static uint8_t* mapBuffer(size_t bytes) {
    // Pages come when first used: a buffer costs memory only for the slices it really held.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        exitWithMessage(1, "Out of memory error");
    return static_cast<uint8_t*>(p);
}

// Sizes the queue for the block size and maps its buffers: count entries on the free stack and
// the two spares.
static void allocateQueue(RxQueue* q, size_t bufferBytes, int blockSize) {
    q->capacity = size_t(MAX_BLOCKS_PER_SLICE) * size_t(blockSize);
    // Never less than two of the largest slices, so that a slice always fits in the end.
    q->budget = bufferBytes > 2 * q->capacity ? bufferBytes : 2 * q->capacity;
    // Enough entries for the budget in slices of a usual size (128 blocks), at least four.
    size_t count = bufferBytes / (128 * size_t(blockSize));
    q->count = int(count < 4 ? 4 : count > 4096 ? 4096 : count);
    q->entries = static_cast<uint8_t**>(allocZeroed(size_t(q->count) * sizeof(uint8_t*)));
    q->lengths = static_cast<size_t*>(allocZeroed(size_t(q->count) * sizeof(size_t)));
    q->freeStack = static_cast<uint8_t**>(allocZeroed(size_t(q->count) * sizeof(uint8_t*)));
    q->all = static_cast<uint8_t**>(allocZeroed(size_t(q->count + 2) * sizeof(uint8_t*)));
    for (int i = 0; i < q->count + 2; i++)
        q->all[i] = mapBuffer(q->capacity);
    for (int i = 0; i < q->count; i++)
        q->freeStack[i] = q->all[q->count - 1 - i];
    q->freeCount.store(q->count);
    q->spare[0] = q->all[q->count];
    q->spare[1] = q->all[q->count + 1];
}

// Every position and count of a fresh transfer.
static void resetPositions(RxQueue* q) {
    q->queued.store(0);
    q->written.store(0);
    q->bytesQueued.store(0);
    q->bytesWritten.store(0);
    q->signalled = 0;
    q->closing = false;
}

void rxQueueStart(RxWriter* w, size_t bufferBytes, int blockSize) {
    allocateQueue(&w->queue, bufferBytes, blockSize);
    resetPositions(&w->queue);
    w->queue.state.store(RX_WRITER_RUNNING);
    // Signals belong to the receiving thread, which leaves the sender before the process ends.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    int err = pthread_create(&w->queue.thread, nullptr, threadMain, w);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (err != 0)
        exitWithMessage(1, "%scannot start the writer thread: %s\n", rxLinePrefix(), strerror(err));
    w->queue.threadStarted = true;
}

bool rxQueueHasRoom(const RxQueue* q, size_t len) {
    if (q->freeCount.load(std::memory_order_acquire) == 0)
        return false;
    uint64_t waiting = q->bytesQueued.load(std::memory_order_relaxed) -
                       q->bytesWritten.load(std::memory_order_relaxed);
    // A slice larger than the whole budget still passes once the queue is empty.
    return waiting == 0 || waiting + len <= q->budget;
}

uint8_t* rxQueueExchange(RxQueue* q, uint8_t* full, size_t len) {
    pthread_mutex_lock(&q->mutex);
    int top = q->freeCount.load(std::memory_order_relaxed) - 1;
    uint8_t* fresh = q->freeStack[top];
    q->freeCount.store(top, std::memory_order_relaxed);
    pthread_mutex_unlock(&q->mutex);
    uint64_t pos = q->queued.load(std::memory_order_relaxed);
    size_t i = size_t(pos % uint64_t(q->count));
    q->entries[i] = full;
    q->lengths[i] = len;
    uint64_t bytes = q->bytesQueued.load(std::memory_order_relaxed) + len;
    q->bytesQueued.store(bytes, std::memory_order_relaxed);
    q->queued.store(pos + 1, std::memory_order_release);
    // Woken for a good share of the budget at a time: every wake-up costs both threads a
    // context switch, and the writes grow larger.
    if (bytes - q->signalled >= q->budget / 8)
        rxQueueNudge(q);
    return fresh;
}

void rxQueueNudge(RxQueue* q) {
    uint64_t bytes = q->bytesQueued.load(std::memory_order_relaxed);
    if (!q->threadStarted || bytes == q->signalled)
        return;
    q->signalled = bytes;
    pthread_mutex_lock(&q->mutex);
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}

static void closeQueue(RxQueue* q) {
    pthread_mutex_lock(&q->mutex);
    q->closing = true;
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}

void rxQueueFinish(RxWriter* w) {
    w->output.endOfStream = true; // read by the thread only after closeQueue's unlock
    if (!w->queue.threadStarted) {
        // No thread (nothing is written): finish on the caller's thread.
        if (w->queue.state.load() == RX_WRITER_IDLE)
            finishOutput(w);
        return;
    }
    closeQueue(&w->queue);
}

// Unmaps the buffers and frees the queue's arrays; the thread has ended.
static void releaseQueue(RxQueue* q) {
    if (q->all) {
        for (int i = 0; i < q->count + 2; i++)
            munmap(q->all[i], q->capacity);
        free(q->all);
        free(q->entries);
        free(q->lengths);
        free(q->freeStack);
    }
    q->all = q->entries = q->freeStack = nullptr;
    q->lengths = nullptr;
}

void rxQueueAbandon(RxWriter* w) {
    w->output.abandoned = true;
}

void rxQueueClose(RxWriter* w) {
    if (w->queue.threadStarted) {
        closeQueue(&w->queue);
        // An output that does not read (a stuck pipe, a filter that never exits) would hold the
        // thread, and the program, for ever: it is cancelled in whatever it is blocked in.
        if (w->output.abandoned && w->queue.state.load() == RX_WRITER_RUNNING) {
            rxOutputStopFilter(&w->output);
            pthread_cancel(w->queue.thread);
        }
        pthread_join(w->queue.thread, nullptr);
        w->queue.threadStarted = false;
    }
    releaseQueue(&w->queue);
    rxOutputClose(&w->output, w->queue.state.load() == RX_WRITER_DONE);
}
