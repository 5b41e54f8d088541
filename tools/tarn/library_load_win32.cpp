// Loading a DLL the way a host would, for `tarn doctor --dll`; no Linux .so loads here.
#include <windows.h>

#include "host.h"

namespace tarn::cli {

DllLoad loadDll(const std::string &path, const std::vector<std::string> &exports) {
    DllLoad load{true, 0, {}};
    // A missing dependency is an error code here, not a dialog box.
    UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = ::LoadLibraryA(path.c_str());
    load.error = module == nullptr ? ::GetLastError() : 0;
    ::SetErrorMode(previous);
    if (module == nullptr) {
        return load;
    }
    for (const std::string &name : exports) {
        if (::GetProcAddress(module, name.c_str()) == nullptr) {
            load.missing.push_back(name);
        }
    }
    ::FreeLibrary(module);
    return load;
}

SharedObjectLoad loadSharedObject(const std::string & /*path*/,
                                  const std::vector<std::string> & /*exports*/) {
    return {};
}

} // namespace tarn::cli
