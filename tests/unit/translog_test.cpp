// The log client's operations where they need no service.

#include <gtest/gtest.h>

#include "translog/translog.h"

namespace tve::translog {
namespace {

// Outcomes of key-id resolution that send no request.
TEST(ResolvePubKey, WithoutRequest) {
  EXPECT_EQ(resolvePubKey("http://127.0.0.1:1", "").text, "no public_key_id available");
  EXPECT_EQ(resolvePubKey("http://h/%zz", "id").text,
            "parse \"http://h/%zz/api/v1/transparency/keys\": invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace tve::translog
