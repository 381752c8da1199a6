// Tells the operator which receiver holds the transfer up by its silence, and for how long still.
#include <stdio.h>

#include "log/log.h"
#include "net/net.h"
#include "rendezvous/rendezvous.h"
#include "senddata/senddata_internal.h"

// A receiver silent this long is named; shorter silences are a slow disk or a lost answer.
constexpr int64_t SILENCE_REPORTED_US = 10000000;
// The same receiver is named again at most this often.
constexpr int64_t SILENCE_REPEAT_US = 30000000;

int64_t secondsUntilDrop(int32_t average, int32_t retryCount, int32_t retriesUntilDrop) {
    // The drop comes at the first time-out once the count has passed retriesUntilDrop; each wait
    // before it is as long as the count at that time makes it.
    int64_t us = 0;
    for (int32_t k = retryCount + 1; k <= retriesUntilDrop + 1; k++)
        us += replyWaitUs(average, k);
    return (us + 500000) / 1000000;
}

static void warnOne(SenderLoop* l, int i, int64_t silentUs) {
    char text[ADDRESS_TEXT_SIZE];
    formatAddr(participantAddress(l->state->participants, i), text);
    int64_t dropIn = secondsUntilDrop(l->average, l->pending->retryCount, l->c->retriesUntilDrop);
    if (jsonActive(&jsonStatus)) {
        JsonLine line;
        jsonBegin(&line, &jsonStatus, "silent");
        jsonAddString(&line, "address", text);
        jsonAddInt(&line, "slot", i);
        jsonAddInt(&line, "silent_seconds", silentUs / 1000000);
        jsonAddInt(&line, "dropped_in_seconds", dropIn);
        jsonEmit(&jsonStatus, &line);
    }
    printMessage(
        "waiting for %s (#%d), silent for %lld s: dropped in about %lld s unless it answers; --retries-until-drop sets this\n",
        text, i, (long long)(silentUs / 1000000), (long long)dropIn);
}

void warnSilentReceivers(SenderLoop* l, int64_t nowUs) {
    SilenceWatch* w = &l->silence;
    ParticipantTable* t = l->state->participants;
    for (int i = 0; i < MAX_PARTICIPANTS; i++) {
        if (!participantInUse(t, i) || readyBit(l->pending, i))
            continue;
        int64_t since =
            w->heardUs[size_t(i)] > w->pendingSinceUs ? w->heardUs[size_t(i)] : w->pendingSinceUs;
        if (nowUs - since < SILENCE_REPORTED_US)
            continue;
        if (w->warnedUs[size_t(i)] != 0 && nowUs - w->warnedUs[size_t(i)] < SILENCE_REPEAT_US)
            continue;
        w->warnedUs[size_t(i)] = nowUs;
        warnOne(l, i, nowUs - since);
    }
}
