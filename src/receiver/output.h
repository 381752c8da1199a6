// One transfer's output (output.cpp): the file, device, standard output or filter command the
// stream goes to, written as NAME.part and published under NAME once checked, with its digest.
// The writer thread (queue.h) calls the writing and finishing steps; the receiving thread the
// others. Every call that fails gives -1 and leaves why in `error`: the caller publishes the
// failure (RX_WRITER_FAILED), so that the text is set before anyone reads it.
#pragma once

#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "log/log.h"
#include "pipeline/pipeline.h"
#include "receiver/receiver.h"

// Where one transfer's stream goes. A plain record, started afresh with = {} by rxOutputOpen, so
// that nothing of one --loop transfer's output reaches the next.
struct RxOutput {
    int fd = -1;   // the file, device or standard output
    bool ownsFd;   // close fd at the end
    bool isDevice; // block device: flushed with its cache
    bool syncable; // regular file or device
    // A looping receiver's existing file: an empty stream leaves it as it is, so that one forged
    // end of stream cannot wipe the last copy.
    bool keepWhenEmpty;
    bool endOfStream; // rxQueueFinish: the stream reached its end (not an abandoned transfer)
    // A file or device given by name, written from offset 0 and not through a filter: what is
    // written goes to the disk as the stream goes on, and leaves the page cache once it is there.
    bool dropBehind;
    uint64_t dropped;  // bytes written out and dropped from the page cache
    int filterFd = -1; // the filter's standard input, or -1
    pid_t filterPid;   // the filter until it is collected (by the writer thread while it runs)
    pid_t filterGroup; // its process group, for ending all of it; set once, by rxOutputOpen
    const char* pipeCommand;
    char outputName[4096];
    // A regular file is written as outputName + ".part" and renamed once complete and flushed,
    // so that a half copy never stands under the real name.
    char partName[4101];
    bool partPending; // partName holds this transfer's copy, not renamed yet
    bool hadCopy;     // a regular file stood under outputName when the transfer began
    bool keepPartial; // an incomplete partName stays (--keep-partial)...
    bool began;       // ...once data of the transfer began to arrive (set before rxQueueClose)
    bool abandoned;   // rxQueueAbandon: what is left unwritten is given up
    // The copy failed its digest check: partName stays whatever --keep-partial says, unless
    // --remove-mismatched asked for its removal.
    bool keepMismatched;
    bool removeMismatched;
    bool hashing;
    Sha256 sha;
    uint8_t digest[32];
    char error[512]; // why the output failed: set by every call below that gives -1
    int openErrno;   // why rxOutputOpen failed, when a system call said it (0 otherwise)
};

// Opens the output of the transfer (and starts the filter command) before any thread exists,
// afresh: nothing of an earlier transfer's output stays. Returns 0, or -1 after printing why;
// `exitStatus` tells which status fits (bad path or terminal: RX_EXIT_USAGE or RX_EXIT_OUTPUT).
[[nodiscard]] int rxOutputOpen(RxOutput* o, const ReceiverConfig* cfg, int transferNo,
                               int* exitStatus);
// Bytes the output can take (a file: the free space of its file system plus what the file holds
// now, which truncation frees; a device: its size). False when it cannot be told (standard
// output, a filter, nothing, or a failed query).
bool rxOutputRoom(const RxOutput* o, const ReceiverConfig* cfg, uint64_t* room);
// Writer thread: adds the n pieces to the digest and writes every byte of them at stream offset
// `offset` (the output is written from 0), then lets what is on the disk leave the page cache.
// The pieces are consumed. -1 after a failure (recorded).
[[nodiscard]] int rxOutputWrite(RxOutput* o, iovec* iov, int n, uint64_t offset);
// Writer thread, after the last byte (`written` bytes in all): ends the filter, flushes to stable
// storage, closes the output and completes the digest. -1 after a failure (recorded).
[[nodiscard]] int rxOutputFinish(RxOutput* o, uint64_t written);
// Once the output is finished and its copy checked: a file written as NAME.part takes its real
// name and the directory is flushed. -1 after a failure (recorded). A copy that fails its check
// is never published, so the last good copy under NAME stays. Receiving thread only.
[[nodiscard]] int rxOutputPublish(RxOutput* o);
// Tells the filter's whole group to end (SIGTERM) when the writer is given up; rxOutputClose
// ends it for good.
void rxOutputStopFilter(const RxOutput* o);
// Closes what the transfer still holds open and releases the digest. A filter not collected yet,
// or any of a transfer that did not finish (`finished` false), is ended with its whole process
// group: SIGTERM, half a second, then SIGKILL. An incomplete NAME.part goes, unless --keep-partial
// asked for it and data of the transfer began to arrive, or the copy failed its digest check.
void rxOutputClose(RxOutput* o, bool finished);
