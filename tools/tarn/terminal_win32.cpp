// The console: whether a stream is one, its width, and whether its cursor moves (once switched
// to escape sequences).
#include <windows.h>

#include <io.h>

#include "host.h"

namespace tarn::cli {

bool isTerminal(std::FILE *stream) {
    return ::_isatty(::_fileno(stream)) != 0;
}

int terminalColumns(std::FILE *stream) {
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (handle == INVALID_HANDLE_VALUE || ::GetConsoleScreenBufferInfo(handle, &info) == 0) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

bool pipeClosed(std::FILE * /*stream*/) {
    // A write to a closed pipe fails on Windows (no signal), and that failure is reported.
    return false;
}

bool cursorMoves(std::FILE *stream) {
    auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    return isTerminal(stream) && ::GetConsoleMode(handle, &mode) != FALSE &&
           ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != FALSE;
}

} // namespace tarn::cli
