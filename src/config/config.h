// The configuration records every module reads: the settings of the run with the per-transfer
// network state, the input, and the statistics options. Filled by the command line; nothing
// here does anything, so every module may include it.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>

struct InterfaceDesc;
struct RateGovernor;
struct SealSender;

enum : uint32_t {
    CFG_FULL_DUPLEX = 0x01,
    CFG_HALF_DUPLEX = 0x02,
    CFG_ASYNC = 0x04,
    CFG_POINT_TO_POINT = 0x08,
    CFG_FEC = 0x10,
    CFG_BROADCAST = 0x20,
    CFG_NO_POINT_TO_POINT = 0x40,
    CFG_NO_KEYBOARD = 0x80,
    CFG_STREAMING = 0x100,
};

constexpr const char* BROLVANE_VERSION = BROLVANE_VERSION_TEXT;

// Rate governors that can be attached at once.
constexpr int GOVERNOR_LIMIT = 10;

// Most seal threads --crypto-threads may ask for.
constexpr int CRYPTO_THREADS_LIMIT = 16;

// Address ranges of --allow.
constexpr int ALLOW_LIMIT = 64;
struct AllowList {
    int count;                     // 0: every address may join
    uint32_t network[ALLOW_LIMIT]; // host byte order, already masked
    uint32_t mask[ALLOW_LIMIT];
};

struct SenderConfig {
    InterfaceDesc* netIf;
    int portBase;
    int blockSize;
    int sliceSize;
    sockaddr_in controlMcastAddress;
    sockaddr_in dataMcastAddress;
    char* mcastRdvAddress;
    int ttl;
    int governorCount;
    const RateGovernor* governorOps[GOVERNOR_LIMIT];
    void* governorInstances[GOVERNOR_LIMIT];
    int sliceSizeSettled;
    uint32_t flags;
    uint32_t capabilities;
    int minSliceSize;
    int defaultSliceSize;
    int maxSliceSize;
    int rexmitHelloInterval; // milliseconds
    int autostart;
    int sendbuf;
    int minReceivers;
    int maxWait; // seconds
    int minWait; // seconds
    int retriesUntilDrop;
    int startTimeout; // seconds
    int fec_redundancy;
    int fec_stripesize;
    int fec_stripes;
    int rehelloOffset;
    SealSender* seal; // keyed mode (--key); null: plain messages
    // Keyed mode: threads that seal data blocks beside the sending thread (--crypto-threads);
    // 0 seals on the sending thread, -1 takes one fewer than the cores the process may use.
    int cryptoThreads;
    // Keyed mode: the input's length when known before its end (a regular file or a block device
    // read without a filter), settled at each admission; the announcements carry it.
    bool inputLengthKnown;
    uint64_t inputLength;
    AllowList allow;
    // The transfer under way, for the service manager's status line: its number in daemon mode
    // (0 otherwise) and the receivers admitted at its start.
    int round;
    int admittedAtStart;
};

struct SourceSpec {
    char* fileName;    // null: standard input
    char* pipeCommand; // null: no filter
};

struct StatOptions {
    FILE* logFile;
    int bwPeriod;
    int statPeriod;           // microseconds
    int printUncompressedPos; // -1 decide, 0 no, else yes
};
