// The built-in governors' state and the platform they pace on, shared by the built-ins and
// reached by their tests and benchmarks.
#pragma once

#include <stdint.h>

#include "governor/governor.h"

// IPv4 and UDP headers: the maximum bit rate counts them with every datagram.
constexpr int IP_UDP_OVERHEAD = 28;
// How often the automatic rate looks at a send queue that is too full.
constexpr int AUTORATE_POLL_US = 2500;

// The clock, sleep and send-queue query the built-in governors use. Tests replace them to check
// the pacing arithmetic independently of the machine's speed; null restores the real ones.
struct GovernorPlatform {
    int64_t (*nowUs)(void);                   // monotonic clock, microseconds
    void (*sleepUs)(int64_t us);              // sleeps the calling thread
    int (*outputQueue)(int sock, int* bytes); // TIOCOUTQ: 0, or -1 when the query fails
};
void setGovernorPlatform(const GovernorPlatform* platform);

struct MaxBitrateState {
    int64_t clock;   // microseconds up to which `queued` has been accounted as drained
    int32_t bitrate; // bits per second
    int32_t queued;  // bytes not yet drained as of `clock`
};

struct AutorateState {
    int started;
    int reportsFree; // the queue query reads as free space rather than queued bytes
    int capacity;
    int disabled; // the queue query failed: every datagram passes
};
