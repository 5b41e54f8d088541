// Setting the library's environment variables from a test, on every platform.
#pragma once

#include <cstdlib>
#include <string>

namespace tarn::test {

// An empty text leaves the variable unset on Windows, set but empty elsewhere.
inline void setVariable(const char *name, const std::string &text) {
#ifdef _WIN32
    _putenv_s(name, text.c_str());
#else
    setenv(name, text.c_str(), 1);
#endif
}

} // namespace tarn::test
