// The scan for other holders of a tty at connect: it finds a holder by the link text of its
// descriptor, which names the tty under /dev, and asks no file system but /proc, so a descriptor on
// a stalled mount elsewhere cannot hang it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/posix/port_holders.h"
#include "platform/posix/roots.h"
#include "platform/serial.h"
#include "support/time_limit.h"

namespace tarn::test {
namespace {

namespace fs = std::filesystem;

// A pty whose slave stands for the port.
class PtyPort {
public:
    PtyPort() : master(::posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) {
            slave = ::ptsname(master);
        }
    }
    ~PtyPort() {
        if (master >= 0) {
            ::close(master);
        }
    }
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    int master;
    std::string slave;
};

fs::path freshDirectory(const char *name) {
    const fs::path dir = fs::temp_directory_path() / (name + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

bool collect(pid_t pid, void *found) {
    static_cast<std::vector<pid_t> *>(found)->push_back(pid);
    return true;
}

TEST(PortHolders, AHolderIsFoundByTheTtysOwnLinkTextUnderDev) {
    PtyPort port;
    ASSERT_FALSE(port.slave.empty());
    const fs::path proc = freshDirectory("tarn_proc_");
    const fs::path alias = proc.parent_path() / ("tarn_alias_" + std::to_string(::getpid()));
    fs::remove(alias);
    fs::create_symlink(port.slave, alias);
    const struct {
        std::string process;
        const char *fd;
        std::string target;
    } links[] = {
        {"100", "3", port.slave},     // the tty itself: a holder
        {"200", "4", alias.string()}, // the tty too, but its text names no node under /dev
        {"300", "5", "socket:[1234]"},
        {"400", "0", "/dev/null"}, // a device node, another device
        {"400", "1", "pipe:[99]"},
        // This process holds the port as well, but is never its own holder.
        {std::to_string(::getpid()), "7", port.slave},
    };
    for (const auto &link : links) {
        fs::create_directories(proc / link.process / "fd");
        fs::create_symlink(link.target, proc / link.process / "fd" / link.fd);
    }
    fs::create_directories(proc / "500"); // a process whose descriptors cannot be read
    fs::create_directory_symlink("400", proc / "self"); // not a process id
    std::vector<pid_t> found;
    platform::posix::forEachPortHolder(port.slave.c_str(), &collect, &found, proc.c_str());
    EXPECT_EQ(found, std::vector<pid_t>{100});
    fs::remove_all(proc);
    fs::remove(alias);
}

// A FUSE file system served from this process's child straight through /dev/fuse: it answers
// what it takes to open its one file and then stops reading, as a hung daemon does. Every
// request after that, a stat of the open file among them, waits until the daemon is gone: the
// kernel then ends the connection, and the waiting requests fail.
class StalledFuse {
public:
    // Empty `skipReason` once mounted and stalled, `holder` holding its file open.
    StalledFuse() : dir(freshDirectory("tarn_fuse_")) {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            skipReason = std::string("no /dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options =
            "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
        if (::mount("tarn-stalled", dir.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            skipReason = std::string("FUSE cannot be mounted here: ") + std::strerror(errno);
            ::close(fuse);
            return;
        }
        mounted = true;
        daemon = ::fork();
        if (daemon == 0) {
            serveUntilOpened(fuse);
        }
        ::close(fuse); // the daemon holds the only descriptor: when it dies, the mount is done
        int ready[2];
        if (daemon < 0 || ::pipe(ready) != 0) {
            skipReason = "no daemon";
            return;
        }
        holder = ::fork();
        if (holder == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int held = ::open((dir / "held").c_str(), O_RDONLY);
            (void)!::write(ready[1], &held, sizeof held);
            ::pause();
            std::_Exit(0);
        }
        ::close(ready[1]);
        if (holder < 0 || ::read(ready[0], &heldFd, sizeof heldFd) != sizeof heldFd || heldFd < 0) {
            skipReason = "the holder could not open the file on the FUSE mount";
        }
        ::close(ready[0]);
    }
    ~StalledFuse() {
        for (const pid_t child : {daemon, holder}) {
            if (child > 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, nullptr, 0);
            }
        }
        if (mounted) {
            ::umount2(dir.c_str(), MNT_DETACH);
        }
        fs::remove(dir);
    }
    StalledFuse(const StalledFuse &) = delete;
    StalledFuse &operator=(const StalledFuse &) = delete;

    fs::path dir;
    std::string skipReason;
    pid_t holder = -1;
    int heldFd = -1; // the holder's descriptor of the file

private:
    struct InHeader {
        std::uint32_t len, opcode;
        std::uint64_t unique, nodeid;
        std::uint32_t uid, gid, pid, padding;
    };
    struct OutHeader {
        std::uint32_t len;
        std::int32_t error;
        std::uint64_t unique;
    };
    struct Attr {
        std::uint64_t ino, size, blocks, atime, mtime, ctime;
        std::uint32_t atimensec, mtimensec, ctimensec, mode, nlink, uid, gid, rdev, blksize, flags;
    };
    static_assert(sizeof(InHeader) == 40 && sizeof(OutHeader) == 16 && sizeof(Attr) == 88);

    enum : std::uint32_t { LOOKUP = 1, FORGET = 2, GETATTR = 3, OPEN = 14, INIT = 26 };

    static void reply(int fuse, std::uint64_t unique, std::int32_t error, const void *body,
                      std::size_t size) {
        unsigned char out[256];
        const OutHeader header{static_cast<std::uint32_t>(sizeof(OutHeader) + size), error, unique};
        std::memcpy(out, &header, sizeof header);
        std::memcpy(out + sizeof header, body, size);
        (void)!::write(fuse, out, header.len);
    }

    static Attr attrOf(std::uint64_t node) {
        Attr attr{};
        attr.ino = node;
        attr.mode = node == 1 ? (S_IFDIR | 0755) : (S_IFREG | 0644);
        attr.nlink = 1;
        attr.blksize = 4096;
        return attr;
    }

    // The daemon: answers until its file is open, then reads nothing more. Ends with the test,
    // or on its own after 30 s, so a stalled mount never outlives a broken run.
    [[noreturn]] static void serveUntilOpened(int fuse) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::alarm(30);
        static unsigned char request[1 << 17];
        for (;;) {
            const ssize_t got = ::read(fuse, request, sizeof request);
            if (got < static_cast<ssize_t>(sizeof(InHeader))) {
                continue;
            }
            InHeader in{};
            std::memcpy(&in, request, sizeof in);
            if (in.opcode == INIT) {
                std::uint32_t init[16] = {7, 31, 0, 0, 0, 4096, 1}; // version 7.31, max_write
                reply(fuse, in.unique, 0, init, sizeof init);
            } else if (in.opcode == LOOKUP &&
                       std::strcmp(reinterpret_cast<char *>(request) + sizeof in, "held") == 0) {
                // No attribute is cached (attr_valid 0): every stat asks the daemon.
                struct {
                    std::uint64_t nodeid, generation, entryValid, attrValid;
                    std::uint32_t entryValidNsec, attrValidNsec;
                    Attr attr;
                } entry{2, 0, 3600, 0, 0, 0, attrOf(2)};
                reply(fuse, in.unique, 0, &entry, sizeof entry);
            } else if (in.opcode == GETATTR) {
                struct {
                    std::uint64_t attrValid;
                    std::uint32_t attrValidNsec, dummy;
                    Attr attr;
                } answer{0, 0, 0, attrOf(in.nodeid)};
                reply(fuse, in.unique, 0, &answer, sizeof answer);
            } else if (in.opcode == OPEN) {
                const std::uint64_t open[2] = {1, 0};
                reply(fuse, in.unique, 0, open, sizeof open);
                break;
            } else if (in.opcode != FORGET) {
                reply(fuse, in.unique, in.opcode == LOOKUP ? -ENOENT : -ENOSYS, nullptr, 0);
            }
        }
        for (;;) {
            ::pause();
        }
    }

    bool mounted = false;
    pid_t daemon = -1;
};

TEST(PortHolders, AHolderOnAStalledFuseMountDoesNotHangTheConnect) {
    PtyPort port;
    ASSERT_FALSE(port.slave.empty());
    const fs::path root = freshDirectory("tarn_holders_");
    fs::create_symlink(port.slave, root / "ttyH0");
    ASSERT_TRUE(platform::posix::setRoots("", root.c_str()));
    char path[platform::DEVICE_PATH_SIZE];
    platform::formatDevicePath(path, "H0");
    std::future<platform::PortHandle> opened;
    std::future<int> statted;
    {
        StalledFuse fuse;
        if (!fuse.skipReason.empty()) {
            fs::remove_all(root);
            GTEST_SKIP() << fuse.skipReason;
        }
        // The mount is stalled: a stat of the held file waits for the daemon.
        const std::string held =
            "/proc/" + std::to_string(fuse.holder) + "/fd/" + std::to_string(fuse.heldFd);
        statted = std::async(std::launch::async, [held] {
            struct stat info {};
            return ::stat(held.c_str(), &info);
        });
        if (statted.wait_for(std::chrono::milliseconds(100)) != std::future_status::timeout) {
            // Seen under valgrind in a chroot: the stat returns at once instead of waiting, so
            // there is no stall here for the connect to survive.
            platform::posix::setRoots("", "/dev");
            fs::remove_all(root);
            GTEST_SKIP() << "a stat of the held file did not wait (" << statted.get()
                         << "): the mount does not stall here, so there is nothing to show";
        }
        opened = std::async(std::launch::async, [&path] { return platform::openPort(path); });
        EXPECT_EQ(opened.wait_for(HANG_LIMIT), std::future_status::ready)
            << "the connect hangs on the stalled mount";
    } // the daemon is gone: whatever waited on the mount fails now
    statted.get();
    const platform::PortHandle handle = opened.get();
    EXPECT_NE(handle, platform::INVALID_PORT);
    if (handle != platform::INVALID_PORT) {
        platform::closePort(handle);
    }
    platform::posix::setRoots("", "/dev");
    fs::remove_all(root);
}

} // namespace
} // namespace tarn::test
