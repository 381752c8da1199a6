// The JSON Lines status stream: lines built in memory, escaped byte by byte, written whole without
// ever blocking the thread that emits them.
#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"

JsonStream jsonStatus;

static void reserve(JsonLine* line, size_t more) {
    if (line->length + more <= line->capacity)
        return;
    size_t capacity = line->capacity ? line->capacity : 256;
    while (capacity < line->length + more)
        capacity *= 2;
    char* grown = static_cast<char*>(realloc(line->text, capacity));
    if (!grown)
        exitWithMessage(1, "Out of memory error");
    line->text = grown;
    line->capacity = capacity;
}

static void append(JsonLine* line, const char* bytes, size_t n) {
    reserve(line, n);
    memcpy(line->text + line->length, bytes, n);
    line->length += n;
}

static void appendText(JsonLine* line, const char* text) {
    append(line, text, strlen(text));
}

// Length of the UTF-8 sequence at p (at most n bytes). *valid says whether it is whole and valid;
// an invalid one is its maximal prefix that could still have begun a valid sequence (at least one
// byte), so that each becomes one U+FFFD as the Unicode standard recommends. Overlong forms,
// UTF-16 surrogates and values above U+10FFFF are not valid.
static size_t utf8Sequence(const uint8_t* p, size_t n, bool* valid) {
    uint8_t b = p[0];
    *valid = true;
    if (b < 0x80)
        return 1;
    size_t length;
    uint8_t low = 0x80, high = 0xBF; // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF)
        length = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        low = b == 0xE0 ? 0xA0 : 0x80;
        high = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        low = b == 0xF0 ? 0x90 : 0x80;
        high = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        *valid = false;
        return 1;
    }
    size_t i = 1;
    while (i < length && i < n) {
        uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (p[i] < lo || p[i] > hi)
            break;
        i++;
    }
    *valid = i == length;
    return i;
}

static void appendControl(JsonLine* line, uint8_t c) {
    static const char digits[] = "0123456789abcdef";
    const char* shortForm = nullptr;
    switch (c) {
    case '"':
        shortForm = "\\\"";
        break;
    case '\\':
        shortForm = "\\\\";
        break;
    case '\b':
        shortForm = "\\b";
        break;
    case '\f':
        shortForm = "\\f";
        break;
    case '\n':
        shortForm = "\\n";
        break;
    case '\r':
        shortForm = "\\r";
        break;
    case '\t':
        shortForm = "\\t";
        break;
    }
    if (shortForm) {
        appendText(line, shortForm);
        return;
    }
    char u[7] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15], 0};
    append(line, u, 6);
}

size_t jsonEscape(JsonLine* out, const void* value, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(value);
    size_t replaced = 0;
    for (size_t i = 0; i < length;) {
        // DEL is valid in JSON but invisible on a terminal that shows the stream, so it is
        // escaped like the C0 controls.
        if (p[i] < 0x20 || p[i] == '"' || p[i] == '\\' || p[i] == 0x7F) {
            appendControl(out, p[i++]);
            continue;
        }
        bool valid;
        size_t n = utf8Sequence(p + i, length - i, &valid);
        if (!valid) {
            appendText(out, "\xEF\xBF\xBD");
            replaced++;
            i += n;
            continue;
        }
        append(out, reinterpret_cast<const char*>(p + i), n);
        i += n;
    }
    return replaced;
}

static void appendKey(JsonLine* line, const char* key) {
    uint32_t bit = 1u << line->depth;
    if (line->needsComma & bit)
        append(line, ",", 1);
    line->needsComma |= bit;
    if (key && line->closers[line->depth] != ']') {
        append(line, "\"", 1);
        jsonEscape(line, key, strlen(key));
        append(line, "\":", 2);
    }
}

void jsonAddString(JsonLine* line, const char* key, const char* value) {
    if (!value) {
        jsonAddNull(line, key);
        return;
    }
    appendKey(line, key);
    append(line, "\"", 1);
    jsonEscape(line, value, strlen(value));
    append(line, "\"", 1);
}

void jsonAddBytes(JsonLine* line, const char* key, const void* bytes, size_t length) {
    appendKey(line, key);
    append(line, "\"", 1);
    size_t replaced = jsonEscape(line, bytes, length);
    append(line, "\"", 1);
    if (replaced == 0 || !key || line->closers[line->depth] == ']')
        return;
    // The twin carries what U+FFFD lost, so that a script can rebuild the exact name.
    static const char digits[] = "0123456789abcdef";
    appendKey(line, nullptr);
    append(line, "\"", 1);
    jsonEscape(line, key, strlen(key));
    append(line, "_hex\":\"", 7);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < length; i++) {
        char pair[2] = {digits[p[i] >> 4], digits[p[i] & 15]};
        append(line, pair, 2);
    }
    append(line, "\"", 1);
}

void jsonAddInt(JsonLine* line, const char* key, int64_t value) {
    appendKey(line, key);
    char number[24];
    append(line, number, size_t(snprintf(number, sizeof number, "%lld", (long long)value)));
}

void jsonAddUnsigned(JsonLine* line, const char* key, uint64_t value) {
    appendKey(line, key);
    char number[24];
    append(line, number,
           size_t(snprintf(number, sizeof number, "%llu", (unsigned long long)value)));
}

void jsonAddDouble(JsonLine* line, const char* key, double value) {
    if (!isfinite(value)) {
        jsonAddNull(line, key);
        return;
    }
    appendKey(line, key);
    // The shortest form that reads back as the same double: 0.1, not 0.10000000000000001.
    char number[40];
    int n = 0;
    for (int digits = 15; digits <= 17; digits++) {
        n = snprintf(number, sizeof number, "%.*g", digits, value);
        if (strtod(number, nullptr) == value)
            break;
    }
    append(line, number, size_t(n));
}

void jsonAddBool(JsonLine* line, const char* key, bool value) {
    appendKey(line, key);
    appendText(line, value ? "true" : "false");
}

void jsonAddNull(JsonLine* line, const char* key) {
    appendKey(line, key);
    appendText(line, "null");
}

static void openContainer(JsonLine* line, const char* key, char opener, char closer) {
    assert(line->depth + 1 < int(sizeof line->closers) && "status lines nest a few levels only");
    appendKey(line, key);
    append(line, &opener, 1);
    line->depth++;
    line->closers[line->depth] = closer;
    line->needsComma &= ~(1u << line->depth);
}

void jsonOpenArray(JsonLine* line, const char* key) {
    openContainer(line, key, '[', ']');
}
void jsonOpenObject(JsonLine* line, const char* key) {
    openContainer(line, key, '{', '}');
}

void jsonClose(JsonLine* line) {
    assert(line->depth > 0 && "a close matches an open");
    append(line, &line->closers[line->depth], 1);
    line->depth--;
}

void jsonBegin(JsonLine* line, const JsonStream* s, const char* event) {
    *line = {};
    line->closers[0] = '}';
    jsonAddString(line, "event", event);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    snprintf(stamp + n, sizeof stamp - n, ".%03dZ", int(now.tv_nsec / 1000000));
    jsonAddString(line, "time", stamp);
    int64_t round = s ? s->round.load(std::memory_order_relaxed) : 0;
    if (round > 0)
        jsonAddInt(line, "round", round);
}

bool jsonActive(const JsonStream* s) {
    return s->open && !s->stopped.load(std::memory_order_relaxed);
}

int jsonStreamOpen(JsonStream* s, const char* path) {
    int fd;
    if (strcmp(path, "-") == 0) {
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0)
            return -1;
        fd = -1;
        // A reopen through /proc gives a pipe or FIFO a file description of its own, whose
        // non-blocking mode the processes sharing standard output do not see.
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    } else {
        // O_NONBLOCK makes opening a FIFO with no reader fail at once instead of waiting.
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return -1;
    s->fd = fd;
    s->name = strcmp(path, "-") == 0 ? "standard output" : path;
    s->lines = 0;
    s->pendingLength = 0;
    s->stopped = 0;
    pthread_mutex_init(&s->lock, nullptr);
    s->open = 1;
    return 0;
}

// Writes without SIGPIPE: the signal is held on this thread for the write, and one it raised is
// taken back before the mask is restored. Returns what write returns.
static ssize_t writeQuietly(int fd, const char* bytes, size_t n) {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    ssize_t written = write(fd, bytes, n);
    int saved = errno;
    if (written < 0 && errno == EPIPE) {
        timespec zero{};
        sigtimedwait(&pipeOnly, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return written;
}

static void stopStream(JsonStream* s, const char* why) {
    if (s->stopped.exchange(1))
        return;
    printMessage("JSON status: %s: %s; no more JSON is written\n", s->name, why);
}

// Writes what waits, as far as the reader takes it now. Returns -1 once the stream stopped.
static int flushPending(JsonStream* s) {
    size_t done = 0;
    while (done < s->pendingLength) {
        ssize_t n = writeQuietly(s->fd, s->pending + done, s->pendingLength - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        stopStream(s, n < 0 ? strerror(errno) : "nothing written");
        return -1;
    }
    memmove(s->pending, s->pending + done, s->pendingLength - done);
    s->pendingLength -= done;
    return 0;
}

static void queueBytes(JsonStream* s, const char* bytes, size_t n) {
    if (s->pendingLength + n > s->pendingCapacity) {
        size_t capacity = s->pendingCapacity ? s->pendingCapacity : 4096;
        while (capacity < s->pendingLength + n)
            capacity *= 2;
        char* grown = static_cast<char*>(realloc(s->pending, capacity));
        if (!grown)
            exitWithMessage(1, "Out of memory error");
        s->pending = grown;
        s->pendingCapacity = capacity;
    }
    memcpy(s->pending + s->pendingLength, bytes, n);
    s->pendingLength += n;
}

void jsonEmit(JsonStream* s, JsonLine* line) {
    while (line->depth > 0)
        jsonClose(line);
    if (jsonActive(s)) {
        // A thread cancelled inside (an engine stopped where it waits) must not leave the lock
        // held: the summary that follows needs it.
        int cancelState;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
        pthread_mutex_lock(&s->lock);
        if (!s->stopped) {
            char head[32];
            int n = s->lines == 0
                        ? snprintf(head, sizeof head, "{\"version\":%d,", JSON_SCHEMA_VERSION)
                        : snprintf(head, sizeof head, "{");
            queueBytes(s, head, size_t(n));
            queueBytes(s, line->text, line->length);
            queueBytes(s, "}\n", 2);
            s->lines++;
            if (flushPending(s) == 0 && s->pendingLength > JSON_PENDING_LIMIT)
                stopStream(s, "the reader fell behind");
        }
        pthread_mutex_unlock(&s->lock);
        pthread_setcancelstate(cancelState, nullptr);
    }
    free(line->text);
    *line = {};
}

void jsonStreamClose(JsonStream* s, int timeoutMs) {
    if (!s->open)
        return;
    int64_t deadline = monotonicMilliseconds() + timeoutMs;
    pthread_mutex_lock(&s->lock);
    while (!s->stopped && s->pendingLength > 0) {
        int64_t left = deadline - monotonicMilliseconds();
        if (left <= 0) {
            stopStream(s, "the reader fell behind");
            break;
        }
        pollfd p{s->fd, POLLOUT, 0};
        poll(&p, 1, int(left));
        if (flushPending(s) != 0)
            break;
    }
    close(s->fd);
    s->open = 0;
    free(s->pending);
    s->pending = nullptr;
    s->pendingLength = s->pendingCapacity = 0;
    pthread_mutex_unlock(&s->lock);
    pthread_mutex_destroy(&s->lock);
}
