// The wide form of the library's narrow paths, shared by the Windows files that search and open
// the source tree.
#pragma once

#include <windows.h>

namespace tarn::platform {

// Paths of the walk are at most 1023 bytes, so at most 1023 UTF-16 units.
inline constexpr int WIDE_PATH_SIZE = 1024;

// The wide form of a path in the ANSI code page; false when it does not fit. ANSI to wide is
// exact (best fit only ever applies the other way), so a path built of names that the wide
// search gave and that convert back exactly reaches the item those names came from.
inline bool widePath(const char *narrow, wchar_t (&wide)[WIDE_PATH_SIZE]) {
    return MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, WIDE_PATH_SIZE) > 0;
}

} // namespace tarn::platform
