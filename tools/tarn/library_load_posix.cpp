// Loading a library the way a host would, for `tarn doctor --dll`: the Linux .so (dlopen); no
// Windows DLL loads here.
#include <dlfcn.h>

#include <cstring>
#include <fstream>

#include "host.h"

namespace tarn::cli {

DllLoad loadDll(const std::string & /*path*/, const std::vector<std::string> & /*exports*/) {
    return {};
}

SharedObjectLoad loadSharedObject(const std::string &path,
                                  const std::vector<std::string> &exports) {
    SharedObjectLoad load;
    char magic[4] = {};
    if (!std::ifstream(path, std::ios::binary).read(magic, sizeof magic) ||
        std::memcmp(magic,
                    "\x7f"
                    "ELF",
                    sizeof magic) != 0) {
        return load;
    }
    load.tried = true;
    // Loading runs nothing of a tarn_device library: its thread starts with the first call.
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = ::dlerror();
        load.error = error != nullptr ? error : "dlopen failed";
        return load;
    }
    for (const std::string &name : exports) {
        if (::dlsym(handle, name.c_str()) == nullptr) {
            load.missing.push_back(name);
        }
    }
    ::dlclose(handle);
    return load;
}

} // namespace tarn::cli
