// Receiver test peer: the receiving library (src/receiver) with the knobs tests need on top:
// seeded loss, silence, leaving, scripted messages, and a record of every datagram.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "receiver/receiver.h"

struct PeerOptions {
    int portBase = 9000;
    const char* sender = nullptr; // where requests go; null: the source of the first hello
    const char* ifName = "eth0";  // interface for multicast memberships
    std::vector<const char*> groups;
    uint32_t capabilities = CAP_EXTENDED | CAP_NETWORK_ORDER;
    int joins = 1;            // join replies to collect per transfer (0: never join)
    int joinIntervalMs = 200; // a join is repeated this often until its reply arrives
    int startAfterMs = -1;    // MSG_START this long after the first join reply
    int leaveAfterMs = -1;    // MSG_LEAVE this long after the first join reply
    std::string sendHex;      // a raw datagram sent to the sender at the first chance
    int sourcePort = -1;      // send scripted messages from this port instead of portBase
    int durationMs = 10000;
    const char* recordPath = nullptr;
    const char* outputPath = nullptr; // the received stream ("path", "path.2", ...)
    double dropPercent = 0;           // share of data and FEC datagrams ignored on arrival
    unsigned seed = 1;
    int silentAfter = -1;          // stop answering after this many slices written
    int leaveAfterSlices = -1;     // send MSG_LEAVE and end after this many slices written
    int transfers = 1;             // transfers to receive before ending
    bool passive = false;          // never send anything (asynchronous mode)
    bool useFec = true;            // rebuild lost blocks from FEC blocks
    bool digest = true;            // checksum the stream (benchmarks switch it off)
    const char* keyPath = nullptr; // keyed mode: the sender's key file
    std::vector<int> dropBlocks;   // data blocks lost on their first arrival, in every slice
};

// What the knobs need to remember during a run; the protocol itself lives in the library.
struct Peer {
    PeerOptions opt;
    Receiver* receiver = nullptr;
    int scriptSock = -1; // --source-port: scripted messages go out from here
    int64_t start = 0;
    FILE* record = nullptr;
    std::mt19937 rng;
    std::string outputName;
    // One transfer.
    int replies = 0;
    int64_t firstReply = -1, nextJoin = 0;
    bool startSent = false, leaveSent = false, rawSent = false;
    uint64_t written = 0;
    uint64_t digest = 1469598103934665603ULL;
    int slicesWritten = 0;
    std::vector<std::pair<uint32_t, Bitmap>> dropped; // blocks already lost once, per slice
    // The whole run.
    int transfersDone = 0;
    uint64_t resends = 0, fecRebuilt = 0;
    bool quit = false;
};
