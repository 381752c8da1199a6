// Plug-in modules for the loader's tests, built three ways: RECORDING logs every call into
// `recordLog`; BARE has no setProperty; NO_SYMBOL exports no `governor` at all.
#include <stdio.h>
#include <string.h>

#include "governor/plugin.h"

// Each call made through the table appends one entry to a single shared text log, so the log shows
// which calls came, in what order and with what arguments.
extern "C" char recordLog[4096];
char recordLog[4096];

static void note(const char* text) {
    // The bound keeps room for the terminating zero; text past a full log is cut silently.
    strncat(recordLog, text, sizeof recordLog - strlen(recordLog) - 1);
}

static int instanceToken;

static void* create(void) {
    note("create;");
    return &instanceToken;
}

[[maybe_unused]] static void setProperty(void* instance, const char* key, const char* value) {
    char line[256];
    // BAD marks an instance other than the pointer create returned; key k with a null value logs
    // "set(k=null);".
    snprintf(line, sizeof line, "set(%s%s=%s);", instance == &instanceToken ? "" : "BAD", key,
             value ? value : "null");
    note(line);
}

static void finishConfig(void*) {
    note("finish;");
}

static int pace(void* instance, int sock, uint32_t address, int length) {
    char line[128];
    snprintf(line, sizeof line, "pace(%s%d,%08x,%d);", instance == &instanceToken ? "" : "BAD",
             sock, address, length);
    note(line);
    return 0;
}

[[maybe_unused]] static void release(void*) {
    note("release;");
}

#if defined(RECORDING)
extern "C" const RateGovernor governor = {create, setProperty, finishConfig, pace, release};
#elif defined(BARE)
// release is null here too, so calling either entry unchecked would crash.
extern "C" const RateGovernor governor = {create, nullptr, finishConfig, pace, nullptr};
#else
extern "C" const RateGovernor other_name = {create, nullptr, finishConfig, pace, nullptr};
#endif
