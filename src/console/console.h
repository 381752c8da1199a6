// The operator's keyboard during admission: raw-mode terminal input watched beside the sockets.
#pragma once

#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>

struct Console {
    int fd;
    termios savedTermios;
    int closeOnRelease; // fd was opened here and is closed on release
    int termiosChanged; // raw mode is in force and must be undone
};

// fd 0 uses standard input; a negative fd opens "/dev/tty". Returns a new console, or null
// ("Could not open keyboard: %s\n" when the terminal cannot be opened). A descriptor that is no
// terminal is watched without raw mode. A process outside the terminal's foreground process group
// leaves the terminal alone: null, and the first time a line saying so on standard error. While
// raw mode is in force, SIGHUP, SIGINT, SIGQUIT and SIGTERM (where they have their default
// action) and exit() restore the saved settings before the process ends. Main thread only.
[[nodiscard]] Console* openConsole(int fd);

// select() on readSet plus the console's descriptor with the time limit (null = none). Sets
// *keyPressed when the console is readable. Returns select's result, -1 on failure.
[[nodiscard]] int waitWithKeyboard(Console* console, int nfds, fd_set* readSet, timeval* limit,
                                   int* keyPressed);

// Async-signal-safe: puts a terminal that openConsole left in raw mode back as it was, for a
// signal handler of another module that ends the process (where one is installed, openConsole
// leaves that signal to it). Returns tcsetattr's result, 0 when nothing was in raw mode.
int consoleRestoreTerminal();

// Restores the terminal, releases the console and sets *console to null; with readKey, reads
// the pending key first and ends the process with status 1 when it is 'q'. Returns the key read
// (0 to 255), or -1 when none was: readKey 0, end of input or a failed read. Null: returns -1.
int closeConsole(Console** console, int readKey);
