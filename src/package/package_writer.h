// The package builder's entry: one folder tree into one package file.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

// Writes the package beside packagePath and moves it there only when whole. Any failure on the
// way (a short write, an unreadable source, a name over 1023 bytes, more than 65535 entries, a
// position or size of 2 GiB) removes that temporary file and returns NUBO_DEV_ERR_CREATE_PACKAGE;
// whatever was at packagePath stays as it was. Each call keeps its state to itself, so calls on
// two threads at once each write a whole package of their own.
std::uint32_t buildPackage(const char *packagePath, const char *sourceDir);

// Whether `name` is a temporary package that a pack of `packageName` makes beside it
// (NAME.tarn-PID-N), and the id of the process whose it is.
bool isTemporaryPackage(const char *name, const std::string &packageName, std::uint32_t &processId);

} // namespace tarn
