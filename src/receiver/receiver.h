// The receiving side of the wire protocol: finds a sender, joins it, rebuilds slices from data
// and FEC blocks, answers acknowledgement requests, and hands the stream, in order, to a writer
// thread that stores it in a file, a device, standard output or a filter command.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <span>

#include "protocol/protocol.h"

constexpr const char* RECEIVER_VERSION = BROLVANE_VERSION_TEXT;
constexpr const char* RECEIVER_NAME = "brolvane-receive";
// "brolvane-receive: ", the start of every message line; empty when standard error is the
// systemd journal, which names the program on every line already.
const char* rxLinePrefix();

// Exit statuses of brolvane-receive; --help and the README list them.
enum : int {
    RX_EXIT_OK = 0,         // the whole stream arrived, was written and flushed
    RX_EXIT_USAGE = 1,      // bad arguments, or a set-up that cannot work (interface, port)
    RX_EXIT_OUTPUT = 2,     // the output cannot be written (or is no disk), or the filter failed
    RX_EXIT_REFUSED = 3,    // the sender refused the join (--allow, table full, point-to-point)
    RX_EXIT_INCOMPLETE = 4, // the stream did not reach its end (sender gone or silent, time-out)
    RX_EXIT_CHECKSUM = 5,   // the stream reached its end but its digest differs (kept as .part)
};

enum : int {
    RX_OUT_STDOUT = 0,
    RX_OUT_FILE = 1, // a file (created or truncated) or a block device (written in place)
    RX_OUT_NONE = 2, // nothing is written: receivers that only count
};

enum : int {
    RX_JOIN_AUTO = 0,  // join the sender that announces itself (or --sender)
    RX_JOIN_NEVER = 1, // never send a join; only listen (tests script their own messages)
};

enum : int { RX_SHA_NONE = 0, RX_SHA_PRINT = 1, RX_SHA_CHECK = 2 };

// Everything one receiver process is told. Zero-initialise, then initReceiverConfig.
struct ReceiverConfig {
    int portBase;              // receivers listen on it, the sender on portBase + 1
    const char* interfaceName; // name, address or prefix; null: IFNAME or automatic choice
    sockaddr_in sender;        // with senderGiven: the only sender accepted
    int senderGiven;
    sockaddr_in joinTarget; // with joinTargetGiven: joins go there only (default: broadcast)
    int joinTargetGiven;
    sockaddr_in rendezvous; // with rendezvousGiven: the sender's rendezvous group
    int rendezvousGiven;
    uint32_t capabilities; // capability word of the join
    int joinMode;
    int waitForHello;     // join no sender before one announces itself (or is named)
    int joinIntervalMs;   // a join is repeated this often until it is answered
    int rejoinIntervalMs; // while admitted and waiting for the start (0: never)
    int passive;          // never send anything
    int requestStart;     // ask the sender to start once joined
    int timeoutSec;       // no sender found for this long: give up (0: wait for ever)
    int silenceSec;       // the joined sender silent for this long: give up (0: never)
    int lingerMs;         // after confirming the end, keep confirming repeats this long
    int outputKind;
    const char* outputPath; // RX_OUT_FILE; "%n" becomes the transfer number
    const char* pipeCommand;
    size_t bufferBytes;    // the writer's buffer
    uint64_t expectedSize; // for the percentage; 0 unknown
    // --size 0: an empty stream is expected. Without a key an empty stream is otherwise refused:
    // it cannot be told from one forged end-of-stream datagram.
    int emptyExpected;
    int sha256Mode;
    uint8_t sha256Expected[32];
    int quiet;           // nothing but errors on standard error
    int progress;        // progress lines on standard error
    int loop;            // receive transfer after transfer
    int keepPartial;     // an incomplete file stays as NAME.part
    int fecRepair;       // rebuild lost blocks from FEC blocks
    int recordArrival;   // hand each datagram's destination and ttl to the datagram hook
    int receiveBuffer;   // SO_RCVBUF asked for
    const char* logPath; // --log: time-stamped lines appended
    int keyed;           // --key: every message sealed with keys derived from `key`
    int maxClockSkewSec; // keyed, never sending: the announced clock may be this far from ours
    uint8_t key[32];
    // A copy that fails its digest check is removed (default: kept as NAME.part).
    int removeMismatched;
    // --json: the JSON Lines status stream goes to this path ("-": standard output); null none.
    const char* jsonPath;
    // --crypto-threads, keyed: workers that open data blocks beside the receiving thread; 0 none
    // (every datagram opened on the receiving thread), -1 one fewer than the usable cores, at
    // most 4.
    int cryptoThreads;
};

// Fills the defaults: port 9000, joins every second, 32 MiB buffer, standard output, 60 s of
// silence before giving up, FEC repair on, progress on.
void initReceiverConfig(ReceiverConfig* cfg);

// Reads the command line of brolvane-receive into cfg. Returns 0 to go on, 1 when --help or
// --version was printed (exit 0), -1 after a usage message on standard error (exit
// RX_EXIT_USAGE).
[[nodiscard]] int parseReceiverOptions(ReceiverConfig* cfg, int argc, char** argv);
// The --help text on the given stream.
void printReceiverHelp(FILE* out);

struct Receiver;

// Where and how one datagram arrived (recordArrival only; otherwise destination 0, ttl -1).
struct RxArrival {
    uint32_t destination; // network byte order
    int ttl;
    int ifIndex; // interface it came in on, 0 unknown
};

// Optional observation and fault-injection points, all called on the receiving thread. Every
// slot may be null. The product uses none; the test peer and unit tests use them.
struct ReceiverHooks {
    void* ctx;
    // Every datagram read, before any check.
    void (*datagram)(void* ctx, std::span<const uint8_t> msg, const sockaddr_in* from,
                     const RxArrival* arrival);
    // A valid data (fec = false) or FEC block from the sender: true discards it as if lost.
    bool (*dropBlock)(void* ctx, bool fec, uint32_t sliceSeq, int blockNo);
    // Before any answer to the sender: false keeps silent.
    bool (*mayAnswer)(void* ctx);
    // Every join reply from the sender, accepted or not.
    void (*joinReply)(void* ctx, const JoinReplyFields* reply);
    // A slice handed to the output: true leaves the transfer (MSG_LEAVE) at once.
    bool (*delivered)(void* ctx, const uint8_t* data, size_t len);
    // Once per loop pass (at least every 50 ms): true ends the transfer (status RX_EXIT_INCOMPLETE
    // unless it was complete).
    bool (*tick)(void* ctx, Receiver* r);
    // Replaces the socket send for messages to the sender (unit tests).
    ssize_t (*send)(void* ctx, const void* data, size_t len, const sockaddr_in* to);
};

// What one transfer gave.
struct TransferReport {
    int status;    // RX_EXIT_*
    bool admitted; // a sender took this receiver in (or it listened to one)
    bool started;  // blocks (or the end) of the stream arrived
    // Stopped by a signal while waiting for this transfer after an earlier one: it never began,
    // and the earlier one's status stands.
    bool stoppedWaiting;
    uint64_t bytes;
    double seconds; // from the first block to the end
    uint64_t datagrams, ignored, resends, fecRepairs;
    uint64_t unopened; // keyed mode: datagrams that did not open, replays, other sessions, plain
    int64_t lostSlice; // a slice that could not be rebuilt, or -1
    sockaddr_in sender;
    char sha256[65];   // hex, empty unless asked for
    bool verified;     // keyed mode: the copy matches the SHA-256 the sender sent with the end
    char output[4096]; // where it went ("standard output", a path, "nothing")
    int partial;       // RX_PARTIAL_*: what became of an incomplete copy
};

enum : int {
    RX_PARTIAL_NONE = 0,    // complete, or no file of its own
    RX_PARTIAL_REMOVED = 1, // NAME.part removed
    RX_PARTIAL_KEPT = 2,    // NAME.part kept (--keep-partial)
    RX_PARTIAL_DEVICE = 3,  // a block device written in place holds part of the stream
    // Nothing of the stream was written; an earlier copy under the name stays.
    RX_PARTIAL_UNWRITTEN = 4,
};

// Set by the signal handlers of the program (or by another thread): the transfer ends as
// incomplete, leaving the sender, except during the linger after a complete stream (it stays
// complete) and while a later transfer of a loop has not begun (report.stoppedWaiting). A
// lock-free atomic, so that a handler may set it and any thread may read it.
extern std::atomic<int> receiverStopRequested;
static_assert(std::atomic<int>::is_always_lock_free);

// Chooses the interface, binds the socket on portBase and builds the FEC tables. Returns null
// after a message on standard error when the port is taken (another receiver on this host) or
// the socket cannot be set up; interface-selection failures end the process (status 1 or 255).
// The hooks record is copied; hooks may be null.
Receiver* receiverOpen(const ReceiverConfig* cfg, const ReceiverHooks* hooks);
// Joins the writer thread, closes the socket and the output, and frees everything; null is
// allowed. Sends nothing to the sender.
void receiverClose(Receiver* r);

// Runs one transfer to its end: discovery, join, reception, writing and flushing, confirmation
// of the end. transferNo numbers the output with --loop ("%n"); from 2 on, a stop before the
// transfer begins is a stop between transfers (report.stoppedWaiting). A file output keeps its
// old content until the transfer has data for it. Blocks for the whole transfer; returns the
// status (also in report when it is not null). On every failure the sender has been sent
// MSG_LEAVE when this receiver was admitted.
int receiverRun(Receiver* r, int transferNo, TransferReport* report);

// Sends MSG_LEAVE to the joined sender a few times, milliseconds apart (to a sender silent for
// seconds, repeated for up to 3 s more, but never past the silence limit of --timeout); nothing
// when not joined or passive.
void receiverLeave(Receiver* r);

// Adds a multicast membership on the receiver's interface. 0, or -1 after a system-error report.
[[nodiscard]] int receiverJoinGroup(Receiver* r, uint32_t group);

// The address messages to the sender go to (the joined or announced sender, port portBase + 1),
// or null while no sender is known.
const sockaddr_in* receiverSenderAddress(const Receiver* r);

// Sends a raw message to `to` from the receiver's socket (hooks.send when set). The platform's
// result.
ssize_t receiverSend(Receiver* r, const void* data, size_t len, const sockaddr_in* to);

// Sets the output path of the next transfers (RX_OUT_FILE); the text must outlive them.
void receiverSetOutput(Receiver* r, const char* path);

// The receiver's interface (chosen by receiverOpen).
const char* receiverInterfaceName(const Receiver* r);
