// The receiver's JSON Lines status stream (--json): the sender followed, the admission, progress
// and each transfer's result, every line with its transfer's number.
#include <string.h>

#include "log/log.h"
#include "receiver/session.h"

// Each event is assembled in a JsonLine on the stack and handed whole to jsonStatus; nothing is
// built while that stream is inactive. The values come from the receiver's current transfer, its
// writer's output and, for the result, the finished report. The sender and progress events also
// write to the transfer state, which suppresses repeats and gives the next rate its starting
// point. A fact not known becomes null in the joined event, while the progress and result events
// leave its key out.
constexpr int JSON_PROGRESS_PERIOD_MS = 1000;

static void beginLine(JsonLine* line, const Receiver* r, const char* event) {
    *line = JsonLine{};
    jsonBegin(line, &jsonStatus, event);
    jsonAddInt(line, "transfer", r->t.transferNo);
}

static void addAddress(JsonLine* line, const char* key, const sockaddr_in* a) {
    char text[ADDRESS_TEXT_SIZE];
    jsonAddString(line, key, formatAddr(a, text));
}

// The stream's length when known: --size, or what a keyed sender announced; 0 unknown.
static uint64_t knownLength(const Receiver* r) {
    return r->cfg.expectedSize ? r->cfg.expectedSize : r->t.streamLength;
}

void rxJsonSender(Receiver* r, const sockaddr_in* sender) {
    // Only the IPv4 address is compared, so a new port alone gives no line. Just the last address
    // is remembered: senders A, B, A in turn give three lines.
    if (!jsonActive(&jsonStatus) || r->t.jsonSender == sender->sin_addr.s_addr)
        return;
    r->t.jsonSender = sender->sin_addr.s_addr;
    JsonLine line;
    beginLine(&line, r, "sender");
    addAddress(&line, "address", sender);
    jsonAddBool(&line, "keyed", r->seal != nullptr);
    jsonEmit(&jsonStatus, &line);
}

void rxJsonJoined(Receiver* r, int slot, uint32_t blockSize) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    beginLine(&line, r, "joined");
    addAddress(&line, "sender", &r->t.sender);
    if (slot >= 0)
        jsonAddInt(&line, "slot", slot);
    else
        jsonAddNull(&line, "slot"); // listening only: the sender gave no slot
    jsonAddUnsigned(&line, "block_size", blockSize);
    // Only the announced length counts here. With --size alone this is null, although the progress
    // lines still carry a percentage.
    if (r->t.streamLength > 0)
        jsonAddUnsigned(&line, "length", r->t.streamLength);
    else
        jsonAddNull(&line, "length");
    jsonEmit(&jsonStatus, &line);
}

void rxJsonProgress(Receiver* r, int64_t now) {
    if (!jsonActive(&jsonStatus))
        return;
    // The due time is set here but not checked, so a call before it still emits a line.
    r->t.nextJsonMs = now + JSON_PROGRESS_PERIOD_MS;
    // Must be read before lastJsonMs is overwritten below. The first line measures from the first
    // block; a negative time there means no block yet and gives rate 0. Going from 10,000,000 to
    // 35,000,000 bytes between 5000 and 6000 ms gives 25,000,000 bytes per second.
    int64_t since = r->t.lastJsonMs > 0 ? r->t.lastJsonMs : r->t.firstBlockMs;
    uint64_t bytes = r->t.delivered;
    double seconds = since >= 0 && now > since ? double(now - since) / 1000 : 0;
    double rate = seconds > 0 ? double(bytes - r->t.lastJsonBytes) / seconds : 0;
    r->t.lastJsonMs = now;
    r->t.lastJsonBytes = bytes;
    JsonLine line;
    beginLine(&line, r, "progress");
    jsonAddUnsigned(&line, "bytes", bytes);
    jsonAddDouble(&line, "rate", rate);
    uint64_t total = knownLength(r);
    if (total > 0) {
        jsonAddDouble(&line, "percent", double(bytes) * 100 / double(total));
        // The estimate uses the average since the first block, not the last period's rate, so a
        // short stall does not make it jump. With 300 of 1200 MB after 10 s, the average is 30
        // MB/s and 30 s are left.
        double elapsed = r->t.firstBlockMs >= 0 ? double(now - r->t.firstBlockMs) / 1000 : 0;
        double average = elapsed > 0 ? double(bytes) / elapsed : 0;
        // The subtraction is unsigned: past the expected total it would wrap to a huge time. The
        // percentage may then exceed 100.
        if (average > 0 && bytes <= total)
            jsonAddDouble(&line, "seconds_left", double(total - bytes) / average);
    }
    jsonEmit(&jsonStatus, &line);
}

static const char* statusName(int status) {
    switch (status) {
    case RX_EXIT_OK:
        return "complete";
    case RX_EXIT_USAGE:
        return "usage";
    case RX_EXIT_OUTPUT:
        return "output failed";
    case RX_EXIT_REFUSED:
        return "refused";
    case RX_EXIT_INCOMPLETE:
        return "incomplete";
    case RX_EXIT_CHECKSUM:
        return "digest mismatch";
    default:
        return "unknown";
    }
}

// Where the stream went: the kind ("file", "device", "pipe", "stdout", "none"), the file or
// device written (absent for standard output) and the filter's command.
static void addOutput(JsonLine* line, const Receiver* r) {
    const RxOutput* o = &r->writer.output;
    // The order matters: standard output redirected to a block device also sets isDevice, yet must
    // be reported as stdout. A FIFO given as the path counts as a file.
    const char* kind = r->cfg.pipeCommand                   ? "pipe"
                       : r->cfg.outputKind == RX_OUT_NONE   ? "none"
                       : r->cfg.outputKind == RX_OUT_STDOUT ? "stdout"
                       : o->isDevice                        ? "device"
                                                            : "file";
    jsonOpenObject(line, "output");
    jsonAddString(line, "kind", kind);
    // This is the name after %n was expanded, never the .part name.
    if (r->cfg.outputKind == RX_OUT_FILE)
        jsonAddBytes(line, "path", o->outputName, strlen(o->outputName));
    if (r->cfg.pipeCommand)
        jsonAddBytes(line, "pipe", r->cfg.pipeCommand, strlen(r->cfg.pipeCommand));
    jsonClose(line);
}

// A digest compared: keyed, against the sender's; with --sha256=HEX, against that. -1 when
// nothing was compared, else whether it matched.
static int verdict(const Receiver* r, const TransferReport* rep) {
    if (rep->status == RX_EXIT_CHECKSUM)
        return 0;
    // Relies on a mismatch having its own status, so success with a requested check means the
    // digests agreed.
    if (rep->status == RX_EXIT_OK && (rep->verified || r->cfg.sha256Mode == RX_SHA_CHECK))
        return 1;
    return -1;
}

void rxJsonResult(Receiver* r, const TransferReport* rep) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    beginLine(&line, r, "result");
    jsonAddInt(&line, "status", rep->status);
    jsonAddString(&line, "status_name", statusName(rep->status));
    if (rep->sender.sin_addr.s_addr)
        addAddress(&line, "sender", &rep->sender);
    jsonAddUnsigned(&line, "bytes", rep->bytes);
    jsonAddDouble(&line, "seconds", rep->seconds);
    jsonAddDouble(&line, "rate", rep->seconds > 0 ? double(rep->bytes) / rep->seconds : 0);
    addOutput(&line, r);
    if (rep->sha256[0])
        jsonAddString(&line, "sha256", rep->sha256);
    int verified = verdict(r, rep);
    if (verified >= 0)
        jsonAddBool(&line, "verified", verified == 1);
    jsonAddUnsigned(&line, "resends", rep->resends);
    jsonAddUnsigned(&line, "fec_repairs", rep->fecRepairs);
    jsonAddUnsigned(&line, "ignored", rep->ignored);
    if (rep->status != RX_EXIT_OK && r->t.reason[0])
        jsonAddBytes(&line, "reason", r->t.reason, strlen(r->t.reason));
    jsonEmit(&jsonStatus, &line);
}
