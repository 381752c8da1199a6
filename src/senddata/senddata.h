// The sender engine: slices, their transmission, the sender loop with acknowledgements and
// retransmissions, the return-channel reader, and the FEC preparation thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <array>
#include <atomic>

#include "config/config.h"
#include "pipeline/pipeline.h"
#include "protocol/protocol.h"
#include "stats/stats.h"

struct ParticipantTable;

enum : int32_t {
    SLICE_FREE = 0,
    SLICE_FILLED = 1,    // cut; the first pass has not sent every block
    SLICE_SENT = 2,      // every block sent once; acknowledgements in progress
    SLICE_CONFIRMED = 3, // every receiver ready; its bytes went back to the reader
    SLICE_RETIRED = 4,   // done; waits to go back to the free-slice ring in order
};

struct Slice {
    uint32_t ringOffset; // first byte's place in the data buffer
    int32_t sliceSeq;
    int32_t byteCount; // 0 marks the end of the stream
    int32_t resumeBlock;
    int32_t state;
    Bitmap missingBlocks; // reported missing since the last acknowledgement request
    Bitmap resentBlocks;  // resent since the last acknowledgement request
    int32_t retryCount;
    std::array<uint8_t, ACK_REQUEST_SIZE> ackRequest; // wire form, with readyMask inside
    Bitmap answeredMask;
    int32_t readyCount;
    int32_t answeredCount;
    int32_t retransmitPending;
    int32_t highestSkipped;
    uint8_t* fecArea;
};

// The receivers that confirmed the whole slice: the bitmap inside the acknowledgement request.
inline uint8_t* readyMask(Slice* s) {
    return s->ackRequest.data() + ACK_REQUEST_READY_AT;
}
inline bool readyBit(const Slice* s, int i) {
    return bitmapTest(s->ackRequest.data() + ACK_REQUEST_READY_AT, i);
}
inline void setReadyBit(Slice* s, int i) {
    bitmapSet(readyMask(s), i);
}
inline void clearReadyBit(Slice* s, int i) {
    bitmapClear(readyMask(s), i);
}

constexpr int MESSAGE_SLOTS = 256;

struct MessageSlot {
    int32_t receiver; // slot in the participant table
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> message;
};

struct EngineState {
    // Return-channel part.
    pthread_t readerThread;
    int rxSocket;
    PcRing* incomingQueue; // "msg:incoming"
    PcRing* freeQueue;     // "msg:free-queue"
    MessageSlot messageSlots[MESSAGE_SLOTS];
    SenderConfig* config;
    ParticipantTable* participants;
    // Sending part.
    DataRing* dataRing;
    SenderStats* stats;
    int engineSocket;
    Slice slices[2];
    PcRing* freeSlices; // "free slices"
    uint8_t* fecStore;
    pthread_t fecThread;
    PcRing* fecReady; // "fec data"
    // How the sending ended: 1 when the end of the stream reached every remaining receiver
    // (in asynchronous mode: when it was sent).
    int streamDelivered;
};

// Creates the engine state and starts the reader, the FEC thread (with FEC) and the sender
// thread, whose handle goes to dataRing->senderThread. Main thread, once per transfer.
EngineState* launchEngine(DataRing* dataRing, int sock, SenderConfig* config,
                          ParticipantTable* participants, SenderStats* stats);
// After the sender thread has been joined: stops the FEC thread and frees the engine state.
void releaseEngine(EngineState* state);

// Thread bodies.
void* messageReaderMain(void* state);
void* netSenderMain(void* state);
void* fecThreadMain(void* state);

// Slices (sender thread without FEC, FEC thread with FEC).
Slice* makeSlice(EngineState* state, int n);
void noteAnswer(Slice* slice, int receiver);
// Marks the slice retired and hands retired slots back to the free-slice ring in order.
void retireSlice(EngineState* state, Slice* slice);
int sliceBlocks(const Slice* slice, int blockSize);

// The slice size is written by the sender thread and read by makeSlice on the FEC thread; it is
// read and written whole.
inline int loadSliceSize(const SenderConfig* c) {
    return std::atomic_ref<int>(const_cast<int&>(c->sliceSize)).load(std::memory_order_relaxed);
}
inline void storeSliceSize(SenderConfig* c, int size) {
    std::atomic_ref<int>(c->sliceSize).store(size, std::memory_order_relaxed);
}

// Sender loop arithmetic: the starting slice size for the configuration (and, with FEC, the cap
// of maxSliceSize), set before any engine thread starts; and the running average of the reply time
// in microseconds after a message that arrived elapsedUs after the wait began, following `timeouts`
// time-outs.
void chooseStartingSliceSize(SenderConfig* config);
int32_t nextReplyAverage(int32_t average, int64_t elapsedUs, int timeouts);

// Transmission (sender thread).
int transmitSlice(EngineState* state, Slice* slice, int retransmit);
void transmitDataBlock(EngineState* state, Slice* slice, int i);
void transmitFecBlock(EngineState* state, Slice* slice, int j);
int sendBlockPacket(int sock, const SenderConfig* config, const uint8_t* header, int hlen,
                    const uint8_t* payload, int plen);
int requestSliceAck(Slice* slice, SenderConfig* config, DataRing* dataRing, SenderStats* stats,
                    int sock);
void completeSlice(Slice* slice, SenderConfig* config, DataRing* dataRing, SenderStats* stats);
void encodeSliceFec(EngineState* state, Slice* slice);
