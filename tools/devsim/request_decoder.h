// Decodes the host's byte stream into requests: a FrameHeader {sequence, type}, then for install,
// uninstall, launch and kill a payload that opens with its body length, and for install the
// package bytes that follow the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::devsim {

inline constexpr std::uint32_t MSG_KEEPALIVE = 0;
inline constexpr std::uint32_t MSG_INSTALL = 5;
inline constexpr std::uint32_t MSG_UNINSTALL = 6;
inline constexpr std::uint32_t MSG_LAUNCH = 7;
inline constexpr std::uint32_t MSG_KILL = 8;
inline constexpr std::uint32_t MSG_CONSOLE_OUTPUT = 9;

// The types a host's request may have: MSG_INSTALL to MSG_KILL.
inline constexpr bool isRequestType(std::uint32_t type) {
    return type >= MSG_INSTALL && type <= MSG_KILL;
}

inline constexpr std::size_t HEADER_SIZE = 8;
// What every request opens with: its header and its body length.
inline constexpr std::size_t REQUEST_START_SIZE = HEADER_SIZE + 4;
// Larger bodies are not a request of ours: passed over and refused, or, while the decoder searches
// for the next request, no request's start.
inline constexpr std::uint32_t MAX_BODY_LENGTH = 1U << 20;
// Packages beyond this are still read off the link but not kept.
inline constexpr std::uint32_t MAX_KEPT_PACKAGE = 64U << 20;

// Whether these REQUEST_START_SIZE bytes can open a request of ours: numbered, of a request
// type, with a body length that type can have.
bool looksLikeRequestStart(const std::uint8_t *bytes);

struct HostRequest {
    std::uint32_t sequence = 0;
    std::uint32_t type = 0;
    // False when the payload breaks its layout, or the type is none of the four requests.
    bool wellFormed = false;
    std::string appName;
    std::uint8_t launchOption1 = 0;
    std::uint8_t launchOption2 = 0;
    std::uint8_t keepLink = 0;
    std::string arguments;
    std::uint32_t packageSize = 0;
    // The package while the request is carried out; Engine::requests() leaves it out and keeps
    // its CRC-32 alone, so the device's memory does not grow with what it is sent.
    std::vector<std::uint8_t> package;
    std::uint32_t packageCrc = 0;
    bool packageDropped = false; // larger than MAX_KEPT_PACKAGE
    // Header and payload exactly as received; the package bytes are in `package`.
    std::vector<std::uint8_t> message;
    // Only the header has come (RequestDecoder::announceKills); the whole request follows.
    bool headerOnly = false;
};

// A host that closed its end while the device was not looking (frozen, say) and opened it again
// leaves the decoder out of step: the old request's rest never comes, and the new bytes would be
// taken for it. What no host sends puts it back in step: a header of no request type, or a body
// length no request has, is searched past byte by byte until a request's start comes;
// a request whose sequence number does not follow the last one starts the count afresh (a new
// host, or one whose request never got whole to the device).
class RequestDecoder {
public:
    // What feed() found about the stream's step.
    enum class Step {
        inStep,
        lost,      // a header or body length no host sends: searching for the next request
        renumbered // a request whose number does not follow the last one
    };

    // Consumes `size` bytes and appends every request they complete to `done`. Returns the first
    // change of step seen, inStep when none; a search that goes on is not reported again.
    Step feed(const std::uint8_t *data, std::size_t size, std::vector<HostRequest> &done);
    // Forgets a partly received request (the host went away); the next request's number is
    // taken as it comes.
    void reset();
    // With `announce`, a kill is also handed out as soon as its header is in (headerOnly), for a
    // device that answers before the payload.
    void announceKills(bool announce) { announceKills_ = announce; }
    bool midRequest() const { return stage_ != Stage::start || !field_.empty(); }

private:
    enum class Stage { start, body, package, skip };
    void fieldComplete(std::vector<HostRequest> &done);
    bool takeStart();
    bool likelyStart(std::uint32_t sequence, std::uint32_t type) const;
    void loseStep();
    void finish(std::vector<HostRequest> &done);
    void restart();
    void note(Step step);
    void announce(std::vector<HostRequest> &done);

    Stage stage_ = Stage::start;
    std::size_t need_ = REQUEST_START_SIZE;
    std::vector<std::uint8_t> field_;
    std::uint32_t packageLeft_ = 0;
    HostRequest current_;
    bool announceKills_ = false;
    bool announced_ = false; // the request under way was handed out at its header
    bool lost_ = false;      // searching byte by byte for a request's header
    bool numbered_ = false;  // lastSequence_ holds a request's number
    bool fresh_ = false;     // a new link: its first request's number is its own
    std::uint32_t lastSequence_ = 0;
    Step seen_ = Step::inStep; // in the feed() under way
};

// Decodes a request's body (the payload after its body length) into `request`; false when the
// body does not follow the layout of request.type.
bool decodeBody(const std::uint8_t *body, std::size_t size, HostRequest &request);

std::uint32_t readU32(const std::uint8_t *bytes);
void appendU32(std::vector<std::uint8_t> &out, std::uint32_t value);

} // namespace tarn::devsim
