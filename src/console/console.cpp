// Raw-mode keyboard for the admission phase: any key starts the transfer, q ends the program.
#include "console/console.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    if (tcsetattr(fd, TCSAFLUSH, &raw) < 0)
        perror("Set terminal to raw");
    else
        console->termiosChanged = 1;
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

void closeConsole(Console** ref, int readKey) {
    Console* console = *ref;
    if (!console)
        return;
    char key = 0;
    if (readKey && read(console->fd, &key, 1) < 0)
        key = 0;
    if (console->termiosChanged && tcsetattr(console->fd, TCSAFLUSH, &console->savedTermios) < 0)
        perror("Restore terminal settings");
    *ref = nullptr;
    if (console->closeOnRelease)
        close(console->fd);
    free(console);
    if (key == 'q')
        exit(1);
}
