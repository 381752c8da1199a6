// Console messages, fatal exits and the timestamped log file shared by every thread.
#pragma once

#include <stdio.h>

#include <atomic>

// 1 while the last thing on standard error is an unfinished progress line (ended by '\r').
// Set by the progress-line writer on the sender thread, tested and cleared by printMessage and
// exitWithMessage on any thread. Atomic so that these need no lock; relaxed order is enough, as
// nothing else is published through it.
extern std::atomic<int> progressLinePending;
// Set by the first exitWithMessage; a second call then ends the process silently.
extern int fatalInProgress;
// The stream opened by --log, or null; the engine's timestamped lines go there.
extern FILE* globalLogFile;

// Prints the message on standard error (after ending a pending progress line) and ends the
// process with the status's low 8 bits. A call made while another is running ends the process
// at once with no output and no flushing. Never returns.
[[noreturn]] void exitWithMessage(int status, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Prints on standard error, first ending a pending progress line. Returns the characters written.
int printMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends "HH:MM:SS.uuuuuu " and the message to the stream and flushes it. Returns -1 (writing
// nothing) when the stream is null, else the length of the message part. The caller adds "\n".
int logLine(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes one line to the system log at LOG_INFO (opened by openSystemLog).
void systemLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Opens the system log once for the whole process.
void openSystemLog();

// Allocation that ends the process with "Out of memory error" when memory is exhausted.
// The block is zero-filled.
void* allocZeroed(size_t size);
