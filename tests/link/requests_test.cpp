// The four requests on the wire: layouts, sequence numbers and the package stream.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/progress.h"
#include "support/link_fixture.h"
#include "support/stdout_capture.h"
#include "support/time_limit.h"

namespace tarn::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

class Requests : public LinkTest {
protected:
    // The base SetUp runs first, then connect() opens the link, so each test of this fixture
    // begins with an open link and must call disconnect() itself to see the refusals.
    void SetUp() override {
        LinkTest::SetUp();
        connect();
        // The folder carries the running test's name, so two tests of this fixture running at once
        // in separate processes do not write into each other's app.zip.
        dir = std::filesystem::temp_directory_path() /
              ("tarn_link_" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir);
        LinkTest::TearDown();
    }

    // Truncates and refills the same app.zip on each call, so a path from an earlier call then
    // names the new content. Byte i is the low eight bits of i * 7 + 3, a pattern that repeats
    // after 256 bytes. As 65535 is not a multiple of 256, neighbouring pieces differ: byte 0 is 3
    // and byte 65535 is 252, which makes a repeated or swapped piece visible.
    std::string packageOf(std::size_t size) {
        const std::filesystem::path path = dir / "app.zip";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (std::size_t i = 0; i < size; ++i) {
            out.put(static_cast<char>(i * 7 + 3));
        }
        return path.string();
    }

    std::filesystem::path dir;
};

// Each request as the device gets it: its header, then one payload, the body's length first. A
// new request joins this table.
TEST_F(Requests, EachRequestGoesOutAsItsHeaderThenItsPayload) {
    const std::string emptyPackage = packageOf(0);
    const struct {
        const char *name;
        std::function<std::uint32_t()> call;
        std::uint32_t type;
        Bytes payload;
    } cases[] = {
        {"install of an empty package",
         [&] { return bridge.install(emptyPackage.c_str(), "app"); },
         MSG_INSTALL,
         {12, 0, 0, 0, 4, 0, 0, 0, 'a', 'p', 'p', 0, 0, 0, 0, 0}},
        {"uninstall of an empty name",
         [&] { return bridge.uninstall(""); },
         MSG_UNINSTALL,
         {5, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"launch",
         [&] { return bridge.launch("a", 1, 2, 3, "b"); },
         MSG_LAUNCH,
         {27, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 1, 0, 0, 0,   1, 1,
          0,  0, 0, 2, 1, 0, 0, 0, 3,   2, 0, 0, 0, 'b', 0}},
        {"kill", [&] { return bridge.kill(); }, MSG_KILL, {0, 0, 0, 0}},
    };
    std::uint32_t sequence = 0;
    for (const auto &row : cases) {
        fake::clearWrites();
        device.result = 0x12345678;
        EXPECT_EQ(row.call(), 0x12345678u) << row.name;
        EXPECT_EQ(fake::writes(), (std::vector<Bytes>{header(++sequence, row.type), row.payload}))
            << row.name;
    }
}

TEST_F(Requests, LaunchSendsEveryOptionByteAsPassed) {
    // The values above 1 show that an option is not reduced to 0 or 1 on its way. The third option
    // is nonzero in each case because an accepted launch with 0 there closes the link, and the
    // next case still needs it.
    const std::uint8_t cases[][3] = {{0, 0, 1}, {255, 255, 255}, {1, 254, 7}};
    std::uint32_t sequence = 0;
    for (const auto &options : cases) {
        fake::clearWrites();
        EXPECT_EQ(bridge.launch("abc", options[0], options[1], options[2], ""), 0u);
        // The body of 28 bytes is 4 + 4 for the name "abc" with its terminator, three options of 4
        // + 1 each, and 4 + 1 for the empty arguments. Each option byte has its own size field of
        // 1 in front.
        const Bytes payload = {28, 0, 0, 0, 4,          0,          0, 0, 'a', 'b', 'c',
                               0,  1, 0, 0, 0,          options[0], 1, 0, 0,   0,   options[1],
                               1,  0, 0, 0, options[2], 1,          0, 0, 0,   0};
        // clearWrites() drops the recorded writes but leaves the bridge's counter alone, so the
        // three headers carry 1, 2 and 3.
        EXPECT_EQ(fake::writes(), (std::vector<Bytes>{header(++sequence, MSG_LAUNCH), payload}));
    }
}

TEST_F(Requests, LaunchCarriesNameAndArgumentsWithTheirSizes) {
    EXPECT_EQ(bridge.launch("hello", 2, 3, 1, "-v x"), 0u);
    // Write 0 is the header and write 1 the payload.
    const Bytes payload = fake::writes().at(1);
    // 38 bytes: 4 for the body length, 4 + 6 for "hello", 15 for the three options and 4 + 5 for
    // "-v x". The body length leaves out its own four bytes and is therefore 34.
    ASSERT_EQ(payload.size(), 5u + 4u + 29u);
    EXPECT_EQ(u32At(payload, 0), 5u + 4u + 25u);
    EXPECT_EQ(u32At(payload, 4), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&payload[8])), "hello");
    // The arguments' size sits at 29, after 4 + 4 + 6 + 15 bytes, and their text four bytes later
    // at 33.
    EXPECT_EQ(u32At(payload, 5 + 24), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&payload[5 + 28])), "-v x");
}

TEST_F(Requests, InstallStreamsThePackageInPiecesOf65535) {
    // Sizes on both sides of a piece boundary: 65536 bytes go out as 65535 + 1, while an exact
    // multiple such as 131070 must not end with an empty piece.
    const struct {
        std::size_t size;
        std::vector<std::size_t> pieces;
    } cases[] = {{1, {1}},
                 {65535, {65535}},
                 {65536, {65535, 1}},
                 {std::size_t{2} * 65535, {65535, 65535}},
                 {std::size_t{2} * 65535 + 1, {65535, 65535, 1}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        fake::clearWrites();
        const std::string path = packageOf(c.size);
        EXPECT_EQ(bridge.install(path.c_str(), "app"), 0u);
        const auto writes = fake::writes();
        // An assertion that stops the test, because the loop below indexes the writes by piece.
        ASSERT_EQ(writes.size(), 2 + c.pieces.size());
        // The size follows the body length, the name size and "app" with its terminator, four
        // bytes each.
        EXPECT_EQ(u32At(writes[1], 12), c.size); // packageSize
        Bytes sent;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            EXPECT_EQ(writes[2 + i].size(), c.pieces[i]);
            sent.insert(sent.end(), writes[2 + i].begin(), writes[2 + i].end());
        }
        std::ifstream in(path, std::ios::binary);
        EXPECT_EQ(sent, Bytes(std::istreambuf_iterator<char>(in), {}));
    }
}

// Cuts the package file from inside the progress callback, while install is still sending. Once
// 65535 bytes are reported sent, the file is cut to 65635, so just 100 bytes of the second piece
// are left to read.
class ShrinkAfterFirstPiece final : public ProgressObserver {
public:
    explicit ShrinkAfterFirstPiece(std::filesystem::path file) : path(std::move(file)) {}
    void packedFile(const char * /*entryName*/, std::uint64_t /*bytes*/) override {}
    void sentBytes(std::uint64_t sent, std::uint64_t /*total*/) override {
        if (sent == 65535) {
            std::filesystem::resize_file(path, 65535 + 100);
        }
    }
    std::filesystem::path path;
};

TEST_F(Requests, APackageThatShrinksWhileSentIsPaddedWithZeros) {
    const std::string path = packageOf(std::size_t{3} * 65535);
    // Read before the install, since the file on disk is cut during it and the full content is
    // needed for the comparison.
    std::ifstream in(path, std::ios::binary);
    const Bytes original(std::istreambuf_iterator<char>(in), {});
    ShrinkAfterFirstPiece shrink(path);
    setProgressObserver(&shrink);
    EXPECT_EQ(bridge.install(path.c_str(), "app"), 0u);
    // The observer is a local of this test, so it is unregistered before a failing assertion below
    // can leave the scope and let the registered pointer dangle.
    setProgressObserver(nullptr);
    const auto writes = fake::writes();
    // Header, payload and three pieces: the number of pieces follows the size announced at the
    // start, not what the file still holds.
    ASSERT_EQ(writes.size(), 5u);
    // The first 65635 bytes are the file's own and the other 130970 are zeros, which brings the
    // total back to the announced 196605.
    Bytes expected(original.begin(), original.begin() + 65535 + 100);
    expected.resize(std::size_t{3} * 65535, 0);
    EXPECT_EQ(concat(concat(writes[2], writes[3]), writes[4]), expected);
}

TEST_F(Requests, APackageOf2GiBOrMoreIsRefusedBeforeAnythingIsSent) {
    // The first size is the limit itself. The second would look like a package of 5 bytes if the
    // size were cut to 32 bits.
    for (const std::uintmax_t size : {std::uintmax_t{1} << 31, (std::uintmax_t{1} << 32) + 5}) {
        const std::filesystem::path path = dir / "huge.zip";
        { std::ofstream create(path, std::ios::binary); }
        std::filesystem::resize_file(path, size); // sparse: nothing is stored
        EXPECT_EQ(bridge.install(path.string().c_str(), "app"), NUBO_DEV_ERR_OPEN_PACKAGE);
        std::filesystem::remove(path);
    }
    EXPECT_TRUE(fake::writes().empty());
    // The refusal comes before a number is taken, so the counter still stands at its start.
    EXPECT_EQ(bridge.sequenceCounter, 0u);
}

TEST_F(Requests, SequenceNumbersStartAt1AreSharedAndSkipZeroOnWrap) {
    EXPECT_EQ(bridge.kill(), 0u);
    EXPECT_EQ(bridge.uninstall("a"), 0u);
    // The counter holds the last number given. From 0xFFFFFFFE the next request gets 0xFFFFFFFF,
    // and the one after it would get 0 but gets 1.
    bridge.sequenceCounter = 0xFFFFFFFE;
    EXPECT_EQ(bridge.kill(), 0u);
    EXPECT_EQ(bridge.kill(), 0u);
    EXPECT_EQ(bridge.kill(), 0u);
    std::vector<std::uint32_t> numbers;
    for (const Bytes &request : device.requests) {
        numbers.push_back(u32At(request, 0));
    }
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 0xFFFFFFFF, 1, 2}));
}

TEST_F(Requests, RefusedRequestsTakeNoSequenceNumberAndWriteNothing) {
    EXPECT_EQ(bridge.install((dir / "missing.zip").string().c_str(), "app"),
              NUBO_DEV_ERR_OPEN_PACKAGE);
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    // This package exists and can be opened, so the closed link is the one reason left for install
    // to refuse.
    const std::string path = packageOf(10);
    EXPECT_EQ(bridge.install(path.c_str(), "app"), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_EQ(bridge.uninstall("app"), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_EQ(bridge.launch("app", 0, 0, 0, ""), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_EQ(bridge.kill(), NUBO_DEV_ERR_NOT_CONNECTED);
    EXPECT_TRUE(fake::writes().empty());
    connect();
    EXPECT_EQ(bridge.kill(), 0u);
    // Five requests have been refused by now, and the first accepted one still goes out as number
    // 1.
    EXPECT_EQ(u32At(fake::writes().at(0), 0), 1u);
}

TEST_F(Requests, AFailedWriteEndsTheSendingAndTheWaitDecides) {
    using fake::Outcome;
    const struct {
        const char *what;
        std::size_t packageSize; // 0: a kill
        std::vector<Outcome> writes;
    } cases[] = {
        {"a kill's header", 0, {Outcome::RejectedAtOnce}},
        {"an install's payload", 3 * 65535, {Outcome::CompletesAtOnce, Outcome::RejectedAtOnce}},
        {"an install's second piece",
         3 * 65535,
         {Outcome::CompletesAtOnce, Outcome::CompletesAtOnce, Outcome::CompletesAtOnce,
          Outcome::RejectedAtOnce}},
    };
    device.answers = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::clearWrites();
        fake::scriptWrites(c.writes);
        const std::uint32_t type = c.packageSize > 0 ? MSG_INSTALL : MSG_KILL;
        const std::string path = packageOf(c.packageSize);
        tarn::test::StdoutCapture capture;
        std::future<std::uint32_t> result = startRequest([&] {
            return c.packageSize > 0 ? bridge.install(path.c_str(), "app") : bridge.kill();
        });
        // Nothing after the failed write goes out; the device's answer still ends the request.
        ASSERT_TRUE(waitUntil([&] { return bridge.awaitedType == type; }, HANG_LIMIT));
        sendAndPoll(header(9, type));
        EXPECT_EQ(resultWithin(result, HANG_LIMIT), 9u);
        EXPECT_EQ(capture.take(), "Error. WriteFile : 1f \n");
        EXPECT_EQ(fake::writes().size(), c.writes.size() - 1);
    }
}

// The receiver may drop the link after a request found it open and before it took the link it
// goes out on: the request then begins on no link, and must end rather than wait for a mark
// that no receiver makes without a link.
TEST_F(Requests, ARequestBegunOnALinkAlreadyGoneEndsAtOnce) {
    ASSERT_EQ(bridge.disconnect(), NUBO_DEV_OK);
    // With the link closed this is the reference a request would hold if the link went away just
    // before it was taken. Calling beginRequest directly passes by the check that makes kill()
    // return NUBO_DEV_ERR_NOT_CONNECTED.
    const LinkRef none = currentLink(bridge.portHandle, bridge.linkGuard);
    std::future<std::uint32_t> begun = startRequest([&] {
        return static_cast<std::uint32_t>(
            link::beginRequest(bridge, none, link::WriteRecord{}, MSG_KILL));
    });
    // The time limit turns an endless wait into a failed test.
    EXPECT_EQ(resultWithin(begun, HANG_LIMIT), static_cast<std::uint32_t>(link::Sent::LinkClosed));
    EXPECT_TRUE(fake::writes().empty());
}

TEST_F(Requests, LaunchClosesTheLinkOnlyWhenAcceptedWithoutKeepLink) {
    // The order matters: the one case that closes the link, result 0 with keepLink 0, has to come
    // last because the others need the link open.
    const struct {
        std::uint32_t result;
        std::uint8_t keepLink;
        bool stays;
    } cases[] = {{0, 1, true}, {3, 0, true}, {0xFFFFFFF0, 1, true}, {0, 0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        device.result = c.result;
        EXPECT_EQ(bridge.launch("app", 0, 0, c.keepLink, ""), c.result);
        EXPECT_EQ(bridge.portHandle != platform::INVALID_PORT, c.stays);
    }
    EXPECT_EQ(fake::closes(), 1);
    EXPECT_EQ(bridge.kill(), NUBO_DEV_ERR_NOT_CONNECTED);
}

} // namespace
} // namespace tarn::test
