// The receiver thread: reads the link for the rest of the process.
//
// Each poll asks once how many bytes wait in the input queue, takes all of them (up to
// READ_CHUNK) with one read, and handles every complete frame in what it holds, in order:
// responses stored for the waiting request (result and type as one value), each console message
// handed to the host's callback with a call of its own. What is left of a frame not yet complete
// is kept for the next poll. A poll that consumed bytes is followed at once by the next; one that
// found nothing to take pauses up to POLL_INTERVAL_MS, ending as soon as bytes arrive or the
// host's thread raises the wakeup; with no link it pauses until one opens. Frames wait, read
// but not handled, while the request under way has yet to take an answer already stored. Bytes
// that arrived since the previous poll, and frames handled, count as activity; a link whose
// device has sent nothing for more than SILENCE_LIMIT_MS is dropped, and so is one the system
// reports gone (unplugged), in the poll that sees it.
//
// A response that reached the port before a request began never completes that request: before
// its header goes out the request asks the receiver to mark the end of what the queue holds then
// (markAnswerStart), and responses read from before that mark are not stored.
//
// Console payloads are collected as their bytes arrive, so one larger than the port's input
// queue still completes, and delivered whole, once, followed by one zero byte so the host can
// read the text as a C string. A console header announcing more than MAX_CONSOLE_PAYLOAD bytes
// (1 MiB) cannot come from a working device: the stream is broken and the link is dropped as the
// watchdog drops it, so a device can neither hang the receiver nor make it allocate gigabytes. A
// payload whose buffer cannot be allocated is read and discarded, so the stream stays in step.
// A newly opened link always starts with a frame header: what the previous link left unfinished
// is dropped.
#pragma once

#include <cstdint>
#include <memory>

#include "link/link_state.h"
#include "platform/port_handle.h"

namespace tarn {

inline constexpr std::uint32_t POLL_INTERVAL_MS = 10;
inline constexpr std::uint32_t SILENCE_LIMIT_MS = 5000;
inline constexpr std::uint32_t MAX_CONSOLE_PAYLOAD = 1048576;
// The most one read takes from the port.
inline constexpr std::uint32_t READ_CHUNK = 65536;

// The receiver's own state and its poll; one poll at a time, on one thread.
class Receiver {
public:
    explicit Receiver(LinkState &link);
    ~Receiver();
    Receiver(const Receiver &) = delete;
    Receiver &operator=(const Receiver &) = delete;

    // One poll without the pause that may follow it; true when it consumed bytes, so the next
    // poll should follow at once.
    bool poll();
    // The pause after a poll that took nothing (see above).
    void pause();

private:
    // How a poll's reading ended.
    enum class Ending {
        Drained, // nothing complete is left, or the link changed
        Broken,  // the stream cannot come from a working device
        Gone,    // the port is gone
    };

    // The queue query and the one read of this poll, on the link published for it; false when
    // no link is open.
    bool fill(Ending &ending, bool &progressed);
    Ending takeQueued(platform::PortHandle port, bool &progressed);
    void holdByte(std::uint8_t byte);
    // Handles the complete frames held, delivering console messages with no slot published.
    Ending handleFrames(bool &progressed);
    void takePayload();
    bool handleHeader();
    bool answerUntaken() const;
    // Moves what is held to the front; true when there is room for one more byte.
    bool keepsOneMore();
    bool sameLink() const;
    void startPayload(std::uint32_t length);
    void deliver();
    void watchdog();
    void dropLink();
    void noticeNewLink();

    LinkState &state_;
    std::uint32_t lastActivity_;
    bool consolePending_ = false;
    std::uint32_t pendingLength_ = 0;
    std::uint32_t received_ = 0;      // payload bytes collected so far
    std::unique_ptr<char[]> payload_; // pendingLength bytes and the terminator; none: discarded
    std::uint32_t heldStart_ = 0;     // held[heldStart, heldEnd): read and not yet handled
    std::uint32_t heldEnd_ = 0;
    std::uint32_t linkGeneration_ = 0; // of the link the state above belongs to
    std::uint32_t leftWaiting_ = 0;    // bytes the previous poll left in the input queue
    std::uint64_t readTotal_ = 0;      // bytes read on this link
    std::uint64_t answersFrom_ = 0;    // where in them responses may answer the request under way
    std::uint32_t marksMade_ = 0;
    // The record of this receiver's reads, made by the first and used for one after another: a
    // read is the receiver's most frequent call, and making and closing a record each time costs
    // more than the read itself on some systems (Wine).
    platform::Transfer *readRecord_ = nullptr;
    std::uint8_t held_[READ_CHUNK];
};

// Whether the calling thread is inside the host's console callback: the receiver thread, which
// alone reads the answer to a request, so a request made there could never complete.
bool inConsoleCallback(const LinkState &link);

// Entry of the receiver thread; `link` is the LinkState it serves. Polls for ever, pausing
// POLL_INTERVAL_MS after each poll that found nothing to take.
void receiverThread(void *link);
// Starts the receiver thread serving `link`; false when no thread could be started.
bool startReceiver(LinkState &link);

} // namespace tarn
