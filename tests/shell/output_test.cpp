// The compact JSON of a terminal record, which the server parses byte for byte.
#include <string>

#include <gtest/gtest.h>

#include "shell/session.h"

namespace korvan::shell::session {
namespace {

struct JsonCase {
  const char* name;
  ShellOutput record;
  std::string json;
};

class ShellOutputJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ShellOutputJson, IsCompactWithKeysInOrder) { EXPECT_EQ(GetParam().record.to_json(), GetParam().json); }

INSTANTIATE_TEST_SUITE_P(
    Records, ShellOutputJson,
    ::testing::Values(
        JsonCase{"output", {"s1", "hello\n", false, 0, std::nullopt},
                 R"({"session_id":"s1","data":"hello\n","closed":false,"exit_code":0})"},
        JsonCase{"closing", {"s1", "", true, 3, std::nullopt},
                 R"({"session_id":"s1","data":"","closed":true,"exit_code":3})"},
        JsonCase{"ended_by", {"s1", "", true, -2, "computer"},
                 R"({"session_id":"s1","data":"","closed":true,"exit_code":-2,"ended_by":"computer"})"},
        JsonCase{"escapes", {"a\"b\\c", "\x1b[0m\t\r\x01\x7f", false, 0, std::nullopt},
                 "{\"session_id\":\"a\\\"b\\\\c\",\"data\":\"\\u001b[0m\\t\\r\\u0001\x7f\","
                 "\"closed\":false,\"exit_code\":0}"},
        JsonCase{"utf8_as_is", {"s", "h\xc3\xa9 \xe2\x9c\x93", false, 0, std::nullopt},
                 "{\"session_id\":\"s\",\"data\":\"h\xc3\xa9 \xe2\x9c\x93\",\"closed\":false,\"exit_code\":0}"},
        JsonCase{"invalid_utf8_replaced", {"s\xff", "x\xc3", false, 0, std::nullopt},
                 "{\"session_id\":\"s\xef\xbf\xbd\",\"data\":\"x\xef\xbf\xbd\",\"closed\":false,\"exit_code\":0}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvan::shell::session
