#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace korvan {
namespace {

struct Refused {
  int code;
};

TEST(Error, PrintsOutermostOrWholeChain) {
  Error e = Error("connection refused").context("connecting to the server").context("registering");
  EXPECT_EQ(fmt::format("{}", e), "registering");
  EXPECT_EQ(fmt::format("{:#}", e), "registering: connecting to the server: connection refused");
}

TEST(Error, ReportMatchesTheProcessFailureForm) {
  EXPECT_EQ(Error("alone").report(), "Error: alone");
  EXPECT_EQ(Error("root").context("top").report(), "Error: top\n\nCaused by:\n    root");
  EXPECT_EQ(Error("root").context("middle").context("top").report(),
            "Error: top\n\nCaused by:\n    0: middle\n    1: root");
}

TEST(Error, FindsTypedValueAnywhereInTheChain) {
  Error e = Error::typed(Refused{7}, "refused").context("asking").context("opening");
  ASSERT_NE(e.find<Refused>(), nullptr);
  EXPECT_EQ(e.find<Refused>()->code, 7);
  EXPECT_EQ(Error("plain").find<Refused>(), nullptr);
  Error outer = Error("inner").context_typed(Refused{3}, "outer");
  EXPECT_EQ(outer.find<Refused>()->code, 3);
}

TEST(Error, OsErrorShowsCodeAndIsTyped) {
  Error e = os_error(ENOENT).context("reading identity.json");
  EXPECT_EQ(fmt::format("{:#}", e), "reading identity.json: No such file or directory (os error 2)");
  ASSERT_TRUE(e.has<OsError>());
  EXPECT_EQ(e.find<OsError>()->code, ENOENT);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return failf("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  KORVAN_TRY(int x, with_context(parse_positive(v), "reading the number"));
  return x * 2;
}

TEST(Error, TryPropagatesWithContext) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt::format("{:#}", r.error()), "reading the number: -1 is not positive");
}

}  // namespace
}  // namespace korvan
