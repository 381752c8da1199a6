#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "pipeline/pipeline.h"
#include "support/capture.h"
#include "support/lab.h"

// Sets the positions directly, as a ring would be after some traffic.
static PcRing* ringAt(uint32_t size, uint32_t produced, uint32_t consumed) {
    PcRing* r = pcRingCreate(size, "test");
    r->produced = produced;
    r->consumed = consumed;
    return r;
}

TEST(Ring, FillWrapAndPositions) {
    PcRing* r = pcRingCreate(10, "test");
    pcRingProduce(r, 10);
    EXPECT_EQ(pcRingFill(r), 10u);
    EXPECT_EQ(r->produced, 10u);
    pcRingConsume(r, 10);
    pcRingProduce(r, 5);
    pcRingConsume(r, 5);
    EXPECT_EQ(r->produced, 15u);
    EXPECT_EQ(r->consumed, 15u);
    pcRingProduce(r, 5);
    pcRingConsume(r, 5);
    EXPECT_EQ(r->produced, 0u); // positions wrap at twice the capacity
    EXPECT_EQ(r->consumed, 0u);
    EXPECT_EQ(pcRingFill(r), 0u);
    pcRingFree(r);
    r = ringAt(10, 3, 15);
    EXPECT_EQ(pcRingFill(r), 8u);
    EXPECT_EQ(pcRingConsumerIndex(r), 5u);
    EXPECT_EQ(pcRingProducerIndex(r), 3u);
    pcRingFree(r);
}

TEST(Ring, Overflows) {
    EXPECT_EXIT(
        {
            PcRing* r = pcRingCreate(10, "ring10");
            pcRingProduce(r, 10);
            pcRingProduce(r, 1);
        },
        testing::ExitedWithCode(1), "^Buffer overflow in produce ring10: 11 > 0 \\[10\\] \n$");
    EXPECT_EXIT(pcRingProduce(pcRingCreate(10, "ring10"), 11), testing::ExitedWithCode(1),
                "^Buffer overflow in produce ring10: 11 > 10 \n$");
    // Full at consumed 5: the new position 3 lies below consumed, yet the fill would be 18.
    EXPECT_EXIT(pcRingProduce(ringAt(10, 15, 5), 8), testing::ExitedWithCode(1),
                "^Buffer overflow in produce test: 3 > 5 \\[10\\] \n$");
}

TEST(Ring, WaitsReturnAtOnceWhenSatisfiedOrEnded) {
    PcRing* r = ringAt(10, 13, 8); // fill 5 from place 8
    EXPECT_EQ(pcRingWaitContiguous(r, 1), 2u);
    pcRingConsume(r, 2);
    EXPECT_EQ(pcRingWaitContiguous(r, 1), 3u);
    pcRingFree(r);

    PcRing* e = pcRingCreate(10, "ended");
    pcRingMarkEnd(e);
    timespec never{INT32_MAX, 0};
    EXPECT_EQ(pcRingWaitFor(e, 4), 0u);
    EXPECT_EQ(pcRingWaitAny(e), 0u);
    EXPECT_EQ(pcRingWaitAnyUntil(e, &never), 0u);
    pcRingFree(e);
    PcRing* three = pcRingCreate(10, "three");
    pcRingProduce(three, 3);
    pcRingMarkEnd(three);
    EXPECT_EQ(pcRingWaitFor(three, 4096), 3u);
    pcRingFree(three);
}

TEST(Ring, DeadlinePassesOnEmptyRing) {
    PcRing* r = pcRingCreate(10, "empty");
    timespec past;
    clock_gettime(CLOCK_MONOTONIC, &past);
    EXPECT_EQ(pcRingWaitAnyUntil(r, &past), 0u);
    timespec soon;
    clock_gettime(CLOCK_MONOTONIC, &soon);
    soon.tv_nsec += 20'000'000;
    if (soon.tv_nsec >= 1'000'000'000)
        soon.tv_sec++, soon.tv_nsec -= 1'000'000'000;
    EXPECT_EQ(pcRingWaitAnyUntil(r, &soon), 0u);
    timespec after;
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_TRUE(after.tv_sec > soon.tv_sec ||
                (after.tv_sec == soon.tv_sec && after.tv_nsec >= soon.tv_nsec));
    pcRingFree(r);
}

// A waiting thread cancelled inside a ring wait must leave the mutex free.
TEST(Ring, CancelledWaiterReleasesTheMutex) {
    PcRing* r = pcRingCreate(4, "cancel");
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void* arg) -> void* {
            pcRingWaitAny(static_cast<PcRing*>(arg));
            return nullptr;
        },
        r);
    while (!r->consumerWaiting)
        usleep(1000);
    usleep(5000);
    pthread_cancel(t);
    pthread_join(t, nullptr);
    EXPECT_EQ(pthread_mutex_trylock(&r->mutex), 0);
    pthread_mutex_unlock(&r->mutex);
    pcRingFree(r);
}

// Two threads move random-sized chunks through the data ring: every byte arrives in order and
// neither side ever misses a wake-up (the test would hang).
struct Stress {
    DataRing ring;
    uint64_t total;
    uint64_t received;
    bool inOrder;
};

static void* consumeAll(void* arg) {
    Stress* s = static_cast<Stress*>(arg);
    std::mt19937 rng(7);
    uint64_t expect = 0;
    s->inOrder = true;
    for (;;) {
        uint32_t want = 1 + rng() % 20000;
        uint32_t fill = pcRingWaitFor(s->ring.receiveRing, want);
        if (fill == 0)
            break;
        uint32_t take = fill < want ? fill : want;
        for (uint32_t i = 0; i < take; i++) {
            uint32_t at = (pcRingConsumerIndex(s->ring.receiveRing) + i) % s->ring.size;
            if (s->ring.base[at] != uint8_t(expect * 2654435761u >> 13))
                s->inOrder = false;
            expect++;
        }
        pcRingConsume(s->ring.receiveRing, take);
        pcRingProduce(s->ring.freeMemRing, take);
    }
    s->received = expect;
    return nullptr;
}

TEST(Ring, TwoThreadStressKeepsEveryByteInOrder) {
    Stress s{};
    initDataRing(&s.ring, 16); // a small buffer: 64 KiB, so it wraps often
    s.total = 20'000'000;
    pthread_t consumer;
    pthread_create(&consumer, nullptr, consumeAll, &s);
    std::mt19937 rng(3);
    uint64_t sent = 0;
    while (sent < s.total) {
        uint32_t free = pcRingWaitContiguous(s.ring.freeMemRing, 1);
        uint32_t n = 1 + rng() % 9000;
        if (n > free)
            n = free;
        if (n > s.total - sent)
            n = uint32_t(s.total - sent);
        uint32_t p = pcRingConsumerIndex(s.ring.freeMemRing);
        for (uint32_t i = 0; i < n; i++, sent++)
            s.ring.base[p + i] = uint8_t(sent * 2654435761u >> 13);
        pcRingConsume(s.ring.freeMemRing, n);
        pcRingProduce(s.ring.receiveRing, n);
    }
    pcRingMarkEnd(s.ring.receiveRing);
    pthread_join(consumer, nullptr);
    EXPECT_EQ(s.received, s.total);
    EXPECT_TRUE(s.inOrder);
    releaseDataRing(&s.ring);
}

TEST(DataRing, Layout) {
    DataRing d{};
    initDataRing(&d, 1456);
    EXPECT_EQ(d.size, 5963776u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(d.base) % 4096, 0u);
    EXPECT_EQ(pcRingFill(d.freeMemRing), 5963776u);
    EXPECT_EQ(pcRingFill(d.receiveRing), 0u);
    releaseDataRing(&d);
}

// ---- input ----

TEST(Input, SplitCommand) {
    char* argv[FILTER_ARGS];
    const char* text = "  gzip   -c\t-9  ";
    char* words = splitCommand(text, argv);
    EXPECT_STREQ(argv[0], "gzip");
    EXPECT_STREQ(argv[1], "-c\t-9"); // only the space separates
    EXPECT_EQ(argv[2], nullptr);
    EXPECT_STREQ(text, "  gzip   -c\t-9  ");
    free(words);
    std::string many;
    for (int i = 0; i < 255; i++)
        many += "w ";
    words = splitCommand(many.c_str(), argv);
    EXPECT_STREQ(argv[254], "w");
    EXPECT_EQ(argv[255], nullptr);
    free(words);
    EXPECT_EXIT(splitCommand((many + "x").c_str(), argv), testing::ExitedWithCode(1),
                "^Too many arguments for pipe command\n$");
}

TEST(Input, OpenInput) {
    SourceSpec none{};
    EXPECT_EQ(openInput(&none), 0);
    SourceSpec missing{const_cast<char*>("/nonexistent/file"), nullptr};
    EXPECT_EXIT(openInput(&missing), testing::ExitedWithCode(1),
                "^Could not open file /nonexistent/file: No such file or directory\n$");
}

// The start-up check finds what openInput would refuse, and neither waits for a FIFO's writer
// nor keeps anything open.
TEST(Input, CheckInputAtStartUp) {
    SourceSpec none{};
    checkInput(&none);
    std::string fifo = tempPath("input.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SourceSpec pipe{fifo.data(), nullptr};
    int before = open("/dev/null", O_RDONLY);
    checkInput(&pipe);
    int after = open("/dev/null", O_RDONLY);
    EXPECT_EQ(after, before + 1) << "a descriptor was left open";
    close(before), close(after);
    unlink(fifo.c_str());
    SourceSpec missing{const_cast<char*>("/nonexistent/file"), nullptr};
    EXPECT_EXIT(checkInput(&missing), testing::ExitedWithCode(1),
                "^Could not open file /nonexistent/file: No such file or directory\n$");
}

TEST(Input, FilterStatuses) {
    struct Case {
        const char* command;
        int result;
        const char* message;
    } cases[] = {
        {"true", 0, ""},
        {"false", 1, "Pipe process died with code 1\n"},
        {"sh -c kill${IFS}-9${IFS}$$", 1, "Pipe process caught signal 9\n"},
        {"/nonexistent/prog -x", 1,
         "exec /nonexistent/prog: No such file or directory\nPipe process died with code 1\n"},
    };
    for (const Case& c : cases) {
        SourceSpec spec{nullptr, const_cast<char*>(c.command)};
        int in = open("/dev/null", O_RDONLY);
        pid_t pid = 0;
        int result = -1;
        std::string err = captureStderr([&] {
            int fd = startFilter(&spec, in, &pid);
            char buf[16];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
            result = reportChildStatus(pid, "Pipe");
        });
        close(in);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(result, c.result) << c.command;
        EXPECT_EQ(err, c.message) << c.command;
    }
}

TEST(Input, FilterReadsTheFileAndTheRingGetsItsOutput) {
    std::string path = tempPath("in");
    labShell("printf 'hello filter' > " + path);
    SourceSpec spec{const_cast<char*>(path.c_str()), const_cast<char*>("tr a-z A-Z")};
    int in = openInput(&spec);
    pid_t pid;
    int fd = startFilter(&spec, in, &pid);
    DataRing d{};
    initDataRing(&d, 16);
    EXPECT_EQ(fillDataRing(&d, fd), 1);
    EXPECT_TRUE(d.receiveRing->ended);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.base), pcRingFill(d.receiveRing)),
              "HELLO FILTER");
    EXPECT_EQ(reportChildStatus(pid, "Pipe"), 0);
    close(fd);
    close(in);
    releaseDataRing(&d);
}

// The sender thread's end, 50 ms from now: it marks "free mem" ended.
static pthread_t endFreeSpaceSoon(DataRing* d) {
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void* arg) -> void* {
            usleep(50000);
            pcRingMarkEnd(static_cast<DataRing*>(arg)->freeMemRing);
            return nullptr;
        },
        d);
    return t;
}

TEST(Input, ReaderStopsWhenTheSenderEndsFreeSpace) {
    DataRing d{};
    initDataRing(&d, 1); // 4096 bytes
    int in = open("/dev/zero", O_RDONLY);
    // Nothing is ever released: once the buffer is full the reader waits until the end mark.
    pthread_t t = endFreeSpaceSoon(&d);
    EXPECT_EQ(fillDataRing(&d, in), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(pcRingFill(d.receiveRing), 4096u);
    EXPECT_FALSE(d.receiveRing->ended);
    close(in);
    releaseDataRing(&d);
}

TEST(Input, IdleInputDoesNotHoldTheReaderOnceTheSenderHasEnded) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0); // the write end stays open: no data, no end of input
    DataRing d{};
    initDataRing(&d, 16);
    pthread_t t = endFreeSpaceSoon(&d);
    EXPECT_EQ(fillDataRing(&d, fds[0]), 0);
    pthread_join(t, nullptr);
    EXPECT_FALSE(d.receiveRing->ended);
    close(fds[0]);
    close(fds[1]);
    releaseDataRing(&d);
}

TEST(Input, ReadsEndOnPageBoundaries) {
    // A pipe delivers in small pieces: after a short read off a boundary, the next read still
    // ends on one, so the data arrive whole and in order.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string text;
    for (int i = 0; i < 30000; i++)
        text += char('a' + i % 26);
    pid_t writer = fork();
    if (writer == 0) {
        for (size_t at = 0; at < text.size(); at += 1000) {
            if (write(fds[1], text.data() + at, std::min<size_t>(1000, text.size() - at)) < 0)
                _exit(1);
            usleep(200);
        }
        _exit(0);
    }
    close(fds[1]);
    DataRing d{};
    initDataRing(&d, 16);
    EXPECT_EQ(fillDataRing(&d, fds[0]), 1);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d.base), pcRingFill(d.receiveRing)), text);
    close(fds[0]);
    releaseDataRing(&d);
}

// The reader against a consumer that behaves as the sender does: it waits for ten blocks, cuts
// slices of up to a quarter of the buffer, keeps two of them and releases the older one only
// when it cuts the third. With the reader refilling only once an eighth of the buffer is free,
// neither side may ever wait for the other for good (the test would hang), every slice but the
// last is full, and the bytes arrive in order.
struct SliceModel {
    DataRing* ring;
    uint32_t sliceBytes;
    std::string got;
    int shortSlices = 0;
};

static void* cutSlices(void* arg) {
    SliceModel* m = static_cast<SliceModel*>(arg);
    DataRing* d = m->ring;
    uint32_t held[2] = {0, 0};
    for (int n = 0;; n++) {
        uint32_t fill = pcRingWaitFor(d->receiveRing, 10 * 16);
        if (fill == 0)
            break;
        uint32_t take = fill < m->sliceBytes ? fill : m->sliceBytes;
        if (take < m->sliceBytes && !d->receiveRing->ended.load())
            m->shortSlices++;
        for (uint32_t i = 0; i < take; i++)
            m->got += char(d->base[(pcRingConsumerIndex(d->receiveRing) + i) % d->size]);
        pcRingConsume(d->receiveRing, take);
        if (held[n & 1])
            pcRingProduce(d->freeMemRing, held[n & 1]);
        held[n & 1] = take;
    }
    pcRingMarkEnd(d->freeMemRing);
    return nullptr;
}

TEST(Input, ReaderKeepsASlowSenderFedWithWholeSlices) {
    std::string path = tempPath("slices-in");
    std::string text;
    std::mt19937 rng(11);
    for (int i = 0; i < 1'000'000; i++)
        text += char(rng());
    ASSERT_TRUE(writeFile(path, text));
    DataRing d{};
    initDataRing(&d, 16); // 64 KiB: the input fills it more than fifteen times
    SliceModel m{&d, d.size / 4, {}, 0};
    pthread_t sender;
    pthread_create(&sender, nullptr, cutSlices, &m);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fillDataRing(&d, fd), 1);
    close(fd);
    pthread_join(sender, nullptr);
    EXPECT_EQ(m.shortSlices, 0);
    EXPECT_TRUE(m.got == text) << m.got.size() << " of " << text.size() << " bytes";
    releaseDataRing(&d);
}

// A failed filter's output must not be ended like a whole stream: the reader learns the filter's
// status before it marks the end, and leaves "receive" open when the filter failed.
TEST(Input, FilterStatusDecidesTheEndOfTheStream) {
    std::string path = tempPath("in");
    labShell("printf 'hello filter' > " + path);
    struct Case {
        const char* command;
        int result;
        const char* message;
    } cases[] = {
        {"tr a-z A-Z", INPUT_COMPLETE, ""},
        {"sh -c tr${IFS}a-z${IFS}A-Z;exit${IFS}3", INPUT_FILTER_FAILED,
         "Pipe process died with code 3\n"},
        {"sh -c tr${IFS}a-z${IFS}A-Z;kill${IFS}-9${IFS}$$", INPUT_FILTER_FAILED,
         "Pipe process caught signal 9\n"},
        {"/nonexistent/prog", INPUT_FILTER_FAILED,
         "exec /nonexistent/prog: No such file or directory\nPipe process died with code 1\n"},
    };
    for (const Case& c : cases) {
        SourceSpec spec{const_cast<char*>(path.c_str()), const_cast<char*>(c.command)};
        int in = openInput(&spec);
        DataRing d{};
        initDataRing(&d, 16);
        int result = -1;
        std::string err = captureStderr([&] {
            pid_t pid;
            int fd = startFilter(&spec, in, &pid);
            result = readInput(&d, fd, pid);
            close(fd);
        });
        EXPECT_EQ(result, c.result) << c.command;
        EXPECT_EQ(err, c.message) << c.command;
        EXPECT_EQ(d.receiveRing->ended.load(), c.result == INPUT_COMPLETE) << c.command;
        std::string got(reinterpret_cast<char*>(d.base), pcRingFill(d.receiveRing));
        EXPECT_EQ(got, c.command[0] == '/' ? "" : "HELLO FILTER") << c.command;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.command; // the filter was collected
        close(in);
        releaseDataRing(&d);
    }
}

// With every receiver gone, a filter blocked on an idle input (or one that ignores SIGTERM) must
// not hold the reader: it is ended and collected without being blamed.
TEST(Input, SenderEndingFirstEndsTheFilter) {
    for (const char* command : {"cat", "sh -c trap${IFS}''${IFS}TERM;exec${IFS}cat"}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0); // the write end stays open: no data, no end of input
        SourceSpec spec{nullptr, const_cast<char*>(command)};
        DataRing d{};
        initDataRing(&d, 16);
        int result = -1;
        std::string err = captureStderr([&] {
            pid_t pid;
            int fd = startFilter(&spec, fds[0], &pid);
            pthread_t t = endFreeSpaceSoon(&d);
            result = readInput(&d, fd, pid);
            pthread_join(t, nullptr);
            close(fd);
        });
        EXPECT_EQ(result, INPUT_SENDER_ENDED) << command;
        EXPECT_EQ(err, "") << command;
        EXPECT_FALSE(d.receiveRing->ended) << command;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << command;
        close(fds[0]);
        close(fds[1]);
        releaseDataRing(&d);
    }
}

// Standard input, once read, stays taken by /dev/null: the next socket or pipe must not become
// descriptor 0 and be read as the data.
TEST(Input, ClosingStandardInputLeavesDevNull) {
    int saved = dup(0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    dup2(fds[0], 0);
    close(fds[0]);
    closeInput(0);
    char target[64] = {};
    EXPECT_GT(readlink("/proc/self/fd/0", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null");
    char byte;
    EXPECT_EQ(read(0, &byte, 1), 0);
    int other = dup(fds[1]);
    closeInput(other); // any other descriptor is closed
    EXPECT_EQ(fcntl(other, F_GETFD), -1);
    close(fds[1]);
    dup2(saved, 0);
    close(saved);
}
