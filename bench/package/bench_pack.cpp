// bench_pack PACKAGE SOURCE: packs SOURCE once through nuboDevCreatePackage and prints
// "<seconds> <result>".
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "tarn_device.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_pack PACKAGE SOURCE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t result = nuboDevCreatePackage(argv[1], argv[2]);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%.3f 0x%08" PRIX32 "\n", elapsed.count(), result);
    return result == NUBO_DEV_OK ? 0 : 1;
}
