// Receivers: the participant table, and receiver admission with the sender's announcements.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>

#include "protocol/protocol.h"
#include "seal/seal.h"

struct Console;
struct SenderConfig;
struct SourceSpec;
struct StatOptions;

// ---- Participant table ----

constexpr int MAX_PARTICIPANTS = 1024;
static_assert(MAX_PARTICIPANTS <= BITMAP_BITS, "receiver numbers index the wire bitmaps");

// Why a receiver admitted to a transfer did not confirm its end, for the closing summary.
enum : int32_t {
    DEPARTURE_NONE = 0,
    DEPARTURE_LEFT = 1,       // it said it leaves
    DEPARTURE_DROPPED = 2,    // silent until its retries ran out
    DEPARTURE_UNFINISHED = 3, // still connected, but the stream did not reach its end
};

struct Participant {
    sockaddr_in address;   // as it arrived with the join request
    int32_t inUse;         // read by the return-channel reader while the sender thread writes
    uint32_t capabilities; // CAP_* bits the receiver announced
    int32_t departure;     // DEPARTURE_*; kept with the address once the slot is free
};

// Receivers refused at their join, remembered for the closing summary (the first few).
constexpr int REFUSALS_KEPT = 16;

// Buckets of the address index: four per slot keeps probe runs short at a full table.
constexpr int PARTICIPANT_INDEX_SIZE = 4 * MAX_PARTICIPANTS;
static_assert((PARTICIPANT_INDEX_SIZE & (PARTICIPANT_INDEX_SIZE - 1)) == 0, "a power of two");

struct ParticipantTable {
    int32_t nrParticipants;
    Participant slots[MAX_PARTICIPANTS];
    int32_t refusedCount; // distinct addresses refused, also beyond those kept
    sockaddr_in refused[REFUSALS_KEPT];
    // Open-addressing index from IPv4 address to slot: 0 empty, slot + 1, or PARTICIPANT_GONE
    // for a removed entry that later probes must step over.
    int16_t index[PARTICIPANT_INDEX_SIZE];
    int32_t goneEntries;
};

// A new, empty table owned by the caller (free with freeParticipantTable).
ParticipantTable* newParticipantTable();
void freeParticipantTable(ParticipantTable* table);
int countParticipants(const ParticipantTable* table);
int participantInUse(const ParticipantTable* table, int i);
uint32_t participantCapabilities(const ParticipantTable* table, int i);
sockaddr_in* participantAddress(ParticipantTable* table, int i);
// First slot in use with the same IPv4 address (ports are not compared), or -1. Constant time
// on average whatever the table holds; safe on the return-channel reader while the sender thread
// removes receivers.
[[nodiscard]] int lookupParticipant(const ParticipantTable* table, const sockaddr_in* addr);
// Admits a receiver (or finds it again); returns its slot or -1 when the table (or, with
// pointToPoint, slot 0) is taken. Prints "New connection from ..." for a new receiver.
[[nodiscard]] int addParticipant(ParticipantTable* table, const sockaddr_in* addr,
                                 uint32_t capabilities, int pointToPoint);
// Disconnects slot i (prints and logs "Disconnecting ..."); a free slot is left silently. Returns
// 0.
int removeParticipant(ParticipantTable* table, int i);
// Records why slot i, still in use, is about to be removed during the transfer (DEPARTURE_*).
// Called by the sender thread before removeParticipant; admission does not record departures.
void noteDeparture(ParticipantTable* table, int i, int32_t departure);
// Remembers a receiver whose join was refused; an address already remembered counts once.
void noteRefusal(ParticipantTable* table, const sockaddr_in* addr);
// Writes "[a,b,...]" (slots in use whose bit is clear in map) straight to standard error.
void printParticipantsNotIn(const ParticipantTable* table, const uint8_t map[BITMAP_BYTES]);

// ---- Admission ----

enum : int { ADMIT_ABORT = -1, ADMIT_WAIT = 0, ADMIT_START = 1 };

// Sends one message to `to`, sealed under the sender's key of the session in keyed mode. The
// platform's result. Main thread during admission, sender thread during the transfer.
// In keyed mode an announcement carries the stream's length (all ones when not known) and the
// sender's wall clock.
ssize_t sendMessage(const SenderConfig* config, int sock, const void* data, size_t len,
                    const sockaddr_in* to);
// An end-of-stream message: in keyed mode sealed with the stream's SHA-256 (32 bytes) after it;
// without a key, or a null digest, as sendMessage. Sender thread.
ssize_t sendEndOfStream(const SenderConfig* config, int sock, const void* data, size_t len,
                        const uint8_t* digest, const sockaddr_in* to);

// ---- Keyed mode: what the sender tells beyond the plain protocol ----

// Keyed mode: notes the stream's length for the announcements when the source is a regular file
// or a block device read without a filter. Main thread, at the start of an admission.
void settleStreamLength(SenderConfig* c, const SourceSpec* source);
// Keyed mode: makes the session's abort messages for every reason, aims them at the control
// address from `sock`, and arms them; the first time, SIGINT, SIGTERM and SIGHUP (where they
// have their default action) and exit() get handlers that send the abort before the process
// ends. Main thread, after the session is new, before any engine thread exists.
void armKeyedAbort(const SenderConfig* c, int sock);
// Adds the transfer's data address (once it is settled) to where the abort goes.
void addKeyedAbortTarget(const SenderConfig* c);
// Sends the armed abort with the reason (SEAL_ABORT_*), a few times, and disarms it; nothing
// when not armed. Async-signal-safe; any thread.
void sendKeyedAbort(uint8_t reason);
// The stream reached its end, or the transfer never began: nothing is sent on the way out.
void disarmKeyedAbort();

// Builds and sends one announcement (MSG_REHELLO when streaming) to the control address, paced
// by the governors. A failed send is ignored.
void emitHello(const SenderConfig* config, int sock, int streaming);

// What the closing summary of a transfer tells.
struct TransferSummary {
    int round;         // transfer number in daemon mode, 0 otherwise
    bool async;        // no return channel: nobody confirms
    bool delivered;    // the end of the stream reached every receiver still connected
    int admitted;      // receivers at the start of the transfer
    int confirmed;     // receivers that confirmed the end of the stream
    uint64_t bytes;    // stream bytes sent and confirmed
    int64_t elapsedUs; // from the start of sending to its end
};

// At the end of the sending, before the receivers still connected are disconnected: counts them
// as confirmed when the stream was delivered, else marks them DEPARTURE_UNFINISHED.
void settleConfirmations(TransferSummary* summary, ParticipantTable* table);
// Prints the closing summary of a transfer, after its last line: bytes, time, average rate,
// receivers that confirmed out of those admitted, then each one that did not, with its address
// and why (the table's departures and refusals).
void printTransferSummary(const TransferSummary* summary, const ParticipantTable* table);

constexpr int ADMISSION_SOCKETS = 3;

// What one transfer of a run hands on to the next.
struct Session {
    bool daemon;        // transfers repeat for ever
    bool keyboardEnded; // daemon mode found no keyboard, or met its end: no console any more
    int round;          // transfers begun, in daemon mode
};

// State of one admission, owned by the caller for the whole transfer; zero-initialise with {}
// and set `session` before admitReceivers.
struct Admission {
    Session* session;
    int socks[ADMISSION_SOCKETS]; // slot 0: control socket; then the listeners; -1 = empty
    int nSocks;
    ParticipantTable* table;
    Console* console;
    bool waitConditions;
    int64_t firstConnection; // monotonic seconds; 0 = no receiver seen yet
    int helloCount;
    int64_t passStart;
    int keyPressed;
    int outcome;
    int64_t setUpAt; // monotonic seconds when the first announcement went out
    bool joinedOnce; // some receiver has joined in this admission
    bool hintGiven;  // the operator was told that no receiver came
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> buffer;
    // Keyed mode and --allow (keyed.cpp).
    uint64_t party;                          // keyed mode: who sent the message in `buffer`
    uint8_t challenge[SEAL_CHALLENGE_BYTES]; // keyed mode: the challenge of the join in `buffer`
    uint64_t plainJoins;                     // keyed mode: joins that came without an envelope
    uint64_t refusedJoins;                   // joins from outside --allow
    uint32_t told[64];                       // addresses already named in a refusal line
    int toldCount;
    int64_t nextHelloAnswerMs; // keyed: joins of another session get the announcement
    // Keyed mode or --allow: a datagram that is dropped must not restart the wait for the start
    // conditions, or a stranger's stream of datagrams would hold the start off for ever. The end
    // of the current wait (milliseconds, monotonic), 0 for none; `dropped` marks a dropped one.
    int64_t waitUntilMs;
    bool dropped;
};

// Picks the interface, opens the sockets, announces the sender and admits receivers until a start
// condition holds or the admission is abandoned; returns ADMIT_START or ADMIT_ABORT (never
// ADMIT_WAIT). Sets config->netIf to a new interface description that the caller frees. On
// ADMIT_START the control socket stays open in socks[0] and the table in `table` (release both
// with releaseAdmission); otherwise both are already released. Blocks on the network and the
// keyboard; the process can end inside it (key q, fatal set-up errors).
int admitReceivers(Admission* a, const SourceSpec* source, SenderConfig* config,
                   const char* interfaceName);

// The summary lines of a transfer, after its end: what keyed mode ignored, what --allow refused.
void reportRefusals(const Admission* a, const SenderConfig* c);

// Frees the participant table and closes the control socket of an admission that ended with
// ADMIT_START, at the end of its transfer; leaves both fields empty (null, -1).
void releaseAdmission(Admission* a);
