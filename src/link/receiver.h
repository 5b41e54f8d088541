// The receiver thread: reads the link for the rest of the process.
//
// Each poll asks once how many bytes wait in the input queue and then handles every complete
// frame among them, in order: responses stored for the waiting request (result and type as one
// value), each console message handed to the host's callback with a call of its own. A header or
// payload not yet complete waits for a later poll (7 bytes waiting: nothing is read). A poll that
// consumed bytes is followed at once by the next; one that found nothing to take pauses
// POLL_INTERVAL_MS first (on Linux the pause ends as soon as bytes arrive). Reading also pauses
// while the request under way has yet to take an answer already stored. Bytes that arrived since
// the previous poll, and bytes consumed, count as activity; bytes merely left waiting (part of a
// header from a device that froze) do not, so such a link is dropped once the device has been
// silent for more than SILENCE_LIMIT_MS. A port the system reports gone (unplugged) is dropped in
// the poll that sees it.
//
// Console payloads are read in pieces as their bytes arrive, so one larger than the port's input
// queue still completes, and delivered whole, once, followed by one zero byte so the host can
// read the text as a C string. A console header announcing more than MAX_CONSOLE_PAYLOAD bytes
// (1 MiB) cannot come from a working device: the stream is broken and the link is dropped as the
// watchdog drops it, so a device can neither hang the receiver nor make it allocate gigabytes. A
// payload whose buffer cannot be allocated is read and discarded, so the stream stays in step.
// A newly opened link always starts with a frame header: a payload the previous link left
// unfinished is dropped.
#pragma once

#include <cstdint>
#include <memory>

namespace tarn {

class DeviceBridge;

inline constexpr std::uint32_t POLL_INTERVAL_MS = 10;
inline constexpr std::uint32_t SILENCE_LIMIT_MS = 5000;
inline constexpr std::uint32_t MAX_CONSOLE_PAYLOAD = 1048576;

// The receiver's own state and its poll; one poll at a time, on one thread.
class Receiver {
public:
    explicit Receiver(DeviceBridge &bridge);

    // One poll without the pause that may follow it; true when it consumed bytes, so the next
    // poll should follow at once.
    bool poll();
    // The pause after a poll that took nothing: POLL_INTERVAL_MS, or less where the platform can
    // wake the receiver as soon as bytes arrive.
    void pause();

private:
    // How a stretch of reading ended.
    enum class Ending {
        Drained, // nothing complete is left of what the query showed, or the link changed
        Broken,  // the stream cannot come from a working device
        Gone,    // the port is gone
    };

    // The queue query of this poll, on the link published for it; false when no link is open.
    bool queryQueue(std::uint32_t &queued, bool &succeeded);
    // Reads and delivers the complete frames among `queued` bytes, `consumed` of which are
    // already taken; the port is published only between callbacks.
    Ending drain(std::uint32_t queued, std::uint32_t &consumed);
    Ending readFrames(std::uint32_t queued, std::uint32_t &consumed);
    bool readHeader(std::uint32_t &consumed, bool &broken);
    bool readPayloadPiece(std::uint32_t available, std::uint32_t &consumed);
    bool answerUntaken() const;
    Ending failedRead() const;
    void startPayload(std::uint32_t length);
    void dropPayload();
    void deliver();
    void watchdog();
    void dropLink();
    void noticeNewLink();

    DeviceBridge &bridge;
    std::uint32_t lastActivity;
    bool consolePending = false;
    std::uint32_t pendingLength = 0;
    std::uint32_t received = 0;      // payload bytes read so far
    std::unique_ptr<char[]> payload; // pendingLength bytes and the terminator; none: discarded
    bool payloadComplete = false;
    std::uint32_t linkGeneration = 0; // of the link the state above belongs to
    std::uint32_t leftWaiting = 0;    // bytes the previous poll left in the input queue
};

// Whether the calling thread is inside the host's console callback: the receiver thread, which
// alone reads the answer to a request, so a request made there could never complete.
bool inConsoleCallback(const DeviceBridge &bridge);

// Entry of the receiver thread; `bridge` is the DeviceBridge it serves. Polls for ever, pausing
// POLL_INTERVAL_MS after each poll that found nothing to take.
void receiverThread(void *bridge);

} // namespace tarn
