// The link's state and the operations over it: connecting to a listed device, the four
// requests, the console callback, and the steps they share.
//
// The atomics are what the receiver thread and the host's thread share. The receiver must never
// wait for the host (it runs the host's callback, and a request spins on what it stores), so they
// meet without locks: each member is one atomic value, written and read whole at any moment, with
// the default, sequentially consistent ordering, so both threads see every write to them in one
// order (a wait that sees the flag cleared reads the result stored before it). The rest belong to
// the host's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "link/port_use.h"
#include "platform/port_handle.h"
#include "tarn_device.h"

namespace tarn::platform {
struct Transfer;
struct Wakeup;
} // namespace tarn::platform

namespace tarn {

// The last response the receiver stored: its result and its type, written and read as one atomic
// value, so a wait that sees its type always reads the result that came with it, even when the
// next response is stored a moment later. Aligned to its size, so every compiler stores it with
// one instruction rather than a library call.
struct alignas(8) StoredResponse {
    std::uint32_t result;
    std::uint32_t type;
    bool operator==(const StoredResponse &) const = default;
};
// The receiver and the waits meet without locks.
static_assert(std::atomic<StoredResponse>::is_always_lock_free);

// The answer limit TARN_ANSWER_TIMEOUT_MS sets: a plain decimal number of milliseconds from 1 to
// MAX_ANSWER_LIMIT_MS; 0 (no limit) when unset or anything else.
inline constexpr std::uint32_t MAX_ANSWER_LIMIT_MS = 999999999; // about 11.5 days
std::uint32_t answerLimitFromEnvironment();

struct LinkState {
    LinkState();
    ~LinkState();
    LinkState(const LinkState &) = delete;
    LinkState &operator=(const LinkState &) = delete;

    std::atomic<platform::PortHandle> portHandle{platform::INVALID_PORT};
    std::uint32_t sequenceCounter = 0;
    std::atomic<StoredResponse> storedResponse{StoredResponse{0, 0}};
    std::atomic<bool> waiting{false};
    // The type the request on its way waits for, from before its payload goes out until its wait
    // ends; 0 when none. While the stored response is of that type and not yet taken, the
    // receiver reads no further frame, so a response that follows at once cannot replace the
    // answer before the wait has seen it.
    std::atomic<std::uint32_t> awaitedType{0};
    std::atomic<ConsoleWriteCallback> consoleWrite{nullptr};
    // The hazard slots and link generation that make closing safe against the other thread.
    LinkGuard linkGuard;
    // The thread running the host's console callback, while it runs; no thread otherwise.
    std::atomic<std::thread::id> callbackThread{};
    // Ends the receiver's pause early: a connect, a close, an answer taken, a mark asked for.
    // nullptr when none could be made; the receiver then pauses its full time.
    platform::Wakeup *receiverWakeup = nullptr;
    // markAnswerStart: the number of the last mark asked for (host's thread), and of the last one
    // the receiver made.
    std::atomic<std::uint32_t> marksAsked{0};
    std::atomic<std::uint32_t> marksMade{0};
    // Console callbacks begun and returned, so that replacing the callback can wait for one that
    // is running.
    std::atomic<std::uint32_t> callbacksBegun{0};
    std::atomic<std::uint32_t> callbacksEnded{0};
    // How long a request waits for its answer after its last byte went out, in milliseconds; 0:
    // for as long as the link stays up. TARN_ANSWER_TIMEOUT_MS when the bridge is made, then
    // what the host's thread sets. Host's thread.
    std::uint32_t answerLimitMs = answerLimitFromEnvironment();
    // Whether the last request that waited was ended by that limit. Host's thread.
    bool answerLimitReached = false;
};

namespace link {

// --- the operations (serial_link.cpp, requests.cpp, receiver.cpp) --------------------------------
// Opens the port a listing named `portName` (null: no listed device has the id asked for, which is
// NUBO_DEV_ERR_NO_DEVICE unless a link is open); NUBO_DEV_OK once the link is open.
std::uint32_t connect(LinkState &link, const char *portName);
std::uint32_t disconnect(LinkState &link);
std::uint32_t install(LinkState &link, const char *packagePath, const char *appName);
std::uint32_t uninstall(LinkState &link, const char *appName);
std::uint32_t launch(LinkState &link, const char *appName, std::uint8_t launchOption1,
                     std::uint8_t launchOption2, std::uint8_t keepLink, const char *arguments);
std::uint32_t kill(LinkState &link);
// Outside the callback, returns once a callback that was running has returned, so the host
// may free what the old one uses; inside it, at once.
std::uint32_t setConsoleWrite(LinkState &link, ConsoleWriteCallback callback);

// --- the port (serial_link.cpp) ------------------------------------------------------------------
// The transfer record that the writes of one request go through, one after another, made when
// the request begins and released when it ends: a record made and released for every write would
// cost, on Windows, an event made and closed for each piece of an upload. Null when it could not
// be made; the writes through it then fail as a write rejected at once does.
class WriteRecord {
public:
    WriteRecord();
    ~WriteRecord();
    WriteRecord(const WriteRecord &) = delete;
    WriteRecord &operator=(const WriteRecord &) = delete;

    platform::Transfer *get() const { return record_; }

private:
    platform::Transfer *record_;
};

// Blocking transfers, each returning a success flag after printing its diagnostic on failure.
// writePort: host's thread, on `ref` only (a write after that link closed, or was replaced,
// fails at once), through `record`; a failure that says the port is gone drops the link, as the
// watchdog does.
bool writePort(LinkState &link, LinkRef ref, const WriteRecord &record, const void *buffer,
               std::uint32_t length);
// readPort: receiver thread, on the port it has published, through the caller's `record` (made
// on first use, then used for one read after another); `failure` gets the code of a failure.
bool readPort(const LinkState &link, platform::Transfer *&record, platform::PortHandle port,
              void *buffer, std::uint32_t length, std::uint32_t &failure);
// Takes the handle out of portHandle and, if one was open, closes it once no thread uses it;
// false when no link was open. Either thread; never while the calling thread holds a PortUse.
bool closeLink(LinkState &link);
// The calling thread's hazard slot: the receiver's inside the console callback, the host's
// everywhere else.
std::atomic<platform::PortHandle> &callerHazard(LinkState &link);

// --- what every request shares (requests.cpp) ----------------------------------------------------
// How far a request went out: whole, cut short by a failed write, or not at all because its link
// closed before the receiver's mark.
enum class Sent { Whole, Cut, LinkClosed };
// A request's first steps on `ref`: the receiver's mark, so that no response that reached the
// port before the request can answer it; the cleared response, so one stored earlier cannot
// complete this request's wait; `type` as the awaited type; then the next sequence number and the
// header, so that an answer sent the moment the header arrives counts. Sent::Whole when the header
// went out, Sent::Cut when its write failed (it printed its diagnostic), Sent::LinkClosed when the
// link closed before the mark: nothing was sent and no number taken, the request has ended with
// NUBO_DEV_ERR_LINK_LOST, and no stored response may complete it.
Sent beginRequest(LinkState &link, LinkRef ref, const WriteRecord &record, std::uint32_t type);
// Has the receiver mark where, in what `ref` delivers, the answers to a request whose header
// is about to go out may begin: a response that reached the port earlier is not stored for it.
// Returns once marked (true), or false at once when `ref` is no link, or closes or is replaced
// first.
// Host's thread.
bool markAnswerStart(LinkState &link, LinkRef ref);
// Whether the wait for the response of `type` on `ref` is over: that response is stored, or the
// link was dropped, closed or replaced, so it can no longer come.
bool responseReady(const LinkState &link, std::uint32_t type, LinkRef ref);
// Spins until responseReady, then takes the response: its result, or NUBO_DEV_ERR_LINK_LOST
// when none of `type` came. Host's thread.
std::uint32_t waitForResponse(LinkState &link, std::uint32_t type, LinkRef ref);

} // namespace link
} // namespace tarn
