// Opening an envelope whose header was read already: envelope.cpp defines it for parties.cpp.
#pragma once

#include "seal/seal.h"

// sealOpen for msg, whose header sealReadHeader has read into h: the envelope layers read it
// once to choose the key and then open with it.
[[nodiscard]] ssize_t sealOpenRead(SealKey* k, const SealHeader* h, std::span<uint8_t> msg);
