// The posix-only part of tarn_device_ext.h, built with the posix layer alone.
#include "bridge/tarn_device_ext.h"
#include "platform/posix/port_holders.h"
#include "platform/posix/sysfs_root.h"
#include "platform/serial.h"

namespace tarn::ext {

namespace {

// `found` must point to the vector that portHolders passes along; each call appends one pid, with
// no check for duplicates.
bool collectHolder(pid_t pid, void *found) {
    static_cast<std::vector<std::uint32_t> *>(found)->push_back(static_cast<std::uint32_t>(pid));
    return true;
}

} // namespace

bool setSysfsRoot(const char *root) {
    return platform::posix::setSysfsRoot(root);
}

void setDeviceRoot(const char *root) {
    platform::setDeviceRoot(root);
}

// `device` is cast back to dev_t for the search; the list comes back empty when no holder is
// reported.
std::vector<std::uint32_t> portHolders(std::uint64_t device) {
    std::vector<std::uint32_t> found;
    platform::posix::forEachPortHolder(static_cast<dev_t>(device), &collectHolder, &found);
    return found;
}

} // namespace tarn::ext
