/*
 * Computes SHA-256 over a complete input in one call and reports OS random bytes as a result with
 * an error text. The span overload keeps the eight-word state on its stack, feeds it through
 * compress block by block, finishes with one or two padded blocks and writes the state out
 * big-endian. The string_view overload views its characters as bytes and forwards to it. No state
 * outlives a call, so concurrent calls do not disturb each other.
 */
#include "core_v2/sha256.hpp"


#include "core_v2/os_random.hpp"

namespace mail_v2::sha256 {

namespace {

constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInit[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Updates h in place and reads exactly 64 bytes from block. Blocks must be passed in input order,
// since each call starts from the state the previous one left.
void compress(std::uint32_t h[8], const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int t = 0; t < 16; ++t)
    w[t] = (std::uint32_t(block[4 * t]) << 24) | (std::uint32_t(block[4 * t + 1]) << 16) |
           (std::uint32_t(block[4 * t + 2]) << 8) | std::uint32_t(block[4 * t + 3]);
  // Each word needs the one 16 places back, so the first 16 must be loaded beforehand: w[16] uses
  // w[0], w[1], w[9] and w[14]. Sums wrap modulo 2^32, as the algorithm requires.
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = k + S1 + ch + kRound[t] + w[t];
    const std::uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = S0 + maj;
    // Shifting from k down to a lets each variable take its neighbour's old value; t1 and t2 were
    // computed before any of them changed.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d;
  h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> bytes) {
  std::uint32_t h[8];
  for (int i = 0; i < 8; ++i) h[i] = kInit[i];

  // Whole blocks straight from the input; only the tail is copied for padding.
  const std::size_t n = bytes.size();
  // Rounds down to a multiple of 64: 150 bytes give 128 here and a rest of 22.
  const std::size_t whole = n / 64 * 64;
  for (std::size_t off = 0; off < whole; off += 64) compress(h, bytes.data() + off);

  // Tail: the remaining bytes, 0x80, zeros up to 56 mod 64, the bit length (64-bit big-endian).
  std::uint8_t tail[128] = {};
  const std::size_t rest = n - whole;
  for (std::size_t i = 0; i < rest; ++i) tail[i] = bytes[whole + i];
  tail[rest] = 0x80;
  // The 0x80 byte and the 8 length bytes must fit after the rest: 55 bytes still fit in one block,
  // 56 need a second.
  const std::size_t tail_len = (rest + 1 <= 56) ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  // Fills backwards from the last byte, lowest byte first: a 3-byte input has 24 bits, so tail[63]
  // becomes 0x18.
  for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t off = 0; off < tail_len; off += 64) compress(h, tail + off);

  Digest out;
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
  }
  return out;
}

Digest sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

util::Result<void, std::string> fill_random_bytes(std::span<std::uint8_t> buffer) {
  if (!core_v2::fill_os_random(buffer.data(), buffer.size())) return util::err(std::string(kRandomFailure));
  return util::ok_void;
}

}  // namespace mail_v2::sha256
