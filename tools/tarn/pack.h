// Packing for `tarn pack` and `tarn run`: the checks before, and the pack itself, which the
// library puts in place only when whole.
#pragma once

#include <string>

namespace tarn::cli {

// "1.2 MiB", or "size unknown".
std::string fileSizeText(const std::string &path);

// Packs into a package path that tarn may write. A failure, an empty package or a stop included,
// leaves the path as it was: tarn moves a package there only when it is whole.
int packInto(const std::string &sourceDir, const std::string &packagePath);

// A new, private temporary package for `tarn run`, after removing those that killed runs left;
// empty, with `why` set, when none could be made.
std::string createRunPackage(std::string &why);

struct Cli;

// `tarn pack DIR PKG`, which refuses (EXIT_USAGE) a DIR that is no folder, and without --force a
// PKG that is a folder or a file that is neither empty nor a ZIP package.
void definePack(Cli &cli);

} // namespace tarn::cli
