// The configuration records every Part reads, and the command line that fills them.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>

#include "governor/governor.h"
#include "net/net.h"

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

constexpr const char* BROLVANE_VERSION = "0.3.0";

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

// Everything the command line decides.
struct CommandLine {
    SenderConfig config;
    SourceSpec source;
    StatOptions stats;
    const char* interfaceName; // --interface, or null
    int daemonMode;
    int dataAddressGiven;
};

// Fills the records with their start-up values.
void initCommandLine(CommandLine* cl);

// Parses argv (or applies the start-up name "init"), then runs the checks and completions.
// Returns 0 to go on, -1 when the program must end with status 255 (async with point-to-point
// and no data address; the message is already printed). Fatal errors end the process.
int parseCommandLine(CommandLine* cl, int argc, char** argv);

struct option;
// The parser's own tables, read by the checks that the manual page and the bash completion name
// every option: the short-option string, and the long options ended by an entry with a null name.
const char* senderShortOptions();
const option* senderLongOptions();

// The usage line on standard error, status 1.
[[noreturn]] void printUsage(const char* progName);
// The licence notice on standard error, status 0.
[[noreturn]] void printLicense();
