// file_calls SOURCE THREADS: opens, reads (up to 64 KiB, unbuffered) and closes every file below
// SOURCE with THREADS threads taking files from one list, nothing else; prints "<seconds> <files>".
// The ceiling of a packer's per-file work on this system: under Wine every open and close is a
// call to the one Wine server, and this shows how far those calls overlap across threads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

void readAll(const std::vector<std::string> &paths, std::atomic<std::size_t> &next) {
    std::vector<char> buffer(1 << 16);
    for (std::size_t at = next++; at < paths.size(); at = next++) {
        std::FILE *file = std::fopen(paths[at].c_str(), "rb");
        if (file == nullptr) {
            continue;
        }
        std::setvbuf(file, nullptr, _IONBF, 0);
        (void)std::fread(buffer.data(), 1, buffer.size(), file);
        std::fclose(file);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: file_calls SOURCE THREADS\n");
        return 2;
    }
    std::vector<std::string> paths;
    for (const auto &item : std::filesystem::recursive_directory_iterator(argv[1])) {
        if (item.is_regular_file()) {
            paths.push_back(item.path().string());
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < std::atoi(argv[2]); ++i) {
        threads.emplace_back(readAll, std::cref(paths), std::ref(next));
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("%.3f %zu\n", seconds.count(), paths.size());
    return 0;
}
