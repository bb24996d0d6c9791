/*
 * Computes SHA-256 in one pass over a byte span and converts digests to and from hexadecimal text.
 * sha256 feeds each full 64-byte block of the input straight to compress, then builds one or two
 * padded tail blocks in a local buffer, so the input itself is never copied or modified. compress
 * updates the eight-word state in place after each block. The hex helpers are independent of the
 * hash and only map 32 bytes to 64 digits and back.
 */
#include "base/sha256.hpp"

#include <stdexcept>

#include "base/byte_order.hpp"

namespace tolmo {
namespace {

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// n must be in 1..31, since a shift by 32 is undefined for a 32-bit value; every call here passes
// a constant in that range.
constexpr std::uint32_t rotr(std::uint32_t x, unsigned n) {
    return (x >> n) | (x << (32u - n));
}

// block must point at 64 readable bytes, read as 16 big-endian words and expanded to the 64-word
// schedule w.
void compress(std::array<std::uint32_t, 8>& h, const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + i * 4);
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The working variables change over all 64 rounds, and h receives their sums only at the end.
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const std::uint32_t ch = (e & f) ^ (~e & g);
        const std::uint32_t t1 = k + s1 + ch + kRoundConstants[i] + w[i];
        const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = s0 + maj;
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

// Returns -1 for any byte that is not a hexadecimal digit, which sha256_from_hex turns into an
// exception.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint32_t, 8> h = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                      0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    // Whole blocks are hashed directly from the input; only the remainder goes through the tail
    // buffer.
    const std::size_t full = data.size() / 64;
    for (std::size_t i = 0; i < full; ++i) compress(h, data.data() + i * 64);

    // The tail: the remaining bytes, 0x80, zeros up to 56 mod 64, then the bit length.
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - full * 64;
    for (std::size_t i = 0; i < rest; ++i) tail[i] = data[full * 64 + i];
    tail[rest] = 0x80;
    // rest below 56 leaves room for 0x80 and the 8-byte length in one block: rest 55 puts 0x80 at
    // 55 and the length at 56, while rest 56 needs 128 bytes with the length at 120.
    const std::size_t tail_size = rest < 56 ? 64 : 128;
    // The bit count wraps modulo 2^64 through unsigned arithmetic.
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8u;
    store_be64(tail + tail_size - 8, bits);
    compress(h, tail);
    if (tail_size == 128) compress(h, tail + 64);

    std::array<std::uint8_t, 32> digest{};
    for (int i = 0; i < 8; ++i) store_be32(digest.data() + i * 4, h[i]);
    return digest;
}

std::string sha256_hex(const std::array<std::uint8_t, 32>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < 32; ++i) {
        // The high nibble comes first, so byte 0xA5 becomes "a5".
        text[i * 2] = kDigits[digest[i] >> 4];
        text[i * 2 + 1] = kDigits[digest[i] & 0x0f];
    }
    return text;
}

std::array<std::uint8_t, 32> sha256_from_hex(std::string_view text) {
    // The size check comes first so every index below stays inside the text.
    if (text.size() != 64) throw std::runtime_error("SHA-256 text must contain exactly 64 digits");
    std::array<std::uint8_t, 32> digest{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hex_value(text[i * 2]);
        const int low = hex_value(text[i * 2 + 1]);
        if (high < 0 || low < 0) throw std::runtime_error("invalid SHA-256 hexadecimal digit");
        digest[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return digest;
}

}  // namespace tolmo
