#include "package/pack_workers.h"

#include <algorithm>
#include <cstdlib>

#include "common/plain_number.h"
#include "common/progress.h"
#include "platform/thread.h"

namespace tarn {

namespace {

constexpr unsigned MAX_WORKERS = 256;

} // namespace

unsigned parsePackWorkers(const char *text) {
    return static_cast<unsigned>(plainNumber(text, MAX_WORKERS));
}

unsigned packWorkers() {
    // The one setting of the library: how many threads a pack may use. Set but empty is unset.
    const char *text = std::getenv("TARN_PACK_THREADS");
    const unsigned asked = text != nullptr ? parsePackWorkers(text) : 0;
    const unsigned processors = platform::processorCount();
    // More workers than processors only add their zlib state and pieces in work: never more.
    if (asked != 0) {
        return std::min(asked, processors);
    }
    ProgressObserver *observer = progressObserver();
    if (text != nullptr && *text != '\0' && observer != nullptr) {
        observer->ignoredPackThreads(text, processors);
    }
    return processors;
}

} // namespace tarn
