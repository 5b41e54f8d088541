// What the line still held when a host's flush told the device of a new link it never saw
// begin: a host that gave up while the device was frozen, closed the port and opened it again.
// The pty's line discipline keeps up to 4 KiB of what the old host wrote (a flush from the host's
// end empties only what had not reached it yet), and those bytes come after the news, in front of
// the new host's. Two facts tell them apart: a host has one request in flight, and a link begins
// with a request's start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "request_decoder.h"

namespace tarn::devsim {

class LinePast {
public:
    using Clock = std::chrono::steady_clock;

    enum class Verdict {
        wait, // more bytes, or a quiet line, decide
        drop, // the held bytes were the old host's: the new link starts after them
        keep  // they begin the new link, save for requests another one follows (oneInFlight)
    };

    // `held`: how many bytes the line held at the news. Nothing to settle when it held none.
    void begin(std::size_t held, Clock::time_point now);
    bool active() const { return held_ > 0; }
    // A byte read since the news, which the verdict decides.
    void add(const std::uint8_t *data, std::size_t size, Clock::time_point now);
    // `decoder` is the device's, reset for the new link and not yet fed these bytes.
    Verdict settle(const RequestDecoder &decoder, Clock::time_point now);
    // When a quiet line decides: the device looks again then.
    Clock::time_point deadline() const { return lastByte_ + QUIET; }
    // The bytes a verdict other than wait leaves for the new link; the past is over.
    std::vector<std::uint8_t> end(Verdict verdict);
    // The link ended before a verdict.
    void forget();
    std::size_t held() const { return held_; }

private:
    // Longer than the new host's bytes, written meanwhile, take to come through the line.
    static constexpr std::chrono::milliseconds QUIET{250};

    std::size_t held_ = 0;
    bool endsMidRequest_ = false;
    bool probed_ = false;
    Clock::time_point lastByte_{};
    std::vector<std::uint8_t> bytes_;
};

// With every request of one feed in `done`: those another request followed before the device
// answered are no host's now (a host sends its next request only after the answer), so only the
// last stays, and none when the decoder is already inside the next one.
void keepLastInFlight(const RequestDecoder &decoder, std::vector<HostRequest> &done);

} // namespace tarn::devsim
