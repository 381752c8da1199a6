// Key hygiene, seen from outside: while keys are in use every copy of the pre-shared key and of a
// derived key lies on pages kept out of core dumps (and the layers' other records do not), and
// once the layers and keys are freed no copy is left anywhere in the process.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log.h"
#include "seal/seal.h"
#include "seal/seal_internal.h"
#include "support/lab.h"

struct Mapping {
    uintptr_t start, end;
    bool writable;
    bool dontDump;
};

// A process's mappings from /proc/PID/smaps: each one's range, permissions and VmFlags.
static std::vector<Mapping> mappings(pid_t pid) {
    std::vector<Mapping> out;
    std::string path = "/proc/" + std::to_string(pid) + "/smaps";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned long start, end;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3)
            out.push_back(Mapping{start, end, perms[0] == 'r' && perms[1] == 'w', false});
        else if (strncmp(line, "VmFlags:", 8) == 0 && !out.empty())
            out.back().dontDump = strstr(line, " dd") != nullptr;
    }
    fclose(f);
    return out;
}

static bool dontDump(const void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (const Mapping& m : mappings(getpid()))
        if (a >= m.start && a < m.end)
            return m.dontDump;
    return false;
}

TEST(SealHygiene, KeysLieOnPagesOutOfCoreDumpsAndTheRecordsDoNot) {
    const uint8_t psk[SEAL_KEY_BYTES] = {0x5e, 0x11, 0x7a};
    SealSender* s = sealSenderNew(psk);
    ASSERT_EQ(sealSenderNewSession(s), 0);
    SealReceiver* r = sealReceiverNew(psk);
    ASSERT_NE(r, nullptr);
    uint8_t out[64];
    ASSERT_GT(sealReceiverSeal(r, "\0\2", 2, out), 0);
    struct Place {
        const char* what;
        const void* at;
        bool keyMemory;
    } places[] = {
        {"sender's pre-shared key", s->psk, true},
        {"sender's sealing context", s->own.ctx, true},
        {"sender's abort context", s->abortKey.ctx, true},
        {"receiver's pre-shared key", r->psk, true},
        {"receiver's sealing context", r->own.ctx, true},
        {"sender's record", s, false},
        {"sender's peer table", s->peers, false},
        {"receiver's record", r, false},
    };
    for (const Place& p : places)
        EXPECT_EQ(dontDump(p.at), p.keyMemory) << p.what;
    sealReceiverFree(r);
    sealSenderFree(s);
}

// A key to look for, kept masked so that the test's own copy is not found.
struct Needle {
    uint8_t masked[SEAL_KEY_BYTES];
};
constexpr uint8_t MASK = 0xa5;

static Needle needleOf(uint8_t key[SEAL_KEY_BYTES]) {
    Needle n;
    for (size_t i = 0; i < SEAL_KEY_BYTES; i++)
        n.masked[i] = key[i] ^ MASK;
    sealWipe(key, SEAL_KEY_BYTES);
    return n;
}

struct Found {
    int outside; // copies on pages that a core dump would hold
    int inside;  // copies on pages kept out of core dumps
};

constexpr size_t CHUNK = size_t(1) << 20;

// Copies of the key at offsets [0, count) of buf.
static int matches(const uint8_t* buf, size_t count, const Needle& n) {
    int found = 0;
    for (size_t at = 0; at < count; at++) {
        size_t i = 0;
        while (i < SEAL_KEY_BYTES && (buf[at + i] ^ MASK) == n.masked[i])
            i++;
        found += i == SEAL_KEY_BYTES;
    }
    return found;
}

// Every copy of the key in the writable memory of the process, read through /proc/PID/mem (so
// that no sanitizer checks the reads, and this process's heap is read as another's is) into a
// buffer of its own mapping, which the search of this process skips. Sanitizer shadow mappings,
// the only ones of a gigabyte or more, hold no program data and are skipped too.
static Found find(pid_t pid, const Needle& n) {
    Found found{};
    int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << strerror(errno);
    void* map = mmap(nullptr, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    if (fd < 0 || map == MAP_FAILED)
        return found;
    auto* buf = static_cast<uint8_t*>(map);
    const size_t step = CHUNK - SEAL_KEY_BYTES + 1;
    for (const Mapping& m : mappings(pid)) {
        if (!m.writable || m.end - m.start >= (uintptr_t(1) << 30) ||
            m.start == reinterpret_cast<uintptr_t>(buf))
            continue;
        for (uintptr_t at = m.start; at + SEAL_KEY_BYTES <= m.end; at += step) {
            ssize_t len = pread(fd, buf, std::min<uintptr_t>(CHUNK, m.end - at), off_t(at));
            if (len < ssize_t(SEAL_KEY_BYTES))
                break;
            // Each offset is counted in one chunk only: the overlap belongs to the next.
            bool last = at + size_t(len) >= m.end;
            size_t count = last ? size_t(len) - SEAL_KEY_BYTES + 1 : step;
            (m.dontDump ? found.inside : found.outside) += matches(buf, count, n);
            if (last)
                break;
        }
    }
    sealWipe(buf, CHUNK);
    munmap(map, CHUNK);
    close(fd);
    return found;
}

// Both layers at work (sessions, sealing, opening, a derived party key), then freed: the
// pre-shared key and the derived key exist only in key memory while in use, and nowhere after.
TEST(SealHygiene, NoKeyCopyOutsideKeyMemoryAndNoneOnceFreed) {
    uint8_t psk[SEAL_KEY_BYTES];
    ASSERT_EQ(sealRandom(psk, sizeof psk), 0);
    SealSender* s = sealSenderNew(psk);
    SealReceiver* r = sealReceiverNew(psk);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(sealSenderNewSession(s), 0);
    uint8_t derived[SEAL_KEY_BYTES];
    ASSERT_EQ(sealDeriveBytes(psk, sealSenderSession(s), SEAL_SENDER_PARTY, derived), 0);
    Needle pskNeedle = needleOf(psk);
    Needle derivedNeedle = needleOf(derived);

    uint8_t hello[28] = {5, 0};
    uint8_t announce[28 + 16 + SEAL_OVERHEAD];
    iovec pieces[2] = {{hello, sizeof hello}, {hello, 16}};
    ssize_t n = sealGatheredKind(&s->own, SEAL_KIND_ANNOUNCE, pieces, 2, announce);
    ASSERT_GT(n, 0);
    std::span<uint8_t> plain;
    ASSERT_EQ(sealReceiverOpen(r, std::span<uint8_t>(announce, size_t(n)), true, &plain),
              SEAL_CANDIDATE);
    uint8_t join[64];
    ASSERT_GT(sealReceiverSealJoin(r, sealSenderSession(s), "\0\3", 2, join), 0);

    Found p = find(getpid(), pskNeedle), d = find(getpid(), derivedNeedle);
    EXPECT_EQ(p.outside, 0) << "pre-shared key copies that a core dump would hold";
    EXPECT_GE(p.inside, 2) << "the layers' copies were not found: the search finds nothing";
    EXPECT_EQ(d.outside, 0) << "derived key copies that a core dump would hold";

    sealReceiverFree(r);
    sealSenderFree(s);
    p = find(getpid(), pskNeedle);
    d = find(getpid(), derivedNeedle);
    EXPECT_EQ(p.outside + p.inside, 0) << "pre-shared key copies left after freeing";
    EXPECT_EQ(d.outside + d.inside, 0) << "derived key copies left after freeing";
}

// A program started with its standard input a pipe that stays open while the test runs (the
// sender takes the end of its input for the operator's key). -1 when it cannot be started.
struct Running {
    pid_t pid = -1;
    int stdinFd = -1;
};

static Running start(const std::vector<std::string>& args) {
    Running r;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) < 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&r.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[0]);
    r.stdinFd = pipeFds[1];
    return r;
}

static void stop(Running* r) {
    if (r->pid > 0) {
        kill(r->pid, SIGKILL);
        waitpid(r->pid, nullptr, 0);
    }
    close(r->stdinFd);
}

// The programs themselves, waiting for each other's peers (the sender for more receivers, the
// receiver for its admission): each holds the key in its key memory, and no copy of it (a key
// file buffer, the receiver's options) is left anywhere a core dump would hold. Each is looked at
// until both hold (bounded), since a program has its key only some time after it starts.
TEST(SealHygiene, ProgramsHoldTheKeyOnlyOutOfCoreDumps) {
    std::string keyPath = tempPath("key");
    ProgramResult made = runProgram({BROLVANE_BINARY, "--new-key", keyPath}, 10000);
    ASSERT_EQ(made.status, 0) << made.err;
    std::string hex = readFile(keyPath).substr(0, 64);
    uint8_t key[SEAL_KEY_BYTES];
    ASSERT_EQ(parseHex32(hex.c_str(), key), 0);
    sealWipe(hex.data(), hex.size());
    Needle needle = needleOf(key);
    std::string input = tempPath("input");
    ASSERT_TRUE(writeFile(input, std::string(100000, 'x')));

    Running programs[] = {
        start({BROLVANE_BINARY, "--key", keyPath, "--interface", "lo", "--min-receivers", "5",
               input}),
        start({RECEIVE_BINARY, "--key", keyPath, "--interface", "lo", "--file", tempPath("copy"),
               "--timeout", "60"}),
    };
    const char* names[] = {"sender", "receiver"};
    for (int i = 0; i < 2; i++) {
        ASSERT_GT(programs[i].pid, 0) << names[i];
        Found f{};
        int64_t deadline = monotonicMs() + 20000;
        do {
            f = find(programs[i].pid, needle);
        } while ((f.outside > 0 || f.inside == 0) && monotonicMs() < deadline &&
                 usleep(20000) == 0);
        EXPECT_EQ(f.outside, 0) << names[i] << ": key copies that a core dump would hold";
        EXPECT_GE(f.inside, 1) << names[i] << ": its key was not found in its key memory";
    }
    for (Running& r : programs)
        stop(&r);
}
