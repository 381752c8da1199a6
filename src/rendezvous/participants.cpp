// The table of admitted receivers; the slot number is the receiver number on the wire.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "config/config.h"
#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"

// During the transfer the return-channel reader looks slots up while the sender thread removes
// receivers; each change is one store of inUse, so a lookup sees the old or the new state.
static int32_t loadInUse(const Participant* p) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(p->inUse)).load(std::memory_order_acquire);
}

// Release pairs with the acquire in loadInUse: whoever sees 1 also sees the address and
// capabilities written to the slot before it.
static void storeInUse(Participant* p, int32_t v) {
    std::atomic_ref<int32_t>(p->inUse).store(v, std::memory_order_release);
}

// All zero bytes are a valid empty table: no slot in use, each index bucket 0 (empty), no
// refusals. Nothing else has to be set up.
ParticipantTable* newParticipantTable() {
    return static_cast<ParticipantTable*>(allocZeroed(sizeof(ParticipantTable)));
}

void freeParticipantTable(ParticipantTable* table) {
    free(table);
}

int countParticipants(const ParticipantTable* table) {
    return table->nrParticipants;
}

// The index is not range-checked, here or in the accessors below: i must be a slot number from 0
// to MAX_PARTICIPANTS - 1, so a -1 from a lookup must be caught first.
int participantInUse(const ParticipantTable* table, int i) {
    return loadInUse(&table->slots[i]);
}

uint32_t participantCapabilities(const ParticipantTable* table, int i) {
    return table->slots[i].capabilities;
}

// The pointer leads into the table itself. Removal leaves the address in place, so it stays
// readable until the slot is given to another receiver or the table is freed.
sockaddr_in* participantAddress(ParticipantTable* table, int i) {
    return &table->slots[i].address;
}

// Live entries are slot + 1, so from 1 to 1024; a negative mark lets "> 0" alone tell a live entry
// from an empty or a gone one.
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
        // A gone entry (-1) can never equal i + 1, so the probe steps over it without a test of
        // its own.
        if (e == i + 1)
            return int(b);
    }
    return -1;
}

int lookupParticipant(const ParticipantTable* table, const sockaddr_in* addr) {
    uint32_t b = homeBucket(addr);
    // The count bounds the probe to one round of the index, so it ends even if no bucket is empty.
    for (int n = 0; n < PARTICIPANT_INDEX_SIZE; n++, b = (b + 1) & INDEX_MASK) {
        int16_t e = loadEntry(&table->index[b]);
        // An empty bucket ends the run: entries go into the first bucket from home that is not
        // live, and removal leaves a gone mark instead of 0, so this address cannot lie further
        // on.
        if (e == 0)
            return -1;
        if (e == PARTICIPANT_GONE)
            continue;
        const Participant* p = &table->slots[e - 1];
        // The entry alone is not proof: removeParticipant clears inUse before it marks the entry
        // gone, and a lookup between the two stores must not return the slot.
        if (loadInUse(p) && sameAddr(&p->address, addr))
            return e - 1;
    }
    return -1;
}

static void indexSlot(ParticipantTable* table, int i) {
    uint32_t b = homeBucket(&table->slots[i].address);
    // Stops at an empty or a gone bucket, whichever comes first. It always finds one, as at most
    // 1024 of the 4096 buckets are live.
    while (table->index[b] > 0)
        b = (b + 1) & INDEX_MASK;
    if (table->index[b] == PARTICIPANT_GONE)
        table->goneEntries--;
    // Slot 0 is stored as 1, since 0 means empty; the largest value, 1024, fits the 16-bit entry.
    storeEntry(&table->index[b], int16_t(i + 1));
}

// Gone entries only lengthen probes; once they outnumber the slots the index is built afresh.
// Receivers join only during admission, when no reader runs beside it.
static void compactIndex(ParticipantTable* table) {
    // At 1024 gone entries nothing happens yet; the 1025th makes the next new receiver rebuild the
    // index.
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
    // Point-to-point has room for one receiver, in slot 0 alone, however many other slots are
    // free.
    if (pointToPoint)
        return table->slots[0].inUse ? -1 : 0;
    // The lowest free number is taken, so the number of a receiver that left can go to a new one.
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        if (!table->slots[i].inUse)
            return i;
    return -1;
}

static void jsonAddress(JsonLine* line, const sockaddr_in* addr, int slot) {
    char text[ADDRESS_TEXT_SIZE];
    jsonAddString(line, "address", formatAddr(addr, text));
    if (slot >= 0)
        jsonAddInt(line, "slot", slot);
}

static void jsonJoin(const sockaddr_in* addr, int slot, uint32_t capabilities) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, "join");
    jsonAddress(&line, addr, slot);
    jsonAddUnsigned(&line, "capabilities", capabilities);
    jsonEmit(&jsonStatus, &line);
}

// A receiver that went during the transfer; the end's removals of the others say nothing.
static void jsonDrop(const Participant* p, int slot) {
    // Indexed by DEPARTURE_*, so the order must follow that enum; a null entry (none, unfinished,
    // confirmed) produces no event.
    static const char* const whys[] = {nullptr, "left",     "silent",  nullptr,
                                       nullptr, "declined", "rejected"};
    const char* why =
        p->departure >= 0 && p->departure <= DEPARTURE_REJECTED ? whys[p->departure] : nullptr;
    if (!why || !jsonActive(&jsonStatus))
        return;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, "drop");
    jsonAddress(&line, &p->address, slot);
    jsonAddString(&line, "why", why);
    if (p->departure == DEPARTURE_DECLINED || p->departure == DEPARTURE_REJECTED) {
        char text[192];
        jsonAddString(&line, "reason", formatDecline(&p->declined, text, sizeof text));
    }
    jsonEmit(&jsonStatus, &line);
}

void jsonAdmissionLeave(const ParticipantTable* table, int slot) {
    // Works on a copy, so that the event can say "left" while the departure in the table stays as
    // it was.
    Participant p = table->slots[slot];
    p.departure = DEPARTURE_LEFT;
    jsonDrop(&p, slot);
}

static const char* refusalWhy(int32_t why) {
    if (why == REFUSED_ALLOW)
        return "allow";
    return why == REFUSED_DECLINED ? "declined" : "full";
}

static void jsonRefused(const sockaddr_in* addr, int32_t why, const Decline* declined) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, "refused");
    jsonAddress(&line, addr, -1);
    jsonAddString(&line, "why", refusalWhy(why));
    if (declined) {
        char text[192];
        jsonAddString(&line, "reason", formatDecline(declined, text, sizeof text));
    }
    jsonEmit(&jsonStatus, &line);
}

const char* jsonRefusalWhy(int32_t why) {
    return refusalWhy(why);
}

int addParticipant(ParticipantTable* table, const sockaddr_in* addr, uint32_t capabilities,
                   int pointToPoint) {
    // A receiver that joins again keeps its slot and its first capabilities; nothing is printed,
    // counted or indexed a second time.
    int known = lookupParticipant(table, addr);
    if (known >= 0)
        return known;
    int i = freeSlot(table, pointToPoint);
    if (i < 0)
        return -1;
    Participant* p = &table->slots[i];
    p->address = *addr;
    p->capabilities = capabilities;
    // Clears what the slot's previous receiver left behind, as removal keeps its departure and
    // decline.
    p->departure = DEPARTURE_NONE;
    p->declined = Decline{};
    // Compaction comes before indexing and before inUse is set: the rebuild indexes just the slots
    // in use, so this one is entered once, by the call after it. Setting inUse last publishes a
    // complete slot.
    compactIndex(table);
    indexSlot(table, i);
    storeInUse(p, 1);
    table->nrParticipants++;
    char text[ADDRESS_TEXT_SIZE];
    formatAddr(addr, text);
    printMessage("New connection from %s  (#%d) %08x\n", text, i, capabilities);
    systemLog("New connection from %s  (#%d)\n", text, i);
    jsonJoin(addr, i, capabilities);
    return i;
}

int removeParticipant(ParticipantTable* table, int i) {
    Participant* p = &table->slots[i];
    // A second removal of the same slot ends here, which keeps nrParticipants from being
    // decremented twice.
    if (!p->inUse)
        return 0;
    // Reads the slot's departure, so a reason has to be recorded before the removal; without one
    // no drop event is written.
    jsonDrop(p, i);
    char text[ADDRESS_TEXT_SIZE];
    formatAddr(&p->address, text);
    printMessage("Disconnecting #%d (%s)\n", i, text);
    systemLog("Disconnecting #%d (%s)\n", i, text);
    int b = bucketOf(table, i);
    storeInUse(p, 0);
    if (b >= 0) {
        // Writing 0 here would cut the probe run and hide receivers whose entries lie beyond this
        // bucket.
        storeEntry(&table->index[b], PARTICIPANT_GONE);
        table->goneEntries++;
    }
    table->nrParticipants--;
    return 0;
}

void noteDeparture(ParticipantTable* table, int i, int32_t departure) {
    table->slots[i].departure = departure;
}

void noteRefusal(ParticipantTable* table, const sockaddr_in* addr, int32_t why,
                 const Decline* declined) {
    // The first refusal of an address fixes its reason; ports are not compared. With 1024
    // addresses remembered, a new one is dropped without a count or an event.
    int counted = table->refusedCount < REFUSALS_COUNTED ? table->refusedCount : REFUSALS_COUNTED;
    for (int i = 0; i < counted; i++)
        if (table->refusedAddresses[i] == addr->sin_addr.s_addr)
            return;
    if (counted == REFUSALS_COUNTED)
        return;
    // The first 64 addresses keep their details; the 65th to the 1024th are just counted and
    // reported as events.
    if (counted < REFUSALS_KEPT)
        table->refused[counted] = Refusal{*addr, why, declined ? *declined : Decline{}};
    table->refusedAddresses[counted] = addr->sin_addr.s_addr;
    table->refusedCount++;
    jsonRefused(addr, why, declined);
}

bool refusedByAllow(const ParticipantTable* table, const sockaddr_in* addr) {
    int kept = table->refusedCount < REFUSALS_KEPT ? table->refusedCount : REFUSALS_KEPT;
    for (int i = 0; i < kept; i++)
        if (table->refused[i].why == REFUSED_ALLOW && sameAddr(&table->refused[i].address, addr))
            return true;
    return false;
}

// Decimal megabytes, as disks are sold; exact bytes when the two would read alike.
static void formatRoom(const Decline* d, char* text, size_t size) {
    // Division truncates: 52,300,000 free and 52,900,000 needed would both read 52 MB, so bytes
    // are printed. With 200,000,000 needed the text is "52 MB free, the stream is 200 MB".
    unsigned long long freeMb = d->a / 1000000, streamMb = d->b / 1000000;
    if (freeMb == streamMb)
        snprintf(text, size, "%llu bytes free, the stream is %llu bytes", (unsigned long long)d->a,
                 (unsigned long long)d->b);
    else
        snprintf(text, size, "%llu MB free, the stream is %llu MB", freeMb, streamMb);
}

const char* formatDecline(const Decline* d, char* text, size_t size) {
    char why[128];
    switch (d->reason) {
    case SEAL_DECLINE_NO_ROOM:
        formatRoom(d, why, sizeof why);
        snprintf(text, size, "declined: %s", why);
        break;
    case SEAL_DECLINE_OUTPUT: {
        // The peer's number is formatted here, never a text of its own.
        char error[96] = "";
        // The range check comes before the cast, so a 64-bit number from the peer is not cut down
        // to some unrelated error; 0 and numbers from 4096 up are printed as they are. The text
        // returned need not lie in the buffer, so the result is what gets used.
        const char* said =
            d->a > 0 && d->a < 4096 ? strerror_r(int(d->a), error, sizeof error) : nullptr;
        if (said)
            snprintf(text, size, "declined: cannot open its output: %s", said);
        else
            snprintf(text, size, "declined: cannot open its output: error %llu",
                     (unsigned long long)d->a);
        break;
    }
    case SEAL_DECLINE_DIGEST:
        snprintf(text, size, "rejected its copy: the SHA-256 differs");
        break;
    default:
        snprintf(text, size, "declined (reason %u)", unsigned(d->reason));
    }
    return text;
}

bool readDecline(std::span<const uint8_t> plain, Decline* d) {
    // The size is checked before any byte is read. Longer messages pass too, and the three bytes
    // after the reason are not looked at.
    if (plain.size() < OPCODE_ONLY_SIZE + SEAL_DECLINE_BYTES || readOpcode(plain) != MSG_LEAVE)
        return false;
    const uint8_t* t = plain.data() + OPCODE_ONLY_SIZE;
    d->reason = t[0];
    d->a = getBig64(t + 4);
    d->b = getBig64(t + 12);
    return true;
}

void removeDeclined(ParticipantTable* table, int i, const Decline* d) {
    Participant* p = &table->slots[i];
    if (!p->inUse)
        return;
    char text[ADDRESS_TEXT_SIZE], why[192];
    printMessage("%s %s\n", formatAddr(&p->address, text), formatDecline(d, why, sizeof why));
    // Departure and decline are stored before removeParticipant, whose drop event takes its "why"
    // and "reason" from the slot.
    p->departure = d->reason == SEAL_DECLINE_DIGEST ? DEPARTURE_REJECTED : DEPARTURE_DECLINED;
    p->declined = *d;
    removeParticipant(table, i);
}

void writeRefusal(std::span<uint8_t, JOIN_REPLY_SIZE> out, const SenderConfig* c, int32_t why) {
    writeJoinReply(out, JoinReplyFields{-1, uint32_t(c->blockSize),
                                        why == REFUSED_ALLOW ? 0 : c->capabilities,
                                        c->dataMcastAddress.sin_addr.s_addr});
}

bool addressLimitTake(AddressLimit* l, const sockaddr_in* from, int64_t nowMs, int64_t everyMs) {
    uint32_t address = from->sin_addr.s_addr;
    int oldest = -1;
    for (int i = 0; i < l->count; i++) {
        if (l->address[i] == address) {
            // INT64_MIN is tested first because subtracting it would overflow. With everyMs 1000
            // and a last time of 5000, a call at 5999 is refused and one at 6000 passes; a refused
            // call does not move the time, so a steady flood cannot extend the silence.
            if (l->lastMs[i] == INT64_MIN || nowMs - l->lastMs[i] < everyMs)
                return false;
            l->lastMs[i] = nowMs;
            return true;
        }
        if (l->lastMs[i] != INT64_MIN && (oldest < 0 || l->lastMs[i] < l->lastMs[oldest]))
            oldest = i;
    }
    // A full list forgets the address told longest ago; addresses told once stay told (only a
    // flood fills the list with them, and then nothing more is said).
    int i = l->count < ADDRESS_LIMIT_ROOM ? l->count++ : oldest;
    // Negative when the list is full and holds nothing but addresses told once, none of which may
    // be replaced.
    if (i < 0)
        return false;
    l->address[i] = address;
    l->lastMs[i] = everyMs < 0 ? INT64_MIN : nowMs;
    return true;
}

void printParticipantsNotIn(const ParticipantTable* table, const uint8_t map[BITMAP_BYTES]) {
    fputs("[", stderr);
    bool first = true;
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        // With slots 0, 3 and 7 in use and just bit 3 set in the map, the output is "[0,7]"; with
        // nobody missing it is "[]".
        if (!table->slots[i].inUse || bitmapTest(map, i))
            continue;
        fprintf(stderr, first ? "%d" : ",%d", i);
        first = false;
    }
    fputs("]", stderr);
}
