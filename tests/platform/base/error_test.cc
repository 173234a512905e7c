/*
 * Checks how errors chain and compare: Wrap puts a prefix before the text and keeps the inner
 * error reachable, Unwrap peels one layer, and Is looks through the layers for a given error.
 * PathError and ErrnoText turn errno values into text.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/syserror.h"

namespace base {
namespace {

TEST(Error, EmptyIsNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(Error::Wrap("prefix", none));
  EXPECT_TRUE(Is(none, Error()));
}

TEST(Error, WrapAddsPrefixAndKeepsIdentity) {
  const Error sentinel = Error::New("need more packets");
  Error wrapped = Error::Wrap("decoding H264 RTP packet", sentinel);
  Error twice = Error::Wrap("outer", wrapped);
  EXPECT_EQ(twice.Text(), "outer: decoding H264 RTP packet: need more packets");
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(twice, wrapped));
  // The search runs inward only: twice contains wrapped, but wrapped knows nothing of twice.
  EXPECT_FALSE(Is(wrapped, twice));
  EXPECT_TRUE(Is(twice.Unwrap().Unwrap(), sentinel));
  // Two layers lie above sentinel, so the third Unwrap goes past the innermost error and yields
  // the empty one.
  EXPECT_FALSE(twice.Unwrap().Unwrap().Unwrap());
}

TEST(Error, SameTextIsNotSameError) {
  Error a = Error::New("x");
  Error b = Error::New("x");
  EXPECT_FALSE(Is(a, b));
  EXPECT_FALSE(Is(a, Error()));
  EXPECT_EQ(fmt::format("{}", Error::Format("bad status code: {} ({})", 401, "Unauthorized")),
            "bad status code: 401 (Unauthorized)");
}

TEST(PathError, SystemReasonInLowerCase) {
  EXPECT_EQ(PathError("open", "/d/x.ts", ENOENT).Text(), "open /d/x.ts: no such file or directory");
  EXPECT_EQ(PathError("write", "/d/x.ts", ENOSPC).Text(), "write /d/x.ts: no space left on device");
  EXPECT_EQ(ErrnoText(EINVAL), "invalid argument");
}

}  // namespace
}  // namespace base
