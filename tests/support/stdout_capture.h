// What the code under test prints to standard output (the library's printf diagnostics among it)
// from construction until take(): file descriptor 1 points into a pipe meanwhile, and a thread
// drains the pipe, so a long print cannot fill it and stall the test.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tarn::test {

class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        int ends[2] = {-1, -1};
        if (makePipe(ends) != 0) {
            throw std::runtime_error("no pipe to capture standard output");
        }
        saved_ = duplicate(STDOUT);
        redirect(ends[1], STDOUT);
        closeEnd(ends[1]);
        reader_ = std::thread([this, in = ends[0]] { drain(in); });
    }
    ~StdoutCapture() { restore(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;

    // Ends the capture and returns everything printed during it.
    std::string take() {
        restore();
        return text_;
    }

private:
    static constexpr int STDOUT = 1;

#ifdef _WIN32
    static int makePipe(int ends[2]) {
        return _pipe(ends, 1 << 16, _O_BINARY);
    }
    static int duplicate(int fd) {
        return _dup(fd);
    }
    static void redirect(int from, int to) {
        _dup2(from, to);
    }
    static void closeEnd(int fd) {
        _close(fd);
    }
    static long readEnd(int fd, char *buffer, unsigned size) {
        return _read(fd, buffer, size);
    }
#else
    static int makePipe(int ends[2]) {
        return pipe(ends);
    }
    static int duplicate(int fd) {
        return dup(fd);
    }
    static void redirect(int from, int to) {
        dup2(from, to);
    }
    static void closeEnd(int fd) {
        close(fd);
    }
    static long readEnd(int fd, char *buffer, unsigned size) {
        return read(fd, buffer, size);
    }
#endif

    // Reads until the last write end closes, which restore() brings about.
    void drain(int in) {
        char buffer[4096];
        for (long count; (count = readEnd(in, buffer, sizeof buffer)) > 0;) {
            text_.append(buffer, static_cast<std::size_t>(count));
        }
        closeEnd(in);
    }

    void restore() {
        if (saved_ < 0) {
            return;
        }
        std::fflush(stdout);
        redirect(saved_, STDOUT);
        closeEnd(saved_);
        saved_ = -1;
        reader_.join();
    }

    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

} // namespace tarn::test
