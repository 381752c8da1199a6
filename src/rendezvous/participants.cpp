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

constexpr int16_t PARTICIPANT_GONE = -1;
constexpr uint32_t INDEX_MASK = PARTICIPANT_INDEX_SIZE - 1;

// The reader probes the index while the sender thread marks entries gone: one store each.
static int16_t loadEntry(const int16_t* e) {
    return std::atomic_ref<int16_t>(const_cast<int16_t&>(*e)).load(std::memory_order_acquire);
}

static void storeEntry(int16_t* e, int16_t v) {
    std::atomic_ref<int16_t>(*e).store(v, std::memory_order_release);
}

// Multiplicative hashing spreads the consecutive addresses of one subnet over the buckets.
static uint32_t homeBucket(const sockaddr_in* addr) {
    return (ntohl(addr->sin_addr.s_addr) * 2654435761u) >> 20 & INDEX_MASK;
}

// The bucket that holds slot i's entry (i in use), or -1.
static int bucketOf(const ParticipantTable* table, int i) {
    uint32_t b = homeBucket(&table->slots[i].address);
    for (int n = 0; n < PARTICIPANT_INDEX_SIZE; n++, b = (b + 1) & INDEX_MASK) {
        int16_t e = loadEntry(&table->index[b]);
        if (e == 0)
            return -1;
        if (e == i + 1)
            return int(b);
    }
    return -1;
}

int lookupParticipant(const ParticipantTable* table, const sockaddr_in* addr) {
    uint32_t b = homeBucket(addr);
    for (int n = 0; n < PARTICIPANT_INDEX_SIZE; n++, b = (b + 1) & INDEX_MASK) {
        int16_t e = loadEntry(&table->index[b]);
        if (e == 0)
            return -1;
        if (e == PARTICIPANT_GONE)
            continue;
        const Participant* p = &table->slots[e - 1];
        if (loadInUse(p) && sameAddr(&p->address, addr))
            return e - 1;
    }
    return -1;
}

static void indexSlot(ParticipantTable* table, int i) {
    uint32_t b = homeBucket(&table->slots[i].address);
    while (table->index[b] > 0)
        b = (b + 1) & INDEX_MASK;
    if (table->index[b] == PARTICIPANT_GONE)
        table->goneEntries--;
    storeEntry(&table->index[b], int16_t(i + 1));
}

// Gone entries only lengthen probes; once they outnumber the slots the index is built afresh.
// Receivers join only during admission, when no reader runs beside it.
static void compactIndex(ParticipantTable* table) {
    if (table->goneEntries <= MAX_PARTICIPANTS)
        return;
    for (int16_t& e : table->index)
        e = 0;
    table->goneEntries = 0;
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        if (table->slots[i].inUse)
            indexSlot(table, i);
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
    compactIndex(table);
    indexSlot(table, i);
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
    int b = bucketOf(table, i);
    storeInUse(p, 0);
    if (b >= 0) {
        storeEntry(&table->index[b], PARTICIPANT_GONE);
        table->goneEntries++;
    }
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
