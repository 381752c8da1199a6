// Rate governors: the list of attached governors, the plug-in loader and the two built-ins.
#pragma once

#include <stdint.h>

#include "governor/plugin.h"

struct SenderConfig;

// Appends a governor, creates its instance and returns it. More than GOVERNOR_LIMIT ends the
// process with "Too many rate governors\n" and status 1.
void* attachGovernor(SenderConfig* config, const RateGovernor* table);

// Loads "path[:key[=value][,key[=value]...]]", attaches and configures it. Load and symbol
// failures end the process with status 1.
void loadGovernorModule(SenderConfig* config, const char* spec);

// Asks every attached governor, in order, to pace one datagram of `length` bytes to `address`
// (IPv4, network order) on `sock`. May block.
void paceAllGovernors(const SenderConfig* config, int sock, uint32_t address, int length);

// Calls release of every attached governor that has one, in attachment order.
void releaseAllGovernors(SenderConfig* config);

// Built-in governors: --max-bitrate (property "maxBitrate") and --autorate.
extern const RateGovernor maxBitrateGovernor;
extern const RateGovernor autorateGovernor;

constexpr int IP_UDP_OVERHEAD = 28;
constexpr int AUTORATE_POLL_US = 2500;

// The clock, sleep and send-queue query the built-in governors use. Tests replace them to check
// the pacing arithmetic independently of the machine's speed; null restores the real ones.
struct GovernorPlatform {
    int64_t (*nowUs)(void);                   // monotonic clock, microseconds
    void (*sleepUs)(int64_t us);              // sleeps the calling thread
    int (*outputQueue)(int sock, int* bytes); // TIOCOUTQ: 0, or -1 when the query fails
};
void setGovernorPlatform(const GovernorPlatform* platform);

// Exposed for tests of the built-ins.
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
