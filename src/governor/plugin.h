/* The table a rate-governor plug-in module exports as the data symbol `governor`.
 * Plain C layout so that modules can be written in C or C++ (declare it extern "C"). */
#ifndef BROLVANE_GOVERNOR_PLUGIN_H
#define BROLVANE_GOVERNOR_PLUGIN_H

#include <stdint.h>

struct RateGovernor {
    /* Returns the instance handle passed to every other operation. Required. */
    void* (*create)(void);
    /* Key and value are zero-terminated; value may be null. The loader hands over fresh
     * copies that the module may keep. Optional. */
    void (*setProperty)(void* instance, const char* key, const char* value);
    /* Called once after every property of a loaded module has been set. Optional. */
    void (*finishConfig)(void* instance);
    /* Called right before each datagram is sent; may sleep as long as it wants. `address` is the
     * destination IPv4 address in network byte order, `length` the UDP payload in bytes.
     * The result is ignored. Never called from two threads at once. Required. */
    int (*pace)(void* instance, int sock, uint32_t address, int length);
    /* Called once when a single (non-daemon) run ends. Optional. */
    void (*release)(void* instance);
};

#endif
