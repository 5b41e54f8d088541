// The workers' byte budget, and the pipeline under a budget far smaller than its files: on the
// fake platform, which reads the real files written here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "package/held_budget.h"
#include "package/inline_packer.h"
#include "package/pack_pipeline.h"
#include "support/package_fixture.h"
#include "support/time_limit.h"

namespace tarn::test {
namespace {

constexpr std::size_t UNIT = HeldBudget::ROOM_UNIT;

TEST(HeldBudget, TheFirstEntryNeverWaitsAndTheOthersOnlyWhenItIsFull) {
    HeldBudget budget(4 * UNIT);
    EXPECT_TRUE(budget.hold(2, 3 * UNIT));
    EXPECT_FALSE(budget.tryHold(2 * UNIT));
    EXPECT_TRUE(budget.tryHold(UNIT));
    EXPECT_TRUE(budget.full());
    // The first entry (sequence 0) goes past the limit at once.
    EXPECT_TRUE(budget.hold(0, 10 * UNIT));
    EXPECT_EQ(budget.held(), 14 * UNIT);
    EXPECT_EQ(budget.waiters(), 0u);
}

// A holder that finds no room waits, and goes on when room is given back, when its entry becomes
// the first, or fails when the budget is given up.
TEST(HeldBudget, AWaiterGoesOnWhenRoomIsFreedOrItsEntryBecomesFirstAndFailsWhenAbandoned) {
    struct Case {
        const char *name;
        std::function<void(HeldBudget &)> act;
        bool held;
    };
    const std::vector<Case> cases = {
        {"a unit freed", [](HeldBudget &b) { b.release(UNIT); }, true},
        {"first now", [](HeldBudget &b) { b.advanceFront(7); }, true},
        {"abandoned", [](HeldBudget &b) { b.abandon(); }, false},
    };
    for (const Case &c : cases) {
        HeldBudget budget(4 * UNIT);
        ASSERT_TRUE(budget.tryHold(4 * UNIT));
        std::atomic<int> answer{-1};
        std::thread waiter([&] { answer = budget.hold(7, UNIT) ? 1 : 0; });
        EXPECT_TRUE(waitUntil([&] { return budget.waiters() == 1; }, HANG_LIMIT)) << c.name;
        EXPECT_EQ(answer, -1) << c.name;
        c.act(budget);
        EXPECT_TRUE(waitUntil([&] { return answer != -1; }, HANG_LIMIT)) << c.name;
        EXPECT_EQ(answer, c.held ? 1 : 0) << c.name;
        budget.abandon();
        waiter.join();
    }
}

TEST(HeldBudget, EachFreedUnitLetsOneMoreWaiterOn) {
    HeldBudget budget(4 * UNIT);
    ASSERT_TRUE(budget.tryHold(4 * UNIT));
    std::atomic<int> passed{0};
    std::vector<std::thread> waiters;
    for (const std::size_t sequence : {5u, 6u, 7u}) {
        waiters.emplace_back([&budget, &passed, sequence] {
            if (budget.hold(sequence, UNIT)) {
                ++passed;
            }
        });
    }
    EXPECT_TRUE(waitUntil([&] { return budget.waiters() == 3; }, HANG_LIMIT));
    budget.release(2 * UNIT);
    EXPECT_TRUE(waitUntil([&] { return passed == 2 && budget.waiters() == 1; }, HANG_LIMIT));
    EXPECT_EQ(budget.held(), 4 * UNIT);
    budget.release(UNIT);
    EXPECT_TRUE(waitUntil([&] { return passed == 3; }, HANG_LIMIT));
    budget.abandon();
    for (std::thread &waiter : waiters) {
        waiter.join();
    }
}

// Packs into the output with a packer of its own, handing it the files through `addAll`.
using AddAll = std::function<void(EntryPacker &)>;
using Packing = std::function<void(PackageOutput &, const AddAll &addAll)>;

class SmallBudget : public TempTree {
protected:
    // The entries written for the files, in order, by whatever `pack` makes of them.
    Bytes packed(const Packing &pack) {
        const fs::path written = root / "entries.bin";
        PackageOutput out{};
        out.file = std::fopen(written.string().c_str(), "w+b");
        pack(out, [this](EntryPacker &packer) {
            for (const std::string &name : names) {
                packer.addFile((source / name).string().c_str(), ("Application/" + name).c_str());
            }
            packer.finish();
        });
        EXPECT_FALSE(out.failed);
        std::fclose(out.file);
        return readBytes(written);
    }
    std::vector<std::string> names;
};

// Large files one after another, each far larger than the budget: later files' pieces and reads
// find no room, wait aside, and go on as the files before them are written. A large file alone:
// its reading goes on as its pieces are written, though every worker has gone idle.
TEST_F(SmallBudget, WorkersWriteWhatOneWorkerWritesWhenLargeFilesOutgrowTheBudget) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, Bytes>> files;
    };
    const std::vector<Case> cases = {
        {"one after another",
         {{"a.txt", textBytes(5 << 20)},
          {"b.bin", randomBytes(6 << 20, 1)},
          {"c.txt", textBytes(100)},
          {"d.bin", randomBytes((9 << 19) + 3, 2)},
          {"e.bin", randomBytes(200000, 3)},
          {"f.txt", textBytes(9 << 20)}}},
        {"alone", {{"g.txt", textBytes(12 << 20)}}},
    };
    for (const Case &c : cases) {
        names.clear();
        for (const auto &[name, bytes] : c.files) {
            writeBytes(source / name, bytes);
            names.push_back(name);
        }
        const Bytes expected = packed([](PackageOutput &out, const auto &add) {
            InlinePacker packer(out);
            add(packer);
        });
        for (const unsigned workers : {2u, 8u}) {
            for (const std::size_t limit : {std::size_t{1} << 20, std::size_t{4} << 20}) {
                // A wake-up lost on the way would leave the pack waiting for ever.
                auto same = startRequest([&] {
                    const Bytes bytes = packed([&](PackageOutput &out, const auto &add) {
                        PackPipeline pipeline(out, workers, limit);
                        add(pipeline);
                    });
                    return static_cast<std::uint32_t>(bytes == expected);
                });
                EXPECT_EQ(resultWithin(same, HANG_LIMIT), 1u)
                    << c.name << ", " << workers << " workers, limit " << limit;
            }
        }
    }
}

} // namespace
} // namespace tarn::test
