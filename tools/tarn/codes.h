// `tarn codes`: the library's result codes and tarn's exit statuses, as text, as JSON, or as the
// README's Markdown tables.
#pragma once

namespace tarn::cli {

struct Cli;

void defineCodes(Cli &cli);

} // namespace tarn::cli
