/*
 * Compares the exact serialised text of an apply result, which pins both the key order and the
 * replacement of ill-formed bytes.
 */
#include "app/lib/transaction_reply.h"

#include <gtest/gtest.h>

namespace varnwick::app {
namespace {

TEST(WriteApplyResultTest, KeysInOrderAndAFolderThatIsNotUtf8StillAnswers) {
  ApplyResult result{3, "/data/import-operations/1-2-3", "1-2-3", true};
  EXPECT_EQ(write_apply_result(result).dump(),
            R"({"written":3,"backup":"/data/import-operations/1-2-3","operationId":"1-2-3","stagingRetained":true})");
  // 0xFF never occurs in UTF-8; it must come back as U+FFFD, bytes EF BF BD.
  result.backup = "/data/bad-\xFF-name/import-operations/1-2-3";
  EXPECT_EQ(write_apply_result(result).dump(),
            "{\"written\":3,\"backup\":\"/data/bad-\xEF\xBF\xBD-name/import-operations/1-2-3\",\"operationId\":\"1-2-3\","
            "\"stagingRetained\":true}");
}

}  // namespace
}  // namespace varnwick::app
