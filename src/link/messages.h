// The messages on the link: the 8-byte frame header in both directions and the message types.
// Every integer is little-endian and fields are packed with no gaps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn {

enum MessageType : std::uint32_t {
    MSG_INSTALL = 5,
    MSG_UNINSTALL = 6,
    MSG_LAUNCH = 7,
    MSG_KILL = 8,
    MSG_CONSOLE_OUTPUT = 9,
};

// The types an answer may carry, each stored for the request waiting on it: 1 to MSG_KILL, so a
// wrong type is taken off the link and simply completes nothing. A new request type below
// MSG_CONSOLE_OUTPUT is one of them at once.
inline constexpr bool isResponseType(std::uint32_t type) {
    return type >= 1 && type <= MSG_KILL;
}

inline constexpr std::size_t FRAME_HEADER_SIZE = 8;

struct FrameHeader {
    std::uint32_t value; // host to device: the sequence number; device to host: result or length
    std::uint32_t type;  // the MessageType
};

// The package travels in pieces of this size (the last one holds what remains).
inline constexpr std::uint32_t PACKAGE_PIECE_SIZE = 65535;

inline std::uint32_t readU32(const std::uint8_t *bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline FrameHeader decodeHeader(const std::uint8_t (&bytes)[FRAME_HEADER_SIZE]) {
    return {readU32(bytes), readU32(bytes + 4)};
}

} // namespace tarn
