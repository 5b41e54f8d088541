#include "bridge/tarn_device_ext.h"

#include <algorithm>

#include "bridge/device_bridge.h"
#include "discovery/discovery_state.h"
#include "link/receiver.h"
#include "package/package_output.h"
#include "package/package_writer.h"
#include "package/temporary_package.h"
#include "platform/package_file.h"
#include "platform/serial.h"

namespace tarn::ext {

const std::size_t MOST_PACKAGE_ENTRIES = MAX_PACKAGE_ENTRIES;
const std::uint64_t LARGEST_PACKED_FILE = PACKAGE_POSITION_LIMIT;
const std::uint32_t SILENCE_LIMIT_MS = tarn::SILENCE_LIMIT_MS;

std::string kindDescription(std::int32_t kind) {
    const char *description = discovery::kindDescription(kind);
    return description != nullptr ? description : std::string();
}

bool acceptedDescription(const std::string &description) {
    return discovery::acceptsDescription(description);
}

std::string portPathOf(std::size_t slot) {
    const DeviceBridge *bridge = getDeviceBridge();
    // The bound is tested before slots is indexed, so slot 8 gives an empty string.
    if (bridge == nullptr || slot >= SLOT_COUNT || bridge->slots[slot].portName[0] == '\0') {
        return {};
    }
    char path[platform::DEVICE_PATH_SIZE];
    platform::formatDevicePath(path, bridge->slots[slot].portName);
    return path;
}

bool linkIsOpen() {
    const DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr && bridge->portHandle.load() != platform::INVALID_PORT;
}

bool setAnswerLimit(std::uint32_t milliseconds) {
    DeviceBridge *bridge = getDeviceBridge();
    if (bridge == nullptr) {
        return false;
    }
    bridge->answerLimitMs = std::min(milliseconds, MAX_ANSWER_LIMIT_MS);
    return true;
}

bool answerLimitReached() {
    const DeviceBridge *bridge = getDeviceBridge();
    return bridge != nullptr && bridge->answerLimitReached;
}

std::uint32_t processId() {
    return platform::currentProcessId();
}

bool processRunning(std::uint32_t id) {
    return platform::processRunning(id);
}

bool isTemporaryName(const std::string &name, const std::string &packageName) {
    return tarn::isTemporaryName(name.c_str(), packageName);
}

std::uint32_t createPackage(const char *packagePath, const char *sourceDir, bool emptyLeavesPath) {
    return buildPackage(packagePath, sourceDir,
                        emptyLeavesPath ? EmptyTree::LeavesPathAlone : EmptyTree::Written);
}

} // namespace tarn::ext
