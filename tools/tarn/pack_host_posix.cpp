/*
 * Passes names through byte for byte, and splits standard output: a duplicate descriptor carries
 * the JSON document while the original number is pointed at standard error.
 */
#include <unistd.h>

#include "pack_host.h"
#include "text.h"

namespace tarn::cli {

std::string utf8Name(const std::string &narrow) {
    return narrow;
}

std::string printableName(const std::string &narrow) {
    return printable(narrow);
}

std::filesystem::path hostPath(const std::string &narrow) {
    return narrow;
}

std::optional<std::string> typedOutsideCodePage(const std::string & /*narrow*/) {
    return std::nullopt;
}

std::string narrowCodePage() {
    return "the system's encoding";
}

std::FILE *separateDocumentStream() {
    // Flushed while the descriptor still means the original output; text left buffered would come
    // out on standard error.
    std::fflush(stdout);
    const int document = ::dup(STDOUT_FILENO);
    if (document < 0) {
        return stdout;
    }
    std::FILE *stream = ::fdopen(document, "w");
    if (stream == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (stream != nullptr) {
            // Closes the duplicate along with the stream.
            std::fclose(stream);
        } else {
            ::close(document);
        }
        return stdout;
    }
    return stream;
}

} // namespace tarn::cli
