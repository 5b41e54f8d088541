/*
 * Sorts the bytes a line still held when a new link began into the old host's and the new one's.
 * begin() notes their number, add() collects what is read, and settle() is asked until it gives a
 * verdict, which end() applies. keepLastInFlight() works on decoded requests instead and drops
 * those another one followed.
 */
#include "line_past.h"

namespace tarn::devsim {

void LinePast::begin(std::size_t held, Clock::time_point now) {
    held_ = held;
    endsMidRequest_ = false;
    probed_ = false;
    lastByte_ = now;
    bytes_.clear();
}

void LinePast::add(const std::uint8_t *data, std::size_t size, Clock::time_point now) {
    bytes_.insert(bytes_.end(), data, data + size);
    lastByte_ = now;
}

LinePast::Verdict LinePast::settle(const RequestDecoder &decoder, Clock::time_point now) {
    if (bytes_.size() < held_) {
        return Verdict::wait;
    }
    if (!probed_) {
        // Feeding a copy leaves the device's decoder untouched; the held bytes never change, so
        // one probe does.
        RequestDecoder probe = decoder;
        std::vector<HostRequest> ignored;
        probe.feed(bytes_.data(), held_, ignored);
        endsMidRequest_ = probe.midRequest();
        probed_ = true;
    }
    const std::size_t beyond = bytes_.size() - held_;
    if (beyond >= REQUEST_START_SIZE) {
        return looksLikeRequestStart(bytes_.data() + held_) ? Verdict::drop : Verdict::keep;
    }
    // A request under way needs more bytes, so more come: its rest, or the new link's start.
    if (beyond == 0 && endsMidRequest_) {
        return Verdict::wait;
    }
    // One to REQUEST_START_SIZE - 1 bytes beyond the held ones prove nothing, so only a quiet line
    // ends the wait.
    return now >= deadline() ? Verdict::keep : Verdict::wait;
}

std::vector<std::uint8_t> LinePast::end(Verdict verdict) {
    std::vector<std::uint8_t> left = std::move(bytes_);
    if (verdict == Verdict::drop) {
        left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(held_));
    }
    forget();
    return left;
}

void LinePast::forget() {
    held_ = 0;
    bytes_.clear();
}

void keepLastInFlight(const RequestDecoder &decoder, std::vector<HostRequest> &done) {
    std::size_t keep = 0;
    if (!done.empty()) {
        const HostRequest &last = done.back();
        if (decoder.midRequest()) {
            keep = last.headerOnly ? 1 : 0; // the request under way, announced at its header
        } else {
            // A request announced at its header is listed twice: header-only 7, then complete 7,
            // keeps both.
            const bool announced = done.size() >= 2 && done[done.size() - 2].headerOnly &&
                                   done[done.size() - 2].sequence == last.sequence;
            keep = announced ? 2 : 1;
        }
    }
    done.erase(done.begin(), done.end() - static_cast<std::ptrdiff_t>(keep));
}

} // namespace tarn::devsim
