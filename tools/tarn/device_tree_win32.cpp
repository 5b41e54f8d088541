// Where Windows lists USB devices: the count of qualifying ones from SetupAPI, and where to look
// when none is listed; no other device tree can be named here.
#include <windows.h>

#include <setupapi.h>

#include "bridge/tarn_device_ext.h"
#include "devices.h"
#include "host.h"

namespace tarn::cli {

std::string useDeviceTree(const std::string & /*root*/) {
    // A text returned here is a refusal; an empty one, as below, means there is nothing to object
    // to.
    return "--root works on Linux only";
}

std::string useEnvironmentTree() {
    return {};
}

std::optional<std::size_t> qualifyingDeviceCount(std::string &source) {
    source = "SetupAPI's present devices of the USB enumerator";
    // No setup class is named, hence DIGCF_ALLCLASSES; DIGCF_PRESENT leaves out devices that were
    // unplugged but are still registered.
    HDEVINFO set =
        ::SetupDiGetClassDevsA(nullptr, "USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::size_t count = 0;
    SP_DEVINFO_DATA device{};
    // SetupAPI requires the size to be set before the structure is passed in.
    device.cbSize = sizeof device;
    for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device) != FALSE; ++i) {
        // Zeroed and passed as one byte shorter, the buffer always ends in a zero. A device whose
        // description cannot be read, or does not fit, is not counted.
        char description[256]{};
        if (::SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_DEVICEDESC, nullptr,
                                                reinterpret_cast<BYTE *>(description),
                                                sizeof description - 1, nullptr) != FALSE &&
            ext::acceptedDescription(description)) {
            ++count;
        }
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return count;
}

std::vector<std::string> noDeviceHints() {
    return {"The library lists the present USB devices whose device description is " +
                acceptedDescriptionsText() + ".",
            "Device Manager shows what is attached; check the cable (a charge-only cable "
            "carries no data) and that the device driver is installed."};
}

} // namespace tarn::cli
