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

inline constexpr std::size_t HEADER_SIZE = 8;
// Larger bodies are not a request of ours: the stream is out of step.
inline constexpr std::uint32_t MAX_BODY_LENGTH = 1U << 20;
// Packages beyond this are still read off the link but not kept.
inline constexpr std::uint32_t MAX_KEPT_PACKAGE = 64U << 20;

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
    std::vector<std::uint8_t> package;
    bool packageDropped = false; // larger than MAX_KEPT_PACKAGE
    // Header and payload exactly as received; the package bytes are in `package`.
    std::vector<std::uint8_t> message;
};

class RequestDecoder {
public:
    // Consumes `size` bytes and appends every request they complete to `done`.
    void feed(const std::uint8_t *data, std::size_t size, std::vector<HostRequest> &done);
    // Forgets a partly received request (the host went away).
    void reset();
    bool midRequest() const { return stage_ != Stage::header || !field_.empty(); }

private:
    enum class Stage { header, bodyLength, body, package };
    void fieldComplete(std::vector<HostRequest> &done);
    void finish(std::vector<HostRequest> &done);

    Stage stage_ = Stage::header;
    std::size_t need_ = HEADER_SIZE;
    std::vector<std::uint8_t> field_;
    std::uint32_t packageLeft_ = 0;
    HostRequest current_;
};

// Decodes a request's body (the payload after its body length) into `request`; false when the
// body does not follow the layout of request.type.
bool decodeBody(const std::uint8_t *body, std::size_t size, HostRequest &request);

std::uint32_t readU32(const std::uint8_t *bytes);
void appendU32(std::vector<std::uint8_t> &out, std::uint32_t value);

} // namespace tarn::devsim
