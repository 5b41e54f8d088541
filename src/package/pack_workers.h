// How many workers a pack uses: the library's one setting, TARN_PACK_THREADS, or the processors
// the process may use.
#pragma once

namespace tarn {

// The worker count that TARN_PACK_THREADS asks for (`text`): a decimal number from 1 to 256 in
// plain digits; 0 for anything else.
unsigned parsePackWorkers(const char *text);

// The number of workers: TARN_PACK_THREADS when parsePackWorkers takes it, at most the
// processors this process may use, and those processors otherwise. A value set but not taken is
// reported to the progress observer.
unsigned packWorkers();

} // namespace tarn
