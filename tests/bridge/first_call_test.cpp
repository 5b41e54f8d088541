// The library's first call when its receiver thread cannot be started, through the exports. A
// program of its own: the one bridge exists once per process.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "bridge/device_bridge.h"
#include "link/receiver.h"
#include "platform/fake/fake_platform.h"
#include "tarn_device.h"

namespace tarn {
namespace {

void TARN_DEVICE_CALLBACK ignoreConsole(const char * /*text*/) {}

TEST(FirstCall, WithoutAReceiverEachExportFailsAndALaterCallGetsAWorkingBridge) {
    struct Case {
        const char *name;
        std::function<std::uint32_t()> call;
        std::uint32_t result;
    };
    DeviceInfo devices[SLOT_COUNT]{};
    const DeviceId id{};
    const std::vector<Case> cases = {
        {"list", [&] { return static_cast<std::uint32_t>(nuboDevListDevices(devices)); }, 0},
        {"connect", [&] { return nuboDevConnect(&id); }, NUBO_DEV_ERR_NO_DEVICE},
        {"disconnect", [] { return nuboDevDisconnect(); }, NUBO_DEV_ERR_NOT_CONNECTED},
        {"create package", [] { return nuboDevCreatePackage("p.zip", "."); },
         NUBO_DEV_ERR_CREATE_PACKAGE},
        {"install", [] { return nuboDevInstall(0, "p.zip", "app"); }, NUBO_DEV_ERR_NOT_CONNECTED},
        {"uninstall", [] { return nuboDevUninstall(0, "app"); }, NUBO_DEV_ERR_NOT_CONNECTED},
        {"launch", [] { return nuboDevLaunch(0, "app", 0, 0, 0, ""); }, NUBO_DEV_ERR_NOT_CONNECTED},
        {"kill", [] { return nuboDevKill(0); }, NUBO_DEV_ERR_NOT_CONNECTED},
        {"set console write", [] { return nuboDevSetConsoleWrite(&ignoreConsole); },
         NUBO_DEV_ERR_NOT_CONNECTED},
    };
    ASSERT_EQ(fake::threadStarts(), 0);
    int starts = 0;
    for (const Case &c : cases) {
        fake::scriptThreadStarts({fake::StartOutcome::Fails});
        EXPECT_EQ(c.call(), c.result) << c.name;
        // Each call tried again, and none left a bridge behind.
        EXPECT_EQ(fake::threadStarts(), ++starts) << c.name;
        EXPECT_EQ(fake::lastThreadStart().entry, &receiverThread) << c.name;
    }
    // The next call starts the receiver and works; later ones keep that bridge.
    EXPECT_EQ(nuboDevSetConsoleWrite(&ignoreConsole), NUBO_DEV_OK);
    EXPECT_EQ(fake::threadStarts(), starts + 1);
    DeviceBridge *bridge = getDeviceBridge();
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(fake::lastThreadStart().argument, static_cast<LinkState *>(bridge));
    EXPECT_EQ(bridge->consoleWrite.load(), &ignoreConsole);
    EXPECT_EQ(nuboDevSetConsoleWrite(nullptr), NUBO_DEV_OK);
    EXPECT_EQ(fake::threadStarts(), starts + 1);
}

} // namespace
} // namespace tarn
