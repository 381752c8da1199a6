// Receiver test peer: slices of the stream, FEC rebuild, in-order output and answers to
// acknowledgement requests.
#include "peer/peer.h"

// ---- the stream ----

void openOutput(Peer* p) {
    if (!p->opt.outputPath)
        return;
    // The first transfer keeps the plain path and later ones get a number: with transfersDone at
    // 1, "path" becomes "path.2". finishTransfer must therefore raise the counter before it opens
    // the next output.
    std::string path = p->opt.outputPath;
    if (p->transfersDone > 0)
        path += "." + std::to_string(p->transfersDone + 1);
    p->t.out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (p->t.out < 0)
        die("output");
}

static void writeSlice(Peer* p, RxSlice* s) {
    Transfer& t = p->t;
    // The digest runs over s->bytes, not the whole buffer, so the zero padding of the last block
    // never enters it. Each step depends on the one before, so slices must come here in stream
    // order.
    for (int32_t i = 0; p->opt.digest && i < s->bytes; i++)
        t.digest = (t.digest ^ s->data[size_t(i)]) * 1099511628211ULL;
    size_t done = 0;
    // write may accept only part of the data, so the loop goes on from the first byte not yet
    // written.
    while (t.out >= 0 && done < size_t(s->bytes)) {
        ssize_t n = write(t.out, s->data.data() + done, size_t(s->bytes) - done);
        if (n < 0)
            die("write");
        done += size_t(n);
    }
    t.written += uint64_t(s->bytes);
    t.slicesWritten++;
}

static void finishTransfer(Peer* p) {
    Transfer& t = p->t;
    printf("transfer %d bytes=%llu digest=%016llx resends=%d rebuilt=%d\n", p->transfersDone + 1,
           (unsigned long long)t.written, (unsigned long long)t.digest, p->resends, p->fecRebuilt);
    fflush(stdout);
    if (t.out >= 0)
        close(t.out);
    p->transfersDone++;
    // t refers to p->t itself, so the end number has to be saved before the next line wipes the
    // transfer.
    p->previousEnd = t.endSeq;
    p->t = Transfer{};
    // The largest sequence number makes sliceFor refuse the slices numbered below it until a new
    // start number is set.
    p->t.nextSeq = uint32_t(-1);
    p->t.awaitHello = true;
    // openOutput stores its descriptor in p->t, so it has to run after the reset above.
    if (p->transfersDone >= p->opt.transfers)
        p->lingerUntil = nowMs() + 300;
    else
        openOutput(p);
}

// Writes every complete slice that is next in order; ends the transfer after its end slice.
void flushInOrder(Peer* p) {
    Transfer& t = p->t;
    for (;;) {
        // This test comes first on each pass, so the transfer ends right after its last slice is
        // written, or at once when the end becomes known later than the data.
        if (t.endSeq >= 0 && t.nextSeq == uint32_t(t.endSeq)) {
            finishTransfer(p);
            return;
        }
        auto it = t.slices.find(t.nextSeq);
        if (it == t.slices.end() || !it->second->complete())
            return;
        writeSlice(p, it->second.get());
        // The slice object goes to the spare list, where sliceFor picks it up again with its
        // buffer. Pointers to it held by a caller no longer mean this slice.
        p->spare.push_back(std::move(it->second));
        t.slices.erase(it);
        t.nextSeq++;
        if (p->opt.leaveAfterSlices >= 0 && t.slicesWritten >= p->opt.leaveAfterSlices) {
            sendOpcode(p, MSG_LEAVE);
            p->quit = true;
            return;
        }
    }
}

// Finds or creates the slice for seq. Null means the slice is not wanted: no block size is known
// yet, it was already written, or it lies at or past the end.
RxSlice* sliceFor(Peer* p, uint32_t seq, int32_t bytes) {
    Transfer& t = p->t;
    if (t.blockSize <= 0 || seq < t.nextSeq || (t.endSeq >= 0 && seq >= uint32_t(t.endSeq)))
        return nullptr;
    auto& slot = t.slices[seq];
    // An empty slot means operator[] has just added the key. A recycled slice still holds old
    // state, so each field below is set again; the block count and buffer size follow from this
    // call's bytes.
    if (!slot) {
        if (p->spare.empty()) {
            slot = std::make_unique<RxSlice>();
        } else {
            slot = std::move(p->spare.back());
            p->spare.pop_back();
        }
        RxSlice* s = slot.get();
        s->seq = seq;
        s->bytes = bytes;
        // Rounds up: 2500 bytes in blocks of 1000 give 3499 / 1000 = 3 blocks and a 3000-byte
        // buffer, of which the last 500 bytes are cleared below.
        s->nBlocks = (bytes + t.blockSize - 1) / t.blockSize;
        s->have.fill(0);
        s->haveCount = 0;
        s->fec.clear();
        s->stripes = 0;
        s->dropped.fill(0);
        s->data.resize(size_t(s->nBlocks) * size_t(t.blockSize));
        // The last block is zero beyond the stream's end, as the encoder saw it.
        size_t end = size_t(bytes);
        memset(s->data.data() + end, 0, s->data.size() - end);
    }
    return slot.get();
}

void storeBlock(RxSlice* s, int block, const uint8_t* bytes, size_t len, int blockSize) {
    // A duplicate must not be counted again, because haveCount would then run ahead of the bitmap.
    if (block >= s->nBlocks || bitmapTest(s->have, block))
        return;
    memcpy(s->data.data() + size_t(block) * size_t(blockSize), bytes, len);
    bitmapSet(s->have, block);
    s->haveCount++;
}

// Rebuilds the missing blocks of stripe `stripe` when enough of its FEC blocks are here.
void tryRebuildStripe(Peer* p, RxSlice* s, int stripe) {
    const int B = p->t.blockSize, S = s->stripes;
    std::vector<int> erased;
    std::vector<uint8_t*> data;
    // A stripe takes every S-th block. With S = 4, stripe 1 holds blocks 1, 5 and 9; if 5 is
    // missing, erased gets its place in the stripe, 1, and 1 + 1 * 4 leads back to block 5 below.
    for (int b = stripe, i = 0; b < s->nBlocks; b += S, i++) {
        data.push_back(s->data.data() + size_t(b) * size_t(B));
        if (!bitmapTest(s->have, b))
            erased.push_back(i);
    }
    std::vector<int> fecNos;
    std::vector<std::vector<uint8_t>> work;
    for (auto& [j, block] : s->fec) {
        // FEC blocks are interleaved in the same way: with S = 4, number 5 belongs to stripe 1 and
        // is FEC block 1 there. No more are taken than there are blocks to replace.
        if (j % S != stripe || fecNos.size() == erased.size())
            continue;
        fecNos.push_back(j / S);
        // The decoder works on copies, so the blocks kept in s->fec stay as they arrived.
        work.push_back(block);
    }
    if (erased.empty() || fecNos.size() < erased.size())
        return;
    std::vector<uint8_t*> fecPtrs;
    for (auto& w : work)
        fecPtrs.push_back(w.data());
    // The last block of the stream is short: the encoder saw it zero-padded, and so does the
    // rebuild, because the slice buffer is zero-filled beyond the bytes that arrived.
    fec_decode(B, data.data(), int(data.size()), fecPtrs.data(), fecNos.data(), erased.data(),
               int16_t(erased.size()));
    for (int i : erased) {
        bitmapSet(s->have, stripe + i * S);
        s->haveCount++;
        p->fecRebuilt++;
    }
}

void tryRebuild(Peer* p, RxSlice* s) {
    if (!p->opt.useFec || s->stripes <= 0 || s->complete())
        return;
    // Stripes are rebuilt independently. One that fails leaves its bits unset, so a resend request
    // names just what is still missing.
    for (int stripe = 0; stripe < s->stripes; stripe++)
        tryRebuildStripe(p, s, stripe);
}

void answerAckRequest(Peer* p, const AckRequestFields& f) {
    Transfer& t = p->t;
    bool silent = p->opt.silentAfter >= 0 && t.slicesWritten >= p->opt.silentAfter;
    // A request with zero bytes marks the end of the stream: its number is one past the last data
    // slice. Only the first one sets endSeq.
    if (f.sliceBytes == 0 && t.endSeq < 0)
        t.endSeq = f.sliceSeq;
    RxSlice* s = f.sliceBytes ? sliceFor(p, f.sliceSeq, int32_t(f.sliceBytes)) : nullptr;
    if (s)
        tryRebuild(p, s);
    if (!silent) {
        // A null s is acknowledged too. That covers the end slice and slices already written, so a
        // request repeated after a lost answer is answered again.
        if (s && !s->complete()) {
            std::array<uint8_t, RESEND_SIZE> msg;
            writeResend(msg, ResendFields{f.sliceSeq, f.requestNo, s->have});
            sendToSender(p, msg.data(), msg.size());
            p->resends++;
        } else {
            std::array<uint8_t, SLICE_ACK_SIZE> msg;
            writeSliceAck(msg, f.sliceSeq);
            sendToSender(p, msg.data(), msg.size());
        }
    }
    // This comes last because it may recycle s or reset the whole transfer. It also runs for a
    // silent peer, which goes on writing what it has.
    flushInOrder(p);
}
