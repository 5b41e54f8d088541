/*
 * Pins down the text the command line shows and the text it reads: result codes and exit statuses,
 * sizes, durations, progress lines, device tables, JSON and typed numbers. Most checks compare
 * whole strings, so a change of one space or word in the output has to be made here as well. The
 * result-code tests share two tables, one of codes the library defines and one of values that only
 * a device sends, and check that the lookup keeps the two apart. The device tests build a raw
 * record, turn it into a listed device and print that as a table row or a JSON object.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "bridge/tarn_device_ext.h"
#include "devices.h"
#include "format.h"
#include "json.h"
#include "parsing.h"
#include "report.h"
#include "result_codes.h"
#include "tarn_device.h"
#include "text.h"

namespace tarn::cli {
namespace {

// The header's codes, each with the name it has there.
#define HEADER_CODE(code)                                                                          \
    { code, #code }
// The macro writes each code twice, as a value and as its spelling in the source, so a name here
// cannot drift from its identifier. The list itself is kept by hand: a code newly given to the
// result table must be added here too, or the size comparison below fails.
const struct {
    std::uint32_t value;
    const char *name;
} HEADER_CODES[] = {
    HEADER_CODE(NUBO_DEV_OK),
    HEADER_CODE(NUBO_DEV_ERR_NOT_CONNECTED),
    HEADER_CODE(NUBO_DEV_ERR_OPEN_PACKAGE),
    HEADER_CODE(NUBO_DEV_ERR_EMPTY_PACKAGE),
    HEADER_CODE(NUBO_DEV_ERR_NO_DEVICE),
    HEADER_CODE(NUBO_DEV_ERR_CREATE_PACKAGE),
    HEADER_CODE(NUBO_DEV_ERR_ALREADY_CONNECTED),
    HEADER_CODE(NUBO_DEV_ERR_IN_CALLBACK),
    HEADER_CODE(NUBO_DEV_ERR_TOO_LARGE),
    HEADER_CODE(NUBO_DEV_ERR_LINK_LOST),
};
#undef HEADER_CODE

// Values no library code has: the device's own results, which tarn passes on as they came.
constexpr std::uint32_t DEVICE_RESULTS[] = {1, 5, 0x80010000, 0x80010003, 0x8001000C, 0xFFFFFFFE};

// Three checks together make the match one to one: every listed code is found, the table has as
// many entries as the list, and no two entries share a value, name or label.
TEST(ResultCodes, EveryHeaderCodeIsNamedOnceUnderItsOwnName) {
    for (const auto &header : HEADER_CODES) {
        const ResultCode *code = findResultCode(header.value);
        // An assertion that stops the test, because the lines below read through the pointer.
        ASSERT_NE(code, nullptr) << header.name;
        EXPECT_STREQ(code->name, header.name);
        for (const char *text : {code->label, code->meaning, code->action}) {
            EXPECT_NE(std::strlen(text), 0u) << header.name;
        }
    }
    EXPECT_EQ(resultCodes().size(), std::size(HEADER_CODES)) << "a code the header lacks";
    const std::span<const ResultCode> codes = resultCodes();
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Starting at i + 1 compares each pair once and keeps an entry from being compared with
        // itself.
        for (std::size_t j = i + 1; j < codes.size(); ++j) {
            EXPECT_NE(codes[i].value, codes[j].value) << codes[i].name << " " << codes[j].name;
            EXPECT_STRNE(codes[i].name, codes[j].name);
            EXPECT_STRNE(codes[i].label, codes[j].label);
        }
    }
    // Some of these sit right beside library codes: 0x80010000 is one below 0x80010001 (not
    // connected), and 0xFFFFFFFE one below 0xFFFFFFFF (link lost). The lookup therefore has to
    // match exact values; a test by range or high bits would claim results that belong to the
    // device.
    for (const std::uint32_t value : DEVICE_RESULTS) {
        EXPECT_EQ(findResultCode(value), nullptr) << hex32(value);
    }
}

// Scripts tell outcomes apart by the exit status alone, so each kind of result keeps its own.
TEST(ResultCodes, ExitStatusesFollowTheKindOfResult) {
    EXPECT_EQ(exitStatusFor(NUBO_DEV_OK), 0);
    EXPECT_EQ(exitStatusFor(NUBO_DEV_ERR_LINK_LOST), 4);
    for (const ResultCode &code : resultCodes()) {
        // Success and a lost link have statuses of their own, checked above; the library's other
        // errors share status 1.
        if (code.value != NUBO_DEV_OK && code.value != NUBO_DEV_ERR_LINK_LOST) {
            EXPECT_EQ(exitStatusFor(code.value), 1) << code.name;
        }
    }
    // A value the result table does not know counts as the device's answer and gives 2, even when
    // it looks like a library code.
    for (const std::uint32_t value : DEVICE_RESULTS) {
        EXPECT_EQ(exitStatusFor(value), 2) << hex32(value);
    }
    // Every status has one entry in the table `tarn codes` prints.
    const std::span<const ExitStatusInfo> statuses = exitStatuses();
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_NE(std::strlen(statuses[i].meaning), 0u) << statuses[i].status;
        for (std::size_t j = i + 1; j < statuses.size(); ++j) {
            EXPECT_NE(statuses[i].status, statuses[j].status);
        }
    }
    // The pairwise check above would also pass with one of these absent, so each is counted and
    // must occur exactly once.
    for (const int status : {0, 1, 2, 4}) {
        EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                                [&](const ExitStatusInfo &info) { return info.status == status; }),
                  1)
            << status;
    }
}

TEST(ResultCodes, DescriptionsCarryTheValueInEightHexDigits) {
    // A known code reads as label, value and meaning; an unknown one falls back to "device result"
    // and the value, padded to eight digits.
    EXPECT_EQ(describeResult(NUBO_DEV_ERR_NOT_CONNECTED),
              "not connected (0x80010001): no link is open");
    EXPECT_EQ(describeResult(5), "device result 0x00000005");
    EXPECT_EQ(describeResult(0x8001000C), "device result 0x8001000C");
    EXPECT_EQ(hex32(NUBO_DEV_OK), "0x00000000");
    EXPECT_EQ(hex32(NUBO_DEV_ERR_IN_CALLBACK), "0x8001000A");
    EXPECT_EQ(hex32(NUBO_DEV_ERR_LINK_LOST), "0xFFFFFFFF");
    // The library's silence limit, said as every text has always said it.
    EXPECT_EQ(describeResult(NUBO_DEV_ERR_LINK_LOST),
              "link lost (0xFFFFFFFF): the link dropped while a request waited (the device sent "
              "nothing for more than 5 s, or was unplugged)");
}

TEST(ResultCodes, MarkdownHasOneRowPerCodeAndPerExitStatus) {
    std::string codes = resultCodesMarkdown();
    for (const ResultCode &code : resultCodes()) {
        // The match ends after the value column, so the wording in the later columns can change
        // without breaking this test. The exit status rows below are matched whole.
        EXPECT_NE(codes.find("| `" + std::string(code.name) + "` | " + hex32(code.value) + " | "),
                  std::string::npos)
            << code.name;
    }
    std::string statuses = exitStatusesMarkdown();
    for (const ExitStatusInfo &info : exitStatuses()) {
        EXPECT_NE(statuses.find("| " + std::to_string(info.status) + " | " + info.meaning + " |"),
                  std::string::npos);
    }
}

TEST(Format, SizesDurationsAndBars) {
    EXPECT_EQ(formatBytes(0), "0 B");
    // The argument is in milliseconds, and trailing zeros are dropped: 250 gives 0.25 s.
    EXPECT_EQ(limitText(5000), "5 s");
    EXPECT_EQ(limitText(250), "0.25 s");
    EXPECT_EQ(formatBytes(1023), "1023 B");
    // Scaled sizes keep three significant digits: 1.50, 20.5, 300. Below 1024 the count is given
    // in plain bytes.
    EXPECT_EQ(formatBytes(1536), "1.50 KiB");
    EXPECT_EQ(formatBytes(20 * 1024 + 512), "20.5 KiB");
    EXPECT_EQ(formatBytes(300ull * 1024 * 1024), "300 MiB");
    EXPECT_EQ(formatBytes(3ull << 30), "3.00 GiB");
    EXPECT_EQ(formatDuration(0), "0:00");
    EXPECT_EQ(formatDuration(65.4), "1:05");
    EXPECT_EQ(formatDuration(3723), "1:02:03");
    // A negative duration is shown as zero.
    EXPECT_EQ(formatDuration(-3), "0:00");
    EXPECT_EQ(formatBar(0, 10, 4), "[    ]");
    EXPECT_EQ(formatBar(5, 10, 4), "[##  ]");
    EXPECT_EQ(formatBar(10, 10, 4), "[####]");
    EXPECT_EQ(formatBar(0, 0, 4), "[####]"); // nothing to send is done
    EXPECT_EQ(percent(1, 3), 33);
    // A total of zero counts as complete, in line with the full bar above, and must not lead to a
    // division by zero.
    EXPECT_EQ(percent(7, 0), 100);
}

TEST(Format, ProgressLines) {
    // Too early for a rate: bytes only.
    EXPECT_EQ(installProgressLine(0, 2048, 0.0),
              "[                              ]   0%  0 B of 2.00 KiB");
    // 1 MiB of 4 MiB in 2 s: 512 KiB/s, 6 s left.
    EXPECT_EQ(installProgressLine(1 << 20, 4 << 20, 2.0),
              "[#######                       ]  25%  1.00 MiB of 4.00 MiB  512 KiB/s  0:06 left");
    // The arguments are files done, files in total, bytes done, bytes in total and seconds. The
    // percentage follows the bytes, 100 of 400, not the files, 1 of 2. A quarter of the 30 cells
    // is 7.5, drawn as 7.
    EXPECT_EQ(packProgressLine(1, 2, 100, 400, 0.0),
              "[#######                       ]  25%  100 B of 400 B  1 of 2 files");
    EXPECT_EQ(
        packProgressLine(1, 2, 1 << 20, 4 << 20, 2.0),
        "[#######                       ]  25%  1.00 MiB of 4.00 MiB  512 KiB/s  1 of 2 files");
    // Done: the rate of the whole run, however short it was.
    EXPECT_EQ(
        packProgressLine(2, 2, 1 << 20, 1 << 20, 0.1),
        "[##############################] 100%  1.00 MiB of 1.00 MiB  10.0 MiB/s  2 of 2 files");
}

TEST(Format, ProgressLinesFitTheTerminal) {
    // 40 MiB at 5 MiB/s: the full line is over 79 characters, so at every width the bar narrows
    // and figures go, least important first, but a line never reaches the last column.
    const std::uint64_t total = 40ull << 20;
    // The percentage is the figure that survives at every width, even at 8 columns, where the line
    // may have 7 characters at most.
    for (int columns : {120, 80, 60, 40, 20, 8}) {
        std::string line = installProgressLine(total / 3, total, 2.7, columns);
        EXPECT_LT(line.size(), static_cast<std::size_t>(columns)) << columns << ": " << line;
        EXPECT_NE(line.find("33%"), std::string::npos) << columns << ": " << line;
    }
    // A third of 40 MiB in 2.7 s is 4.94 MiB/s, which leaves 26.7 MiB or about 5.4 s. With a
    // 30-cell bar the line would take 82 characters, so the bar shrinks to 27 cells and the line
    // is 79 long.
    EXPECT_EQ(installProgressLine(total / 3, total, 2.7, 80),
              "[########                   ]  33%  13.3 MiB of 40.0 MiB  4.94 MiB/s  0:05 left");
    // Here the rate and the time left are gone and the bar is down to 10 cells: 12 + 5 + 22
    // characters make 39, one short of the width.
    EXPECT_EQ(installProgressLine(total / 3, total, 2.7, 40),
              "[###       ]  33%  13.3 MiB of 40.0 MiB");
    EXPECT_EQ(packProgressLine(3, 9, 1 << 20, 4 << 20, 2.0, 40),
              "[##        ]  25%  1.00 MiB of 4.00 MiB");
    // The third argument picks the spinner mark, 1 for a slash and 2 for a dash. The long text
    // takes 48 characters, so at 30 columns the short form without the request's name is used.
    EXPECT_EQ(waitingLine("launch", 3.2, 1, 80),
              "waiting for the device's answer to launch / 0:03");
    EXPECT_EQ(waitingLine("launch", 3.2, 2, 30), "waiting - 0:03");
}

// Builds a present device whose id is zero but for its last byte. The record starts zeroed and the
// copy stops one byte short of the field, so the name keeps its terminator however long the serial
// is.
DeviceInfo info(const char *serial, std::int32_t kind, std::uint8_t position) {
    DeviceInfo record{};
    record.deviceId.bytes[15] = position;
    record.status = DEVICE_STATUS_PRESENT;
    record.kind = kind;
    std::strncpy(record.name, serial, sizeof record.name - 1);
    return record;
}

TEST(Format, DeviceTableAndJson) {
    std::vector<ListedDevice> devices{
        listedDevice(1, info("SER001", DEVICE_KIND_USB_DEBUG, 3), "/dev/ttyACM0"),
        listedDevice(2, info("", DEVICE_KIND_VELTO, 17), ""),
    };
    // Columns are as wide as their widest cell, and an empty serial or port prints as a dash.
    EXPECT_EQ(deviceTable(devices), "#  SERIAL  KIND             PORT\n"
                                    "1  SER001  Qivra USB Debug  /dev/ttyACM0\n"
                                    "2  -       Dorvik(R)Velto   -\n");
    EXPECT_EQ(
        deviceTable(devices, true),
        "#  SERIAL  KIND             PORT          ID                                TRANSPORT\n"
        "1  SER001  Qivra USB Debug  /dev/ttyACM0  00000000000000000000000000000003  -\n"
        "2  -       Dorvik(R)Velto   -             00000000000000000000000000000011  -\n");
    // JSON keeps an empty field as an empty string, where the table prints a dash.
    EXPECT_EQ(deviceJson(devices[0]),
              "{\"index\": 1, \"serial\": \"SER001\", \"kind\": 1, \"description\": \"Qivra USB "
              "Debug\", \"port\": \"/dev/ttyACM0\", \"id\": \"00000000000000000000000000000003\", "
              "\"transport\": \"\", \"remote\": \"\"}");
    // A UTF-8 serial keeps its columns lined up; a control character cannot reach the terminal.
    std::vector<ListedDevice> odd{
        listedDevice(1, info("CAF\xC3\x89-01", DEVICE_KIND_USB_DEBUG, 1), "/dev/ttyACM0"),
        listedDevice(2, info("EVIL\x1b[2J", DEVICE_KIND_USB_DEBUG, 2), "/dev/ttyACM1"),
    };
    // Widths count characters as displayed. The first serial is 8 bytes but 7 characters, and the
    // second grows to 11 once its escape byte is spelled out, so the first gets 4 spaces of
    // padding before the gap of 2. Padding by bytes would shift that row by one.
    EXPECT_EQ(
        deviceTable(odd, true),
        "#  SERIAL       KIND             PORT          ID                                "
        "TRANSPORT\n"
        "1  CAF\xC3\x89-01      Qivra USB Debug  /dev/ttyACM0  00000000000000000000000000000001  "
        "-\n"
        "2  EVIL\\x1b[2J  Qivra USB Debug  /dev/ttyACM1  00000000000000000000000000000002  -\n");
    EXPECT_EQ(kindDescription(7), "unknown kind 7");
    // A description is taken only whole, as the library's listing takes it.
    const std::pair<std::string, bool> descriptions[] = {
        {"Qivra USB Debug", true},
        {"Dorvik(R)Velto", true},
        {"Qivra USB", false},
        {"Qivra USB Debug Port", false},
        {"qivra usb debug", false},
        {std::string("Qivra USB Debug\0", 16), false},
        {"", false},
    };
    // The entry with an explicit length of 16 carries a trailing NUL after the 15 letters. It must
    // be refused, which a comparison that stops at the first NUL would not do.
    for (const auto &[description, accepted] : descriptions) {
        EXPECT_EQ(ext::acceptedDescription(description), accepted) << printable(description);
    }
}

// The long form adds how each device is attached: local USB, USB/IP with the remote that
// usbip recorded or only the vhci port, or unknown (a system that cannot tell).
TEST(Format, LongTableShowsTheTransport) {
    std::vector<ListedDevice> devices{
        listedDevice(1, info("LOCAL1", DEVICE_KIND_USB_DEBUG, 0), "/dev/ttyACM0"),
        listedDevice(2, info("REMOTE1", DEVICE_KIND_USB_DEBUG, 1), "/dev/ttyACM1"),
        listedDevice(3, info("REMOTE2", DEVICE_KIND_VELTO, 2), ""),
        listedDevice(4, info("WIN1", DEVICE_KIND_VELTO, 3), "COM7"),
    };
    // The transport and remote are filled in by hand on the listed devices; the last one keeps its
    // empty transport and so prints a dash.
    devices[0].transport = "usb";
    devices[1].transport = "usbip";
    devices[1].remote = "usbip://10.0.2.1:3240/1-1";
    devices[2].transport = "usbip";
    devices[2].remote = "vhci port 3";
    EXPECT_EQ(deviceTable(devices, true),
              "#  SERIAL   KIND             PORT          ID                                "
              "TRANSPORT\n"
              "1  LOCAL1   Qivra USB Debug  /dev/ttyACM0  00000000000000000000000000000000  USB\n"
              "2  REMOTE1  Qivra USB Debug  /dev/ttyACM1  00000000000000000000000000000001  "
              "USB/IP usbip://10.0.2.1:3240/1-1\n"
              "3  REMOTE2  Dorvik(R)Velto   -             00000000000000000000000000000002  "
              "USB/IP vhci port 3\n"
              "4  WIN1     Dorvik(R)Velto   COM7          00000000000000000000000000000003  -\n");
    EXPECT_EQ(deviceJson(devices[1]).substr(deviceJson(devices[1]).find("\"transport")),
              "\"transport\": \"usbip\", \"remote\": \"usbip://10.0.2.1:3240/1-1\"}");
}

TEST(Format, SerialWithoutTerminatorStopsAtTheFieldEnd) {
    DeviceInfo record{};
    // Fills the whole field and leaves no terminator, so the reader has to stop at the field's
    // size, 128 bytes, and not search for a NUL beyond it.
    std::memset(record.name, 'A', sizeof record.name);
    EXPECT_EQ(listedDevice(1, record, "").serial, std::string(128, 'A'));
}

TEST(Format, JsonPassesUtf8AndEscapesTheRest) {
    struct Case {
        const char *text;
        const char *json;
    };
    // Well-formed UTF-8 passes through, apart from control characters. Bytes that do not form a
    // valid sequence are escaped one at a time, so the overlong pair gives two escapes, while the
    // C1 control is valid UTF-8 and gives a single escape for its code point.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"tab\there\n", "\"tab\\u0009here\\u000a\""},
        {"CAF\xC3\x89-01", "\"CAF\xC3\x89-01\""},                               // UTF-8 as it is
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xE2\x82\xAC \xF0\x9F\x98\x80\""}, // 3 and 4 bytes
        {"\xE9", "\"\\u00e9\""},                       // a registry byte, not UTF-8
        {"\xC3", "\"\\u00c3\""},                       // cut short
        {"\xC0\xAF", "\"\\u00c0\\u00af\""},            // overlong
        {"\xED\xA0\x80", "\"\\u00ed\\u00a0\\u0080\""}, // a surrogate
        {"\xC2\x9B", "\"\\u009b\""},                   // C1 control
        {"\x7F", "\"\\u007f\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(jsonString(c.text), c.json) << c.text;
    }
}

TEST(Format, PrintableEscapesWhatCouldMoveTheCursor) {
    EXPECT_EQ(printable("CAF\xC3\x89 \\\\.\\COM9"), "CAF\xC3\x89 \\\\.\\COM9");
    EXPECT_EQ(printable("a\x1b[2Jb\rc\x7F"), "a\\x1b[2Jb\\x0dc\\x7f");
    // The literal is split because a hex escape takes in every hex digit that follows, and the 1
    // would become part of it. Unlike the JSON form, this one escapes the control's two bytes
    // separately.
    EXPECT_EQ(printable("\xC2\x9B"
                        "1m \xFF"),
              "\\xc2\\x9b"
              "1m \\xff");
    // A name that spells an escape is told apart from the byte it spells.
    EXPECT_EQ(printable("a\\x1b"), "a\\x5cx1b");
    // The real escape byte gives the plain spelling, while the typed backslash before an x above
    // becomes \x5c. Other backslashes stay as they are, so Windows paths remain readable.
    EXPECT_EQ(printable("a\x1b"), "a\\x1b");
    EXPECT_EQ(printable("C:\\app\\"), "C:\\app\\");
}

TEST(Format, SecondsAndClosestCommands) {
    EXPECT_EQ(parseSeconds("10", 100), 10.0);
    EXPECT_EQ(parseSeconds("0.5", 100), 0.5);
    // The C library's strtod would take nan, inf and 0x10, so those need refusing explicitly.
    // 1e309 is beyond the range of a double, and 101 is above the limit of 100 passed in.
    for (const char *bad : {"nan", "inf", "-1", "1e309", "101", "", ".", "1.2.3", "0x10"}) {
        EXPECT_EQ(parseSeconds(bad, 100), std::nullopt) << bad;
    }
    const std::vector<std::string> commands{"list", "install", "uninstall", "launch", "run"};
    EXPECT_EQ(closestMatch("instal", commands), "install");
    EXPECT_EQ(closestMatch("lsit", commands), "list");
    // With nothing close enough the answer is empty, not the least distant command.
    EXPECT_EQ(closestMatch("xyzzy", commands), "");
}

TEST(Report, OneObjectWithVersionCommandExitAndTheLastValueOfEachField) {
    Report report;
    report.result(NUBO_DEV_OK).add("bytes_sent", std::int64_t{10});
    // The second result and byte count replace the first ones, so the document shows code 19
    // (0x13) and 20 bytes. addRaw places its text unquoted, which is how the empty array stays an
    // array.
    report.result(0x13).add("bytes_sent", std::int64_t{20}).addRaw("devices", "[]");
    EXPECT_EQ(report.document("kill", 2),
              "{\"version\": 1, \"command\": \"kill\", \"exit\": 2, \"ok\": false, "
              "\"result\": {\"code\": 19, \"hex\": \"0x00000013\", \"name\": \"device result\", "
              "\"meaning\": \"the device's own result for the request\"}, \"bytes_sent\": 20, "
              "\"devices\": []}\n");
    Report lost;
    lost.result(NUBO_DEV_ERR_LINK_LOST);
    // The code is written as an unsigned number, 4294967295 and not -1.
    EXPECT_NE(lost.document("run", 4).find("\"code\": 4294967295, \"hex\": \"0xFFFFFFFF\", "
                                           "\"name\": \"NUBO_DEV_ERR_LINK_LOST\""),
              std::string::npos);
}

TEST(Format, OptionBytes) {
    struct Case {
        const char *text;
        std::optional<std::uint8_t> value;
    };
    // Decimal and hex are both accepted up to 255, and the whole text must be a number: 12a is
    // refused, not read as 12, and a bare 0x has no digits to read.
    const Case cases[] = {{"0", 0},
                          {"255", 255},
                          {"0x7f", 127},
                          {"0XFF", 255},
                          {"256", std::nullopt},
                          {"-1", std::nullopt},
                          {"", std::nullopt},
                          {"0x", std::nullopt},
                          {"12a", std::nullopt},
                          {"0x100", std::nullopt}};
    for (const Case &c : cases) {
        EXPECT_EQ(parseOptionByte(c.text), c.value) << c.text;
    }
}

} // namespace
} // namespace tarn::cli
