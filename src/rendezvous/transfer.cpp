#include "rendezvous/rendezvous.h"

int runTransfer(const SourceSpec*, SenderConfig*, StatOptions*, const char*) { return 0; }
