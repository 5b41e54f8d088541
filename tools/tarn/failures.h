// How a command gives up: a library call that failed, a file named on the command line that
// cannot be used, each said once and turned into the exit status (result_codes.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace tarn::cli {

// Prints why `what` failed, records the result, and returns the exit status for `result`.
int failed(const std::string &what, std::uint32_t result);

// A file named on the command line that cannot be used: says so and returns EXIT_USAGE.
int unusable(const std::string &what);

// A name that lost characters on the way to the narrow interface names another file, if any:
// refused, saying why. EXIT_OK when every name arrived whole.
int refuseLostNames(std::initializer_list<const std::string *> names);

// The source folder of pack and run, checked before anything is made; `afterwards` ends the
// message.
int checkSourceFolder(const std::string &sourceDir, const char *afterwards);

// The folder a package is to be written in, checked before anything is packed: a PKG whose
// folder does not exist is a mistyped command line, not a failed pack.
int checkPackageFolder(const std::string &packagePath);

} // namespace tarn::cli
