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
// An empty tree gives NUBO_DEV_ERR_EMPTY_PACKAGE either way; `empty` says whether its folder
// entries are then written to packagePath (the export's behaviour) or the path is left alone.
enum class EmptyTree { Written, LeavesPathAlone };
std::uint32_t buildPackage(const char *packagePath, const char *sourceDir,
                           EmptyTree empty = EmptyTree::Written);

} // namespace tarn
