/*
 * Checks two SHA-256 entry points on the same inputs, first against fixed digests, then against
 * the system's sha256sum for lengths around the padding boundaries. The helper for the second
 * check returns a short error text when a step fails, so a missing tool shows up as a digest
 * mismatch. The last test covers the random byte filler, including the error text expected while a
 * switch makes the OS source fail.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core_v2/fs_safe.hpp"
#include "core_v2/os_random.hpp"
#include "core_v2/sha256.hpp"

namespace {

std::string hex(const mail_v2::sha256::Digest& d) { return core_v2::fs_safe::bytes_to_hex(d); }

// Digest of `data` as printed by the system's sha256sum.
std::string sha256sum(const std::string& data) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/pm-sha256-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return "write failed";
  close(fd);
  std::string cmd = std::string("sha256sum ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[128] = {};
  const bool got = p && fgets(buf, sizeof buf, p);
  if (p) pclose(p);
  unlink(path);
  // The line starts with 64 hex digits; the file name after them is cut off.
  return got ? std::string(buf, 64) : "sha256sum failed";
}

}  // namespace

TEST(Sha256, Fips180Vectors) {
  struct Case { std::string in; const char* digest; };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(mail_v2::sha256::sha256(c.in)), c.digest) << c.in.size();
    EXPECT_EQ(hex(core_v2::fs_safe::sha256_bytes(c.in)), c.digest) << c.in.size();
  }
}

TEST(Sha256, PaddingBoundariesMatchSha256sum) {
  // Padding adds one byte and an 8-byte length: 55 + 9 = 64 fills one block exactly, while 56
  // spills into a second. 119 and 120 do the same at 128.
  for (std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129}) {
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    const std::string expected = sha256sum(data);
    EXPECT_EQ(hex(mail_v2::sha256::sha256(data)), expected) << n;
    EXPECT_EQ(hex(core_v2::fs_safe::sha256_bytes(data)), expected) << n;
  }
}

TEST(RandomBytes, FillsAndReportsFailureText) {
  std::vector<std::uint8_t> a(32), b(32);
  ASSERT_TRUE(mail_v2::sha256::fill_random_bytes(a).ok());
  ASSERT_TRUE(mail_v2::sha256::fill_random_bytes(b).ok());
  EXPECT_NE(a, b);
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(mail_v2::sha256::fill_random_bytes(empty).ok());

  core_v2::set_os_random_failure_for_tests(true);
  auto r = mail_v2::sha256::fill_random_bytes(a);
  // Switched back before the first assertion, since a failing ASSERT returns at once and would
  // leave later tests with a failing source.
  core_v2::set_os_random_failure_for_tests(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "erreur cryptographique : generation aleatoire OS indisponible");
}
