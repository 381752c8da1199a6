// The service manager's notification protocol: one datagram per state to the AF_UNIX socket that
// NOTIFY_SOCKET names, READY=1 and STATUS= lines, sent without waiting.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/log.h"

constexpr int STATUS_PERIOD_MS = 1000;

struct ServiceNotifier {
    int sock; // -1: not started by a service manager that listens
    sockaddr_un address;
    socklen_t addressLength;
    bool readySent;
    int state;            // SERVICE_* of the last status sent, 0 none
    int64_t nextStatusMs; // a status of the same state waits until then
    bool pending;         // a status of the same state came too early; kept for the next call
    char pendingText[256];
    char sentText[256]; // a text already shown is not sent again
};
static ServiceNotifier notifier = {-1, {}, 0, false, 0, 0, false, {}, {}};

void serviceNotifyOpen() {
    const char* path = getenv("NOTIFY_SOCKET");
    size_t length = path ? strlen(path) : 0;
    if (length < 2 || length >= sizeof notifier.address.sun_path ||
        (path[0] != '/' && path[0] != '@'))
        return;
    notifier.address.sun_family = AF_UNIX;
    memcpy(notifier.address.sun_path, path, length);
    if (path[0] == '@') // the abstract namespace: a leading zero byte, no terminating one
        notifier.address.sun_path[0] = '\0';
    notifier.addressLength = socklen_t(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/'));
    notifier.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A filter process is not the service: what it would say is not ours to let through.
    unsetenv("NOTIFY_SOCKET");
}

bool serviceNotifying() {
    return notifier.sock >= 0;
}

// A full socket or a manager gone loses the line: the program never waits for its manager.
static void sendText(const char* text) {
    (void)sendto(notifier.sock, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&notifier.address), notifier.addressLength);
}

void serviceReady() {
    if (notifier.sock < 0 || notifier.readySent)
        return;
    notifier.readySent = true;
    sendText("READY=1");
}

static void sendStatus(const char* text, int state, int64_t now) {
    char line[sizeof notifier.pendingText + 8];
    snprintf(line, sizeof line, "STATUS=%s", text);
    sendText(line);
    notifier.state = state;
    notifier.nextStatusMs = now + STATUS_PERIOD_MS;
    notifier.pending = false;
    memcpy(notifier.sentText, text, sizeof notifier.sentText);
}

void serviceStatus(int state, const char* fmt, ...) {
    if (notifier.sock < 0)
        return;
    int64_t now = monotonicMilliseconds();
    bool due = state != notifier.state || now >= notifier.nextStatusMs;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(notifier.pendingText, sizeof notifier.pendingText, fmt, ap);
    va_end(ap);
    if (state == notifier.state && strcmp(notifier.pendingText, notifier.sentText) == 0)
        notifier.pending = false;
    else if (due)
        sendStatus(notifier.pendingText, state, now);
    else
        notifier.pending = true;
}

void serviceStatusFlush() {
    if (notifier.sock < 0 || !notifier.pending)
        return;
    int64_t now = monotonicMilliseconds();
    if (now >= notifier.nextStatusMs)
        sendStatus(notifier.pendingText, notifier.state, now);
}

bool serviceStatusDue(int state) {
    return notifier.sock >= 0 &&
           (state != notifier.state || monotonicMilliseconds() >= notifier.nextStatusMs);
}
