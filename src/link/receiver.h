// The receiver thread: reads the link for the rest of the process.
//
// Every 10 ms one poll: look at the input queue of the open port; bytes that arrived since the
// previous poll count as activity (bytes left waiting, such as part of a header, do not); take at
// most one read (a frame header once 8 bytes wait, or a piece of a console payload); store
// responses for the waiting request (result, then type); hand a complete console payload to the
// host's callback; and drop the link once the device has been silent for more than
// SILENCE_LIMIT_MS.
//
// Console payloads are read in pieces as their bytes arrive, so one larger than the port's input
// queue still completes, and delivered whole, once, followed by one zero byte so the host can
// read the text as a C string. A console header announcing more than MAX_CONSOLE_PAYLOAD bytes
// (1 MiB) cannot come from a working device: the stream is broken and the link is dropped as the
// watchdog drops it, so a device can neither hang the receiver nor make it allocate gigabytes.
// A newly opened link always starts with a frame header: a payload the previous link left
// unfinished is dropped.
#pragma once

#include <cstdint>
#include <vector>

namespace tarn {

class DeviceBridge;

inline constexpr std::uint32_t POLL_INTERVAL_MS = 10;
inline constexpr std::uint32_t SILENCE_LIMIT_MS = 5000;
inline constexpr std::uint32_t MAX_CONSOLE_PAYLOAD = 1048576;

// The receiver's own state and its poll; one poll at a time, on one thread.
class Receiver {
public:
    explicit Receiver(DeviceBridge &bridge);

    // One poll without the pause that follows it.
    void poll();

private:
    // Reads at most once, given the bytes waiting. Returns false when the stream is broken.
    bool readStep(std::uint32_t queued);
    bool readHeader();
    void readPayloadPiece(std::uint32_t queued);
    void deliver();
    void watchdog();
    void dropLink();
    void noticeNewLink();

    DeviceBridge &bridge;
    std::uint32_t lastActivity;
    bool consolePending = false;
    std::uint32_t pendingLength = 0;
    std::uint32_t received = 0; // payload bytes read so far
    std::vector<char> payload;  // pendingLength bytes and the terminator
    bool payloadComplete = false;
    std::uint32_t linkGeneration = 0; // of the link the state above belongs to
    std::uint32_t leftWaiting = 0;    // bytes the previous poll left in the input queue
    std::uint32_t taken = 0;          // bytes this poll's read took from the queue
};

// Entry of the receiver thread; `bridge` is the DeviceBridge it serves. Polls, then pauses
// POLL_INTERVAL_MS, for ever.
void receiverThread(void *bridge);

} // namespace tarn
