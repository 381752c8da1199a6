// Receivers and one whole transfer: the participant table, receiver admission with the sender's
// announcements, and the orchestration of the transfer.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/types.h>

#include "protocol/protocol.h"

struct SenderConfig;
struct SourceSpec;
struct StatOptions;

// ---- Participant table ----

constexpr int MAX_PARTICIPANTS = 1024;
static_assert(MAX_PARTICIPANTS <= BITMAP_BITS, "receiver numbers index the wire bitmaps");

struct Participant {
    sockaddr_in address;   // as it arrived with the join request
    int32_t inUse;         // read by the return-channel reader while the sender thread writes
    uint32_t capabilities; // CAP_* bits the receiver announced
};

// Buckets of the address index: four per slot keeps probe runs short at a full table.
constexpr int PARTICIPANT_INDEX_SIZE = 4 * MAX_PARTICIPANTS;
static_assert((PARTICIPANT_INDEX_SIZE & (PARTICIPANT_INDEX_SIZE - 1)) == 0, "a power of two");

struct ParticipantTable {
    int32_t nrParticipants;
    Participant slots[MAX_PARTICIPANTS];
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
// Writes "[a,b,...]" (slots in use whose bit is clear in map) straight to standard error.
void printParticipantsNotIn(const ParticipantTable* table, const uint8_t map[BITMAP_BYTES]);

// ---- Admission and transfer ----

enum : int { ADMIT_ABORT = -1, ADMIT_WAIT = 0, ADMIT_START = 1 };

// Sends one message to `to`, sealed under the sender's key of the session in keyed mode. The
// platform's result. Main thread during admission, sender thread during the transfer.
ssize_t sendMessage(const SenderConfig* config, int sock, const void* data, size_t len,
                    const sockaddr_in* to);

// Builds and sends one announcement (MSG_REHELLO when streaming) to the control address, paced
// by the governors. A failed send is ignored.
void emitHello(const SenderConfig* config, int sock, int streaming);

// Runs one transfer with the given records. Returns 0 for a delivered stream and for an
// admission that ended without a transfer; 1 when the stream did not reach its end (the filter
// failed, or no receiver was left). Sets config->netIf to a new interface description that the
// caller frees, and may change other fields of `config` (addresses, capabilities, flags...).
int runTransfer(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
                const char* interfaceName);

// Daemon mode: transfers one after another for ever, each from the settings `config` holds at
// the call (what a transfer changes is undone before the next; each transfer's interface
// description is freed). There, an end of input on the keyboard stops watching it instead of
// starting a transfer (as does a keyboard that cannot be had), and successive transfers start at
// least one second apart, so that no path repeats without waiting. Ends only through an exit
// elsewhere (fatal message, key q, signal).
[[noreturn]] void runDaemon(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
                            const char* interfaceName);
