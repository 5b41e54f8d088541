// A worker's compressor output, held for the writer within the byte budget: each growth of the
// output's capacity is charged before it is made, waiting for room unless the entry is the first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/compressor.h"
#include "package/held_budget.h"

namespace tarn {

class BudgetSink final : public EntrySink {
public:
    BudgetSink(HeldBudget &budget, std::size_t sequence) : budget_(budget), sequence_(sequence) {}
    SinkAnswer take(std::vector<std::uint8_t> &to, const std::uint8_t *bytes,
                    std::size_t size) override;

private:
    HeldBudget &budget_;
    std::size_t sequence_;
};

} // namespace tarn
