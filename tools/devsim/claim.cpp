#include "claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace tarn::devsim {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const fs::path &file) {
    throw std::system_error(error, std::generic_category(), file.string());
}

// Whether `fd` is still the file `file` names: a holder that was leaving may have removed it
// between our open and our lock, and a lock on a removed file keeps no one else out.
bool stillNamed(int fd, const fs::path &file) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::stat(file.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool writePid(int fd) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    return ::ftruncate(fd, 0) == 0 &&
           ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
}

} // namespace

std::optional<Claim> Claim::take(const fs::path &file) {
    // Each retry follows a holder that left in the meantime, so a few are plenty.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail(errno, file);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) {
                return std::nullopt;
            }
            fail(error, file);
        }
        if (!stillNamed(fd, file)) {
            ::close(fd);
            continue;
        }
        if (!writePid(fd)) {
            const int error = errno;
            ::unlink(file.c_str());
            ::close(fd);
            fail(error, file);
        }
        return Claim(file, fd);
    }
    fail(EAGAIN, file);
}

pid_t Claim::holder(const fs::path &file) {
    // A holder writes its pid just after it takes the lock: give it a moment to.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::ifstream in(file);
        long pid = 0;
        if (in >> pid && pid > 0) {
            return static_cast<pid_t>(pid);
        }
        ::usleep(10000);
    }
    return 0;
}

Claim::Claim(Claim &&other) noexcept : file_(std::move(other.file_)), fd_(other.fd_) {
    other.fd_ = -1;
}

Claim::~Claim() {
    if (fd_ >= 0) {
        ::unlink(file_.c_str());
        ::close(fd_);
    }
}

} // namespace tarn::devsim
