// Receiver test peer: shared records of the receiver and its stream handling.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fec/fec.h"
#include "protocol/protocol.h"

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
    int sourcePort = -1;      // send requests from this port instead of portBase
    int durationMs = 10000;
    const char* recordPath = nullptr;
    const char* outputPath = nullptr; // the received stream ("path", "path.2", ...)
    double dropPercent = 0;           // share of data and FEC datagrams ignored on arrival
    unsigned seed = 1;
    int silentAfter = -1;        // stop answering after this many slices written
    int leaveAfterSlices = -1;   // send MSG_LEAVE and end after this many slices written
    int transfers = 1;           // transfers to receive before ending
    bool passive = false;        // never send anything (asynchronous mode)
    bool useFec = true;          // rebuild lost blocks from FEC blocks
    bool digest = true;          // checksum the stream (benchmarks switch it off)
    std::vector<int> dropBlocks; // data blocks lost on their first arrival, in every slice
};

struct RxSlice {
    uint32_t seq = 0;
    int32_t bytes = 0;
    int nBlocks = 0;
    Bitmap have{};
    int haveCount = 0;
    std::vector<uint8_t> data;               // nBlocks whole blocks, zero-padded
    std::map<int, std::vector<uint8_t>> fec; // FEC block number -> block
    int stripes = 0;
    Bitmap dropped{}; // blocks whose first arrival was discarded on purpose
    bool complete() const { return haveCount == nBlocks; }
};

struct Transfer {
    bool joined = false;
    int replies = 0;
    int slot = -1;
    int64_t firstReply = -1, nextJoin = 0;
    bool awaitHello = false; // a later transfer: join once the sender announces it
    bool startSent = false, leaveSent = false, rawSent = false;
    uint32_t nextSeq = 0; // next slice to write
    int64_t endSeq = -1;  // the empty end-of-stream slice, once seen
    std::map<uint32_t, std::unique_ptr<RxSlice>> slices;
    int blockSize = 0;
    int out = -1;
    uint64_t written = 0;
    uint64_t digest = 1469598103934665603ULL;
    int slicesWritten = 0;
};

struct Peer {
    PeerOptions opt;
    int sock = -1, sendSock = -1;
    sockaddr_in sender{};
    bool senderKnown = false;
    int64_t start = 0;
    FILE* record = nullptr;
    Transfer t;
    int transfersDone = 0;
    int64_t lingerUntil = -1; // after the last transfer: keep confirming the end for a moment
    std::mt19937 rng;
    std::vector<uint32_t> joinedGroups;
    bool quit = false;
    int resends = 0, fecRebuilt = 0;
    // Finished slices keep their buffers for reuse: allocating and faulting in a fresh buffer
    // for every slice costs the receiver more than the data themselves.
    std::vector<std::unique_ptr<RxSlice>> spare;
    int64_t previousEnd = -1; // end slice of the finished transfer, confirmed again if asked
};

// peer.cpp
int64_t nowMs();
[[noreturn]] void die(const char* what);
void joinGroup(Peer* p, uint32_t group);
void sendToSender(Peer* p, const void* data, size_t len);
void sendOpcode(Peer* p, uint16_t opcode);

// stream.cpp: slices, FEC rebuild, in-order output and acknowledgement answers.
void openOutput(Peer* p);
void flushInOrder(Peer* p);
// The slice `seq` of `bytes` bytes, created on first use; null when it is not wanted (before
// joining, already written, or past the end).
RxSlice* sliceFor(Peer* p, uint32_t seq, int32_t bytes);
void storeBlock(RxSlice* s, int block, const uint8_t* bytes, size_t len, int blockSize);
void tryRebuildStripe(Peer* p, RxSlice* s, int stripe);
void tryRebuild(Peer* p, RxSlice* s);
void answerAckRequest(Peer* p, const AckRequestFields& f);
