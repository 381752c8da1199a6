// Console messages, fatal exits and the timestamped log file shared by every thread.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

// 1 while the last thing on standard error is an unfinished progress line (ended by '\r').
// Set by the progress-line writer on the sender thread, tested and cleared by printMessage and
// exitWithMessage on any thread. Atomic so that these need no lock; relaxed order is enough, as
// nothing else is published through it.
extern std::atomic<int> progressLinePending;
// Set by the first exitWithMessage; a second call then ends the process silently. Atomic: threads
// that meet fatal errors at once test and set it together, and exactly one goes on.
extern std::atomic<int> fatalInProgress;
// Why the process ends, where an exit handler should know it (keyed mode tells its receivers):
// set just before exit by the path that ends it; EXIT_REASON_NONE for any other exit.
enum : int {
    EXIT_REASON_NONE = 0,
    EXIT_REASON_KEY_Q = 1,
    EXIT_REASON_READ_ERROR = 2,
    EXIT_REASON_INPUT_SHORT = 3, // a file or device ended before its known length
    // SIGINT, SIGTERM or SIGHUP during a transfer: the process ends by it once the summary is
    // written, and meanwhile nothing may take the input's end (a filter the signal ended
    // included) for the stream's.
    EXIT_REASON_SIGNAL = 4,
};
extern std::atomic<int> exitReason;
// The stream opened by --log, or null; the engine's timestamped lines go there.
extern FILE* globalLogFile;

// Prints the message on standard error (after ending a pending progress line) and ends the
// process with the status's low 8 bits. A call made while another is running ends the process
// at once with no output and no flushing. Never returns.
[[noreturn]] void exitWithMessage(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Reports a failed system call in the system-error form ("what: description\n", as perror
// prints it) and ends the process with status 1. For failures that no caller can survive.
[[noreturn]] void exitWithSystemError(const char* what);

// Prints on standard error, first ending a pending progress line. Returns the characters written.
int printMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends "HH:MM:SS.uuuuuu " and the message to the stream and flushes it. Returns -1 (writing
// nothing) when the stream is null, else the length of the message part. The caller adds "\n".
int logLine(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one line to the system log at LOG_INFO (opened by openSystemLog).
void systemLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens the system log once for the whole process.
void openSystemLog();

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no socket, pipe or
// file opened later takes the number of a standard stream. Called first thing at start-up.
void guardStandardDescriptors();

// Points the standard descriptor fd (0, 1 or 2) at /dev/null in place of closing it, so that its
// number is never reused by a socket or a pipe and later reads meet an empty input. Returns 0, or
// -1 when /dev/null cannot be opened (fd then stays as it was).
[[nodiscard]] int nullStandardDescriptor(int fd);

// Marks the stream's descriptor close-on-exec, so that a filter process does not inherit it. A
// null stream is left alone.
void closeOnExec(FILE* stream);

// Allocation that ends the process with "Out of memory error" when memory is exhausted.
// The block is zero-filled.
void* allocZeroed(size_t size);

// Microseconds and milliseconds on a clock that wall-clock steps do not move: every deadline,
// age and rate of both programs is measured on it. Any thread.
int64_t monotonicMicroseconds();
int64_t monotonicMilliseconds();

// Reads a string of exactly 64 hex digits (either case) into 32 bytes. Returns 0, or -1 for
// anything else (out may then be partly written).
[[nodiscard]] int parseHex32(const char* text, uint8_t out[32]);
// Writes the 32 bytes as 64 lower-case hex digits and a terminating zero.
void formatHex32(const uint8_t in[32], char out[65]);

// At most one line per interval: true when one may be printed now (and takes the turn).
// Zero-initialise; one thread at a time.
struct RateLimit {
    int64_t nextMs;
};
bool rateLimitTake(RateLimit* r, int64_t nowMs, int intervalMs);

// The service manager (NOTIFY_SOCKET set by systemd for Type=notify): READY=1 and STATUS= lines,
// each one datagram sent without waiting; a lost one is not sent again. Without NOTIFY_SOCKET
// every call does nothing. One thread at a time (the programs call them from the thread that
// runs the phase: admission, sending, receiving).
enum : int {
    SERVICE_WAITING = 1, // for receivers, or for a sender
    SERVICE_WORKING = 2, // sending or receiving
};
// Reads NOTIFY_SOCKET (a path, or '@' and a name in the abstract namespace) and opens the
// socket; takes the variable out of the environment, so that filter processes do not inherit it.
// Called once at start-up.
void serviceNotifyOpen();
// Whether a service manager listens.
bool serviceNotifying();
// READY=1, the first call only.
void serviceReady();
// STATUS= and the text. A new state goes at once; within one state at most one line a second,
// and a text that comes too early is kept for serviceStatusFlush (a later one replaces it).
void serviceStatus(int state, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends the kept text once its second has passed.
void serviceStatusFlush();
// Whether serviceStatus(state, ...) would send now: lets a caller skip composing its text.
bool serviceStatusDue(int state);

// JSON Lines status stream (json.cpp): one object a line, written and flushed as it happens. The
// stream adds "version" to its first line; jsonBegin puts "event", "time" (RFC 3339, UTC,
// milliseconds) and, when a round is set, "round" first on every line. Strings are written as
// UTF-8 with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD;
// jsonAddBytes adds a "<key>_hex" twin with the raw bytes when it replaced any.
constexpr int JSON_SCHEMA_VERSION = 1;
// Lines still waiting for a slow reader beyond this many bytes stop the stream.
constexpr size_t JSON_PENDING_LIMIT = 1 << 20;

// One stream for the process's lifetime. Zero-initialise; jsonStreamOpen sets it up. Any thread
// may emit; a mutex keeps lines whole and in order. Writes never block: a pipe or FIFO is written
// without blocking and what it cannot take yet waits in memory for the next line or the close.
struct JsonStream {
    int fd; // -1 or 0 before open: the stream is off
    int open;
    std::atomic<int> stopped;   // set once on the first failure; nothing is written afterwards
    std::atomic<int64_t> round; // 0: no "round" field
    uint64_t lines;
    char* pending; // bytes a non-blocking reader has not taken yet
    size_t pendingLength, pendingCapacity;
    const char* name; // for the one failure message
    pthread_mutex_t lock;
};
// The program's own stream (--json of either program); off until opened.
extern JsonStream jsonStatus;

// Opens path for writing (created or truncated, mode 0644), or standard output for "-".
// Returns 0, or -1 with errno set (the caller reports it). A FIFO, pipe or socket gets a file
// description of its own in non-blocking mode, so the file status of a shared standard output is
// left alone.
[[nodiscard]] int jsonStreamOpen(JsonStream* s, const char* path);
// Gives a slow reader up to timeoutMs to take what waits, then closes. Safe on a stream never
// opened. Not with another thread emitting.
void jsonStreamClose(JsonStream* s, int timeoutMs);
// True when lines are written: callers skip building a line otherwise.
bool jsonActive(const JsonStream* s);

// One line being built: a growing buffer of the object's body without its braces.
struct JsonLine {
    char* text;
    size_t length, capacity;
    int depth;           // nesting of open arrays and objects inside the line
    uint32_t needsComma; // bit d: the container at depth d already holds a member
    char closers[16];    // the closing bracket of each open container
};
// Starts a line with "event", "time" and, when the stream has one, "round".
void jsonBegin(JsonLine* line, const JsonStream* s, const char* event);
// Members of the innermost container; key is ignored (pass nullptr) inside an array.
void jsonAddString(JsonLine* line, const char* key, const char* value); // null value: null
void jsonAddBytes(JsonLine* line, const char* key, const void* bytes, size_t length);
void jsonAddInt(JsonLine* line, const char* key, int64_t value);
void jsonAddUnsigned(JsonLine* line, const char* key, uint64_t value);
void jsonAddDouble(JsonLine* line, const char* key, double value); // not finite: null
void jsonAddBool(JsonLine* line, const char* key, bool value);
void jsonAddNull(JsonLine* line, const char* key);
void jsonOpenArray(JsonLine* line, const char* key);
void jsonOpenObject(JsonLine* line, const char* key);
void jsonClose(JsonLine* line); // ends the innermost open array or object
// Closes what is open, writes the line with its newline at once and frees the buffer. A write
// that fails (full disk, reader gone) is reported once on standard error and stops the stream.
// Called with a stream that is off, it only frees.
void jsonEmit(JsonStream* s, JsonLine* line);
// Appends value to out as the body of a JSON string (no quotes), as jsonAddString does. Returns
// the number of bytes replaced by U+FFFD.
size_t jsonEscape(JsonLine* out, const void* value, size_t length);
