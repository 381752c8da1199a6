// What the operator sees: notes on standard error and in the log file, the progress line
// (rewritten in place on a terminal, plain periodic lines otherwise) and the summary.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "receiver/session.h"

// Turns the session's counters and the finished report into text for standard error, the log file
// and the service status. The session loop drives the progress functions while a transfer runs;
// the progress line remembers time and byte count of the line before it, from which the current
// rate comes. On a terminal that line stays open without a newline, marked by progressLinePending,
// so receiverRun calls rxEndProgress before rxSummary. Notes and the summary go through rxNote,
// which applies the quiet setting and the prefix.
constexpr int TERMINAL_PERIOD_MS = 500;
constexpr int LINE_PERIOD_MS = 10000;

// systemd hands a service the journal's stream as standard error and names it, device and inode,
// in JOURNAL_STREAM; a redirection by the service's own script leaves the names unequal.
static bool stderrIsJournal() {
    const char* stream = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    struct stat st;
    // An unset variable, text that is not two numbers, or a closed standard error all count as
    // "not the journal", so the prefix stays.
    if (!stream || sscanf(stream, "%llu:%llu", &device, &inode) != 2 ||
        fstat(STDERR_FILENO, &st) < 0)
        return false;
    return st.st_dev == dev_t(device) && st.st_ino == ino_t(inode);
}

const char* rxLinePrefix() {
    // Settled once, at the first call; redirecting standard error later does not change the
    // prefix. The journal labels each line with its source itself.
    static const char* const prefix = stderrIsJournal() ? "" : "brolvane-receive: ";
    return prefix;
}

void rxNote(Receiver* r, bool error, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut, for standard error and the log alike.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Quiet silences only ordinary notes on standard error: errors still appear there, and the log
    // gets both kinds.
    if (error || !r->cfg.quiet)
        printMessage("%s%s\n", rxLinePrefix(), text);
    logLine(globalLogFile, "%s\n", text);
}

static void formatDuration(double seconds, char out[32]) {
    // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and 3725.4 gives
    // "1:02:05"; a negative duration shows as "0:00".
    long s = seconds < 0 ? 0 : long(seconds + 0.5);
    if (s >= 3600)
        snprintf(out, 32, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        snprintf(out, 32, "%ld:%02ld", s / 60, s % 60);
}

static void formatBytes(uint64_t bytes, char out[32]) {
    // Decimal units: 1500000000 bytes read "1.50 GB", 25000000 read "25.0 MB".
    if (bytes >= 1000000000ULL)
        snprintf(out, 32, "%.2f GB", double(bytes) / 1e9);
    else
        snprintf(out, 32, "%.1f MB", double(bytes) / 1e6);
}

static void progressText(Receiver* r, int64_t now, char* line, size_t size) {
    double elapsed = r->t.firstBlockMs >= 0 ? double(now - r->t.firstBlockMs) / 1000 : 0;
    double span = double(now - r->t.lastProgressMs) / 1000;
    // The rate since the previous line, not since the start: 6000000 bytes in 500 ms give 12.0
    // MB/s. Two calls within one millisecond give 0 instead of a division by zero.
    double rate = span > 0 ? double(r->t.delivered - r->t.lastProgressBytes) / span / 1e6 : 0;
    char got[32], took[32];
    formatBytes(r->t.delivered, got);
    formatDuration(elapsed, took);
    int n = snprintf(line, size,
                     "%s received, %.1f MB/s, %s elapsed, %llu resends asked, %llu FEC "
                     "repairs",
                     got, rate, took, (unsigned long long)r->t.resends,
                     (unsigned long long)r->stream.counters.fecRepairs);
    // A size given by the operator wins over the length learned from the stream; with neither,
    // percentage and time left are omitted.
    uint64_t total = r->cfg.expectedSize ? r->cfg.expectedSize : r->t.streamLength;
    // snprintf returns the length it wanted to write, so a cut line has n >= size, and appending
    // at line + n would land outside the buffer.
    if (total > 0 && n > 0 && size_t(n) < size) {
        double done = double(r->t.delivered) / double(total);
        double average = elapsed > 0 ? double(r->t.delivered) / elapsed : 0;
        char left[32] = "?";
        // Uses the average of the whole transfer, which jumps less than the current rate: 300 MB
        // of 1200 MB after 60 s is 5 MB/s, so "25%, 3:00 left". Past the total the unsigned
        // subtraction would wrap, hence "?".
        if (average > 0 && r->t.delivered <= total)
            formatDuration(double(total - r->t.delivered) / average, left);
        snprintf(line + n, size - size_t(n), ", %.0f%%, %s left", done * 100, left);
    }
}

void rxShowProgress(Receiver* r, int64_t now) {
    bool tty = r->progressTty;
    // Set before the early returns, so the loop waits a full period even when nothing is printed.
    r->t.nextProgressMs = now + (tty ? TERMINAL_PERIOD_MS : LINE_PERIOD_MS);
    if (r->t.lastProgressMs == 0) { // the first call only starts the clock of the current rate
        r->t.lastProgressMs = now;
        r->t.lastProgressBytes = r->t.delivered;
        return;
    }
    char line[256];
    progressText(r, now, line, sizeof line);
    // Moved on only after progressText has used the old values; earlier, the span would be 0 and
    // so would the rate.
    r->t.lastProgressMs = now;
    r->t.lastProgressBytes = r->t.delivered;
    // The log gets the periodic lines even when quiet or without progress display, but not the
    // twice-a-second terminal updates.
    if (!tty)
        logLine(globalLogFile, "%s\n", line);
    if (r->cfg.quiet || !r->cfg.progress)
        return;
    if (tty) {
        // Padded to 100 columns so that a shorter line covers the remains of a longer one.
        fprintf(stderr, "\r%-100s", line);
        progressLinePending = 1;
    } else {
        printMessage("%s%s\n", rxLinePrefix(), line);
    }
}

void rxServiceStatus(Receiver* r) {
    // The loop comes here on every pass while receiving or flushing; this check keeps most passes
    // from formatting anything.
    if (!serviceStatusDue(SERVICE_WORKING))
        return;
    char from[ADDRESS_TEXT_SIZE];
    formatAddr(&r->t.sender, from);
    uint64_t total = r->cfg.expectedSize ? r->cfg.expectedSize : r->t.streamLength;
    // The percentage is truncated, so 99.6 % shows as 99 here while the progress line rounds it to
    // 100.
    if (total > 0)
        serviceStatus(SERVICE_WORKING, "receiving from %s: %d %%", from,
                      int(double(r->t.delivered) * 100 / double(total)));
    else
        serviceStatus(SERVICE_WORKING, "receiving from %s: %.1f MB", from,
                      double(r->t.delivered) / 1e6);
}

void rxEndProgress(Receiver*) {
    if (progressLinePending)
        fputc('\n', stderr);
    progressLinePending = 0;
}

// What became of a copy that is not whole, for the summary; "" when there is nothing to say.
// `hadCopy`: a copy from before stands under the name, untouched.
static const char* partialText(const TransferReport* rep, bool hadCopy) {
    switch (rep->partial) {
    case RX_PARTIAL_REMOVED:
        return hadCopy ? "; the incomplete copy was removed, the earlier copy stays"
                       : "; the incomplete copy was removed";
    case RX_PARTIAL_KEPT:
        return "; the copy is kept as .part";
    case RX_PARTIAL_DEVICE:
        return "; the device holds an incomplete image";
    case RX_PARTIAL_UNWRITTEN:
        return "; nothing of the stream was written";
    default:
        return "";
    }
}

void rxSummary(Receiver* r, const TransferReport* rep) {
    char from[ADDRESS_TEXT_SIZE], counts[224], keyed[64] = "";
    formatAddr(&rep->sender, from);
    if (r->cfg.keyed)
        snprintf(keyed, sizeof keyed, ", %llu did not open under the key",
                 (unsigned long long)rep->unopened);
    snprintf(counts, sizeof counts,
             "%llu resends asked, %llu FEC repairs, %llu datagrams ignored%s",
             (unsigned long long)rep->resends, (unsigned long long)rep->fecRepairs,
             (unsigned long long)rep->ignored, keyed);
    if (rep->status == RX_EXIT_OK) {
        double rate = rep->seconds > 0 ? double(rep->bytes) / rep->seconds / 1e6 : 0;
        char sum[128] = "";
        // The digest is empty unless fillReport had a finished writer and a reason to show it. "
        // matches" can be said here because a mismatch ends with a status of its own.
        if (rep->sha256[0])
            snprintf(sum, sizeof sum, "; sha256 %s%s", rep->sha256,
                     r->cfg.sha256Mode == RX_SHA_CHECK ? " matches" : "");
        if (rep->verified)
            snprintf(sum + strlen(sum), sizeof sum - strlen(sum), "; verified");
        rxNote(r, false, "complete: %llu bytes in %.2f s (%.1f MB/s) from %s, written to %s%s; %s",
               (unsigned long long)rep->bytes, rep->seconds, rate, from, rep->output, sum, counts);
        if (rep->bytes == 0)
            rxNote(r, false, "note: the stream was empty%s%s",
                   r->writer.output.keepWhenEmpty ? "; nothing was written, and " : "",
                   r->writer.output.keepWhenEmpty ? "the file keeps its earlier content" : "");
        // A size that differs from the expected one is only noted; the transfer still counts as
        // complete.
        if (r->cfg.expectedSize && rep->bytes != r->cfg.expectedSize)
            rxNote(r, false, "note: the stream has %llu bytes, not the %llu given with --size",
                   (unsigned long long)rep->bytes, (unsigned long long)r->cfg.expectedSize);
        return;
    }
    // Every byte arrived, but its digest is not the one it was checked against: not a matter of
    // waiting longer, and either the stream or the digest may be the wrong one.
    if (rep->status == RX_EXIT_CHECKSUM) {
        rxNote(r, false,
               "digest mismatch: %llu bytes received from %s, written to %s; sha256 %s%s; %s",
               (unsigned long long)rep->bytes, from, rep->output, rep->sha256,
               partialText(rep, r->writer.output.hadCopy), counts);
        return;
    }
    // No copy to account for: this receiver took no part, was refused, or was stopped between
    // transfers, which onStop has already noted.
    if (!rep->admitted || rep->status == RX_EXIT_REFUSED || rep->stoppedWaiting)
        return;
    // A copy under the name from before stays: say so rather than that a copy was removed.
    if (rep->partial == RX_PARTIAL_UNWRITTEN) {
        rxNote(r, false, "incomplete: %llu bytes received from %s; nothing was written to %s%s; %s",
               (unsigned long long)rep->bytes, from, rep->output,
               r->writer.output.hadCopy ? ", which keeps its earlier copy" : "", counts);
        return;
    }
    // The reason for the failure was reported when it happened; this adds what arrived and what
    // became of the copy.
    rxNote(r, false, "incomplete: %llu bytes received from %s, written to %s%s; %s",
           (unsigned long long)rep->bytes, from, rep->output,
           partialText(rep, r->writer.output.hadCopy), counts);
}
