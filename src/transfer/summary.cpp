// The closing summary of a transfer: what was sent, how fast, and what became of every receiver.
#include <stdio.h>

#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "transfer/transfer.h"

// Turns the result of one transfer into the closing text lines and into one JSON event.
// settleConfirmations has to run first, while the connected receivers still hold their slots,
// because it gives them the departure that both outputs read later. printTransferSummary and
// jsonSummary then walk the same two lists, the slots with a departure and the kept refusals, and
// change neither. A slot therefore has to keep its departure after its receiver is removed from
// the table.
static const char* departureText(const Participant* p, char* text, size_t size) {
    switch (p->departure) {
    case DEPARTURE_LEFT:
        return "left";
    case DEPARTURE_DROPPED:
        return "dropped as silent";
    case DEPARTURE_DECLINED:
    case DEPARTURE_REJECTED:
        return formatDecline(&p->declined, text, size);
    default:
        // Reached for DEPARTURE_UNFINISHED, which settleConfirmations gives to receivers still
        // connected when the stream was not delivered.
        return "the stream did not reach its end";
    }
}

void settleConfirmations(TransferSummary* summary, ParticipantTable* table) {
    summary->confirmed = summary->delivered ? countParticipants(table) : 0;
    // Slots not in use are passed over, so a receiver that left or was dropped earlier keeps the
    // departure noted then.
    for (int i = 0; i < MAX_PARTICIPANTS; i++)
        if (participantInUse(table, i))
            noteDeparture(table, i,
                          summary->delivered ? DEPARTURE_CONFIRMED : DEPARTURE_UNFINISHED);
}

static void printHeadline(const TransferSummary* s) {
    double seconds = double(s->elapsedUs) / 1e6;
    // Bits per microsecond equal Mbit/s: 1,000,000 bytes in 2,000,000 us give 8,000,000 /
    // 2,000,000 = 4.0. A zero time would divide by zero, so it reports 0.
    double mbits = s->elapsedUs > 0 ? double(s->bytes) * 8 / double(s->elapsedUs) : 0;
    char round[32] = "";
    if (s->round > 0)
        snprintf(round, sizeof round, " of round %d", s->round);
    // This text stands for an async transfer, where a count of 0 would wrongly read as nobody
    // having received the stream.
    char receivers[64] = "no return channel, receivers unknown";
    if (!s->async)
        snprintf(receivers, sizeof receivers, "%d of %d receivers confirmed", s->confirmed,
                 s->admitted);
    printMessage("Summary%s: %llu bytes in %.1f s, %.1f Mbit/s; %s\n", round,
                 (unsigned long long)s->bytes, seconds, mbits, receivers);
}

static void printOutcomes(const TransferSummary* s, const ParticipantTable* table) {
    char text[ADDRESS_TEXT_SIZE], why[192];
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        const Participant* p = &table->slots[i];
        // No departure means there is no outcome to report for this slot, so its number is simply
        // missing from the list.
        if (p->departure == DEPARTURE_NONE)
            continue;
        formatAddr(&p->address, text);
        if (p->departure == DEPARTURE_CONFIRMED)
            printMessage("  %s (#%d) confirmed%s\n", text, i, s->verified ? " and verified" : "");
        else
            printMessage("  %s (#%d) did not confirm: %s\n", text, i,
                         departureText(p, why, sizeof why));
    }
    // refusedCount goes on counting past the REFUSALS_KEPT entries that are stored, so it must be
    // clamped before it bounds an index into refused.
    int kept = table->refusedCount < REFUSALS_KEPT ? table->refusedCount : REFUSALS_KEPT;
    for (int i = 0; i < kept; i++) {
        const Refusal* r = &table->refused[i];
        formatAddr(&r->address, text);
        if (r->why == REFUSED_ALLOW)
            printMessage("  %s was refused: not in --allow\n", text);
        else if (r->why == REFUSED_DECLINED)
            printMessage("  %s %s\n", text, formatDecline(&r->declined, why, sizeof why));
        else
            printMessage(
                "  %s was refused: the table was full, or the transfer was point-to-point to another receiver\n",
                text);
    }
    if (table->refusedCount > kept)
        printMessage("  %d more receivers were refused or declined\n", table->refusedCount - kept);
}

void printTransferSummary(const TransferSummary* summary, const ParticipantTable* table) {
    printHeadline(summary);
    printOutcomes(summary, table);
}

// These words are values in the JSON output, so programs reading it depend on them. The default
// covers DEPARTURE_UNFINISHED.
static const char* outcomeName(int32_t departure) {
    switch (departure) {
    case DEPARTURE_CONFIRMED:
        return "confirmed";
    case DEPARTURE_LEFT:
        return "left";
    case DEPARTURE_DROPPED:
        return "dropped";
    case DEPARTURE_DECLINED:
        return "declined";
    case DEPARTURE_REJECTED:
        return "rejected";
    default:
        return "incomplete";
    }
}

// Admitted and refused receivers share one array: a refused one has a null slot and the outcome
// "refused".
static void jsonReceivers(JsonLine* line, const TransferSummary* s, const ParticipantTable* table) {
    char text[ADDRESS_TEXT_SIZE], why[192];
    jsonOpenArray(line, "receivers");
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        const Participant* p = &table->slots[i];
        if (p->departure == DEPARTURE_NONE)
            continue;
        jsonOpenObject(line, nullptr);
        jsonAddString(line, "address", formatAddr(&p->address, text));
        jsonAddInt(line, "slot", i);
        jsonAddString(line, "outcome", outcomeName(p->departure));
        if (p->departure == DEPARTURE_DECLINED || p->departure == DEPARTURE_REJECTED)
            jsonAddString(line, "reason", formatDecline(&p->declined, why, sizeof why));
        // The key appears only for a keyed transfer, so its absence differs from false, which
        // marks a receiver that did not confirm a keyed stream.
        if (s->verified)
            jsonAddBool(line, "verified", p->departure == DEPARTURE_CONFIRMED);
        jsonClose(line);
    }
    int kept = table->refusedCount < REFUSALS_KEPT ? table->refusedCount : REFUSALS_KEPT;
    for (int i = 0; i < kept; i++) {
        const Refusal* r = &table->refused[i];
        jsonOpenObject(line, nullptr);
        jsonAddString(line, "address", formatAddr(&r->address, text));
        jsonAddNull(line, "slot");
        jsonAddString(line, "outcome", "refused");
        jsonAddString(line, "why", jsonRefusalWhy(r->why));
        if (r->why == REFUSED_DECLINED)
            jsonAddString(line, "reason", formatDecline(&r->declined, why, sizeof why));
        jsonClose(line);
    }
    jsonClose(line);
    // Written after the array is closed, so it belongs to the summary event itself: with two
    // refusals more than the table keeps, it is 2.
    jsonAddInt(line, "refused_not_listed", table->refusedCount - kept);
}

void jsonSummary(const TransferSummary* s, const ParticipantTable* table) {
    if (!jsonActive(&jsonStatus))
        return;
    JsonLine line;
    jsonBegin(&line, &jsonStatus, "summary");
    jsonAddUnsigned(&line, "bytes", s->bytes);
    jsonAddDouble(&line, "seconds", double(s->elapsedUs) / 1e6);
    // In bit/s, unlike the headline's Mbit/s: 1,000,000 bytes in 2,000,000 us give 4,000,000.
    jsonAddDouble(&line, "rate_bps",
                  s->elapsedUs > 0 ? double(s->bytes) * 8e6 / double(s->elapsedUs) : 0.0);
    jsonAddBool(&line, "delivered", s->delivered);
    jsonAddBool(&line, "async", s->async);
    jsonAddBool(&line, "keyed", s->verified);
    jsonAddInt(&line, "admitted", s->admitted);
    // Null says that the count cannot be known, where 0 would say that nobody confirmed.
    if (s->async)
        jsonAddNull(&line, "confirmed");
    else
        jsonAddInt(&line, "confirmed", s->confirmed);
    jsonReceivers(&line, s, table);
    jsonEmit(&jsonStatus, &line);
}
