// The receiver session (session.cpp, joining.cpp, keyed.cpp, reception.cpp, end.cpp,
// report.cpp): the receiver's life and one transfer's, what each file offers the others.
#pragma once

#include <stdio.h>
#include <sys/socket.h>

#include "log/log.h"
#include "net/net.h"
#include "receiver/queue.h"
#include "receiver/receiver.h"
#include "receiver/stream.h"
#include "seal/seal.h"

enum : int {
    RX_PHASE_DISCOVER = 0, // looking for the sender, joining
    RX_PHASE_JOINED,       // admitted, waiting for the start
    RX_PHASE_RECEIVING,    // blocks are coming
    RX_PHASE_FLUSHING,     // the end arrived: the writer drains and flushes
    RX_PHASE_LINGER,       // end confirmed; confirming repeats for a moment
    RX_PHASE_DONE,
};

constexpr int RX_BATCH = 64;
constexpr size_t RX_DATAGRAM_MAX = 65536;
constexpr int RX_MAX_GROUPS = 16;

struct RxBatch {
    uint8_t* buffers; // RX_BATCH x RX_DATAGRAM_MAX
    sockaddr_in from[RX_BATCH];
    iovec iov[RX_BATCH];
    mmsghdr msgs[RX_BATCH];
    // Room for the arrival address, the ttl and the coalesced datagram size together.
    alignas(cmsghdr) char control[RX_BATCH][128];
};

// One datagram of a batch that a worker opens (opening.cpp): where it lies in the batch's
// buffers, and what sealOpen returned for it (-1: it did not open).
struct RxOpenJob {
    uint8_t* at;
    uint32_t len;
    int32_t opened;
};

// The size of the datagrams a coalesced receive holds, or 0 when it holds one datagram.
size_t rxCoalescedSegment(msghdr* mh);

// Calls fn(i, piece) for each datagram of the first n receives of b, receive i, in arrival order
// (a coalesced receive split into the datagrams it holds), until fn returns false.
template <typename Fn> void rxForEachDatagram(RxBatch* b, int n, Fn fn) {
    for (int i = 0; i < n; i++) {
        uint8_t* at = b->buffers + size_t(i) * RX_DATAGRAM_MAX;
        size_t len = b->msgs[i].msg_len;
        size_t segment = rxCoalescedSegment(&b->msgs[i].msg_hdr);
        if (segment == 0 || segment > len)
            segment = len;
        for (size_t off = 0; off < len; off += segment) {
            size_t piece = len - off < segment ? len - off : segment;
            if (!fn(i, std::span<uint8_t>(at + off, piece)))
                return;
        }
    }
}

// One transfer, from discovery to the summary: started afresh with = RxTransfer{} by every
// receiverRun, so that nothing of one --loop transfer reaches the next.
struct RxTransfer {
    int transferNo = 0; // 1 for the first transfer; later ones wait between transfers
    int phase = RX_PHASE_DISCOVER;
    int status = RX_EXIT_INCOMPLETE;
    bool senderKnown = false;
    sockaddr_in sender{};          // port portBase + 1
    int64_t senderChosenMs = 0;    // when an announcement chose the sender
    bool announcerDropped = false; // a chosen announcer never answered; sender still names it
    bool async = false;            // the sender announced that it runs without return channel
    bool admitted = false;         // the sender gave this receiver a slot
    bool answering = false;        // admitted and expected to answer
    bool joinsSent = false;
    bool tookPart = false;           // admitted, or listening to an asynchronous sender
    int slot = -1;                   // -1 when unknown
    uint32_t announcedBlockSize = 0; // from the sender's announcement, 0 before
    int64_t startMs = 0, lastHeardMs = 0, nextJoinMs = 0, nextStartMs = 0;
    int64_t firstBlockMs = -1, endMs = -1, lingerUntilMs = 0;
    int64_t helloSeenMs = -1; // a new announcement during the transfer, -1 none
    int64_t nextProgressMs = 0, lastProgressMs = 0, nextNudgeMs = 0;
    uint64_t lastProgressBytes = 0;
    bool stoppedWaiting = false; // stopped before this transfer began, after an earlier one
    bool runningNoticePrinted = false;
    bool waitingForRoom = false;
    int aheadRun = 0;           // consecutive blocks of slices beyond the window
    int64_t lastInWindowMs = 0; // last block or request for a slice in (or behind) the window
    int64_t lostSlice = -1;
    uint64_t datagrams = 0, ignored = 0, resends = 0, delivered = 0;
    uint64_t droppedAtStart = 0; // keyed: the envelope layer's drops when this transfer began
    // What a keyed sender told in its keyed-only messages: the stream's length (0 unknown) and,
    // with the end, its SHA-256.
    uint64_t streamLength = 0;
    bool lengthNoted = false;
    bool senderDigestKnown = false;
    uint8_t senderDigest[32] = {};
    bool verified = false;
    // Keyed: the output could not be opened (openErrno, 0 unknown). The receiver still joins, so
    // that the sender which admits it hears why it goes (a decline), then it fails; within
    // declineUntilMs, or it ends without telling.
    bool outputFailed = false;
    int openErrno = 0;
    int64_t declineUntilMs = 0;
    // The failure's text, for the status stream's result; empty while none.
    char reason[1024] = {};
    // The status stream (--json): the sender it last named, and its progress clock.
    uint32_t jsonSender = 0; // network byte order; 0 none named yet
    int64_t nextJsonMs = 0, lastJsonMs = 0;
    uint64_t lastJsonBytes = 0;
};

struct RxOpenPool;

// The receiver for its whole life: the socket and what it joined, the buffers of the stream and
// the writer, the envelope layer, and the lines said once; `t` is the transfer under way.
struct Receiver {
    ReceiverConfig cfg;
    ReceiverHooks hooks;
    InterfaceDesc* netIf;
    int sock;
    bool arrivalInfo; // IP_PKTINFO is on: follows the socket, not a transfer
    RxBatch* batch;
    uint32_t groups[RX_MAX_GROUPS];
    int groupCount;
    bool progressTty; // standard error is a terminal: the progress line is rewritten in place
    RxTransfer t;
    // The buffers outlive a transfer: rxStreamStart and rxQueueStart reset what they hold.
    RxStream stream;
    RxWriter writer;
    uint8_t* ownData[2]; // the stream's slot buffers while the writer's are in use

    // Keyed mode (--key): the envelope layer; null without a key.
    SealReceiver* seal;
    // Keyed mode with crypto threads: the workers that open data blocks and the two batches they
    // alternate between (opening.cpp); null when every datagram is opened on this thread.
    RxOpenPool* opening;
    bool keyNoticeGiven; // said once: keyed datagrams at a receiver without a key, or the reverse
    RateLimit unopenedLine; // the line about datagrams that did not open
    // Addresses something authentic came from: only from others can "another key" be guessed.
    uint32_t openedFrom[8];
    int openedFromCount;
    RateLimit skewLine; // the line about an announcement whose clock is too far from ours
    // Tests only (BROLVANE_TEST_CLOCK_SHIFT, seconds): added to this machine's clock where
    // announced clocks are compared with it.
    int64_t clockShiftMs;
    // Tests only (BROLVANE_TEST_DAMAGE_AT): the stream offset of a byte altered on its way to the
    // output, which the check against the sender's digest must catch; -1 none.
    int64_t damageAt;

    // Between transfers: the end slice of the last one, confirmed again when asked.
    int64_t previousEnd;
    sockaddr_in previousSender;
};

// The sender's port (portBase + 1): where messages to it go, and where its own come from.
inline uint16_t rxControlPort(const Receiver* r) {
    return uint16_t(r->cfg.portBase + 1);
}

// session.cpp: the batch buffers recvmmsg fills, one datagram (or one coalesced run) per
// entry; memory exhaustion ends the process.
RxBatch* rxNewBatch();
void rxFreeBatch(RxBatch* b);
// Where and how the datagram of a receive arrived (IP_PKTINFO and IP_TTL, when asked for).
RxArrival rxArrivalOf(msghdr* mh);
// Reads one batch into b without waiting. Returns the number of receives, 0 when none.
int rxReadBatch(Receiver* r, RxBatch* b);
// Handles the datagrams of the first n receives of b in arrival order, until the transfer ends,
// and adds their number to *datagrams. jobs (in arrival order, jobCount of them) are datagrams
// opened already by workers; every other datagram is opened here. With `hooked` the datagram
// hook has seen each of them already.
void rxHandleBatch(Receiver* r, RxBatch* b, int n, const RxOpenJob* jobs, int jobCount,
                   bool hooked, int64_t now, int* datagrams);
// session.cpp: the transfer ends with the status after the message (an error on standard error
// even with --quiet); an admitted receiver leaves the sender first. Nothing after the first call.
void rxFail(Receiver* r, int status, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The incomplete-stream ending: why, then the bytes received.
void rxFailIncomplete(Receiver* r, const char* why);
// The output-failure ending, with why the writer failed.
void rxFailOutput(Receiver* r);
// A datagram from the followed sender's address that this receiver takes as the sender's (keyed:
// one that opened, whatever it carries; plain: any): the sender was heard now.
void rxHeard(Receiver* r, const sockaddr_in* from, int64_t now);
// When --timeout (the silence limit) runs out for the sender last heard: the receiver is gone by
// then, its leave repeats included. INT64_MAX without a limit.
int64_t rxGoneByMs(const Receiver* r);
// Sends a message that is an opcode alone (MSG_LEAVE, MSG_START) to `to`; a failed send is a lost
// datagram, which the protocol repeats.
void rxSendOpcode(Receiver* r, uint16_t opcode, const sockaddr_in* to);

// keyed.cpp: the envelope of every datagram in keyed mode, and what a plain receiver says of
// sealed ones. Opens msg in place; returns false when it is not for this receiver, else true
// with the plain message in *plain.
bool rxOpenDatagram(Receiver* r, std::span<uint8_t> msg, const sockaddr_in* from, int64_t now,
                    std::span<const uint8_t>* plain);

// keyed.cpp, for a datagram a worker opened already (job: where and what sealOpen gave), the
// same as rxOpenDatagram.
bool rxTakeOpened(Receiver* r, const RxOpenJob* job, const sockaddr_in* from, int64_t now,
                  std::span<const uint8_t>* plain);

// opening.cpp: the workers that open the followed session's data blocks beside the receiving
// thread, for the process's life. A pool of `threads` workers (-1: one fewer than the cores this
// process may run on, at most 4); null when that is none or no thread could be started: then every
// datagram is opened on the receiving thread.
RxOpenPool* rxOpeningNew(int threads);
// Waits for the batch in the workers' hands, stops and joins them, frees the pool; null ignored.
void rxOpeningFree(RxOpenPool* p);
// The number of workers a pool of `threads` would have (-1: automatic).
int rxOpeningWorkers(int threads);
// With a pool, in place of rxReadBatch and rxHandleBatch: reads the next batch while the workers
// open the one before, then handles that one in arrival order; a short batch is handled before
// it returns, so nothing waits while the loop sleeps. A batch left unhandled when the transfer
// ends is handled first by the next one. Returns the receives read, adds the datagrams handled
// to *datagrams.
int rxReceiveOpening(Receiver* r, int64_t now, int* datagrams);

// Keyed mode: true while another session may be taken (before a transfer, or once the joined
// sender has been silent for a while): joins then also go to the discovery session and to the
// candidate sessions, whose reply would be followed.
bool rxKeyedSearching(const Receiver* r, int64_t now);
// Keyed mode: joins under every candidate session heard from an address that may be joined,
// each with this receiver's challenge for it.
void rxJoinCandidates(Receiver* r);
// Sends bytes as they are (sealed already in keyed mode), through the send hook when there is one.
ssize_t rxSendRaw(Receiver* r, const void* data, size_t len, const sockaddr_in* to);

// Keyed mode: tells the sender of `session` (the followed one or a candidate, at `to`) that this
// receiver will not take part, or rejects its copy: a sealed decline (SEAL_DECLINE_* reason,
// values a and b), sent a few times milliseconds apart. Nothing without a key, or from a receiver
// that never sends.
void rxSendDecline(Receiver* r, uint64_t session, const sockaddr_in* to, uint8_t reason, uint64_t a,
                   uint64_t b);
// The same to the sender of the followed session, when there is one.
void rxDeclineFollowed(Receiver* r, uint8_t reason, uint64_t a, uint64_t b);

// Keyed mode: the sender stopped before the end (SEAL_ABORT_* reason): the transfer ends as
// incomplete at once, saying why. Nothing happens before this receiver took part, nor once the
// stream reached its end; a loop that waits for its next transfer notes it and goes on waiting.
void rxOnAbort(Receiver* r, uint8_t reason);

// joining.cpp: joins, announcements, join replies, leaving.
// One join (this receiver's capabilities and buffer size) to address (network byte order) at the
// sender's port; remembers that a join went out.
void rxSendJoinTo(Receiver* r, uint32_t address);
// A join to the named target, else to the known sender, else to every address a sender hears.
void rxSendJoins(Receiver* r);
// An announcement (rehello: of a transfer already running): chooses the sender while discovering,
// then joins, listens or notes a transfer that runs without this receiver, as the phase says.
void rxOnHello(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
               const RxArrival* arrival, bool rehello, int64_t now);
// A join reply: admission (reception begins), refusal (the transfer fails with RX_EXIT_REFUSED),
// or a reply this receiver must not follow (another sender, another interface, a late one).
void rxOnJoinReply(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from,
                   const RxArrival* arrival, int64_t now);
// Once per transfer: says that a transfer runs without this receiver, and leaves that sender in
// case it admitted this receiver and the answer was lost.
void rxNoteRunningWithout(Receiver* r, const sockaddr_in* from);
// True when the datagram starts the transfer of the sender this receiver joined, whose answer
// was lost: the receiver then takes part as if admitted.
bool rxAdoptTransfer(Receiver* r, std::span<const uint8_t> msg, const sockaddr_in* from);
// The slice number and size that a data block, FEC block or acknowledgement request names; false
// when the message is none of them or too short to be one.
bool rxReadSliceClaim(std::span<const uint8_t> msg, uint32_t* sliceSeq, uint32_t* sliceBytes);
// Asks the kernel for each datagram's arrival interface (and destination) while the sender is
// chosen, or always when the datagram hook records them.
void rxSetArrivalInfo(Receiver* r, bool on);
// The slices in assembly and the writer for this block size; the phase becomes JOINED.
void rxBeginReception(Receiver* r, int blockSize);

// reception.cpp: data, FEC blocks and acknowledgement requests into the stream, complete slices
// to the writer.
// A data block, FEC block or acknowledgement request; anything not from the joined sender is
// counted as ignored.
void rxOnTransferMessage(Receiver* r, uint16_t op, std::span<const uint8_t> msg,
                         const sockaddr_in* from, int64_t now);
// Hands the complete slices that are next in order to the writer while it has room, then looks
// for the end (rxCheckEnd).
void rxDeliverReady(Receiver* r);
// Answers allowed: admitted, answering, and the mayAnswer hook agrees.
bool rxMayAnswer(Receiver* r);
// Confirms slice seq to the sender (the caller checked rxMayAnswer).
void rxSendSliceAck(Receiver* r, uint32_t seq);
// A block or request for slice seq beyond the window: after enough of them, with nothing for the
// window meanwhile, the sender went on without this receiver and the transfer fails.
void rxOnAhead(Receiver* r, uint32_t seq);
// The next slice can no longer be complete (lost, or not kept by a slow output): the transfer
// fails as incomplete, saying which.
void rxSliceLost(Receiver* r);

// end.cpp: the end of the stream, from its mark to the last acknowledgement (the order is listed
// at the top of end.cpp).
// The end slice seq is known (a request about an empty slice, or an asynchronous sender's FEC
// blocks of it): checked against the window and the blocks held, then recorded.
void rxMarkEnd(Receiver* r, uint32_t seq);
// After a delivery: once the next slice is the end, the writer finishes (phase FLUSHING); without
// a return channel a slice missing before the end is lost.
void rxCheckEnd(Receiver* r);
// The timer loop's step while FLUSHING, with the writer's state read once (not failed).
void rxFlushTick(Receiver* r, int64_t now, int state);
// The linger after the last acknowledgement ends at its deadline: the transfer is done.
void rxLingerTick(Receiver* r, int64_t now);
// The writer has flushed everything: check the SHA-256, give the copy its name, confirm the end,
// linger. A writer that failed fails the transfer instead.
void rxOnFlushed(Receiver* r, int64_t now);
// A request about the empty end slice: the end itself while receiving, or a repeat while
// lingering (this receiver's confirmation was lost), confirmed again.
void rxOnEndRequest(Receiver* r, uint32_t seq, int64_t now);
// Once the end is accepted, a datagram with bytes for the end slice or the one after proves it
// false: the transfer fails. True then.
bool rxAfterAcceptedEnd(Receiver* r, std::span<const uint8_t> msg);

// ---- Progress and summary (report.cpp) ----

// The progress line: rewritten in place on a terminal, plain periodic lines otherwise.
void rxShowProgress(Receiver* r, int64_t now);
// The service manager's status line while receiving (at most one a second; nothing without one).
void rxServiceStatus(Receiver* r);
// The status stream (--json, status.cpp); each does nothing without one. The sender followed,
// once for each sender this transfer follows (or that refused it).
void rxJsonSender(Receiver* r, const sockaddr_in* sender);
// Admitted (or listening) with this slot (-1 listening) and block size.
void rxJsonJoined(Receiver* r, int slot, uint32_t blockSize);
// Progress while receiving, at most once a second.
void rxJsonProgress(Receiver* r, int64_t now);
// The transfer's result, from the same report as the summary.
void rxJsonResult(Receiver* r, const TransferReport* report);
// Ends a pending progress line.
void rxEndProgress(Receiver* r);
// The operator's messages: rxLinePrefix() and the text on standard error (not with
// --quiet unless error is set), and the same line in the log file.
void rxNote(Receiver* r, bool error, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The summary line of a transfer.
void rxSummary(Receiver* r, const TransferReport* report);
