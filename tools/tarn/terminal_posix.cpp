// The terminal: whether a stream is one, its width, whether its cursor moves, and a pipe whose
// reader has gone.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host.h"

namespace tarn::cli {

bool isTerminal(std::FILE *stream) {
    return ::isatty(::fileno(stream)) != 0;
}

int terminalColumns(std::FILE *stream) {
    struct winsize size {};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) {
        return 0;
    }
    return size.ws_col;
}

bool pipeClosed(std::FILE *stream) {
    struct stat info {};
    int fd = ::fileno(stream);
    if (::fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) {
        return false;
    }
    pollfd entry{fd, 0, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLERR) != 0;
}

bool cursorMoves(std::FILE *stream) {
    const char *term = std::getenv("TERM");
    return isTerminal(stream) && (term == nullptr || std::strcmp(term, "dumb") != 0);
}

} // namespace tarn::cli
