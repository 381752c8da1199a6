// Child processes of both programs' filters: a command split at spaces, a child started with
// chosen standard input and output (in a process group of its own when asked), the decoding of
// how it ended, and the end of a filter's whole group when its program gives up. Nothing here
// prints except a child that cannot take its descriptors; each caller reports in its own words.
#pragma once

#include <sys/types.h>

// Entries of an argument vector: at most 255 words, then the null entry.
constexpr int PROCESS_ARGV_SIZE = 256;

// Splits text in place at spaces (code 32 alone; runs of spaces are one separator, no quoting)
// into argv, null-terminated. Returns the number of words, or -1 when a 256th word begins.
[[nodiscard]] int processSplit(char* text, char* argv[PROCESS_ARGV_SIZE]);

// What a child starts with.
struct ChildStart {
    char* const* argv;   // argv[0] is run, found through PATH
    int inFd;            // becomes the child's standard input (0: stays)
    int outFd;           // becomes its standard output (1: stays)
    int closeFd;         // closed in the child, or -1
    bool defaultSigpipe; // SIGPIPE back at its default in the child, for a parent that ignores it
    // Runs in the child when argv[0] cannot be executed, with the exec's error; it ends the
    // child. Null: the child ends silently and processStart tells the parent the error instead.
    void (*execFailed)(const char* program, int err);
    // The child leads a process group of its own, so that whatever it starts can be ended with
    // it (processEndGroup). Only for a child that does not read the terminal: a background group
    // that reads it is stopped.
    bool ownGroup;
};

// Forks and runs the child. A descriptor that
// cannot be moved ends the child after "dup2 %d->%d: %s\n". Returns the child's id; -1 when it
// could not be started (fork or the report pipe failed: errno set, *execError 0). Without
// execFailed the parent waits until the exec is done, through a close-on-exec report pipe, so that
// a program that cannot run is known at once: then the child is collected, the exec's error is in
// *execError and the result is -1.
[[nodiscard]] pid_t processStart(const ChildStart* child, int* execError);

// How a child ended.
enum : int {
    CHILD_EXITED = 0,    // code: its exit status
    CHILD_SIGNALLED = 1, // code: the signal that ended it
    CHILD_UNCLEAN = 2,   // any other wait status
};
struct ChildEnd {
    int how;
    int code;
};

// Decodes a wait status.
ChildEnd processDecode(int waitStatus);
// Waits for the child without options. 0 with its end in *end, or -1 when the wait fails.
[[nodiscard]] int processWait(pid_t pid, ChildEnd* end);
// True for an exit with status 0.
inline bool processSucceeded(const ChildEnd* end) {
    return end->how == CHILD_EXITED && end->code == 0;
}

// Ends the process group `group` (a child started with ownGroup, and whatever it started):
// SIGTERM to the group, up to graceMs for it to go, then SIGKILL to what is left. `leader` (the
// child itself, or 0 once it was collected) is collected on the way. Blocks for at most about
// graceMs; async-signal-safe. True when the group ended within the grace.
bool processEndGroup(pid_t group, pid_t leader, int graceMs);

// The group a program's exit must not leave behind (0: none, and the guard goes): on exit() it is
// ended as processEndGroup does, with a short grace. With onSignals, SIGINT, SIGTERM and SIGHUP
// end it too before they end the process (a handler that was in place runs after; ignored signals
// stay ignored), until the guard is cleared: for a program that dies by these signals, not for
// one that handles them and ends its group on its own way out. One group at a time; main thread.
void processGuardGroup(pid_t group, bool onSignals);
