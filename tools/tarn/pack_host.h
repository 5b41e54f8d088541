// What tarn needs from the system for the names of files and for a clean --json, beyond
// host.h: names as the user typed them, and the JSON document kept apart from the library's
// diagnostics. pack_host_posix.cpp and pack_host_win32.cpp implement it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace tarn::cli {

// A name from the system's narrow interface (an argument, a path the library reports) as UTF-8:
// on Windows converted from the ANSI code page, elsewhere unchanged.
std::string utf8Name(const std::string &narrow);

// The same name for a message: UTF-8, control characters escaped (see printable()).
std::string printableName(const std::string &narrow);

// The name as std::filesystem must be given it (on Windows through UTF-16 from the ANSI code
// page; the runtime would take the bytes as Latin-1).
std::filesystem::path hostPath(const std::string &narrow);

// What the user typed, in UTF-8, when an argument lost characters on its way to the narrow
// interface (Windows: characters outside the ANSI code page); nullopt when none were lost.
std::optional<std::string> typedOutsideCodePage(const std::string &narrow);

// The code page of the narrow interface ("the ANSI code page 1252"); for messages.
std::string narrowCodePage();

// Points standard output's descriptor at standard error for the rest of the process, so that
// what the library prints cannot mix with the JSON document, and returns a stream on the
// original standard output for that document (stdout itself when that fails).
std::FILE *separateDocumentStream();

} // namespace tarn::cli
