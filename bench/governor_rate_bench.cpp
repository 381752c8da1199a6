// Achieved rate of the maximum-bitrate governor over a real socket, inside a private network
// namespace: datagrams of 1472 bytes from 127.0.0.1 to a batched receiver on 127.0.0.2.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "bench_lab.h"
#include "config/config.h"
#include "governor/governor_internal.h"

// Sends paced datagrams for about three seconds per target rate and compares the bits sent per
// second with the target. The benchmark thread attaches a governor, lets it pace before each send
// and does the arithmetic, while a second thread drains the receiving socket. The two share a
// Receiver, whose stop flag ends the thread before the sockets are closed.
static double nowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

static int boundSocket(const char* addr, uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr(addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
}

// The socket is set before the thread starts; stop is written by the benchmark thread and bytes by
// the receiver, hence the atomics.
struct Receiver {
    int sock;
    std::atomic<bool> stop{false};
    std::atomic<long> bytes{0};
};

// Reads in batches and pauses briefly after a short batch, so the receiver does not make the
// sender wake it for every datagram.
static void* receiveMain(void* arg) {
    Receiver* r = static_cast<Receiver*>(arg);
    static char bufs[64][2048];
    mmsghdr msgs[64];
    iovec iov[64];
    while (!r->stop) {
        // Rebuilt for each call because recvmmsg writes its results into the headers.
        for (int i = 0; i < 64; i++) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        timespec timeout{0, 100000000};
        // Blocks for the first datagram, then takes whatever else is queued. The timeout is only
        // checked after a datagram arrives, so it is the socket's SO_RCVTIMEO of 100 ms that ends
        // an idle wait and lets the loop see stop. A result of -1 adds no bytes and counts as a
        // short batch.
        int n = recvmmsg(r->sock, msgs, 64, MSG_WAITFORONE, &timeout);
        for (int i = 0; i < n; i++)
            r->bytes += msgs[i].msg_len;
        if (n < 64)
            usleep(200);
    }
    return nullptr;
}

static void BM_MaxBitrate(benchmark::State& state) {
    const int mbit = int(state.range(0));
    const double seconds = 3.0;
    const int length = 1472;
    Receiver r;
    r.sock = boundSocket("127.0.0.2", 9000);
    timeval rcvTimeout{0, 100000};
    setsockopt(r.sock, SOL_SOCKET, SO_RCVTIMEO, &rcvTimeout, sizeof rcvTimeout);
    int tx = boundSocket("127.0.0.1", 9001);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    to.sin_addr.s_addr = inet_addr("127.0.0.2");
    pthread_t thread;
    pthread_create(&thread, nullptr, receiveMain, &r);
    static char payload[length];
    for (auto _ : state) {
        // A new config and governor per iteration, so no pacing state carries over from an earlier
        // one.
        SenderConfig config{};
        void* g = attachGovernor(&config, &maxBitrateGovernor);
        maxBitrateGovernor.setProperty(g, "maxBitrate", (std::to_string(mbit) + "M").c_str());
        long sentBits = 0;
        double t0 = nowSeconds(), t = t0;
        // Bounded in time and count.
        for (long i = 0; i < 10'000'000 && (t = nowSeconds()) - t0 < seconds; i++) {
            paceAllGovernors(&config, tx, to.sin_addr.s_addr, length);
            sendto(tx, payload, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // The rate includes the IP and UDP headers, not just the payload.
            sentBits += (length + IP_UDP_OVERHEAD) * 8L;
        }
        double measured = sentBits / (t - t0) / 1e6;
        state.counters["target_Mbit_s"] = mbit;
        state.counters["measured_Mbit_s"] = measured;
        // Signed: 199 measured against 200 gives -0.5.
        state.counters["error_pct"] = (measured - mbit) / mbit * 100.0;
        printf("max-bitrate %d Mbit/s: measured %.2f Mbit/s (%+.2f %%)\n", mbit, measured,
               (measured - mbit) / mbit * 100.0);
    }
    // Gives the receiver time to drain what is still queued. The join must come before bytes is
    // read for the total and before its socket is closed.
    usleep(200000);
    r.stop = true;
    pthread_join(thread, nullptr);
    state.counters["received_MB"] = double(r.bytes) / 1e6;
    close(tx);
    close(r.sock);
}
// One iteration is enough, since each already sends for three seconds.
BENCHMARK(BM_MaxBitrate)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    return runLabBenchmarks(argc, argv);
}
