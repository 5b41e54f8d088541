// The worker processes of a rack (posix_spawn, a process group each), and the path of this
// program to start them from.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "host.h"

namespace tarn::cli {

// Falls back to argv0 as given when the /proc link cannot be read.
std::string ownProgram(const char *argv0) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(argv0) : self.string();
}

// The pipes close before the wait: a worker blocked on a full output pipe then fails its write,
// and one reading stdin sees its end. No signal is sent, so this blocks until the worker exits by
// itself.
WorkerProcess::~WorkerProcess() {
    for (std::intptr_t pipe : {pipes_[0], pipes_[1], input_}) {
        if (pipe >= 0) {
            ::close(static_cast<int>(pipe));
        }
    }
    if (process_ > 0) {
        wait();
    }
}

// Returns an empty string on success, else the error text. The members are set only at the end, so
// a failed start leaves them untouched.
std::string WorkerProcess::start(const std::string &program,
                                 const std::vector<std::string> &arguments) {
    int out[2];
    int err[2];
    int in[2];
    // Close-on-exec keeps these descriptors out of every spawned worker; the copies made by
    // adddup2 below lack the flag and survive as its streams 0 to 2.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::strerror(errno);
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return std::strerror(errno);
    }
    if (::pipe2(in, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1]}) {
            ::close(fd);
        }
        return std::strerror(errno);
    }
    // Points into the caller's strings, which must stay unchanged until posix_spawn returns.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: the terminal's Ctrl-C goes to this process, which passes it on once.
    // The signals this process ignores (SIGPIPE) are the default again in the worker.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group whose id is the worker's own pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int failed =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), ::environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    ::close(in[0]);
    // posix_spawn returns the error number itself. The worker's ends are closed by now either way,
    // since a write end kept open here would stop read() from ever reaching the end of output.
    if (failed != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ::close(in[1]);
        return std::strerror(failed);
    }
    input_ = in[1];
    process_ = pid;
    id_ = static_cast<unsigned long>(pid);
    pipes_[0] = out[0];
    pipes_[1] = err[0];
    return {};
}

// Blocks until there is output. 0 means the end of the stream or a read error alike; a read
// interrupted by a signal is tried again.
std::size_t WorkerProcess::read(bool errorStream, char *buffer, std::size_t size) {
    for (;;) {
        ssize_t got = ::read(static_cast<int>(pipes_[errorStream ? 1 : 0]), buffer, size);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            return 0;
        }
    }
}

void WorkerProcess::stop(bool terminate) {
    if (process_ > 0) {
        ::kill(static_cast<pid_t>(id_), terminate ? SIGTERM : SIGINT);
    }
}

int WorkerProcess::wait() {
    int status = 0;
    pid_t pid = static_cast<pid_t>(process_);
    // Cleared before blocking, so from here stop() sends nothing to a pid that may be reused, and
    // the destructor does not wait a second time.
    process_ = -1;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 128 + SIGKILL;
        }
    }
    // A worker ended by SIGTERM (15) gives 128 + 15 = 143, the same status as one that exits with
    // 143 itself.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

} // namespace tarn::cli
