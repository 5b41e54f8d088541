#include "package/temporary_package.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/progress.h"
#include "platform/directory.h"

namespace tarn {

namespace {

constexpr char TEMPORARY_MARK[] = ".tarn-";
constexpr int NAME_ATTEMPTS = 100;
std::atomic<unsigned> nameCounter{0};

std::string temporaryName(const platform::PackageFile &file) {
    return file.baseName + TEMPORARY_MARK + std::to_string(platform::currentProcessId()) + "-" +
           std::to_string(nameCounter++);
}

bool isNumber(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The temporary-looking names of the package's folder. False when the folder could not be
// searched for want of memory: the pack fails then, as on any allocation failure.
bool temporaryNames(const platform::PackageFile &file, std::vector<std::string> &found) {
    const std::string pattern = file.folder + "/*.*";
    platform::DirectoryItem item{};
    bool noMemory = false;
    platform::DirectorySearch *search = platform::findFirst(pattern.c_str(), item, noMemory);
    if (search == nullptr) {
        return !noMemory;
    }
    const platform::SearchGuard guard(search);
    do {
        // A name outside the code page is given in UTF-8, which no narrow call can reach.
        if (!item.outsideCodePage && isTemporaryName(item.name, file.baseName)) {
            found.emplace_back(item.name);
        }
    } while (platform::findNext(search, item));
    return true;
}

// Removes what killed packs of this path left, and names the rest that looks like it: never
// packed, never removed, as it may be anyone's.
bool sweepTemporaries(const platform::PackageFile &file) {
    std::vector<std::string> found;
    if (!temporaryNames(file, found)) {
        return false;
    }
    ProgressObserver *observer = progressObserver();
    for (const std::string &name : found) {
        if (!platform::removeIfAbandoned(file, name.c_str()) && observer != nullptr) {
            observer->keptLookalike((file.folder + "/" + name).c_str());
        }
    }
    return true;
}

void reportNameTooLong(const platform::PackageFile &file) {
    if (ProgressObserver *observer = progressObserver()) {
        observer->packStopped(PackStop::NameTooLong, file.finalPath.c_str());
    }
}

// A free temporary name made exclusively; false when none could be.
bool createNamed(platform::PackageFile &file) {
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        switch (platform::createExclusive(file, temporaryName(file))) {
        case platform::Made::Yes:
            return true;
        case platform::Made::NameTaken:
            continue;
        case platform::Made::NameTooLong:
            reportNameTooLong(file);
            return false;
        case platform::Made::No:
            return false;
        }
    }
    return false;
}

// Gives the ready unnamed package a name: the package path itself when nothing was there, or
// one in a private temporary folder, renamed over the old file by finishPackage.
bool nameUnnamedPackage(platform::PackageFile &file) {
    if (!file.old) {
        const platform::Made made = platform::nameUnnamed(file, true);
        if (made != platform::Made::NameTaken) {
            return made == platform::Made::Yes;
        }
        // Something appeared at the path meanwhile: it is replaced, as it would have been.
    }
    return createNamed(file) && platform::nameUnnamed(file, false) == platform::Made::Yes;
}

} // namespace

bool isTemporaryName(const char *name, const std::string &packageName) {
    const std::string text = name;
    const std::string prefix = packageName + TEMPORARY_MARK;
    if (text.size() <= prefix.size() ||
        !platform::sameFileName(text.substr(0, prefix.size()).c_str(), prefix.c_str())) {
        return false;
    }
    const std::string rest = text.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    return dash != std::string::npos && isNumber(rest.substr(0, dash)) &&
           isNumber(rest.substr(dash + 1));
}

bool createTemporaryPackage(const char *packagePath, platform::PackageFile &file) {
    switch (platform::openPackageTarget(packagePath, file)) {
    case platform::Made::Yes:
        break;
    case platform::Made::NameTooLong:
        file.finalPath = packagePath;
        reportNameTooLong(file);
        [[fallthrough]];
    default:
        platform::finishPackage(file, false);
        return false;
    }
    if (sweepTemporaries(file) && (platform::createUnnamed(file) || createNamed(file))) {
        return true;
    }
    platform::finishPackage(file, false);
    return false;
}

bool endTemporaryPackage(platform::PackageFile &file, bool keep) {
    bool kept = keep && platform::readyPackage(file);
    if (kept && file.temporaryName.empty()) {
        kept = nameUnnamedPackage(file);
    }
    return platform::finishPackage(file, kept);
}

} // namespace tarn
