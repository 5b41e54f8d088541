/*
 * Checks what the console writer and the progress reporter put on a stream, byte for byte where
 * the output is fixed. Each test hands a Capture's temporary file to the object under test, drives
 * it with chosen times or byte counts, then reads the file back. A Capture is declared before the
 * object that writes to it, so the stream is closed only after that object is gone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "console.h"
#include "progress.h"

namespace tarn::cli {
namespace {

// A temporary stream and everything written to it.
struct Capture {
    std::FILE *file = std::tmpfile();
    ~Capture() { std::fclose(file); }
    std::string text() const {
        // Output must be flushed before the same stream is read. Reading on to EOF leaves the
        // position at the end, so a later write would append.
        std::fflush(file);
        std::string out;
        std::rewind(file);
        int c = 0;
        while ((c = std::fgetc(file)) != EOF) {
            out += static_cast<char>(c);
        }
        return out;
    }
};

TEST(ConsoleWriter, PassesBytesThroughUnchangedToBothStreams) {
    Capture out;
    Capture copy;
    ConsoleWriter writer(out.file, copy.file, Stamp::None);
    // A two-byte UTF-8 character, CR LF and a control byte would each show up a writer that
    // translates or escapes. The missing final newline is what makes atLineStart() false below.
    const std::string message = "caf\xC3\xA9\r\n\x01 no newline";
    writer.write(message.data(), message.size(), 0.5);
    writer.write("", 0, 0.6); // an empty message writes nothing
    EXPECT_EQ(out.text(), message);
    EXPECT_EQ(copy.text(), message);
    EXPECT_FALSE(writer.atLineStart());
}

TEST(ConsoleWriter, TimestampsStartEveryLineAcrossMessages) {
    Capture out;
    ConsoleWriter writer(out.file, nullptr, Stamp::Relative);
    // A stamp belongs to the message that begins the line: "tw" arrives at 1.25, so "two" keeps
    // 1.250 although its end comes at 2.5. The newline after "three" writes no stamp by itself;
    // the next one waits for "four" at 12.0.
    writer.write("one\ntw", 6, 1.25);
    writer.write("o\nthree\n", 8, 2.5);
    writer.write("four", 4, 12.0);
    EXPECT_EQ(out.text(), "[   1.250] one\n"
                          "[   1.250] two\n"
                          "[   2.500] three\n"
                          "[  12.000] four");
}

// The wall clock as local time with its offset: read back, it is the same instant.
TEST(ConsoleWriter, WallClockStampsAreIso8601LocalTimeWithMilliseconds) {
    using namespace std::chrono;
    const auto when = system_clock::from_time_t(1798000000) + milliseconds(45);
    const std::string text = wallClockText(when);
    int year = 0;
    unsigned month = 0, day = 0, millis = 0, offsetHours = 0, offsetMinutes = 0;
    int hour = 0, minute = 0, second = 0;
    char sign = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%4d-%2u-%2uT%2d:%2d:%2d.%3u%c%2u:%2u", &year, &month, &day,
                          &hour, &minute, &second, &millis, &sign, &offsetHours, &offsetMinutes),
              10)
        << text;
    // sscanf() ignores anything after the last field, so the length is what catches trailing text.
    EXPECT_EQ(text.size(), std::string("2026-12-25T19:40:01.123+01:00").size()) << text;
    EXPECT_EQ(millis, 45u);
    const minutes offset((sign == '-' ? -1 : 1) *
                         static_cast<int>(offsetHours * 60 + offsetMinutes));
    // The local fields are read as if they were UTC, and taking the offset away then gives the
    // true instant: 19:40 at +01:00 is 18:40 UTC. The check therefore holds in whatever time zone
    // the test runs.
    const auto local =
        sys_days(std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day)) +
        hours(hour) + minutes(minute) + seconds(second);
    EXPECT_EQ(local - offset, floor<seconds>(when)) << text;

    Capture out;
    ConsoleWriter writer(out.file, nullptr, Stamp::Wall);
    writer.write("one\ntwo\n", 8, 0.0, when);
    EXPECT_EQ(out.text(), "[" + text + "] one\n[" + text + "] two\n");
}

// tarn's own lines start a line of their own and reach the copy too; with --json an object.
TEST(ConsoleWriter, MarksStandOnTheirOwnLine) {
    Capture out;
    Capture copy;
    ConsoleWriter writer(out.file, copy.file, Stamp::None);
    writer.write("half a line", 11, 0.1);
    // The line is still open here, so the mark must first end it; after "next" no blank line may
    // appear.
    writer.mark("link_lost", "link lost");
    writer.write("next\n", 5, 0.2);
    const std::string expected = "half a line\n--- tarn: link lost ---\nnext\n";
    EXPECT_EQ(out.text(), expected);
    EXPECT_EQ(copy.text(), expected);

    Capture json;
    ConsoleWriter objects(json.file, nullptr, Stamp::None, true);
    objects.mark("connected", "connected again");
    // Only the beginning is compared, because the time that follows changes with each run.
    EXPECT_EQ(json.text().rfind("{\"version\": 1, \"event\": \"connected\", \"text\": \"connected "
                                "again\", \"time\": \"",
                                0),
              0u)
        << json.text();
}

TEST(ConsoleWriter, WritesNothingOnceClosed) {
    Capture out;
    ConsoleWriter writer(out.file, nullptr, Stamp::None);
    writer.write("kept\n", 5, 0);
    writer.close();
    writer.write("late\n", 5, 0);
    // Reading the text here relies on close() leaving the FILE open; the Capture closes it.
    EXPECT_EQ(out.text(), "kept\n");
}

TEST(ProgressReporter, PlainLinesPerFileAndPerTenthOfAnInstall) {
    Capture out;
    {
        ProgressReporter progress(out.file, ProgressStyle{false, 0, false, true}, "install",
                                  TreeSize{2, 300});
        ASSERT_EQ(progressObserver(), &progress);
        progress.packedFile("Application/a.txt", 100);
        progress.packedFile("Application/b/c.bin", 2048);
        // Steps of 5% make 21 calls, but a line is due only at each new tenth: 50 of 1000 adds
        // none, 100 adds the 10% line.
        for (std::uint64_t sent = 0; sent <= 1000; sent += 50) {
            progress.sentBytes(sent, 1000);
        }
        progress.finish();
    }
    EXPECT_EQ(progressObserver(), nullptr);
    std::string text = out.text();
    EXPECT_NE(text.find("packed Application/a.txt (100 B)\n"), std::string::npos);
    EXPECT_NE(text.find("packed Application/b/c.bin (2.00 KiB)\n"), std::string::npos);
    std::size_t sentLines = 0;
    for (std::size_t at = text.find("sent ["); at != std::string::npos;
         at = text.find("sent [", at + 1)) {
        ++sentLines;
    }
    EXPECT_EQ(sentLines, 11u); // 0%, 10%, ..., 100%
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ProgressReporter, TerminalBarRedrawsInPlaceAndEndsItsLine) {
    Capture out;
    ProgressReporter progress(out.file, ProgressStyle{true, 80, false, false});
    progress.sentBytes(10, 100);
    progress.sentBytes(100, 100);
    progress.finish();
    std::string text = out.text();
    EXPECT_EQ(text.front(), '\r');
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("100%  100 B of 100 B"), std::string::npos);
    // The first newline is also the last character, so both draws share one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

} // namespace
} // namespace tarn::cli
