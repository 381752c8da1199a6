// Starting a child with chosen descriptors, learning whether its program ran, and decoding its
// end, for the sender's input filter and the receiver's output filter alike.
#include "process/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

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
