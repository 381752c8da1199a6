// The pre-shared key file: reading it with its checks, and making a new one from the kernel's
// random source.
#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "seal/seal.h"

int sealRandom(void* out, size_t len) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        len -= size_t(n);
    }
    return 0;
}

// 64 hex digits, then at most one line end: nothing else may be in the file. The line end is
// cut off the zero-terminated text, so the digits must be all that is left.
static_assert(SEAL_KEY_BYTES == 32, "the key is written as 64 hex digits");
static int parseKeyText(char* text, size_t len, uint8_t key[SEAL_KEY_BYTES]) {
    if (len > 0 && text[len - 1] == '\n')
        len--;
    if (len > 0 && text[len - 1] == '\r')
        len--;
    text[len] = 0;
    return parseHex32(text, key);
}

// Reads at most size - 1 bytes; a longer file is malformed anyway.
static ssize_t readSmall(int fd, char* buf, size_t size) {
    size_t got = 0;
    while (got < size - 1) {
        ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += size_t(n);
    }
    buf[got] = 0;
    return ssize_t(got);
}

// A key of one byte repeated (all zeros above all) is what a placeholder or a broken generator
// leaves; a random key is one with odds of 2^-248.
static bool oneRepeatedByte(const uint8_t key[SEAL_KEY_BYTES]) {
    for (size_t i = 1; i < SEAL_KEY_BYTES; i++)
        if (key[i] != key[0])
            return false;
    return true;
}

static const char* fileKind(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "a directory";
    case S_IFIFO:
        return "a named pipe";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "of an unknown kind";
    }
}

// The user's name, or its number when the system knows no name for it.
static void userName(uid_t uid, char* out, size_t size) {
    char buf[1024];
    passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        snprintf(out, size, "%s", found->pw_name);
    else
        snprintf(out, size, "%u", unsigned(uid));
}

// What makes the opened file unfit to hold the key, checked on the descriptor itself, so the
// file checked is the file read. 0, or -1 with why.
static int checkKeyFile(const char* path, const struct stat* st, char* why, size_t whySize) {
    if (!S_ISREG(st->st_mode)) {
        snprintf(why, whySize,
                 "key file %s is %s, not a regular file: give the file the key is in (make one "
                 "with: brolvane --new-key FILE)",
                 path, fileKind(st->st_mode));
        return -1;
    }
    // Whoever owns the file can replace the key, and with it what this program trusts.
    if (st->st_uid != geteuid()) {
        char owner[256], user[256];
        userName(st->st_uid, owner, sizeof owner);
        userName(geteuid(), user, sizeof user);
        snprintf(why, whySize,
                 "key file %s is owned by another user (%s), who could replace the key: make it "
                 "%s's with: chown %s %s",
                 path, owner, user, user, path);
        return -1;
    }
    // A key others can read is no secret: refuse it before it protects anything.
    if (st->st_mode & (S_IRWXG | S_IRWXO)) {
        snprintf(why, whySize,
                 "key file %s is open to group or others (mode %03o): make it the owner's only "
                 "with: chmod 600 %s",
                 path, unsigned(st->st_mode & 0777), path);
        return -1;
    }
    return 0;
}

int sealLoadKeyFile(const char* path, uint8_t key[SEAL_KEY_BYTES], char* why, size_t whySize) {
    // Symbolic links are followed: sites may link the key from where they deploy it, and every
    // check below is made on the file the link leads to, which is the one read. O_NONBLOCK makes
    // opening a named pipe return at once (to be refused) instead of waiting for a writer.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        snprintf(why, whySize, "key file %s: %s (make one with: brolvane --new-key %s)", path,
                 strerror(errno), path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        snprintf(why, whySize, "key file %s: fstat: %s", path, strerror(errno));
        close(fd);
        return -1;
    }
    if (checkKeyFile(path, &st, why, whySize) < 0) {
        close(fd);
        return -1;
    }
    char text[256];
    ssize_t n = readSmall(fd, text, sizeof text);
    int error = errno;
    close(fd);
    if (n < 0) {
        snprintf(why, whySize, "key file %s: %s", path, strerror(error));
        return -1;
    }
    int parsed = parseKeyText(text, size_t(n), key);
    OPENSSL_cleanse(text, sizeof text);
    if (parsed < 0) {
        OPENSSL_cleanse(key, SEAL_KEY_BYTES); // the digits before a bad one are key bytes
        snprintf(why, whySize,
                 "key file %s holds no key: it must be one line of 64 hex digits (make one with: "
                 "brolvane --new-key FILE)",
                 path);
        return -1;
    }
    if (oneRepeatedByte(key)) {
        snprintf(why, whySize,
                 "key file %s holds a key of one byte repeated (%02x), which anyone can guess: "
                 "make a new one with: brolvane --new-key FILE",
                 path, key[0]);
        OPENSSL_cleanse(key, SEAL_KEY_BYTES);
        return -1;
    }
    return 0;
}

// Writes the key as text to a new file of mode 0600 (the writing half of sealCreateKeyFile).
static int writeKeyFile(const char* path, const uint8_t key[SEAL_KEY_BYTES], char* why,
                        size_t whySize) {
    char text[2 * SEAL_KEY_BYTES + 2];
    formatHex32(key, text);
    text[2 * SEAL_KEY_BYTES] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        OPENSSL_cleanse(text, sizeof text);
        snprintf(why, whySize, "key file %s: %s%s", path, strerror(error),
                 error == EEXIST ? " (an existing key is never replaced: remove it first to "
                                   "make a new one)"
                                 : "");
        return -1;
    }
    // The creation mode passes through the umask; the key must end up the owner's only anyway.
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    int error = errno;
    OPENSSL_cleanse(text, sizeof text);
    ok = close(fd) == 0 && ok;
    if (!ok) {
        snprintf(why, whySize, "key file %s: %s", path, strerror(error));
        unlink(path);
        return -1;
    }
    return 0;
}

int sealCreateKeyFile(const char* path, char* why, size_t whySize) {
    uint8_t key[SEAL_KEY_BYTES];
    if (sealRandom(key, sizeof key) < 0) {
        snprintf(why, whySize, "no random bytes for a key: %s", strerror(errno));
        return -1;
    }
    // A kernel source that fails this way is broken, not unlucky: trying again would not help.
    if (oneRepeatedByte(key)) {
        snprintf(why, whySize,
                 "no key written to %s: the kernel's random source gave one byte repeated (%02x)",
                 path, key[0]);
        return -1;
    }
    int written = writeKeyFile(path, key, why, whySize);
    OPENSSL_cleanse(key, sizeof key);
    return written;
}
