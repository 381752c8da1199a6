// The closing summary of a transfer: what was sent, how fast, and who did not confirm and why.
#include <stdio.h>

#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "transfer/transfer.h"

static const char* departureText(int32_t departure) {
    switch (departure) {
    case DEPARTURE_LEFT:
        return "left";
    case DEPARTURE_DROPPED:
        return "dropped as silent";
    default:
        return "the stream did not reach its end";
    }
}

void settleConfirmations(TransferSummary* summary, ParticipantTable* table) {
    summary->confirmed = summary->delivered ? countParticipants(table) : 0;
    if (summary->delivered)
        return;
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        if (participantInUse(table, i))
            noteDeparture(table, i, DEPARTURE_UNFINISHED);
}

static void printHeadline(const TransferSummary* s) {
    double seconds = double(s->elapsedUs) / 1e6;
    double mbits = s->elapsedUs > 0 ? double(s->bytes) * 8 / double(s->elapsedUs) : 0;
    char round[32] = "";
    if (s->round > 0)
        snprintf(round, sizeof round, " of round %d", s->round);
    char receivers[64] = "no return channel, receivers unknown";
    if (!s->async)
        snprintf(receivers, sizeof receivers, "%d of %d receivers confirmed", s->confirmed,
                 s->admitted);
    printMessage("Summary%s: %llu bytes in %.1f s, %.1f Mbit/s; %s\n", round,
                 (unsigned long long)s->bytes, seconds, mbits, receivers);
}

static void printUnconfirmed(const ParticipantTable* table) {
    char text[ADDRESS_TEXT_SIZE];
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        const Participant* p = &table->slots[i];
        if (p->departure == DEPARTURE_NONE)
            continue;
        printMessage("  %s (#%d) did not confirm: %s\n", formatAddr(&p->address, text), i,
                     departureText(p->departure));
    }
    int kept = table->refusedCount < REFUSALS_KEPT ? table->refusedCount : REFUSALS_KEPT;
    for (int i = 0; i < kept; i++)
        printMessage(
            "  %s was refused: the table was full, or the transfer was point-to-point to another receiver\n",
            formatAddr(&table->refused[i], text));
    if (table->refusedCount > kept)
        printMessage("  %d more receivers were refused\n", table->refusedCount - kept);
}

void printTransferSummary(const TransferSummary* summary, const ParticipantTable* table) {
    printHeadline(summary);
    printUnconfirmed(table);
}
