// The simulated device: reads the host's requests from its end of the link, carries them out on a
// small in-memory store of applications, answers each one, keeps the link alive, and injects
// faults on request. One thread of its own does all I/O; the public calls may come from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "line_past.h"
#include "package_reader.h"
#include "pty.h"
#include "request_decoder.h"

namespace tarn::devsim {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct EngineOptions {
    Milliseconds keepaliveInterval{1000};
    // Pause between two console lines of a running application.
    Milliseconds lineInterval{10};
    // Per request type: a result that replaces the device's own. A non-zero one means the device
    // refused, so nothing is carried out.
    std::map<std::uint32_t, std::uint32_t> results;
    // Per request type: how long the device takes before it answers (keepalives go on meanwhile).
    std::map<std::uint32_t, Milliseconds> delays;
    // Every response carries this type instead of its request's.
    std::optional<std::uint32_t> responseType;
    // Before each response, one decoy response {0xDEC00000 | type, type} per type listed here,
    // the request's own type left out.
    std::vector<std::uint32_t> decoyTypes;
    // After each response, with it, one stray response {0x57A00000 | type, type} per type listed
    // here, the request's own type left out: answers to requests not yet made.
    std::vector<std::uint32_t> strayTypes;
    // Answers this many requests, then falls silent: no keepalive, response or output again.
    std::optional<std::size_t> silentAfterRequests;
    // Closes its end of the link once this many bytes have come from the host.
    std::optional<std::uint64_t> unplugAfterBytes;
    // Pseudo-random bytes sent with every keepalive.
    std::size_t garbagePerKeepalive = 0;
    std::uint32_t garbageSeed = 1;
    // At each link start: a console header announcing this many bytes, then one byte per
    // keepalive period in place of keepalives.
    std::optional<std::uint32_t> hugeConsoleLength;
    // Each kill is answered as soon as its header is in, before its payload (a kill's payload
    // tells the device nothing).
    bool answerKillsAtHeader = false;
    // Each link sends nothing until the host's first byte: a device behind a USB port that no
    // host may have open yet, whose early bytes would wait there for the next opener.
    bool waitForHost = false;
    // Raw copies of the traffic, host to device and device to host, in files: the device keeps
    // neither in memory. Empty: not recorded.
    std::string recordHostPath;
    std::string recordDevicePath;
    // Where each request and its response are logged, one line each; null logs nothing.
    std::FILE *log = nullptr;
};

struct InstalledApp {
    std::vector<PackageEntry> entries;
};

class Engine {
public:
    // Takes over `end.fd` and closes it when stopped or unplugged.
    Engine(DeviceEnd end, EngineOptions options);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    void start();
    // Ends the device's thread and closes its end of the link.
    void stop();
    const std::string &path() const { return end_.path; }

    // --- faults and output on demand -----------------------------------------------------------
    void setSilent(bool silent);
    void setSilentAfterRequests(std::optional<std::size_t> requests);
    void setResult(std::uint32_t type, std::optional<std::uint32_t> result);
    void setDelay(std::uint32_t type, Milliseconds delay);
    void setResponseType(std::optional<std::uint32_t> type);
    void setDecoyTypes(std::vector<std::uint32_t> types);
    void setStrayTypes(std::vector<std::uint32_t> types);
    void setUnplugAfterBytes(std::optional<std::uint64_t> bytes);
    void sendConsole(std::string_view text);
    void sendRaw(std::vector<std::uint8_t> bytes);
    void sendGarbage(std::size_t count);
    void sendHugeConsole(std::uint32_t length);

    // --- what happened -------------------------------------------------------------------------
    // Every byte the host sent, as recorded to EngineOptions::recordHostPath (empty when not
    // recorded): the device keeps none in memory.
    std::vector<std::uint8_t> hostBytes() const;
    // The requests received, each without its package (packageSize and packageCrc say what came).
    std::vector<HostRequest> requests() const;
    void clearObservations();
    // Waits until at least `count` requests have been received (true) or `timeout` ran out.
    bool waitForRequests(std::size_t count, Milliseconds timeout) const;
    // Waits until the host has its end of the link open.
    bool waitForLink(Milliseconds timeout) const;
    // Waits until the host's end of the link has been closed.
    bool waitForUnlink(Milliseconds timeout) const;
    // Waits until every byte queued for the host so far (console output, raw and garbage bytes, a
    // huge console's header) has been written to the link (true) or `timeout` ran out.
    bool waitForQueueSent(Milliseconds timeout) const;
    bool linked() const;
    bool unplugged() const;
    std::vector<std::string> installedApps() const;
    std::optional<std::string> runningApp() const;

private:
    struct Scheduled {
        std::vector<std::uint8_t> bytes;
        bool appOutput = false;
    };

    void run();
    void pollOnce(std::unique_lock<std::mutex> &lock);
    void readHost();
    void checkLink();
    void startSession();
    void endSession();
    void forgetHost();
    void lineNews(std::uint8_t news);
    void settlePast(Clock::time_point now);
    void feedHost(const std::uint8_t *data, std::size_t size, bool oneInFlight);
    void logStep(RequestDecoder::Step step) const;
    void handle(HostRequest &request);
    void logRequest(const HostRequest &request, const char *outcome) const;
    std::uint32_t carryOut(const HostRequest &request, Clock::time_point answerAt);
    std::uint32_t install(const HostRequest &request);
    std::uint32_t uninstall(const std::string &name);
    std::uint32_t launch(const HostRequest &request, Clock::time_point answerAt);
    std::uint32_t kill();
    void stopApp();
    void queueConsole(std::string_view text, Clock::time_point when, bool appOutput);
    void sendDue(Clock::time_point now);
    void sendHugeConsoleLocked(std::uint32_t length);
    void settleSilence();
    void flushOut();
    void unplug();
    Clock::time_point nextWake(Clock::time_point now) const;
    void wake();
    void record(std::FILE *file, const std::uint8_t *data, std::size_t size);

    DeviceEnd end_;
    EngineOptions options_;
    int wakeFd_ = -1;
    int heldSlave_ = -1; // after an unplug: keeps the pty's number from the next pty made
    std::FILE *recordHost_ = nullptr;
    std::FILE *recordDevice_ = nullptr;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool linked_ = false;
    bool hostSpoke_ = false; // in this link
    bool unplugged_ = false;
    bool silent_ = false;
    bool silencing_ = false; // silent once the queue is empty
    std::size_t answered_ = 0;
    std::uint64_t received_ = 0;
    std::optional<std::uint32_t> trickleLeft_;
    Clock::time_point nextKeepalive_{};
    std::multimap<Clock::time_point, Scheduled> scheduled_;
    std::vector<std::uint8_t> out_;
    RequestDecoder decoder_;
    LinePast past_;
    std::mt19937 random_;
    std::map<std::string, InstalledApp> apps_;
    std::optional<std::string> running_;
    std::vector<HostRequest> requests_;
};

} // namespace tarn::devsim
