// The device engine on a real pty, with the test as a raw host: what it decodes, what it answers,
// and how it treats the line between hosts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "device_results.h"
#include "engine.h"

namespace tarn::devsim {
namespace {

using namespace std::chrono_literals;

// Serves both directions. A request opens with three words (sequence, type, payload size), while
// what the device sends opens with two, the type second: a kill is {1, MSG_KILL, 0} and its answer
// {DEVSIM_ERR_NOT_RUNNING, MSG_KILL}.
std::vector<std::uint8_t> bytesOf(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> out;
    for (const std::uint32_t word : words) {
        appendU32(out, word);
    }
    return out;
}

std::vector<std::uint8_t> concatBytes(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The zero byte counts as part of the text, so a length field written in front of it must be the
// text's size plus one.
void append(std::vector<std::uint8_t> &out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// The 25 covers the payload apart from the characters of the two texts: 4 for the name's length, 1
// for its zero byte, 3 times 5 for the options, 4 for the arguments' length and 1 for their zero
// byte. With "app" and "a b" the payload is 3 + 3 + 25 = 31 bytes.
std::vector<std::uint8_t> launchRequest(std::uint32_t sequence, std::string_view name,
                                        std::string_view arguments) {
    std::vector<std::uint8_t> out = bytesOf(
        {sequence, MSG_LAUNCH, static_cast<std::uint32_t>(name.size() + arguments.size() + 25),
         static_cast<std::uint32_t>(name.size() + 1)});
    append(out, name);
    for (const std::uint8_t option : {std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{1}}) {
        appendU32(out, 1);
        out.push_back(option);
    }
    appendU32(out, static_cast<std::uint32_t>(arguments.size() + 1));
    append(out, arguments);
    return out;
}

// The host's end, opened the way a host opens the port.
class RawHost {
public:
    explicit RawHost(const std::string &path) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~RawHost() { close(); }
    RawHost(const RawHost &) = delete;
    RawHost &operator=(const RawHost &) = delete;
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool isOpen() const { return fd_ >= 0; }
    // Empties the line both ways, as a host's connect does.
    void flush() { ASSERT_EQ(tcflush(fd_, TCIOFLUSH), 0); }
    void send(const std::vector<std::uint8_t> &bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Exactly `size` bytes, or fewer when nothing more came within two seconds.
    std::vector<std::uint8_t> receive(std::size_t size) {
        std::vector<std::uint8_t> bytes(size);
        std::size_t got = 0;
        while (got < size) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 2000) <= 0) {
                break;
            }
            const ssize_t n = read(fd_, bytes.data() + got, size - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
        return bytes;
    }
    // The next message that is not a keepalive: its header and, for console output, its text.
    std::pair<std::vector<std::uint8_t>, std::string> nextMessage() {
        for (;;) {
            std::vector<std::uint8_t> header = receive(HEADER_SIZE);
            if (header.size() < HEADER_SIZE) {
                return {};
            }
            const std::uint32_t type = readU32(header.data() + 4);
            if (type == MSG_KEEPALIVE) {
                continue;
            }
            std::string text;
            if (type == MSG_CONSOLE_OUTPUT) {
                const std::vector<std::uint8_t> payload = receive(readU32(header.data()));
                text.assign(payload.begin(), payload.end());
            }
            return {header, text};
        }
    }

private:
    int fd_;
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tarn-engine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // The engine goes first because it may be recording into a file under root_.
        device_.reset();
        std::filesystem::remove_all(root_);
    }
    // Sets both intervals itself, whatever the options passed in say. A test that needs another
    // keepalive rate has to use the second parameter.
    void startDevice(EngineOptions options = {}, Milliseconds keepalive = 50ms) {
        options.keepaliveInterval = keepalive;
        options.lineInterval = 1ms;
        device_ = std::make_unique<Engine>(makePty(), options);
        device_->start();
    }

    std::filesystem::path root_;
    std::unique_ptr<Engine> device_;
};

TEST_F(EngineTest, DecodesARequestThatArrivesByteByByte) {
    startDevice();
    RawHost host(device_->path());
    // Nothing installed: the launch is decoded, then refused for its name.
    for (const std::uint8_t byte : launchRequest(9, "app", "a b")) {
        // 43 writes of one byte, 12 for the header and 31 for the payload, so every word of the
        // request is split over several writes.
        host.send({byte});
    }
    EXPECT_EQ(host.nextMessage().first, bytesOf({DEVSIM_ERR_NO_SUCH_APP, MSG_LAUNCH}));
    const std::vector<HostRequest> requests = device_->requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(requests[0].wellFormed);
    EXPECT_EQ(requests[0].sequence, 9U);
    EXPECT_EQ(requests[0].appName, "app");
    EXPECT_EQ(requests[0].launchOption1, 3);
    EXPECT_EQ(requests[0].launchOption2, 4);
    EXPECT_EQ(requests[0].keepLink, 1);
    EXPECT_EQ(requests[0].arguments, "a b");
    EXPECT_EQ(requests[0].message, launchRequest(9, "app", "a b"));
}

// Each request is as long as its header says, so the device can consume it whole and find the next
// one on the same link. A decoder that lost its place would spoil the case after it.
TEST_F(EngineTest, PayloadsThatBreakTheirLayoutAreBadRequests) {
    startDevice();
    RawHost host(device_->path());
    std::vector<std::uint8_t> nameOneShort = bytesOf({1, MSG_UNINSTALL, 4 + 4, 4});
    append(nameOneShort, "abc");
    nameOneShort.pop_back(); // no zero byte
    nameOneShort.push_back('d');
    // The payload is 9 bytes, yet the length word and a name of 4 account for only 8, which leaves
    // one byte over.
    std::vector<std::uint8_t> lengthsDisagree = bytesOf({2, MSG_UNINSTALL, 4 + 5, 4});
    append(lengthsDisagree, "abc");
    lengthsDisagree.push_back(0);
    std::vector<std::uint8_t> wideOption = launchRequest(3, "app", "");
    // Index 20 follows 12 bytes of header, 4 of name length and 4 for "app" with its zero byte.
    wideOption[8 + 4 + 4 + 4] = 2; // the first option's size
    const std::vector<std::uint8_t> killWithBody = bytesOf({4, MSG_KILL, 4, 0});
    for (const auto &request : {nameOneShort, lengthsDisagree, wideOption, killWithBody}) {
        host.send(request);
        const std::uint32_t type = readU32(request.data() + 4);
        EXPECT_EQ(host.nextMessage().first, bytesOf({DEVSIM_ERR_BAD_REQUEST, type}));
    }
}

TEST_F(EngineTest, LaunchGreetsWithItsOptionsWhenThePackageHasNoScript) {
    startDevice();
    RawHost host(device_->path());
    const std::filesystem::path source = root_ / "src/Application";
    std::filesystem::create_directories(source);
    std::ofstream(source / "main.lua") << "x";
    ASSERT_EQ(
        std::system(("cd '" + (root_ / "src").string() + "' && zip -q -r ../p.zip .").c_str()), 0);
    std::ifstream in(root_ / "p.zip", std::ios::binary);
    const std::vector<std::uint8_t> package{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::uint8_t> install = bytesOf({1, MSG_INSTALL, 4 + 9, 4 + 1});
    append(install, "demo");
    appendU32(install, static_cast<std::uint32_t>(package.size()));
    install.insert(install.end(), package.begin(), package.end());
    host.send(install);
    EXPECT_EQ(host.nextMessage().first, bytesOf({DEVSIM_OK, MSG_INSTALL}));
    EXPECT_EQ(device_->requests()[0].packageSize, package.size());
    EXPECT_EQ(device_->requests()[0].packageCrc,
              crc32(0, package.data(), static_cast<uInt>(package.size())));

    host.send(launchRequest(2, "demo", "--fast"));
    EXPECT_EQ(host.nextMessage().first, bytesOf({DEVSIM_OK, MSG_LAUNCH}));
    EXPECT_EQ(host.nextMessage().second,
              "Hello from demo: options 3 4, keepLink 1, arguments \"--fast\"\n");
}

TEST_F(EngineTest, TheNextHostStartsOnACleanLineAndTheTrafficIsRecorded) {
    EngineOptions options;
    options.recordHostPath = (root_ / "host.bin").string();
    // Keepalives far apart, so the only unread bytes are the ones the test leaves.
    startDevice(options, 2000ms);
    {
        RawHost first(device_->path());
        first.send(bytesOf({1, MSG_KILL, 0}));
        ASSERT_EQ(first.nextMessage().first, bytesOf({DEVSIM_ERR_NOT_RUNNING, MSG_KILL}));
        device_->sendRaw({1, 2, 3}); // a part of a header that the first host leaves unread
        // Gives the three bytes time to get onto the line before the first host closes at the end
        // of this block.
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(device_->waitForUnlink(2000ms));
    RawHost second(device_->path());
    ASSERT_TRUE(device_->waitForLink(2000ms));
    // One whole keepalive shows that 1, 2, 3 were dropped between the hosts; had they stayed, they
    // would be the first bytes read here.
    EXPECT_EQ(second.receive(HEADER_SIZE), bytesOf({0, MSG_KEEPALIVE}));

    std::ifstream in(root_ / "host.bin", std::ios::binary);
    const std::vector<std::uint8_t> recorded{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(recorded, bytesOf({1, MSG_KILL, 0}));
    EXPECT_EQ(device_->hostBytes(), recorded);
}

TEST_F(EngineTest, WaitingForTheHostSendsNothingUntilItsFirstByteOnEachLink) {
    EngineOptions options;
    options.waitForHost = true;
    startDevice(options);
    // The second round shows that the wait starts afresh with each link and is not over for good
    // once the first host has spoken.
    for (int link = 0; link < 2; ++link) {
        RawHost host(device_->path());
        ASSERT_TRUE(device_->waitForLink(2000ms));
        std::this_thread::sleep_for(200ms); // four keepalive periods
        host.send(bytesOf({1, MSG_KILL, 0}));
        // Only the keepalive that fell due with the host's first byte may come before the answer.
        int keepalives = 0;
        std::vector<std::uint8_t> header;
        // A timeout gives a short header, which also ends this loop and then fails the comparison
        // with the expected answer.
        while ((header = host.receive(HEADER_SIZE)) == bytesOf({0, MSG_KEEPALIVE})) {
            ++keepalives;
        }
        EXPECT_EQ(header, bytesOf({DEVSIM_ERR_NOT_RUNNING, MSG_KILL})) << "link " << link;
        EXPECT_LE(keepalives, 1) << "link " << link;
        EXPECT_EQ(host.receive(HEADER_SIZE), bytesOf({0, MSG_KEEPALIVE})) << "link " << link;
        host.close();
        ASSERT_TRUE(device_->waitForUnlink(2000ms));
    }
}

TEST_F(EngineTest, DelayedAnswersKeepTheLinkAliveAndSilenceFollowsTheLastAnswer) {
    EngineOptions options;
    // The delay spans six keepalive periods of 50 ms. Asking for only two of them leaves room for
    // a slow machine.
    options.delays[MSG_KILL] = 300ms;
    // The first request already uses up the allowance, but its own delayed answer must still come
    // out.
    options.silentAfterRequests = 1;
    startDevice(options);
    RawHost host(device_->path());
    host.send(bytesOf({1, MSG_KILL, 0}));
    int keepalives = 0;
    std::vector<std::uint8_t> header;
    while ((header = host.receive(HEADER_SIZE)) == bytesOf({0, MSG_KEEPALIVE})) {
        ++keepalives;
    }
    EXPECT_EQ(header, bytesOf({DEVSIM_ERR_NOT_RUNNING, MSG_KILL}));
    EXPECT_GE(keepalives, 2);
    // Silent now: the next request gets nothing, not even a keepalive.
    host.send(bytesOf({2, MSG_KILL, 0}));
    EXPECT_TRUE(device_->waitForRequests(2, 2000ms));
    // Waits the full two seconds, which is forty keepalive periods.
    EXPECT_TRUE(host.receive(1).empty());
}

// Bytes no host sends (what is left of a request whose host went away unseen) are searched past
// to the next request, reported once; a request numbered out of turn is a new host's and counts.
TEST(RequestDecoder, FindsTheNextRequestAfterBytesNoHostSends) {
    const std::vector<std::uint8_t> kill3 = bytesOf({3, MSG_KILL, 0});
    const std::vector<std::uint8_t> kill4 = bytesOf({4, MSG_KILL, 0});
    const std::vector<std::uint8_t> kill1 = bytesOf({1, MSG_KILL, 0});
    const struct {
        const char *what;
        std::vector<std::uint8_t> bytes;
        RequestDecoder::Step step;
        std::vector<std::uint32_t> sequences;
    } cases[] = {
        {"in step", concatBytes({kill3, kill4}), RequestDecoder::Step::inStep, {3, 4}},
        {"an unknown type, then 5 stray bytes",
         concatBytes({bytesOf({7, 3, 0}), {1, 2, 3, 4, 5}, kill4}),
         RequestDecoder::Step::lost,
         {4}},
        {"searching, a kill's header with a body length no request has",
         concatBytes({bytesOf({7, 3, 0}), bytesOf({9, MSG_KILL, 1u << 30}), kill4}),
         RequestDecoder::Step::lost,
         {4}},
        {"numbered out of turn",
         concatBytes({kill3, kill1, bytesOf({2, MSG_KILL, 0})}),
         RequestDecoder::Step::renumbered,
         {3, 1, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RequestDecoder decoder;
        std::vector<HostRequest> done;
        EXPECT_EQ(decoder.feed(c.bytes.data(), c.bytes.size(), done), c.step);
        std::vector<std::uint32_t> sequences;
        for (const HostRequest &request : done) {
            EXPECT_TRUE(request.wellFormed);
            sequences.push_back(request.sequence);
        }
        EXPECT_EQ(sequences, c.sequences);
        EXPECT_FALSE(decoder.midRequest());
    }
}

// A host that went away in the middle of an upload while the device did not look (frozen, say),
// and a host that opened the port again before the device saw the close: the new link's
// request is answered for itself, not taken for the rest of the package.
TEST_F(EngineTest, AHostThatReconnectedUnseenStartsAFreshLink) {
    startDevice({}, 2000ms);
    RawHost first(device_->path());
    ASSERT_TRUE(device_->waitForLink(2000ms));
    std::vector<std::uint8_t> install = bytesOf({1, MSG_INSTALL, 4 + 9, 4 + 1});
    append(install, "cut1");
    appendU32(install, 100000);
    install.resize(install.size() + 5000, 'p'); // then the host goes
    first.send(install);
    std::this_thread::sleep_for(200ms); // the device reads them
    // The port held open across the change, so the device sees no hang-up.
    RawHost second(device_->path());
    first.close();
    second.flush();
    second.send(bytesOf({1, MSG_KILL, 0}));
    EXPECT_EQ(second.nextMessage().first, bytesOf({DEVSIM_ERR_NOT_RUNNING, MSG_KILL}));
}

} // namespace
} // namespace tarn::devsim
