// The simulated device's own result codes, as they travel in a response's value field. The host
// library passes them through unchanged.
#pragma once

#include <cstdint>

namespace tarn::devsim {

inline constexpr std::uint32_t DEVSIM_OK = 0x00000000;
// The package is not a ZIP archive we can read, has no entry, an entry outside "Application/",
// an entry whose data does not inflate to its recorded size and CRC, or is too large to hold.
inline constexpr std::uint32_t DEVSIM_ERR_BAD_PACKAGE = 0x00000010;
// The request's payload does not follow its layout (sizes that disagree, a string without its
// zero byte, an empty application name).
inline constexpr std::uint32_t DEVSIM_ERR_BAD_REQUEST = 0x00000011;
// Uninstall or launch of a name that is not installed.
inline constexpr std::uint32_t DEVSIM_ERR_NO_SUCH_APP = 0x00000012;
// Kill while no application runs.
inline constexpr std::uint32_t DEVSIM_ERR_NOT_RUNNING = 0x00000013;

} // namespace tarn::devsim
