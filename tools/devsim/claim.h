// Something a simulator holds while it runs (a device number of a sysfs tree, a COM port of a
// Wine prefix), as an exclusive flock on a file. The kernel drops the lock when the process ends
// however it ends, so a dead holder's claim is free at once and a live one's is never taken; the
// pid in the file only names the holder in a refusal.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace tarn::devsim {

class Claim {
public:
    // Takes the claim `file`, creating it: nothing when another open file holds it. Throws
    // std::system_error when the file cannot be made.
    static std::optional<Claim> take(const std::filesystem::path &file);
    // The pid a held claim names, waiting a moment for a holder that is just taking it; 0 when it
    // names none.
    static pid_t holder(const std::filesystem::path &file);

    Claim(Claim &&other) noexcept;
    Claim &operator=(Claim &&) = delete;
    Claim(const Claim &) = delete;
    Claim &operator=(const Claim &) = delete;
    // Removes the file while still holding it, so no one takes a file that is going away.
    ~Claim();

private:
    Claim(std::filesystem::path file, int fd) : file_(std::move(file)), fd_(fd) {}

    std::filesystem::path file_;
    int fd_ = -1;
};

} // namespace tarn::devsim
