#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "governor/governor_internal.h"
#include "net/net.h"
#include "support/capture.h"

// ---- loader and list ----

static char* recordLog() {
    void* module = dlopen(RECORDING_GOVERNOR, RTLD_NOW | RTLD_NOLOAD);
    return module ? static_cast<char*>(dlsym(module, "recordLog")) : nullptr;
}

class Loader : public testing::Test {
  protected:
    void SetUp() override {
        if (char* log = recordLog())
            log[0] = 0;
    }
    // The built-in governors have no release operation; their instances are plain allocations.
    void TearDown() override {
        for (int i = 0; i < config.governorCount; i++)
            if (config.governorOps[i] == &autorateGovernor ||
                config.governorOps[i] == &maxBitrateGovernor)
                free(config.governorInstances[i]);
    }
    std::string load(const std::string& spec) {
        loadGovernorModule(&config, spec.c_str());
        char* log = recordLog();
        return log ? log : "(not loaded)";
    }
    SenderConfig config{};
};

TEST_F(Loader, ParameterGrammar) {
    struct Case {
        const char* params;
        const char* calls;
    } cases[] = {
        {"", "create;finish;"},
        {":", "create;finish;"},
        {":a=1,,b", "create;set(a=1);set(=null);set(b=null);finish;"},
        {":k=x=y", "create;set(k=x=y);finish;"},
        {":k=", "create;set(k=);finish;"},
        {":a=1,", "create;set(a=1);finish;"},
        {":flag,rate=5", "create;set(flag=null);set(rate=5);finish;"},
    };
    for (const Case& c : cases) {
        if (char* log = recordLog())
            log[0] = 0;
        SenderConfig fresh{};
        config = fresh;
        EXPECT_EQ(load(std::string(RECORDING_GOVERNOR) + c.params), c.calls) << c.params;
        EXPECT_EQ(config.governorCount, 1);
    }
}

TEST_F(Loader, PaceAndReleaseInAttachmentOrder) {
    load(std::string(RECORDING_GOVERNOR) + ":x=1");
    loadGovernorModule(&config, BARE_GOVERNOR ":ignored=1"); // no setProperty: parameters ignored
    load(RECORDING_GOVERNOR);
    ASSERT_EQ(config.governorCount, 3);
    recordLog()[0] = 0;
    paceAllGovernors(&config, 7, 0x0100000a, 1472);
    releaseAllGovernors(&config);
    // The bare module shares the log symbol name but not the storage: only the two recording
    // instances show up, each paced once with the same arguments, then released.
    EXPECT_EQ(std::string(recordLog()),
              "pace(7,0100000a,1472);pace(7,0100000a,1472);release;release;");
}

TEST_F(Loader, LoadFailuresEndTheRun) {
    EXPECT_EXIT(
        loadGovernorModule(&config, "/nonexistent/x.so:a=1"), testing::ExitedWithCode(1),
        "^Library load error /nonexistent/x.so: cannot open shared object file: No such file or directory\n$");
    EXPECT_EXIT(loadGovernorModule(&config, NO_SYMBOL_GOVERNOR), testing::ExitedWithCode(1),
                "^Symbol resolve error: .*undefined symbol: governor\n$");
}

TEST_F(Loader, TenGovernorsAndNoMore) {
    for (int i = 0; i < 5; i++) {
        attachGovernor(&config, &autorateGovernor);
        loadGovernorModule(&config, BARE_GOVERNOR);
    }
    EXPECT_EQ(config.governorCount, GOVERNOR_LIMIT);
    EXPECT_EXIT(attachGovernor(&config, &autorateGovernor), testing::ExitedWithCode(1),
                "^Too many rate governors\n$");
    EXPECT_EXIT(loadGovernorModule(&config, BARE_GOVERNOR), testing::ExitedWithCode(1),
                "^Too many rate governors\n$");
}

TEST_F(Loader, NoGovernorDoesNotDelay) {
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < 100000; i++)
        paceAllGovernors(&config, 3, 0, 1472);
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_LT(b.tv_sec - a.tv_sec, 2);
}

TEST_F(Loader, ExamplePluginPaces) {
    loadGovernorModule(&config, PPS_GOVERNOR ":pps=200");
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < 21; i++)
        paceAllGovernors(&config, 3, 0, 100);
    clock_gettime(CLOCK_MONOTONIC, &b);
    long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
    EXPECT_GE(ms, 95); // 20 gaps of 5 ms; sleeps are never shorter than asked
    releaseAllGovernors(&config);
}

// ---- built-in governors with a simulated clock ----

static int64_t simNow;
static std::vector<int64_t> sleeps;
static std::vector<int> queueReadings; // successive output-queue values; -1 = query fails
static size_t queueIndex;

static int64_t fakeNow() {
    return simNow;
}
static void fakeSleep(int64_t us) {
    sleeps.push_back(us);
    simNow += us;
}
static int fakeQueue(int, int* bytes) {
    int v =
        queueReadings[queueIndex < queueReadings.size() ? queueIndex++ : queueReadings.size() - 1];
    if (v < 0)
        return -1;
    *bytes = v;
    return 0;
}

class Builtin : public testing::Test {
  protected:
    void SetUp() override {
        static const GovernorPlatform fake = {fakeNow, fakeSleep, fakeQueue};
        simNow = 1'000'000'000;
        sleeps.clear();
        queueReadings.clear();
        queueIndex = 0;
        setGovernorPlatform(&fake);
    }
    void TearDown() override {
        setGovernorPlatform(nullptr);
        for (void* s : instances)
            free(s);
    }
    void* track(void* instance) {
        instances.push_back(instance);
        return instance;
    }
    MaxBitrateState* maxBitrate(const char* rate) {
        void* s = track(maxBitrateGovernor.create());
        maxBitrateGovernor.setProperty(s, "maxBitrate", rate);
        return static_cast<MaxBitrateState*>(s);
    }
    std::vector<void*> instances; // created by a test, freed after it
};

TEST_F(Builtin, MaxBitrateValues) {
    struct Case {
        const char* text;
        int32_t bitrate;
    } cases[] = {{"10M", 10000000},          {"500k", 500000}, {"1000", 1000}, {"10Mbit", 10000000},
                 {"2147483647", 2147483647}, {"7K", 7000},     {"3m", 3000000}};
    for (const Case& c : cases)
        EXPECT_EQ(maxBitrate(c.text)->bitrate, c.bitrate) << c.text;
    MaxBitrateState* s = maxBitrate("1000");
    maxBitrateGovernor.setProperty(s, "rate", "5");
    EXPECT_EQ(s->bitrate, 1000);
    maxBitrateGovernor.setProperty(nullptr, "maxBitrate", "5"); // no instance: nothing happens
    EXPECT_EQ(maxBitrateGovernor.pace(nullptr, 0, 0, 100), 0);
    EXPECT_EXIT(maxBitrate("10G"), testing::ExitedWithCode(1), "^Unit G unsupported\n$");
    EXPECT_EXIT(maxBitrate("0"), testing::ExitedWithCode(1), "^Bad maximum bit rate 0: ");
    EXPECT_EXIT(maxBitrate("2147484k"), testing::ExitedWithCode(1),
                "^Bad maximum bit rate 2147484k: ");
    EXPECT_EXIT(maxBitrate("99999999999999999999999"), testing::ExitedWithCode(1),
                "^Bad maximum bit rate ");
}

TEST_F(Builtin, MaxBitrateRunsAheadThenSleepsInTenMillisecondSteps) {
    MaxBitrateState* s = maxBitrate("8000000"); // 1 MB/s
    EXPECT_EQ(s->clock, simNow);
    simNow += 1'000'000; // a long pause: everything counted so far has drained
    int firstSleepAt = -1;
    for (int i = 1; i <= 27; i++) {
        maxBitrateGovernor.pace(s, 3, 0, 1472);
        if (!sleeps.empty() && firstSleepAt < 0)
            firstSleepAt = i;
    }
    EXPECT_EQ(firstSleepAt, -1); // 27 x 1500 bytes = 40,500 us of backlog, not yet over 40 ms
    EXPECT_EQ(s->queued, 27 * 1500);
    maxBitrateGovernor.pace(s, 3, 0, 1472);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], 30000); // 40,500 us less 10 ms, cut to whole 10 ms
    EXPECT_EQ(s->queued, 28 * 1500);
}

TEST_F(Builtin, MaxBitrateHoldsTheRateOverTime) {
    struct Case {
        const char* rate;
        double bitsPerSecond;
        int length;
    } cases[] = {
        {"50M", 50e6, 1472}, {"200M", 200e6, 1472}, {"1M", 1e6, 100}, {"2000M", 2e9, 8972}};
    for (const Case& c : cases) {
        MaxBitrateState* s = maxBitrate(c.rate);
        int64_t t0 = simNow;
        double bits = 0;
        for (int i = 0; i < 20000; i++) {
            maxBitrateGovernor.pace(s, 3, 0, c.length);
            bits += (c.length + IP_UDP_OVERHEAD) * 8.0;
            simNow += 1; // the sender itself costs a microsecond per datagram
        }
        double seconds = double(simNow - t0) / 1e6;
        double achieved = bits / seconds;
        // Never faster than the rate beyond the run-ahead (40 ms or 100 kB of backlog, whichever
        // is larger), and not much slower.
        double runAheadBits = std::max(100000 * 8.0, 0.040 * c.bitsPerSecond);
        double slack = (runAheadBits + (c.length + 28) * 8.0) / seconds;
        EXPECT_LE(achieved, c.bitsPerSecond + slack) << c.rate;
        EXPECT_GE(achieved, c.bitsPerSecond * 0.97) << c.rate;
        for (int64_t us : sleeps)
            EXPECT_EQ(us % 10000, 0);
        sleeps.clear();
    }
}

TEST_F(Builtin, AutorateQueueModeUsesHalfTheSendBuffer) {
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 32768;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size); // the kernel doubles it
    ASSERT_EQ(getSendBuffer(sock), 65536);
    void* s = track(autorateGovernor.create());
    queueReadings = {0, 31767};
    autorateGovernor.pace(s, sock, 0, 1000); // idle at the first call: queue mode, capacity 65536
    EXPECT_TRUE(sleeps.empty());
    queueReadings = {31768, 31768, 1000};
    queueIndex = 0;
    autorateGovernor.pace(s, sock, 0, 1000);
    EXPECT_EQ(sleeps, (std::vector<int64_t>{AUTORATE_POLL_US, AUTORATE_POLL_US}));
    auto* state = static_cast<AutorateState*>(s);
    EXPECT_EQ(state->reportsFree, 0);
    EXPECT_EQ(state->capacity, 65536);
    close(sock);
}

TEST_F(Builtin, AutorateFreeSpaceMode) {
    void* s = track(autorateGovernor.create());
    queueReadings = {100000, 60000};      // first reading taken as the free space of an idle queue
    autorateGovernor.pace(s, 3, 0, 1000); // used 40,000 < 49,000
    EXPECT_TRUE(sleeps.empty());
    queueReadings = {50000, 51001};
    queueIndex = 0;
    autorateGovernor.pace(s, 3, 0, 1000); // used 50,000 >= 49,000: wait; then 48,999 passes
    EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(Builtin, AutorateWithoutQueueQueryStopsPacingAndSaysSoOnce) {
    void* s = track(autorateGovernor.create());
    queueReadings = {-1};
    std::string err = captureStderr([&] {
        for (int i = 0; i < 3; i++)
            autorateGovernor.pace(s, 3, 0, 1000);
    });
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(err.rfind("Automatic rate unavailable", 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1);
    // A query that starts failing later also lets the datagram pass instead of spinning.
    void* t = track(autorateGovernor.create());
    queueReadings = {0, 1 << 30, -1}; // idle, then too full, then the query fails
    queueIndex = 0;
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    captureStderr([&] { autorateGovernor.pace(t, sock, 0, 1000); });
    EXPECT_EQ(sleeps.size(), 1u);
    close(sock);
}

// ---- maximum bit rate: the clock it paces on, clock steps and long idle periods ----

TEST(MaxBitrateClock, PacesOnTheMonotonicClock) {
    setGovernorPlatform(nullptr);
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    void* s = maxBitrateGovernor.create();
    int64_t monoUs = int64_t(mono.tv_sec) * 1000000 + mono.tv_nsec / 1000;
    // The wall clock can be stepped by an operator or a time daemon; the governor must not see it.
    EXPECT_NEAR(double(static_cast<MaxBitrateState*>(s)->clock), double(monoUs), 1e6);
    free(s);
}

TEST_F(Builtin, MaxBitrateClockSteppingBackDoesNotStall) {
    MaxBitrateState* s = maxBitrate("8000000"); // 1 MB/s: a 1500-byte datagram every 1500 us
    for (int i = 0; i < 100; i++) {
        maxBitrateGovernor.pace(s, 3, 0, 1472);
        simNow += 1500;
    }
    simNow -= 10'000'000;
    for (int i = 0; i < 100; i++) {
        maxBitrateGovernor.pace(s, 3, 0, 1472);
        simNow += 1500;
    }
    int64_t slept = 0;
    for (int64_t us : sleeps)
        slept += us;
    EXPECT_LT(slept, 50000);
}

// After an idle period (a daemon waiting a day for receivers) the governor paces exactly as a
// fresh one: no credit carried over, no overflowing arithmetic, no sleep of minutes.
TEST_F(Builtin, MaxBitrateAfterALongIdlePeriodStartsFresh) {
    struct Case {
        const char* rate;
        int64_t idleUs;
    } cases[] = {{"1000M", 86'400'000'000}, {"2000M", 5'000'000'000}, {"8000000", 86'400'000'000}};
    for (const Case& c : cases) {
        auto burst = [&](MaxBitrateState* s) {
            sleeps.clear();
            for (int i = 0; i < 3000; i++) {
                maxBitrateGovernor.pace(s, 3, 0, 1472);
                simNow += 1;
            }
            return std::make_pair(sleeps, s->queued);
        };
        MaxBitrateState* idle = maxBitrate(c.rate);
        burst(idle);
        simNow += c.idleUs;
        auto afterIdle = burst(idle);
        auto fresh = burst(maxBitrate(c.rate));
        EXPECT_EQ(afterIdle, fresh) << c.rate;
        for (int64_t us : afterIdle.first)
            EXPECT_LE(us, 40000) << c.rate;
    }
}

// The sender asks before each datagram whether a governor would make it wait, to send the
// datagrams it has collected first. For the maximum bit rate the answer is exactly whether the
// next pace sleeps; for the automatic rate whether the queue, with the unsent datagrams added,
// reaches half the send buffer.
TEST_F(Builtin, GovernorsSayWhenTheyWouldWait) {
    SenderConfig config{};
    EXPECT_EQ(governorsMayWait(&config, 3, 1472, 0), 0); // none attached
    void* rate = attachGovernor(&config, &maxBitrateGovernor);
    maxBitrateGovernor.setProperty(rate, "maxBitrate", "8000000");
    int predictedWaits = 0;
    for (int i = 0; i < 300; i++) {
        int predicted = governorsMayWait(&config, 3, 1472, 0);
        size_t before = sleeps.size();
        paceAllGovernors(&config, 3, 0, 1472);
        EXPECT_EQ(predicted, int(sleeps.size() - before)) << "datagram " << i;
        predictedWaits += predicted;
        simNow += i % 7 * 100;
    }
    EXPECT_GT(predictedWaits, 5);

    SenderConfig autoConfig{};
    void* a = attachGovernor(&autoConfig, &autorateGovernor);
    queueReadings = {100000}; // free-space mode, capacity 100,000: waits from 49,000 used
    EXPECT_EQ(governorsMayWait(&autoConfig, 3, 1000, 0), 1); // not measured yet
    autorateGovernor.pace(a, 3, 0, 1000);
    struct Case {
        int freeSpace, unsent, expected;
    } cases[] = {{60000, 0, 0}, {60000, 8999, 0}, {60000, 9000, 1}, {50000, 0, 1}};
    for (const Case& c : cases) {
        queueReadings = {c.freeSpace};
        queueIndex = 0;
        EXPECT_EQ(governorsMayWait(&autoConfig, 3, 1000, c.unsent), c.expected)
            << c.freeSpace << " " << c.unsent;
    }
    static const RateGovernor module = {[]() -> void* { return nullptr; }, nullptr, nullptr,
                                        [](void*, int, uint32_t, int) { return 0; }, nullptr};
    (void)attachGovernor(&config, &module);
    simNow += 10'000'000; // the bit rate would not wait now; a module may at any time
    EXPECT_EQ(governorsMayWait(&config, 3, 1472, 0), 1);
}
