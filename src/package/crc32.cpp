#include "package/crc32.h"

namespace tarn {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;
// In the reflected form bit 31 is x^0, so x^0 is 0x80000000 and x^8 is 0x00800000.
constexpr std::uint32_t X_TO_THE_0 = 0x80000000u;
constexpr std::uint32_t X_TO_THE_8 = 0x00800000u;
// Below this many bytes per lane the lanes are not worth their joining.
constexpr std::size_t MIN_LANE_SIZE = 64;

inline std::uint32_t step(const std::uint32_t (&table)[256], std::uint32_t crc,
                          unsigned char byte) {
    return table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
}

std::uint32_t serialCrc(const std::uint32_t (&table)[256], std::uint32_t crc,
                        const unsigned char *data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        crc = step(table, crc, data[i]);
    }
    return crc;
}

// a * b modulo the polynomial, both in the reflected form.
std::uint32_t multiplyModPolynomial(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = X_TO_THE_0; bit != 0; bit >>= 1) {
        if ((a & bit) != 0) {
            product ^= b;
        }
        b = (b & 1u) != 0 ? (b >> 1) ^ POLYNOMIAL : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial: what running `bytes` zero bytes through the register
// multiplies it by.
std::uint32_t zeroBytesFactor(std::size_t bytes) {
    std::uint32_t factor = X_TO_THE_0;
    for (std::uint32_t square = X_TO_THE_8; bytes != 0; bytes >>= 1) {
        if ((bytes & 1u) != 0) {
            factor = multiplyModPolynomial(factor, square);
        }
        square = multiplyModPolynomial(square, square);
    }
    return factor;
}

} // namespace

void buildCrcTable(std::uint32_t (&table)[256]) {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t v = i;
        for (int round = 0; round < 8; ++round) {
            // Branch-free, so the compiler can build several entries at once.
            v = (v >> 1) ^ (POLYNOMIAL & (0u - (v & 1u)));
        }
        table[i] = v;
    }
}

// The register update is linear, so the block is cut into four lanes whose registers run side by
// side (lanes 2 to 4 from zero) and are joined by shifting each over the lanes after it:
// crc(r, A || B) = crc(r, A) * x^(8|B|) XOR crc(0, B). The four chains hide the latency of the
// table load that a single chain waits on for every byte.
std::uint32_t updateCrc(const std::uint32_t (&table)[256], std::uint32_t crc,
                        const unsigned char *data, std::size_t size) {
    const std::size_t lane = size / 4;
    if (lane < MIN_LANE_SIZE) {
        return serialCrc(table, crc, data, size);
    }
    const unsigned char *lane1 = data + lane;
    const unsigned char *lane2 = lane1 + lane;
    const unsigned char *lane3 = lane2 + lane;
    std::uint32_t crc1 = 0;
    std::uint32_t crc2 = 0;
    std::uint32_t crc3 = 0;
    for (std::size_t i = 0; i < lane; ++i) {
        crc = step(table, crc, data[i]);
        crc1 = step(table, crc1, lane1[i]);
        crc2 = step(table, crc2, lane2[i]);
        crc3 = step(table, crc3, lane3[i]);
    }
    const std::uint32_t factor = zeroBytesFactor(lane);
    crc = multiplyModPolynomial(crc, factor) ^ crc1;
    crc = multiplyModPolynomial(crc, factor) ^ crc2;
    crc = multiplyModPolynomial(crc, factor) ^ crc3;
    return serialCrc(table, crc, lane3 + lane, size - 4 * lane);
}

std::uint32_t appendCrc(std::uint32_t crc, std::uint32_t crcOfNext, std::size_t size) {
    return multiplyModPolynomial(crc, zeroBytesFactor(size)) ^ crcOfNext;
}

} // namespace tarn
