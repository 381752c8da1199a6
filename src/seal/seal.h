// Keyed mode: the pre-shared key file, per-party keys derived with HKDF-SHA256, AES-256-GCM
// envelopes sealed and opened in place, replay windows, and the bookkeeping of both programs'
// envelope layers. docs/keyed-mode.md gives the envelope layout and the derivation. Nothing here
// sends or receives: the programs' own envelope layers do the I/O.
//
// One result convention for every call that can fail: a call that produces bytes returns their
// length as ssize_t, -1 on failure; a call that only succeeds or fails returns 0 or -1; a call
// that makes a record returns it, or null on failure. The envelope layers' opens return
// SEAL_OPENED (0), SEAL_CANDIDATE (1) or a negative SEAL_* that says why nothing is to be done.
// Every such call is [[nodiscard]]; what each -1 or null means is stated at its declaration.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <span>

struct evp_cipher_ctx_st;

constexpr size_t SEAL_KEY_BYTES = 32;
// First byte of every envelope: no plain message starts with it (their first byte is 0x00 or
// 0x05), so one byte tells a sealed datagram from a plain one.
constexpr uint8_t SEAL_MARKER = 0xB7;
constexpr uint8_t SEAL_VERSION = 1;
// What the envelope carries. The other kinds exist only inside keyed sessions: what the plain
// protocol has no room for. Other values are dropped.
enum : uint8_t {
    SEAL_KIND_MESSAGE = 0, // a message of the plain protocol
    // Once an announcement with the length alone: a recording of one must not be taken for a
    // live announcement, so the number is never used again.
    SEAL_KIND_RETIRED = 1,
    SEAL_KIND_END = 2,   // an end-of-stream request, then the stream's SHA-256 (32 bytes)
    SEAL_KIND_ABORT = 3, // the sender stopped before the end: one byte, SEAL_ABORT_*
    SEAL_KIND_JOIN = 4,  // a join, then the receiver's challenge (16 bytes)
    SEAL_KIND_REPLY = 5, // a join reply, then the challenge of the join it answers
    // An announcement, then the stream's length (8 bytes, SEAL_LENGTH_UNKNOWN when not known)
    // and the sender's wall clock when it sealed it (8 bytes, ms since the Unix epoch).
    SEAL_KIND_ANNOUNCE = 6,
    // A receiver will not take part, or its copy failed its check: the plain leave message, then
    // SEAL_DECLINE_BYTES (reason, three zero bytes, two big-endian 64-bit values). Sealed under
    // the receiver's party key of the session it declines, without a challenge.
    SEAL_KIND_DECLINE = 7,
};
constexpr size_t SEAL_LENGTH_BYTES = 8;
constexpr size_t SEAL_CLOCK_BYTES = 8;
constexpr size_t SEAL_CHALLENGE_BYTES = 16;
constexpr uint64_t SEAL_LENGTH_UNKNOWN = ~uint64_t(0);
constexpr size_t SEAL_DIGEST_BYTES = 32;
constexpr size_t SEAL_DECLINE_BYTES = 20;
// Why a receiver declines (byte 0 of the decline's trailer).
enum : uint8_t {
    SEAL_DECLINE_NO_ROOM = 1, // A: bytes the output can take, B: the stream's bytes
    SEAL_DECLINE_OUTPUT = 2,  // its output cannot be opened; A: errno
    SEAL_DECLINE_DIGEST = 3,  // its copy failed its --sha256 check (sent before its leave)
};

// Why a sender stopped before the end of the stream (the byte of SEAL_KIND_ABORT).
enum : uint8_t {
    SEAL_ABORT_FAILED = 0,      // a fatal error
    SEAL_ABORT_INTERRUPTED = 1, // SIGINT
    SEAL_ABORT_TERMINATED = 2,  // SIGTERM or SIGHUP
    SEAL_ABORT_KEY_Q = 3,       // the operator's key q
    SEAL_ABORT_FILTER = 4,      // the filter command failed
    SEAL_ABORT_READ_ERROR = 5,  // the input could not be read
    SEAL_ABORT_NO_RECEIVER = 6, // no receiver was left
    SEAL_ABORT_INPUT_SHORT = 7, // the input ended before its known length
    SEAL_ABORT_REASONS = 8,
};
// The reason as the receivers say it ("interrupted"); any byte gives a text.
const char* sealAbortText(uint8_t reason);
// marker, version, kind, reserved, session id (8), party id (8), nonce counter (8).
constexpr size_t SEAL_HEADER_SIZE = 28;
constexpr size_t SEAL_TAG_SIZE = 16;
constexpr size_t SEAL_OVERHEAD = SEAL_HEADER_SIZE + SEAL_TAG_SIZE;
// The sender's party id; receivers draw theirs at random and never use 0.
constexpr uint64_t SEAL_SENDER_PARTY = 0;
// The largest UDP payload that still fits one 1500-byte-MTU IPv4 packet (1500 - 20 - 8).
constexpr size_t SEAL_MTU_PAYLOAD = 1472;

// ---- Key file and randomness ----

// Reads the key file: a regular file (a symbolic link to one is followed) owned by the user
// running the program, open to nobody else, holding one line of 64 hex digits that are not one
// byte repeated. Never blocks (a named pipe is refused, not waited on). Returns 0, or -1 with
// why (one line naming the file and the fix) in `why`.
[[nodiscard]] int sealLoadKeyFile(const char* path, uint8_t key[SEAL_KEY_BYTES], char* why,
                                  size_t whySize);
// Writes a fresh key from the kernel's random source to a new file of mode 0600; an existing
// file is never replaced, and a key of one byte repeated is never written. Returns 0, or -1 with
// why in `why`.
[[nodiscard]] int sealCreateKeyFile(const char* path, char* why, size_t whySize);
// Fills out with bytes from the kernel's random source; -1 with errno when it fails.
[[nodiscard]] int sealRandom(void* out, size_t len);
// Overwrites a key's bytes so that no compiler drops the write (libcrypto's cleanse), and the
// vector registers a copy of them may have gone through: for every copy of a key a caller held
// once the seal layer has taken its own.
void sealWipe(void* p, size_t len);

// ---- One sealing key ----

// The key of one party in one session, for sealing or for opening, with the nonce counter of the
// sealing side. Zero-initialise; one thread at a time.
struct SealKey {
    evp_cipher_ctx_st* ctx;
    bool opening;
    uint64_t session;
    uint64_t party;
    uint64_t counter; // next nonce; never repeats under this key
};

// HKDF-SHA256 of the pre-shared key, salted with the session id, for the party; loads it into
// k for sealing or for opening, keeping k's context and its counter (so that a party's counter
// never goes back, whatever key it seals under). The extract step of the last few (key,
// session) pairs is kept process-wide, so a derivation under a kept pair costs one HMAC and a
// re-keying; any thread may call it. Returns 0, or -1 when the library fails (k then holds no
// key: its context is freed).
[[nodiscard]] int sealKeyDerive(SealKey* k, const uint8_t psk[SEAL_KEY_BYTES], uint64_t session,
                                uint64_t party, bool opening);
void sealKeyFree(SealKey* k);

// The bytes of `count` buffers, taken as one message of the kind, sealed into out (room for
// their length plus SEAL_OVERHEAD); the copy is the encryption. k must be a sealing key; its
// counter advances even on failure, so no nonce is ever used twice. Returns the envelope's length,
// or -1 when the library fails (out then holds no envelope).
[[nodiscard]] ssize_t sealGatheredKind(SealKey* k, uint8_t kind, const iovec* pieces, int count,
                                       uint8_t* out);
// A message of the plain protocol from gathered buffers, as sealGatheredKind.
[[nodiscard]] inline ssize_t sealGathered(SealKey* k, const iovec* pieces, int count,
                                          uint8_t* out) {
    return sealGatheredKind(k, SEAL_KIND_MESSAGE, pieces, count, out);
}
// A message of the plain protocol from one buffer, as sealGatheredKind.
[[nodiscard]] inline ssize_t sealMessage(SealKey* k, const void* plain, size_t len, uint8_t* out) {
    iovec piece{const_cast<void*>(plain), len};
    return sealGathered(k, &piece, 1, out);
}

// ---- Sealing on other threads ----
// A sending thread that hands its sealing to other threads reserves the counters in the order it
// sends, and each of those threads seals with a cipher context of its own under the same key.

// Reserves n consecutive counters of the sealing key k and returns the first: k's own seals go on
// after them, so no nonce repeats under the key. The thread that seals with k.
[[nodiscard]] uint64_t sealReserveCounters(SealKey* k, uint64_t n);
// A cipher context of its own, keyed as k (a sealing key with its key loaded), for a thread that
// seals under k's key with sealGatheredAt: keyed once, so that a seal sets only its nonce. It
// keeps the key k held when copied (a later derivation into k does not change it). Null when
// the library fails. Free it with sealContextFree (null is ignored), which wipes the key.
[[nodiscard]] evp_cipher_ctx_st* sealContextCopy(const SealKey* k);
void sealContextFree(evp_cipher_ctx_st* ctx);
// sealGatheredKind at a counter the caller reserved (sealReserveCounters) and with ctx, k's
// context or a copy of it: k itself is only read (session and party), so threads that each hold
// a copy may seal under one key at once. Each reserved counter is used once. Returns the
// envelope's length, or -1 when the library fails (out then holds no envelope).
[[nodiscard]] ssize_t sealGatheredAt(const SealKey* k, evp_cipher_ctx_st* ctx, uint8_t kind,
                                     uint64_t counter, const iovec* pieces, int count,
                                     uint8_t* out);

struct SealHeader {
    uint8_t kind;
    uint64_t session;
    uint64_t party;
    uint64_t counter;
};
// True when msg starts like an envelope of this version and is long enough for one (h then
// holds its header); false for anything else, h then undefined.
[[nodiscard]] bool sealReadHeader(std::span<const uint8_t> msg, SealHeader* h);
inline bool sealLooksSealed(std::span<const uint8_t> msg) {
    return !msg.empty() && msg[0] == SEAL_MARKER;
}
// A copy of the key `from` in `to`, with a cipher context of its own (to's, re-used when it has
// one), so that another thread can open with it while `from` stays in use. Only for opening keys:
// a sealing copy would repeat the counter's nonces. Returns 0, or -1 when the library fails (to
// then holds no key).
[[nodiscard]] int sealKeyCopy(SealKey* to, const SealKey* from);
// Checks and decrypts the envelope in place with k, the key of the party and session its header
// names. Returns the message's length (it starts at msg + SEAL_HEADER_SIZE), or -1 when it does
// not open (altered, forged or sealed under another key).
[[nodiscard]] ssize_t sealOpen(SealKey* k, std::span<uint8_t> msg);

// ---- Replay window ----

constexpr int SEAL_WINDOW_BITS = 1024;
// Counters accepted from one peer: the highest one and the SEAL_WINDOW_BITS below it. Older
// counters count as seen, so a datagram is accepted at most once.
struct ReplayWindow {
    bool any;
    uint64_t highest;
    uint64_t bits[SEAL_WINDOW_BITS / 64];
};
// True when counter has not been accepted yet and is not too old; nothing changes.
bool sealReplayFresh(const ReplayWindow* w, uint64_t counter);
// Records counter as accepted.
void sealReplayAccept(ReplayWindow* w, uint64_t counter);

// ---- What was dropped ----

// Datagrams that were not accepted, by reason. Written by the thread that receives, read for the
// summary after it stopped.
struct SealCounts {
    std::atomic<uint64_t> unopened;     // forged, altered, wrong key, or not an envelope
    std::atomic<uint64_t> replayed;     // already accepted once, or a reply to another join
    std::atomic<uint64_t> otherSession; // authentic but of another session
    std::atomic<uint64_t> plain;        // plain messages where only envelopes are accepted
};
// Every datagram counted, whatever the reason.
uint64_t sealDropped(const SealCounts* c);

// ---- The sender's envelope layer ----

constexpr int SEAL_MAX_SLOTS = 1024;
constexpr int SEAL_MAX_PEERS = 2048;

struct SealPeer {
    SealKey key; // receiver party's key of the current session
    ReplayWindow window;
};

// The last join reply sealed for a participant slot, kept so that the return-channel reader can
// send it again, unchanged, when the receiver's join comes again with the same challenge (its
// first copy was lost): the reader never seals.
constexpr size_t SEAL_REPLY_ENVELOPE = 32 + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD;
struct SealKeptReply {
    uint16_t length; // 0: none
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    uint8_t envelope[SEAL_REPLY_ENVELOPE];
};

// The sender's keys of one session: its own sealing key and, for every receiver party that was
// admitted, the key that opens its messages and its replay window. Admission fills it on the
// main thread; during the transfer the sender thread seals and the return-channel reader opens,
// each with keys the other does not touch. Keys and counters only: what the announcements carry
// about the stream belongs to the sender's configuration.
struct SealSender {
    uint8_t* psk; // SEAL_KEY_BYTES in the key memory (out of core dumps), wiped when freed
    SealKey own;
    int peerCount;
    SealPeer* peers;                  // SEAL_MAX_PEERS, allocated with the record
    int16_t slotPeer[SEAL_MAX_SLOTS]; // peer of each participant slot, -1 none
    // Peers by party id, open addressing (-1 empty): a forged envelope naming a party nobody
    // admitted costs a probe or two, not a walk through every peer.
    int16_t peerByParty[2 * SEAL_MAX_PEERS];
    SealKey probe;          // for joins of parties not seen yet
    SealKeptReply* replies; // SEAL_MAX_SLOTS, allocated with the record
    // Seals only the abort messages, made ahead at the start of each session, with counters from
    // SEAL_ABORT_COUNTER on: the other sealing key's counter never gets there, so no nonce repeats
    // under the sender's key of the session.
    SealKey abortKey;
    SealCounts counts;
};

constexpr uint64_t SEAL_ABORT_COUNTER = uint64_t(1) << 63;

// A new layer for the key, with no session yet (sealSenderNewSession makes one). Never null:
// memory exhaustion ends the process with the allocation helper's message.
[[nodiscard]] SealSender* sealSenderNew(const uint8_t psk[SEAL_KEY_BYTES]);
// Wipes the layer's copy of the pre-shared key, the extracts kept for it and its keys, and frees
// the layer; null is ignored.
void sealSenderFree(SealSender* s);
// A fresh random session: new own key and abort key, no peers. Returns 0, or -1 when randomness
// or the library fails (no message is sealed under the layer's keys until a call succeeds).
[[nodiscard]] int sealSenderNewSession(SealSender* s);
uint64_t sealSenderSession(const SealSender* s);

// Result of opening a datagram on the sender.
enum : int {
    SEAL_OPENED = 0,   // authentic, fresh, of this session: the message is at *plain
    SEAL_DROPPED = -1, // counted; nothing to do
    // An authentic join of the discovery session (0): the receiver needs the announcement.
    SEAL_OLD_SESSION = -2,
};
// Opens a message during admission (main thread). Envelopes of sessions other than the current
// one and 0 are counted and dropped from their header, before any key is derived. A join counts
// only as SEAL_KIND_JOIN: its challenge goes to `challenge` and *plain is the plain join; a join
// sealed as a plain message is counted with the plain ones and dropped. On SEAL_OPENED *party
// tells who sent it; the caller binds the slot it admits it to with sealSenderBind. With `kind`
// given, a decline (SEAL_KIND_DECLINE, of the current session only) opens as a join does, and
// *kind tells which kind opened; without it declines are dropped.
[[nodiscard]] int sealSenderOpenJoin(SealSender* s, std::span<uint8_t> msg,
                                     std::span<uint8_t>* plain, uint64_t* party,
                                     uint8_t challenge[SEAL_CHALLENGE_BYTES],
                                     uint8_t* kind = nullptr);
// Binds a participant slot to the party whose join it admitted (-1 party unknown: unbinds).
void sealSenderBind(SealSender* s, int slot, uint64_t party);
// True when the slot was bound to the party.
bool sealSenderSpeaksFor(const SealSender* s, int slot, uint64_t party);
// Opens a message from the receiver in the slot (admission or return-channel reader). A join
// (SEAL_KIND_JOIN) is taken only when `challenge` is given, which then receives its challenge.
// A decline is taken only when `kind` is given, which then receives the kind that opened.
// SEAL_OPENED with the message at *plain, or SEAL_DROPPED (counted).
[[nodiscard]] int sealSenderOpenFrom(SealSender* s, int slot, std::span<uint8_t> msg,
                                     std::span<uint8_t>* plain, uint8_t* challenge = nullptr,
                                     uint8_t* kind = nullptr);
// Seals the join reply as SEAL_KIND_REPLY with the challenge of the join it answers after it into
// out; for a slot (>= 0) the envelope is kept for sealSenderKeptReply. Main thread, during
// admission. Returns the envelope's length, or -1 when the reply is too long for
// SEAL_REPLY_ENVELOPE or the library fails (nothing is kept then).
[[nodiscard]] ssize_t sealSenderSealReply(SealSender* s, int slot, const void* reply, size_t len,
                                          const uint8_t challenge[SEAL_CHALLENGE_BYTES],
                                          uint8_t out[SEAL_REPLY_ENVELOPE]);
// The envelope kept for the slot when it echoes `challenge` (its length in *len), else null.
// Read by the return-channel reader; written only before the transfer's threads start.
[[nodiscard]] const uint8_t* sealSenderKeptReply(const SealSender* s, int slot,
                                                 const uint8_t challenge[SEAL_CHALLENGE_BYTES],
                                                 size_t* len);

// ---- The receiver's envelope layer ----

// A session heard announced but not followed: this receiver joins it with a challenge of its
// own, and follows it only once a reply echoes that challenge.
constexpr int SEAL_CANDIDATES = 4;
struct SealCandidate {
    bool used;
    uint64_t session;
    uint32_t address; // the last announcer, network byte order
    uint64_t added;   // order of arrival: the oldest is replaced first
    uint64_t streamLength;
    uint8_t challenge[SEAL_CHALLENGE_BYTES];
    SealKey key; // opens the sender's messages of the session
    ReplayWindow window;
};

// The receiver's party and the session it follows: the sender's key and replay window, and its
// own sealing key. The receiving thread only.
struct SealReceiver {
    uint8_t* psk; // SEAL_KEY_BYTES in the key memory (out of core dumps), wiped when freed
    uint64_t party;
    bool haveSession;
    uint64_t session;
    SealKey sender;
    ReplayWindow window;
    uint8_t challenge[SEAL_CHALLENGE_BYTES]; // of the joins of the followed session
    uint64_t streamLength; // announced by the followed session's sender, SEAL_LENGTH_UNKNOWN
    SealCandidate candidates[SEAL_CANDIDATES];
    uint64_t candidatesAdded;
    uint8_t discoveryChallenge[SEAL_CHALLENGE_BYTES]; // of the joins under session 0
    SealKey own;
    SealKey probe;
    SealCounts counts;
};

// What an envelope of a keyed-only kind told besides its plain message.
struct SealExtra {
    uint8_t kind;                      // SEAL_KIND_*
    uint64_t session;                  // the envelope's
    uint64_t streamLength;             // SEAL_KIND_ANNOUNCE (SEAL_LENGTH_UNKNOWN: not known)
    uint64_t clockMs;                  // SEAL_KIND_ANNOUNCE: the sender's clock
    uint8_t digest[SEAL_DIGEST_BYTES]; // SEAL_KIND_END
    uint8_t abortReason;               // SEAL_KIND_ABORT (its plain message is empty)
    bool committed; // SEAL_KIND_REPLY: this reply made its session the followed one
};

// sealReceiverOpen's result for an authentic announcement of a session not followed: it is now
// a candidate (the plain announcement and what it adds are given as for SEAL_OPENED).
constexpr int SEAL_CANDIDATE = 1;

// A new layer for the key with a random party id and discovery challenge, following no session.
// Null when the kernel's random source fails (nothing is allocated then); memory exhaustion ends
// the process with the allocation helper's message.
[[nodiscard]] SealReceiver* sealReceiverNew(const uint8_t psk[SEAL_KEY_BYTES]);
// Wipes the layer's copy of the pre-shared key, the extracts kept for it and its keys, and frees
// the layer; null is ignored.
void sealReceiverFree(SealReceiver* s);
// Opens a datagram from a sender in place. Only while mayFollow (the receiver is not in a
// transfer) does another session count: its authentic announcement (from `from`, network byte
// order) makes it a candidate (SEAL_CANDIDATE), and a join reply of a candidate that echoes this
// receiver's challenge makes it the followed session (SEAL_OPENED, extra->committed). A join
// reply is taken only with the echo of this receiver's join of its session, and announcements
// and replies only as their keyed kinds. Returns SEAL_OPENED or SEAL_CANDIDATE with the plain
// message in *plain (empty for an abort) and what a keyed-only kind adds in *extra, or
// SEAL_DROPPED (counted).
[[nodiscard]] int sealReceiverOpen(SealReceiver* s, std::span<uint8_t> msg, bool mayFollow,
                                   std::span<uint8_t>* plain, SealExtra* extra = nullptr,
                                   uint32_t from = 0);
// The receiving thread's first look at a datagram, from its header alone: true when it is a
// message of the plain protocol (SEAL_KIND_MESSAGE) from the sender of the followed session with
// a counter the replay window has not taken. Such a datagram may be opened by another thread,
// with sealOpen and a copy of s->sender (sealKeyCopy); the receiving thread then finishes it, in
// arrival order, with sealReceiverTakeOpened. Anything else goes through sealReceiverOpen.
[[nodiscard]] bool sealReceiverOpensElsewhere(const SealReceiver* s, std::span<const uint8_t> msg);
// Finishes a datagram that sealReceiverOpensElsewhere let another thread open; `opened` is what
// sealOpen returned there (-1: it did not open). The session, the replay window and the message's
// shape are checked now, as sealReceiverOpen checks them, and only an opened datagram marks the
// window. SEAL_OPENED with the plain message in *plain and extra->kind SEAL_KIND_MESSAGE, or
// SEAL_DROPPED (counted). The receiving thread only.
[[nodiscard]] int sealReceiverTakeOpened(SealReceiver* s, std::span<uint8_t> msg, ssize_t opened,
                                         std::span<uint8_t>* plain, SealExtra* extra);
// Follows a candidate session without a reply (a receiver that never sends, once the announced
// clock agrees with its own). False when the session is no candidate.
[[nodiscard]] bool sealReceiverCommit(SealReceiver* s, uint64_t session);
// The candidates' sessions and announcers (at most SEAL_CANDIDATES), newest last; their count.
int sealReceiverCandidates(const SealReceiver* s, uint64_t sessions[SEAL_CANDIDATES],
                           uint32_t addresses[SEAL_CANDIDATES]);
// Seals a message to the sender under the session followed (session 0 before any: the sender
// then answers with its announcement). Returns the envelope's length (out has room for len plus
// SEAL_OVERHEAD), or -1 when the library fails.
[[nodiscard]] ssize_t sealReceiverSeal(SealReceiver* s, const void* data, size_t len, uint8_t* out);
// Seals a join under `session` (the followed one, a candidate, or 0 for discovery) as
// SEAL_KIND_JOIN with this receiver's challenge for that session. Returns the envelope's length
// (out has room for len + SEAL_CHALLENGE_BYTES + SEAL_OVERHEAD), or -1 when the session is none
// of those or the library fails.
[[nodiscard]] ssize_t sealReceiverSealJoin(SealReceiver* s, uint64_t session, const void* join,
                                           size_t len, uint8_t* out);
// Seals a decline under `session` (the followed one or a candidate) as SEAL_KIND_DECLINE: the
// plain leave, then the trailer (reason, a, b). Returns the envelope's length (out has room for
// OPCODE_ONLY_SIZE + SEAL_DECLINE_BYTES + SEAL_OVERHEAD), or -1 when the session is neither or
// the library fails.
[[nodiscard]] ssize_t sealReceiverSealDecline(SealReceiver* s, uint64_t session, uint8_t reason,
                                              uint64_t a, uint64_t b, uint8_t* out);
