// The sender loop's state and its steps, shared by the sender thread's body and its tests (which
// run the steps on their own thread, with messages they queue themselves).
#pragma once

#include <stdint.h>

#include <array>

#include "rendezvous/rendezvous.h"
#include "senddata/senddata.h"

// When each receiver was last heard from, and last reported silent, in monotonic microseconds.
struct SilenceWatch {
    int64_t pendingSinceUs; // the pending slice's first request went out
    std::array<int64_t, MAX_PARTICIPANTS> heardUs;
    std::array<int64_t, MAX_PARTICIPANTS> warnedUs; // 0: never
};

struct SenderLoop {
    EngineState* state;
    SenderConfig* c;
    Slice* pending; // every block sent; acknowledgements awaited
    Slice* current; // first pass in progress
    bool endReached;
    int timeouts;    // consecutive waits that ended without a message
    int32_t average; // microseconds until a receiver's message arrives
    int nextSliceNo;
    bool finished; // the last receiver was dropped
    SilenceWatch silence;
    // The bytes confirmed and the time at the last status line to the service manager.
    uint64_t statusBytes;
    int64_t statusAtUs;
};

// A loop at its start for the engine state (no slice held, reply-time average 10 ms).
void initSenderLoop(SenderLoop* l, EngineState* state);

// One iteration of the sender loop: confirms, requests, handles one message, retransmits, sends,
// or waits for a message with a deadline. Returns false when the loop ends. May block (in
// makeSlice, on the FEC ring, or for a message until the deadline).
bool senderLoopIteration(SenderLoop* l);

// Handles the message at the head of "msg:incoming" (one must be queued) and gives its slot
// back through "msg:free-queue".
void handleIncomingMessage(SenderLoop* l);

// Takes receiver r out of the slices in flight: its ready and answered bits in the current and
// the pending slice are cleared and their counts lowered. Done before a receiver leaves or is
// dropped, so that no slice counts a receiver that is gone.
void forgetReceiver(SenderLoop* l, int r);

// How long to wait for a reply to the pending slice's request, in microseconds: 1.1 times the
// average, plus a second once the request has been repeated more than 10 times.
int64_t replyWaitUs(int32_t average, int32_t retryCount);

// Seconds the sender still waits for a receiver that stays silent from now on: the remaining
// repeats of the pending slice's request (retryCount so far) until it is dropped after
// retriesUntilDrop, each as long as replyWaitUs makes it with this average.
int64_t secondsUntilDrop(int32_t average, int32_t retryCount, int32_t retriesUntilDrop);

// Tells the operator, once a receiver not ready for the pending slice has been silent for 10 s
// and then at most every 30 s, its address and slot and when it will be dropped. Called on the
// sender thread when a wait for replies ends without a message.
void warnSilentReceivers(SenderLoop* l, int64_t nowUs);

// Answers to one request reach the sender one after another, however many receivers send them
// at once: the gap between two of them, not the round trip, is what the reply-time average
// then follows. While answers to the pending slice's request are still to come, a wait grows by
// this spacing for each, so that a thousand receivers still answering are not asked again.
constexpr int64_t ANSWER_SPACING_US = 4;
// That growth: ANSWER_SPACING_US for each of `receivers` that has not answered, else 0.
int64_t outstandingAnswersUs(int receivers, int answered);

// A wait for the pending slice ended without a message: prints the diagnostic every sixth time,
// drops the receivers not ready once the request has been repeated more than retriesUntilDrop
// times (setting `finished` when none is left), and otherwise repeats the request.
void onReplyTimeout(SenderLoop* l);
