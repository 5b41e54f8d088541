// `tarn doctor`: whether a host can load the DLLs here (or the ones named) and whether each
// listed device's port opens, each finding said and counted.
#pragma once

namespace tarn::cli {

struct Cli;

void defineDoctor(Cli &cli);

} // namespace tarn::cli
