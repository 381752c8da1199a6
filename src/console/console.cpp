// Raw-mode keyboard for the admission phase: any key starts the transfer, q ends the program.
#include "console/console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "log/log.h"

// The terminal in raw mode, for the ways out that do not pass closeConsole: a signal that ends
// the process, or an exit elsewhere. Only the main thread changes these, during admission.
static volatile sig_atomic_t rawFd = -1;
static termios rawSaved;
static const int endingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
static struct sigaction previousActions[sizeof endingSignals / sizeof endingSignals[0]];
static bool handlerInstalled[sizeof endingSignals / sizeof endingSignals[0]];

// Async-signal-safe: returns tcsetattr's result, 0 when nothing was in raw mode. SIGTTOU is held
// back so that a job moved to the background meanwhile is not stopped by its own restore.
static int putTerminalBack() {
    int fd = rawFd;
    if (fd < 0)
        return 0;
    rawFd = -1;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    sigprocmask(SIG_BLOCK, &block, &old);
    int r = tcsetattr(fd, TCSAFLUSH, &rawSaved);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return r;
}

int consoleRestoreTerminal() {
    return putTerminalBack();
}

static void restoreSavedTerminal() {
    if (putTerminalBack() < 0)
        perror("Restore terminal settings");
}

// The disposition was reset to the default on entry (SA_RESETHAND) and the signal stays blocked
// until the handler returns: raised again, it ends the process as it would have without us.
static void restoreAndRaise(int sig) {
    putTerminalBack();
    raise(sig);
}

static void restoreAtExit() {
    restoreSavedTerminal();
}

// Signals the process ignores or handles itself are left alone.
static void watchEndingSignals() {
    static bool atExitRegistered = false;
    if (!atExitRegistered)
        atExitRegistered = atexit(restoreAtExit) == 0;
    struct sigaction action {};
    action.sa_handler = restoreAndRaise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : endingSignals)
        sigaddset(&action.sa_mask, sig);
    for (size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; i++) {
        struct sigaction current;
        handlerInstalled[i] = false;
        if (sigaction(endingSignals[i], nullptr, &current) < 0 || current.sa_handler != SIG_DFL ||
            (current.sa_flags & SA_SIGINFO))
            continue;
        previousActions[i] = current;
        handlerInstalled[i] = sigaction(endingSignals[i], &action, nullptr) == 0;
    }
}

static void unwatchEndingSignals() {
    for (size_t i = 0; i < sizeof endingSignals / sizeof endingSignals[0]; i++)
        if (handlerInstalled[i]) {
            sigaction(endingSignals[i], &previousActions[i], nullptr);
            handlerInstalled[i] = false;
        }
}

// A job in the background of its terminal is stopped by SIGTTOU when it changes the settings,
// and by SIGTTIN when it reads a key.
static bool inBackgroundOf(int fd) {
    pid_t foreground = tcgetpgrp(fd);
    return foreground >= 0 && foreground != getpgrp();
}

Console* openConsole(int fd) {
    int closeOnRelease = 0;
    if (fd < 0) {
        fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "Could not open keyboard: %s\n", strerror(errno));
            return nullptr;
        }
        closeOnRelease = 1;
    }
    if (inBackgroundOf(fd)) {
        static bool told = false;
        if (!told)
            fprintf(stderr, "Running in the background: keyboard control is off\n");
        told = true;
        if (closeOnRelease)
            close(fd);
        return nullptr;
    }
    Console* console = static_cast<Console*>(calloc(1, sizeof(Console)));
    if (!console) {
        if (closeOnRelease)
            close(fd);
        return nullptr;
    }
    console->fd = fd;
    console->closeOnRelease = closeOnRelease;
    if (tcgetattr(fd, &console->savedTermios) < 0)
        return console; // not a terminal: watched, but no raw mode
    termios raw = console->savedTermios;
    raw.c_lflag &= tcflag_t(~(ECHO | ICANON));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // Armed before the change, so that no signal can come between the change and its undoing.
    rawSaved = console->savedTermios;
    std::atomic_signal_fence(
        std::memory_order_seq_cst); // the copy is whole before a handler can see fd
    rawFd = fd;
    watchEndingSignals();
    if (tcsetattr(fd, TCSAFLUSH, &raw) < 0) {
        perror("Set terminal to raw");
        unwatchEndingSignals();
        rawFd = -1;
    } else {
        console->termiosChanged = 1;
    }
    return console;
}

int waitWithKeyboard(Console* console, int nfds, fd_set* readSet, timeval* limit, int* keyPressed) {
    if (console) {
        FD_SET(console->fd, readSet);
        if (nfds < console->fd + 1)
            nfds = console->fd + 1;
    }
    int n = select(nfds, readSet, nullptr, nullptr, limit);
    if (n < 0)
        return -1;
    if (console && FD_ISSET(console->fd, readSet))
        *keyPressed = 1;
    return n;
}

int closeConsole(Console** ref, int readKey) {
    Console* console = *ref;
    if (!console)
        return -1;
    unsigned char key = 0;
    int result = -1;
    if (readKey && read(console->fd, &key, 1) == 1)
        result = key;
    if (console->termiosChanged) {
        restoreSavedTerminal();
        unwatchEndingSignals();
    }
    *ref = nullptr;
    if (console->closeOnRelease)
        close(console->fd);
    free(console);
    if (key == 'q') {
        exitReason = EXIT_REASON_KEY_Q;
        exit(1);
    }
    return result;
}
