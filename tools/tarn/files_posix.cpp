// The files tarn makes beside the library's: temporary packages, their names taken away, and
// where a package written through a link goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host.h"

namespace tarn::cli {

std::string createTemporaryFile(const std::string &prefix, std::string &error) {
    const char *dir = std::getenv("TMPDIR");
    std::string pattern =
        std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/" + prefix + "XXXXXX.zip";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) {
        error = pattern + ": " + std::strerror(errno);
        return {};
    }
    ::close(fd);
    return path.data();
}

std::string unnameFile(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path;
    }
    // The name goes only once the file opens by the other path, as the install will open it.
    std::string held = "/proc/self/fd/" + std::to_string(fd);
    const int reopened = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened < 0 || ::unlink(path.c_str()) != 0) {
        if (reopened >= 0) {
            ::close(reopened);
        }
        ::close(fd);
        return path;
    }
    ::close(reopened);
    return held; // open for the rest of the process
}

std::string packageDestination(const std::string &path) {
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return path;
    }
    char target[PATH_MAX];
    return ::realpath(path.c_str(), target) != nullptr ? target : std::string();
}

} // namespace tarn::cli
