#include "package/budget_sink.h"

#include <algorithm>

namespace tarn {

namespace {

static_assert(HeldBudget::ROOM_UNIT == DEFLATE_CHUNK_SIZE, "freed room wakes per output block");

// The capacity a vector grows to when `more` bytes are appended.
std::size_t grownCapacity(const std::vector<std::uint8_t> &to, std::size_t more) {
    const std::size_t needed = to.size() + more;
    return needed <= to.capacity() ? to.capacity() : std::max(needed, 2 * to.capacity());
}

} // namespace

SinkAnswer BudgetSink::take(std::vector<std::uint8_t> &to, const std::uint8_t *bytes,
                            std::size_t size) {
    const std::size_t capacity = grownCapacity(to, size);
    const std::size_t more = capacity - to.capacity();
    if (more > 0 && !budget_.hold(sequence_, more)) {
        return SinkAnswer::Abandoned;
    }
    try {
        to.reserve(capacity);
    } catch (...) {
        budget_.release(more);
        throw;
    }
    to.insert(to.end(), bytes, bytes + size);
    return SinkAnswer::Taken;
}

} // namespace tarn
