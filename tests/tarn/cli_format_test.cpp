#include <gtest/gtest.h>

#include <cstring>

#include "format.h"
#include "result_codes.h"
#include "tarn_device.h"

namespace tarn::cli {
namespace {

TEST(ResultCodes, EveryLibraryCodeIsNamedWithItsValueAndMeaning) {
    struct Case {
        std::uint32_t value;
        const char *text;
        int exitStatus;
    };
    const Case cases[] = {
        {NUBO_DEV_ERR_NOT_CONNECTED, "not connected (0x80010001): no link is open", 1},
        {NUBO_DEV_ERR_OPEN_PACKAGE,
         "cannot open package (0x80010002): the package file cannot be read, or is 2 GiB or larger",
         1},
        {NUBO_DEV_ERR_EMPTY_PACKAGE,
         "empty package (0x80010004): the source folder held no file to pack", 1},
        {NUBO_DEV_ERR_NO_DEVICE,
         "no device (0x80010007): no listed device has that id, or its port cannot be opened", 1},
        {NUBO_DEV_ERR_CREATE_PACKAGE,
         "cannot create package (0x80010008): the package file cannot be written", 1},
        {NUBO_DEV_ERR_ALREADY_CONNECTED, "already connected (0x80010009): a link is already open",
         1},
        {NUBO_DEV_ERR_IN_CALLBACK,
         "request inside the callback (0x8001000A): a request was made inside the console "
         "callback, whose thread alone reads the answer",
         1},
        {NUBO_DEV_ERR_TOO_LARGE,
         "request too large (0x8001000B): the application name and arguments do not fit one "
         "message (4 GiB)",
         1},
        {NUBO_DEV_ERR_LINK_LOST,
         "link lost (0xFFFFFFFF): the link dropped while a request waited (the device sent "
         "nothing for more than 5 s, or was unplugged)",
         4},
        {NUBO_DEV_OK, "ok (0x00000000): success", 0},
        // Anything else is the device's own result, shown as it came.
        {5, "device result 0x00000005", 2},
        {0x80010003, "device result 0x80010003", 2},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(describeResult(c.value), c.text);
        EXPECT_EQ(exitStatusFor(c.value), c.exitStatus) << c.text;
    }
    EXPECT_EQ(resultCodes().size(), 10u);
}

TEST(ResultCodes, MarkdownHasOneRowPerCodeAndPerExitStatus) {
    std::string codes = resultCodesMarkdown();
    for (const ResultCode &code : resultCodes()) {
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
    EXPECT_EQ(formatBytes(1023), "1023 B");
    EXPECT_EQ(formatBytes(1536), "1.50 KiB");
    EXPECT_EQ(formatBytes(20 * 1024 + 512), "20.5 KiB");
    EXPECT_EQ(formatBytes(300ull * 1024 * 1024), "300 MiB");
    EXPECT_EQ(formatBytes(3ull << 30), "3.00 GiB");
    EXPECT_EQ(formatDuration(0), "0:00");
    EXPECT_EQ(formatDuration(65.4), "1:05");
    EXPECT_EQ(formatDuration(3723), "1:02:03");
    EXPECT_EQ(formatDuration(-3), "0:00");
    EXPECT_EQ(formatBar(0, 10, 4), "[    ]");
    EXPECT_EQ(formatBar(5, 10, 4), "[##  ]");
    EXPECT_EQ(formatBar(10, 10, 4), "[####]");
    EXPECT_EQ(formatBar(0, 0, 4), "[####]"); // nothing to send is done
    EXPECT_EQ(percent(1, 3), 33);
    EXPECT_EQ(percent(7, 0), 100);
}

TEST(Format, ProgressLines) {
    // Too early for a rate: bytes only.
    EXPECT_EQ(installProgressLine(0, 2048, 0.0),
              "[                              ]   0%  0 B of 2.00 KiB");
    // 1 MiB of 4 MiB in 2 s: 512 KiB/s, 6 s left.
    EXPECT_EQ(installProgressLine(1 << 20, 4 << 20, 2.0),
              "[#######                       ]  25%  1.00 MiB of 4.00 MiB  512 KiB/s  0:06 left");
    EXPECT_EQ(packProgressLine(1, 2, 100, 400),
              "[#######                       ]  25%  1 of 2 files  100 B of 400 B");
}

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
    EXPECT_EQ(deviceTable(devices),
              "#  SERIAL  KIND             PORT          ID\n"
              "1  SER001  Qivra USB Debug  /dev/ttyACM0  00000000000000000000000000000003\n"
              "2  -       Dorvik(R)Velto   -             00000000000000000000000000000011\n");
    EXPECT_EQ(
        deviceJson(devices),
        "[\n"
        "  {\"index\": 1, \"serial\": \"SER001\", \"kind\": 1, \"description\": \"Qivra USB "
        "Debug\", \"port\": \"/dev/ttyACM0\", \"id\": \"00000000000000000000000000000003\"},\n"
        "  {\"index\": 2, \"serial\": \"\", \"kind\": 0, \"description\": \"Dorvik(R)Velto\", "
        "\"port\": \"\", \"id\": \"00000000000000000000000000000011\"}\n"
        "]\n");
    EXPECT_EQ(deviceJson({}), "[]\n");
    EXPECT_EQ(kindDescription(7), "unknown kind 7");
}

TEST(Format, SerialWithoutTerminatorStopsAtTheFieldEnd) {
    DeviceInfo record{};
    std::memset(record.name, 'A', sizeof record.name);
    EXPECT_EQ(listedDevice(1, record, "").serial, std::string(128, 'A'));
}

TEST(Format, JsonStringsAreEscapedToAscii) {
    EXPECT_EQ(jsonString("plain"), "\"plain\"");
    EXPECT_EQ(jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(jsonString("tab\there\n"), "\"tab\\u0009here\\u000a\"");
    EXPECT_EQ(jsonString("\xE9"), "\"\\u00e9\""); // a registry byte, not UTF-8
}

TEST(Format, OptionBytes) {
    struct Case {
        const char *text;
        std::optional<std::uint8_t> value;
    };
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
