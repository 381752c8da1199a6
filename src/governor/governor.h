// Rate governors: the list of attached governors, the plug-in loader and the two built-ins.
#pragma once

#include <stdint.h>

#include "governor/plugin.h"

struct SenderConfig;

// Appends a governor, creates its instance and returns it. More than GOVERNOR_LIMIT ends the
// process with "Too many rate governors\n" and status 1.
void* attachGovernor(SenderConfig* config, const RateGovernor* table);

// Loads "path[:key[=value][,key[=value]...]]", attaches and configures it. Load and symbol
// failures end the process with status 1.
void loadGovernorModule(SenderConfig* config, const char* spec);

// Asks every attached governor, in order, to pace one datagram of `length` bytes to `address`
// (IPv4, network order) on `sock`. May block.
void paceAllGovernors(const SenderConfig* config, int sock, uint32_t address, int length);

// Whether pacing one more datagram of `length` bytes on `sock` now could make the sender wait,
// while `unsentBytes` bytes of datagrams already paced have not been sent yet (a batch being
// collected, which the caller can send first). 0 when no attached governor would wait; 1 when one
// would, and always when a governor loaded from a module is attached. Never blocks; no governor's
// state changes.
[[nodiscard]] int governorsMayWait(const SenderConfig* config, int sock, int length,
                                   int unsentBytes);

// Calls release of every attached governor that has one, in attachment order.
void releaseAllGovernors(SenderConfig* config);

// Built-in governors: --max-bitrate (property "maxBitrate") and --autorate.
extern const RateGovernor maxBitrateGovernor;
extern const RateGovernor autorateGovernor;
