// State behind the fake's serial port, shared by the seam's calls and the test controls. Guarded
// by `lock`; `changed` tells waiting transfers that input came or a port was cancelled.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/port_handle.h"

namespace tarn::fake::serial {

struct Port {
    bool open = true;
    bool cancelled = false;
};

struct State {
    std::map<platform::PortHandle, Port> ports;
    platform::PortHandle nextHandle = 100;
    bool refuse = false;
    std::string lastPath;
    int opens = 0;
    int closes = 0;
    int dtrRaises = 0;
    int cancels = 0;
    int usesAfterClose = 0;
    int transfersWaiting = 0;
    std::deque<Outcome> writeScript;
    std::deque<Outcome> readScript;
    std::uint32_t rejectCode = 31;
    std::vector<std::vector<std::uint8_t>> writes;
    std::deque<std::uint8_t> input;
    bool failWaiting = false;
    std::uint32_t waitingFailure = 0;
    std::function<void()> waitingHook;
    std::function<void(const std::vector<std::uint8_t> &)> writeHook;
};

extern std::mutex lock;
extern std::condition_variable changed;
extern State state;

} // namespace tarn::fake::serial
