#include "package/pack_workers.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/progress.h"
#include "platform/thread.h"

namespace tarn {

namespace {

constexpr unsigned MAX_WORKERS = 256;
constexpr std::size_t MAX_WORKERS_DIGITS = 3;

} // namespace

unsigned parsePackWorkers(const char *text) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > MAX_WORKERS_DIGITS || text[0] == '0' ||
        !std::all_of(text, text + length, [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    const auto count = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    return count <= MAX_WORKERS ? count : 0;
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
