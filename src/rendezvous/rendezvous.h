// One whole transfer: receiver admission, then the transfer itself.
#pragma once

#include "cli/cli.h"

// Runs one transfer with the given records; returns 0 in every case that returns (also when
// admission is abandoned). May change `config` (interface, addresses, capabilities, flags).
int runTransfer(const SourceSpec* source, SenderConfig* config, StatOptions* stats,
                const char* interfaceName);
