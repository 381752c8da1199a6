// The built-in governors: a maximum bit rate, and an automatic rate that keeps the socket's send
// queue below half full.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>

#include "config/config.h"
#include "governor/governor.h"
#include "governor/governor_internal.h"
#include "log/log.h"
#include "net/net.h"

static void realSleepUs(int64_t us) {
    timespec ts{time_t(us / 1000000), long(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

static int realOutputQueue(int sock, int* bytes) {
    return ioctl(sock, TIOCOUTQ, bytes) < 0 ? -1 : 0;
}

// The monotonic clock: a step of the wall clock would otherwise stall the sender (backwards) or
// let it burst (forwards).
static const GovernorPlatform REAL_PLATFORM = {monotonicMicroseconds, realSleepUs, realOutputQueue};
static const GovernorPlatform* platform = &REAL_PLATFORM;

void setGovernorPlatform(const GovernorPlatform* p) {
    platform = p ? p : &REAL_PLATFORM;
}

// ---- maximum bit rate ----

static void* maxBitrateCreate() {
    MaxBitrateState* s = static_cast<MaxBitrateState*>(calloc(1, sizeof(MaxBitrateState)));
    if (s)
        s->clock = platform->nowUs();
    return s;
}

// "maxBitrate" = decimal number with an optional k/K (10^3) or m/M (10^6) unit. A rate of 0 or
// one beyond the 32-bit field is refused here: it would divide by zero or wrap while pacing.
static void maxBitrateSetProperty(void* instance, const char* key, const char* value) {
    MaxBitrateState* s = static_cast<MaxBitrateState*>(instance);
    if (!s || strcmp(key, "maxBitrate") != 0 || !value)
        return;
    char* end = nullptr;
    errno = 0;
    unsigned long long rate = strtoull(value, &end, 10);
    bool overflow = errno == ERANGE;
    switch (*end) {
    case '\0':
        break;
    case 'k':
    case 'K':
        rate *= 1000;
        break;
    case 'm':
    case 'M':
        rate *= 1000000;
        break;
    default:
        exitWithMessage(1, "Unit %c unsupported\n", *end);
    }
    if (overflow || rate == 0 || rate > 2147483647ULL)
        exitWithMessage(1, "Bad maximum bit rate %s: it must lie between 1 and 2147483647 bit/s\n",
                        value);
    s->bitrate = int32_t(rate);
}

// The backlog as pace finds it at `now`, before the new datagram is counted: drained at the rate
// since `clock`, or gone (fresh) once it has drained entirely.
struct Backlog {
    int64_t clock;
    int32_t queued;
    bool fresh;
};

static Backlog drainedBacklog(const MaxBitrateState* s, int64_t now) {
    int64_t elapsed = now - s->clock;
    if (elapsed < 0) // a clock that went back: nothing has drained since
        return Backlog{now, s->queued, false};
    // Once the backlog has drained, an idle period earns no further credit: pacing starts fresh,
    // and the product below, taken only for less than the drain time, cannot overflow however
    // long the sender was idle.
    int64_t drainUs = (int64_t(s->queued) * 8000000 + s->bitrate - 1) / s->bitrate;
    if (elapsed >= drainUs)
        return Backlog{now, 0, true};
    int64_t avail = elapsed * s->bitrate / 1000000;
    return Backlog{s->clock + avail * 1000000 / s->bitrate, int32_t(s->queued - avail / 8), false};
}

// Run ahead until 40 ms or 100 kB of backlog, then sleep in coarse 10 ms steps down to 10-20 ms
// of backlog: no system call per datagram on a fast link. Returns 0 when no sleep is due.
static int32_t backlogSleepUs(const MaxBitrateState* s, const Backlog& b) {
    if (b.fresh)
        return 0;
    int32_t waitUs = int32_t(int64_t(b.queued) * 8000000 / s->bitrate);
    if (waitUs <= 40000 && b.queued <= 99999)
        return 0;
    int32_t sleepUs = 10000 * ((waitUs - 10000) / 10000);
    return sleepUs > 0 ? sleepUs : 0;
}

static int maxBitratePace(void* instance, int, uint32_t, int length) {
    MaxBitrateState* s = static_cast<MaxBitrateState*>(instance);
    if (!s || s->bitrate <= 0)
        return 0;
    Backlog b = drainedBacklog(s, platform->nowUs());
    s->clock = b.clock;
    s->queued = b.queued;
    int32_t sleepUs = backlogSleepUs(s, b);
    if (sleepUs > 0)
        platform->sleepUs(sleepUs);
    s->queued += length + IP_UDP_OVERHEAD;
    return 0;
}

static bool maxBitrateMayWait(const MaxBitrateState* s) {
    return s && s->bitrate > 0 && backlogSleepUs(s, drainedBacklog(s, platform->nowUs())) > 0;
}

const RateGovernor maxBitrateGovernor = {maxBitrateCreate, maxBitrateSetProperty, nullptr,
                                         maxBitratePace, nullptr};

// ---- automatic rate ----

static void* autorateCreate() {
    return calloc(1, sizeof(AutorateState));
}

// Where the send-queue query does not work the rule cannot be applied: the governor stops
// pacing rather than holding every datagram back for ever, and says so once.
static void disableAutorate(AutorateState* s) {
    s->disabled = 1;
    printMessage("Automatic rate unavailable (send queue cannot be read: %s); sending unpaced\n",
                 strerror(errno));
}

static int autoratePace(void* instance, int sock, uint32_t, int length) {
    AutorateState* s = static_cast<AutorateState*>(instance);
    if (!s || s->disabled)
        return 0;
    int q = 0;
    if (!s->started) {
        if (platform->outputQueue(sock, &q) < 0) {
            disableAutorate(s);
            return 0;
        }
        s->reportsFree = q != 0;
        s->capacity = q != 0 ? q : getSendBuffer(sock);
        s->started = 1;
        if (s->capacity <= 0) {
            disableAutorate(s);
            return 0;
        }
    }
    for (;;) {
        int v = 0;
        if (platform->outputQueue(sock, &v) < 0) {
            disableAutorate(s);
            return 0;
        }
        int limit = s->capacity / 2 - length;
        int used = s->reportsFree ? s->capacity - v : v;
        if (used < limit)
            return 0;
        platform->sleepUs(AUTORATE_POLL_US);
    }
}

const RateGovernor autorateGovernor = {autorateCreate, nullptr, nullptr, autoratePace, nullptr};

static bool autorateMayWait(const AutorateState* s, int sock, int length, int unsentBytes) {
    if (!s || s->disabled)
        return false;
    int v = 0;
    if (!s->started || platform->outputQueue(sock, &v) < 0)
        return true; // it measures on its first datagram, or finds the query failing
    int used = s->reportsFree ? s->capacity - v : v;
    return used + unsentBytes >= s->capacity / 2 - length;
}

int governorsMayWait(const SenderConfig* config, int sock, int length, int unsentBytes) {
    for (int i = 0; i < config->governorCount; i++) {
        const RateGovernor* ops = config->governorOps[i];
        const void* instance = config->governorInstances[i];
        if (ops == &maxBitrateGovernor) {
            if (maxBitrateMayWait(static_cast<const MaxBitrateState*>(instance)))
                return 1;
        } else if (ops == &autorateGovernor) {
            if (autorateMayWait(static_cast<const AutorateState*>(instance), sock, length,
                                unsentBytes))
                return 1;
        } else {
            return 1; // a module's pace is its own business
        }
    }
    return 0;
}
