// Receivers: the participant table, receiver admission with the sender's announcements, and the
// sender's envelope layer for control messages (envelope.cpp).
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include <array>

#include "log/log.h"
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
    DEPARTURE_CONFIRMED = 4,  // it confirmed the end of the stream
    DEPARTURE_DECLINED = 5,   // it said it will not take part (keyed: a decline, `declined`)
    DEPARTURE_REJECTED = 6,   // keyed: its copy failed its own SHA-256 check
};

// What a keyed receiver's decline said: the reason (SEAL_DECLINE_* in seal.h, byte 0 of the
// trailer) with its two values.
struct Decline {
    uint8_t reason; // SEAL_DECLINE_*, or any other byte a receiver sent
    uint64_t a, b;
};
// Writes what the decline says ("52 MB free, the stream is 200 MB") into text; only numbers of
// the peer's are formatted, never its bytes.
const char* formatDecline(const Decline* d, char* text, size_t size);

// The addresses told something of one kind (a line, an answer) and when: each is told at most
// once per interval, so that a flood of datagrams does not become a flood of lines or answers.
// One thread at a time. Zero-initialise.
constexpr int ADDRESS_LIMIT_ROOM = 64;
struct AddressLimit {
    int count;
    uint32_t address[ADDRESS_LIMIT_ROOM]; // network byte order
    int64_t lastMs[ADDRESS_LIMIT_ROOM];   // monotonic; INT64_MIN: said, never again
};
// True when `from` may be told now (everyMs since the last time; everyMs < 0: only once), and
// then records it.
bool addressLimitTake(AddressLimit* l, const sockaddr_in* from, int64_t nowMs, int64_t everyMs);

struct Participant {
    sockaddr_in address;   // as it arrived with the join request
    int32_t inUse;         // read by the return-channel reader while the sender thread writes
    uint32_t capabilities; // CAP_* bits the receiver announced
    int32_t departure;     // DEPARTURE_*; kept with the address once the slot is free
    Decline declined;      // DEPARTURE_DECLINED, DEPARTURE_REJECTED: what it said
};

// Why a receiver never got a slot.
enum : int32_t {
    REFUSED_FULL = 0,     // the table was full, or point-to-point went to another receiver
    REFUSED_ALLOW = 1,    // not in --allow
    REFUSED_DECLINED = 2, // keyed: it declined before it joined (`declined` says why)
};
struct Refusal {
    sockaddr_in address;
    int32_t why; // REFUSED_*
    Decline declined;
};

// Receivers refused at their join or declining before it, remembered for the closing summary
// (the first few), and the addresses counted so that a receiver that joins again and again is
// counted once (beyond that many, the count stops growing).
constexpr int REFUSALS_KEPT = 64;
constexpr int REFUSALS_COUNTED = 1024;

// Buckets of the address index: four per slot keeps probe runs short at a full table.
constexpr int PARTICIPANT_INDEX_SIZE = 4 * MAX_PARTICIPANTS;
static_assert((PARTICIPANT_INDEX_SIZE & (PARTICIPANT_INDEX_SIZE - 1)) == 0, "a power of two");

struct ParticipantTable {
    int32_t nrParticipants;
    Participant slots[MAX_PARTICIPANTS];
    int32_t refusedCount; // distinct addresses refused, also beyond those kept
    Refusal refused[REFUSALS_KEPT];
    uint32_t refusedAddresses[REFUSALS_COUNTED]; // network byte order, refusedCount of them
    // Open-addressing index from IPv4 address to slot: 0 empty, slot + 1, or PARTICIPANT_GONE
    // for a removed entry that later probes must step over.
    int16_t index[PARTICIPANT_INDEX_SIZE];
    int32_t goneEntries;
    // Refusal replies to refused addresses: admission's main thread, then the reader alone.
    AddressLimit refusalAnswers;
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
// The JSON "drop" event (why "left") of a receiver that left during admission. Main thread.
void jsonAdmissionLeave(const ParticipantTable* table, int slot);
// The JSON name of a REFUSED_* reason: "full", "allow" or "declined".
const char* jsonRefusalWhy(int32_t why);
// Remembers a receiver whose join was refused (REFUSED_*), or that declined before it joined (then
// with `declined`); an address already remembered counts once, and keeps its first why.
void noteRefusal(ParticipantTable* table, const sockaddr_in* addr, int32_t why,
                 const Decline* declined = nullptr);
// True when the address was refused for not being in --allow. Safe on the return-channel reader:
// refusals are noted only during admission.
bool refusedByAllow(const ParticipantTable* table, const sockaddr_in* addr);
// Slot i, in use, said it declines (or, reason SEAL_DECLINE_DIGEST, that its copy failed its
// check): prints the line that says so, records it, and removes the slot.
void removeDeclined(ParticipantTable* table, int i, const Decline* d);
// Reads the trailer of a decline (a plain leave message, then reason, three zero bytes, two
// big-endian 64-bit values) from plain; false when it is not one.
bool readDecline(std::span<const uint8_t> plain, Decline* d);
// The join reply that refuses a receiver: number -1, and capability word 0 for a refusal by
// --allow (a full table's refusal carries the sender's word, never 0).
void writeRefusal(std::span<uint8_t, JOIN_REPLY_SIZE> out, const SenderConfig* c, int32_t why);
// The return-channel reader's refusal answers, once a second per address.
constexpr int64_t REFUSAL_EVERY_MS = 1000;
// Writes "[a,b,...]" (slots in use whose bit is clear in map) straight to standard error.
void printParticipantsNotIn(const ParticipantTable* table, const uint8_t map[BITMAP_BYTES]);

// ---- Admission ----

enum : int { ADMIT_ABORT = -1, ADMIT_WAIT = 0, ADMIT_START = 1 };

// ---- The sender's envelope layer (envelope.cpp) ----
// Every control message leaves the sender through one of these. `seal` is the sender's layer in
// keyed mode (its own key of the session seals, and its counter advances), null for plain
// messages. Main thread during admission, sender thread during the transfer; never both at once.

// Sends one message of the plain protocol to `to`, sealed in keyed mode (announcements go
// through sendAnnouncement). The message's length when it went out, else -1: the platform's
// result, or in keyed mode a message too long for an acknowledgement request with a digest, or
// a library failure.
ssize_t sendMessage(SealSender* seal, int sock, const void* data, size_t len,
                    const sockaddr_in* to);
// An announcement, as sendMessage; in keyed mode sealed with the stream's length (`length`,
// SEAL_LENGTH_UNKNOWN when not known) and the sender's wall clock after it.
ssize_t sendAnnouncement(SealSender* seal, uint64_t length, int sock, const void* data, size_t len,
                         const sockaddr_in* to);
// An end-of-stream message, as sendMessage; in keyed mode sealed with the stream's SHA-256
// (SEAL_DIGEST_BYTES) after it, unless digest is null. Sender thread.
ssize_t sendEndOfStream(SealSender* seal, int sock, const void* data, size_t len,
                        const uint8_t* digest, const sockaddr_in* to);

// ---- Keyed mode: what the sender tells beyond the plain protocol ----

// Keyed mode: notes the stream's length for the announcements (c->inputLengthKnown, inputLength)
// when the source is a regular file or a block device read without a filter. Main thread, at the
// start of an admission.
void settleStreamLength(SenderConfig* c, const SourceSpec* source);
// Keyed mode: makes the session's abort messages for every reason, aims them at the control
// address from `sock`, and arms them; the first time, SIGINT, SIGTERM and SIGHUP (where they
// have their default action) and exit() get handlers that send the abort before the process
// ends. Main thread, after the session is new, before any engine thread exists.
void armKeyedAbort(const SenderConfig* c, int sock);
// Called from the handler of an ending signal, after the keyed abort went out, in place of
// ending the process: async-signal-safe, and the process must then end by that signal.
using EndingSignalHook = void (*)(int sig);
// Installs the handlers of SIGINT, SIGTERM and SIGHUP (where they have their default action) and
// exit() as armKeyedAbort does, in plain mode too, and has them call `hook` (null: end at once).
// Main thread, before any engine thread exists.
void handleEndingSignals(EndingSignalHook hook);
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

constexpr int ADMISSION_SOCKETS = 3;

// What one transfer of a run hands on to the next.
struct Session {
    bool daemon;        // transfers repeat for ever
    bool keyboardEnded; // daemon mode found no keyboard, or met its end: no console any more
    int round;          // transfers begun, in daemon mode
    RateLimit dropLine; // keyed mode: the line about datagrams that do not open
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
    const char* startedBy; // what ended an admission with ADMIT_START, for the JSON "transfer"
    int64_t setUpAt;       // monotonic seconds when the first announcement went out
    bool joinedOnce;       // some receiver has joined in this admission
    bool hintGiven;        // the operator was told that no receiver came
    std::array<uint8_t, RECEIVE_BUFFER_SIZE> buffer;
    // Keyed mode and --allow (keyed.cpp).
    uint64_t party; // keyed mode: who sent the message in `buffer`
    uint8_t kind;   // the envelope kind `buffer` came in (SEAL_KIND_MESSAGE when plain)
    uint8_t challenge[SEAL_CHALLENGE_BYTES]; // keyed mode: the challenge of the join in `buffer`
    uint64_t plainJoins;                     // keyed mode: joins that came without an envelope
    uint64_t refusedJoins;                   // joins from outside --allow
    uint32_t told[64];                       // addresses already named in a refusal line
    int toldCount;
    AddressLimit unexpected;   // "Unexpected command" lines, once a second per address
    AddressLimit keyedJoins;   // plain sender: receivers with a key, named once
    AddressLimit wrongKey;     // keyed sender: datagrams that do not open, named once per address
    AddressLimit declines;     // keyed sender: receivers that declined before joining, told once
    int64_t nextHelloAnswerMs; // keyed: joins of another session get the announcement
    // A datagram that is dropped (or that is neither a join, a leave nor a start) must not
    // restart the wait for the start conditions, or a stranger's stream of datagrams would hold
    // the start off for ever. The end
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
