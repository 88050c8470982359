#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace {
util::Result<std::string, std::string> pick(bool good) {
  if (!good) return util::err(std::string("mauvais"));
  return std::string("bon");
}
util::Result<void, int> act(bool good) {
  if (!good) return util::err(7);
  return util::ok_void;
}
}  // namespace

TEST(Result, SameTypeForValueAndErrorStaysUnambiguous) {
  auto a = pick(true), b = pick(false);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "bon");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "mauvais");
  EXPECT_TRUE(act(true).ok());
  EXPECT_EQ(act(false).error(), 7);
}

TEST(PoisonMutex, ExceptionUnderTheLockPoisonsIt) {
  util::PoisonMutex<int> m(1);
  { auto g = m.lock(); EXPECT_FALSE(g.poisoned()); }
  try {
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(PoisonMutex, ExceptionCaughtInsideTheHolderDoesNotPoison) {
  util::PoisonMutex<int> m(0);
  {
    auto g = m.lock();
    try { throw 1; } catch (int) {}
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(SecretString, WipeEmptiesAndMovesLeaveNothingBehind) {
  util::SecretString s("mot-de-passe-tres-long-pour-le-tas");
  util::SecretString t(std::move(s));
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(t.expose(), "mot-de-passe-tres-long-pour-le-tas");
  const char* p = t.buffer().data();
  std::size_t cap = t.buffer().capacity();
  t.wipe();
  EXPECT_TRUE(t.empty());
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(p[i], 0);
}
