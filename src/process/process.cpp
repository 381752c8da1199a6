// Starting a child with chosen descriptors, learning whether its program ran, decoding its end,
// and ending its whole process group, for the sender's input filter and the receiver's output
// filter alike.
#include "process/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "log/log.h"

int processSplit(char* text, char* argv[PROCESS_ARGV_SIZE]) {
    int n = 0;
    for (char* p = text; *p;) {
        while (*p == ' ')
            *p++ = '\0';
        if (!*p)
            break;
        if (n == PROCESS_ARGV_SIZE - 1)
            return -1;
        argv[n++] = p;
        while (*p && *p != ' ')
            p++;
    }
    argv[n] = nullptr;
    return n;
}

// In the child: `from` becomes descriptor `to`; a failure leaves nothing sensible to run.
static void moveDescriptor(int from, int to) {
    if (from == to)
        return;
    close(to);
    if (dup2(from, to) < 0)
        exitWithMessage(1, "dup2 %d->%d: %s\n", from, to, strerror(errno));
    close(from);
}

// The child's side: descriptors, signal disposition, then the program; never returns.
[[noreturn]] static void becomeChild(const ChildStart* c, int reportFd) {
    if (c->ownGroup)
        (void)setpgid(0, 0);
    moveDescriptor(c->inFd, 0);
    moveDescriptor(c->outFd, 1);
    if (c->closeFd != -1)
        close(c->closeFd);
    if (c->defaultSigpipe)
        signal(SIGPIPE, SIG_DFL);
    execvp(c->argv[0], c->argv);
    int err = errno;
    if (c->execFailed)
        c->execFailed(c->argv[0], err);
    (void)!write(reportFd, &err, sizeof err);
    _exit(127);
}

// The parent's side of the report pipe: 0 once the exec closed it, else the exec's error.
static int readExecReport(int reportFd) {
    int err = 0;
    ssize_t got;
    while ((got = read(reportFd, &err, sizeof err)) < 0 && errno == EINTR) {
    }
    close(reportFd);
    return got == ssize_t(sizeof err) ? err : 0;
}

pid_t processStart(const ChildStart* child, int* execError) {
    *execError = 0;
    int report[2] = {-1, -1};
    if (!child->execFailed && pipe2(report, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0)
        becomeChild(child, report[1]);
    // Both sides set the group, so that it exists before either goes on; the parent's call fails
    // harmlessly once the child has run its program.
    if (pid > 0 && child->ownGroup)
        (void)setpgid(pid, pid);
    if (report[1] >= 0)
        close(report[1]);
    if (pid < 0 || report[0] < 0) {
        if (report[0] >= 0)
            close(report[0]);
        return pid;
    }
    *execError = readExecReport(report[0]);
    if (*execError == 0)
        return pid;
    waitpid(pid, nullptr, 0);
    return -1;
}

ChildEnd processDecode(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return {CHILD_EXITED, WEXITSTATUS(waitStatus)};
    if (WIFSIGNALED(waitStatus))
        return {CHILD_SIGNALLED, WTERMSIG(waitStatus)};
    return {CHILD_UNCLEAN, 0};
}

int processWait(pid_t pid, ChildEnd* end) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0)
        return -1;
    *end = processDecode(status);
    return 0;
}

// ---- Ending a filter's group ----

static void sleepMs(int ms) {
    timespec t{ms / 1000, long(ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// A child that leads no group of its own (it reads the terminal) is signalled alone.
static void signalGroup(pid_t group, pid_t leader, int sig) {
    if (kill(-group, sig) < 0 && errno == ESRCH && leader > 0)
        (void)kill(leader, sig);
}

// True once the leader is collected (its zombie would count as a member) and nothing of the
// group is left.
static bool groupGone(pid_t group, pid_t* leader) {
    if (*leader > 0) {
        pid_t r = waitpid(*leader, nullptr, WNOHANG);
        if (r == *leader || (r < 0 && errno == ECHILD))
            *leader = 0;
    }
    return *leader == 0 && kill(-group, 0) < 0 && errno == ESRCH;
}

constexpr int GROUP_POLL_MS = 10;

bool processEndGroup(pid_t group, pid_t leader, int graceMs) {
    if (group <= 0)
        return true;
    int savedErrno = errno; // also called from signal handlers
    bool ended = false;
    signalGroup(group, leader, SIGTERM);
    for (int waited = 0;; waited += GROUP_POLL_MS) {
        if ((ended = groupGone(group, &leader)) || waited >= graceMs)
            break;
        sleepMs(GROUP_POLL_MS);
    }
    if (!ended) {
        signalGroup(group, leader, SIGKILL);
        if (leader > 0)
            (void)waitpid(leader, nullptr, 0);
    }
    errno = savedErrno;
    return ended;
}

// At the program's end the group gets little time: the program is going, and the group's input
// or output with it.
constexpr int EXIT_GRACE_MS = 300;
static std::atomic<pid_t> guardedGroup{0};
static const int guardedSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int GUARDED_SIGNALS = int(sizeof guardedSignals / sizeof guardedSignals[0]);
static struct sigaction previousActions[GUARDED_SIGNALS];
static bool handlerInstalled[GUARDED_SIGNALS];
static_assert(std::atomic<pid_t>::is_always_lock_free);

static void endGuardedGroup() {
    pid_t group = guardedGroup.exchange(0);
    (void)processEndGroup(group, group, EXIT_GRACE_MS);
}

// The disposition is back at what it was before (SA_RESETHAND gives the default, and a handler
// found in place is called): the signal then ends the process as it would have without us.
static void onGuardedSignal(int sig) {
    endGuardedGroup();
    for (int i = 0; i < GUARDED_SIGNALS; i++)
        if (guardedSignals[i] == sig && handlerInstalled[i] &&
            previousActions[i].sa_handler != SIG_DFL) {
            previousActions[i].sa_handler(sig);
            return;
        }
    raise(sig);
}

static void watchSignals() {
    struct sigaction action {};
    action.sa_handler = onGuardedSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : guardedSignals)
        sigaddset(&action.sa_mask, sig);
    for (int i = 0; i < GUARDED_SIGNALS; i++) {
        struct sigaction current;
        if (handlerInstalled[i] || sigaction(guardedSignals[i], nullptr, &current) < 0 ||
            current.sa_handler == SIG_IGN || (current.sa_flags & SA_SIGINFO))
            continue;
        previousActions[i] = current;
        handlerInstalled[i] = sigaction(guardedSignals[i], &action, nullptr) == 0;
    }
}

static void unwatchSignals() {
    for (int i = 0; i < GUARDED_SIGNALS; i++)
        if (handlerInstalled[i]) {
            sigaction(guardedSignals[i], &previousActions[i], nullptr);
            handlerInstalled[i] = false;
        }
}

void processGuardGroup(pid_t group, bool onSignals) {
    static bool atExitRegistered = false;
    if (group > 0 && !atExitRegistered)
        atExitRegistered = atexit(endGuardedGroup) == 0;
    if (group <= 0)
        unwatchSignals();
    guardedGroup.store(group > 0 ? group : 0);
    if (group > 0 && onSignals)
        watchSignals();
}
