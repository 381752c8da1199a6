// Example rate-governor plug-in: holds the sender to a number of datagrams per second.
//
//   g++ -shared -fPIC -I<brolvane>/src -o pps_governor.so pps_governor.cpp
//   (installed: -I/usr/include/brolvane, or include/brolvane under the installation prefix)
//   brolvane --rate-governor ./pps_governor.so:pps=5000 --file disk.img
//
// Properties: pps=N (datagrams per second, default 1000).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "governor/plugin.h"

struct PpsState {
    long pps;
    timespec next; // earliest moment the next datagram may leave
};

static void* ppsCreate(void) {
    PpsState* s = static_cast<PpsState*>(calloc(1, sizeof(PpsState)));
    if (s)
        s->pps = 1000;
    return s;
}

static void ppsSetProperty(void* instance, const char* key, const char* value) {
    PpsState* s = static_cast<PpsState*>(instance);
    if (s && value && strcmp(key, "pps") == 0 && atol(value) > 0)
        s->pps = atol(value);
}

static void ppsFinishConfig(void* instance) {
    PpsState* s = static_cast<PpsState*>(instance);
    if (s)
        clock_gettime(CLOCK_MONOTONIC, &s->next);
}

static int ppsPace(void* instance, int, uint32_t, int) {
    PpsState* s = static_cast<PpsState*>(instance);
    if (!s)
        return 0;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // After a pause, start counting afresh instead of sending a burst to catch up.
    if (now.tv_sec > s->next.tv_sec ||
        (now.tv_sec == s->next.tv_sec && now.tv_nsec > s->next.tv_nsec))
        s->next = now;
    else
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &s->next, nullptr);
    s->next.tv_nsec += 1000000000L / s->pps;
    while (s->next.tv_nsec >= 1000000000L) {
        s->next.tv_nsec -= 1000000000L;
        s->next.tv_sec++;
    }
    return 0;
}

static void ppsRelease(void* instance) {
    free(instance);
}

extern "C" const RateGovernor governor = {ppsCreate, ppsSetProperty, ppsFinishConfig, ppsPace,
                                          ppsRelease};
