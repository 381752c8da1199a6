// The writer (queue.cpp): the queue of complete slices between the receiving thread and the
// writer thread, and that thread, which writes them into the transfer's output (output.h). The
// receiving thread never waits for the disk, and no slice is copied on its way. The calls that
// start, end or publish take the whole writer: its thread writes into the output.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "receiver/output.h"

enum : int { RX_WRITER_IDLE = 0, RX_WRITER_RUNNING, RX_WRITER_DONE, RX_WRITER_FAILED };

// The slice buffers between the receiving thread and the writer thread, for as long as the
// receiver lives. A complete slice is handed over by pointer, never copied: the receiving thread
// puts its buffer into the queue (a ring of entries; positions only grow) and takes a free one from
// the free stack in exchange; the writer puts every buffer it wrote back on the stack. rxQueueStart
// sets every field for a transfer's block size, and rxQueueClose releases the buffers.
struct RxQueue {
    int count;           // queue entries
    size_t capacity;     // bytes of every buffer: the largest slice
    uint8_t** entries;   // queued buffers, at position % count for [written, queued)
    size_t* lengths;     // bytes of the queued slice in each entry
    uint8_t** freeStack; // free buffers; the top is at freeCount - 1 (under mutex)
    std::atomic<int> freeCount;
    uint8_t* spare[2];             // the two buffers the slices in assembly start with
    uint8_t** all;                 // every buffer, for releasing them (count + 2)
    size_t budget;                 // bytes that may wait for the disk
    std::atomic<uint64_t> queued;  // entries handed to the writer
    std::atomic<uint64_t> written; // entries written out
    std::atomic<uint64_t> bytesQueued;
    std::atomic<uint64_t> bytesWritten; // also the output's offset: it is written from 0
    uint64_t signalled;     // bytesQueued when the writer was last woken (receiving thread only)
    std::atomic<int> state; // RX_WRITER_*; the writer thread publishes its end here
    pthread_mutex_t mutex;  // initialised by rxQueueInit, for the receiver's whole life
    pthread_cond_t cond;
    bool closing; // under mutex: no more data will come
    bool threadStarted;
    pthread_t thread;
};

// The writer: the long-lived queue and the current transfer's output.
struct RxWriter {
    RxQueue queue;
    RxOutput output;
};

// Makes the queue's lock and condition, once for the receiver's life (rxQueueRelease undoes it).
void rxQueueInit(RxWriter* w);
void rxQueueRelease(RxWriter* w);
// A new transfer: the writer turns RX_WRITER_IDLE and opens the transfer's output (rxOutputOpen,
// whose result and exitStatus it gives).
[[nodiscard]] int rxQueueOpen(RxWriter* w, const ReceiverConfig* cfg, int transferNo,
                              int* exitStatus);
// Allocates the buffers for slices of up to MAX_BLOCKS_PER_SLICE blocks (so many that about
// bufferBytes of ordinary slices fit, at least four; the budget is at least two of the largest
// slices) and starts the thread. The two spare buffers are for the slices in assembly.
void rxQueueStart(RxWriter* w, size_t bufferBytes, int blockSize);
// True when a slice of len bytes can be handed over now (receiving thread).
bool rxQueueHasRoom(const RxQueue* q, size_t len);
// Queues the full buffer (len bytes of the stream) and returns a free buffer in exchange; the
// caller checked rxQueueHasRoom. Wakes the writer once an eighth of the budget waits.
uint8_t* rxQueueExchange(RxQueue* q, uint8_t* full, size_t len);
// Wakes the writer for whatever waits (the receiving thread, now and then).
void rxQueueNudge(RxQueue* q);
// The end of the stream: the thread drains the queue, ends the filter, flushes to stable storage,
// completes the digest and turns RX_WRITER_DONE (or RX_WRITER_FAILED).
void rxQueueFinish(RxWriter* w);
// rxOutputPublish once the writer is done; its failure turns the writer RX_WRITER_FAILED.
// Receiving thread only.
[[nodiscard]] int rxQueuePublish(RxWriter* w);
// Joins the thread when it ran, releases the buffers and closes the output (rxOutputClose).
// After rxQueueAbandon a thread still writing is not waited for: it is cancelled, so the call
// never blocks for long.
void rxQueueClose(RxWriter* w);
// Gives up what the writer has not written yet (the transfer failed, or the output did not keep
// its time limit); takes effect in rxQueueClose. Receiving thread only.
void rxQueueAbandon(RxWriter* w);
