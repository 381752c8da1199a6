// The table of admitted receivers; the slot number is the receiver number on the wire.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"

// During the transfer the return-channel reader looks slots up while the sender thread removes
// receivers; each change is one store of inUse, so a lookup sees the old or the new state.
static int32_t loadInUse(const Participant* p) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(p->inUse)).load(std::memory_order_acquire);
}

static void storeInUse(Participant* p, int32_t v) {
    std::atomic_ref<int32_t>(p->inUse).store(v, std::memory_order_release);
}

ParticipantTable* newParticipantTable() {
    return static_cast<ParticipantTable*>(allocZeroed(sizeof(ParticipantTable)));
}

void freeParticipantTable(ParticipantTable* table) {
    free(table);
}

int countParticipants(const ParticipantTable* table) {
    return table->nrParticipants;
}

int participantInUse(const ParticipantTable* table, int i) {
    return loadInUse(&table->slots[i]);
}

uint32_t participantCapabilities(const ParticipantTable* table, int i) {
    return table->slots[i].capabilities;
}

sockaddr_in* participantAddress(ParticipantTable* table, int i) {
    return &table->slots[i].address;
}

int lookupParticipant(const ParticipantTable* table, const sockaddr_in* addr) {
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        if (loadInUse(&table->slots[i]) && sameAddr(&table->slots[i].address, addr))
            return i;
    return -1;
}

static int freeSlot(const ParticipantTable* table, int pointToPoint) {
    if (pointToPoint)
        return table->slots[0].inUse ? -1 : 0;
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        if (!table->slots[i].inUse)
            return i;
    return -1;
}

int addParticipant(ParticipantTable* table, const sockaddr_in* addr, uint32_t capabilities,
                   int pointToPoint) {
    int known = lookupParticipant(table, addr);
    if (known >= 0)
        return known;
    int i = freeSlot(table, pointToPoint);
    if (i < 0)
        return -1;
    Participant* p = &table->slots[i];
    p->address = *addr;
    p->capabilities = capabilities;
    p->departure = DEPARTURE_NONE;
    storeInUse(p, 1);
    table->nrParticipants++;
    char text[ADDRESS_TEXT_SIZE];
    formatAddr(addr, text);
    printMessage("New connection from %s  (#%d) %08x\n", text, i, capabilities);
    systemLog("New connection from %s  (#%d)\n", text, i);
    return i;
}

int removeParticipant(ParticipantTable* table, int i) {
    Participant* p = &table->slots[i];
    if (!p->inUse)
        return 0;
    char text[ADDRESS_TEXT_SIZE];
    formatAddr(&p->address, text);
    printMessage("Disconnecting #%d (%s)\n", i, text);
    systemLog("Disconnecting #%d (%s)\n", i, text);
    storeInUse(p, 0);
    table->nrParticipants--;
    return 0;
}

void noteDeparture(ParticipantTable* table, int i, int32_t departure) {
    table->slots[i].departure = departure;
}

void noteRefusal(ParticipantTable* table, const sockaddr_in* addr) {
    int kept = table->refusedCount < REFUSALS_KEPT ? table->refusedCount : REFUSALS_KEPT;
    for (int i = 0; i < kept; i++)
        if (sameAddr(&table->refused[i], addr))
            return;
    if (kept < REFUSALS_KEPT)
        table->refused[kept] = *addr;
    table->refusedCount++;
}

void printParticipantsNotIn(const ParticipantTable* table, const uint8_t map[BITMAP_BYTES]) {
    fputs("[", stderr);
    bool first = true;
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        if (!table->slots[i].inUse || bitmapTest(map, i))
            continue;
        fprintf(stderr, first ? "%d" : ",%d", i);
        first = false;
    }
    fputs("]", stderr);
}
