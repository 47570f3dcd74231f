#include "host_window/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "base/text.h"
#include "support/env/scoped_env.h"
#include "support/host_ui/fake_service.h"

namespace korvan::host_ui::apply {
namespace {

using ::testing::ElementsAre;

TEST(ApprovedByTest, FirstAcceptableNameWins) {
  struct Case {
    std::optional<std::string> approved_by;
    std::optional<std::string> pkexec_uid;
    std::optional<std::string> sudo_user;
    std::string expected;
  };
  const std::string own = "root";  // the tests run as root
  const Case cases[] = {
      {" ana ", "65534", "bob", "ana"},
      {std::string(64, 'a'), std::nullopt, std::nullopt, std::string(64, 'a')},
      // Too long, empty after trimming, or holding a control character: the next source.
      {std::string(65, 'a'), "65534", "bob", "nobody"},
      {" \t ", std::nullopt, "bob", "bob"},
      {"an\x1b[2Jx", std::nullopt, "bob", "bob"},
      {"a\xc2\x85z", std::nullopt, " bob\n", "bob"},
      // PKEXEC_UID must be a user id with a login name.
      {std::nullopt, "4000000000", "bob", "bob"},
      {std::nullopt, "nobody", "bob", "bob"},
      {std::nullopt, "+65534", "bob", "nobody"},
      {std::nullopt, std::nullopt, "bob\x7f", own},
      {std::nullopt, std::nullopt, std::nullopt, own},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv a("KORVAN_APPROVED_BY", c.approved_by);
    testing::ScopedEnv p("PKEXEC_UID", c.pkexec_uid);
    testing::ScopedEnv s("SUDO_USER", c.sudo_user);
    EXPECT_EQ(approved_by(), c.expected) << c.approved_by.value_or("-") << " " << c.pkexec_uid.value_or("-") << " "
                                         << c.sudo_user.value_or("-");
  }
}

TEST(TextHelpersTest, OneLineAndUnsaidAndEncode) {
  EXPECT_EQ(one_line("  the step\n failed:\r\n\tbadly \xe2\x80\x83 here\n"), "the step failed: badly here");
  EXPECT_EQ(one_line(" \n "), "");
  EXPECT_THAT(unsaid(json::Value::parse(R"({"screen":false,"ask":true})")),
              ElementsAre("notice", "blank", "lock_after"));
  EXPECT_THAT(unsaid(json::Value::parse("[1]")), ElementsAre("notice", "ask", "blank", "lock_after"));
  EXPECT_TRUE(unsaid(json::Value::parse(R"({"notice":1,"ask":1,"blank":1,"lock_after":1})")).empty());
  policy::HostPolicy p;
  p.screen = false;
  Result<std::string> b64 = encode(p);
  ASSERT_TRUE(b64);
  EXPECT_EQ(*text::base64_decode_string(*b64), p.compact());
}

TEST(ParsePidTest, UnsignedDecimalWithOptionalPlus) {
  EXPECT_EQ(*parse_pid(" +12\n"), 12u);
  EXPECT_EQ(*parse_pid("4294967295"), 4294967295u);
  for (std::string_view bad : {"", "x", "-1", "++1", "1 2", "0x10", "4294967296"}) {
    EXPECT_FALSE(parse_pid(bad)) << bad;
  }
}

TEST(AuthorizeShareTest, AskedForThePidAndPrinted) {
  testing::ScopedEnv approver("KORVAN_APPROVED_BY", "ana");
  testing::FakeHostService service;
  service.answer("{\"type\":\"authorized\"}\n");
  service.answer("{\"type\":\"error\",\"message\":\"The window is gone.\"}\n");
  service.answer("{\"type\":\"staged\"}\n");
  std::ostringstream out;
  ASSERT_TRUE(authorize_share("viewer", " +12 ", out));
  EXPECT_EQ(out.str(), "Approved by ana: one share, as viewer, for the window 12.\n");
  EXPECT_EQ(authorize_share("viewer", "13", out).error().full(), "The window is gone.");
  EXPECT_EQ(authorize_share("viewer", "14", out).error().full(), "unexpected reply from the service");
  // A bad process id is refused before the service is asked.
  Status bad = authorize_share("viewer", "x", out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the window argument is not a process id");
  EXPECT_THAT(
      service.requests(),
      ElementsAre("{\"type\":\"authorize_share\",\"role\":\"viewer\",\"for_pid\":12,\"approved_by\":\"ana\"}\n",
                  "{\"type\":\"authorize_share\",\"role\":\"viewer\",\"for_pid\":13,\"approved_by\":\"ana\"}\n",
                  "{\"type\":\"authorize_share\",\"role\":\"viewer\",\"for_pid\":14,\"approved_by\":\"ana\"}\n"));
}

TEST(ApplyRunTest, BadArgumentsAreRefusedBeforeTheServiceIsAsked) {
  testing::FakeHostService service;
  struct Case {
    std::string argument;
    std::string context;
  };
  const Case cases[] = {
      {"not base64!", "the policy argument is not valid base64"},
      {text::base64_encode("{\"screen\":"), "the policy argument is not JSON"},
      {text::base64_encode("[true]"), "the policy argument is not a policy"},
      {text::base64_encode("{\"screen\":\"no\"}"), "the policy argument is not a policy"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    Status s = run(c.argument, out);
    ASSERT_FALSE(s) << c.argument;
    EXPECT_EQ(s.error().message(), c.context) << s.error().full();
    EXPECT_GE(s.error().chain().size(), 2u);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(ApplyRunTest, SendsThePolicyWithKeepAndPrintsWhatCameBack) {
  testing::ScopedEnv approver("KORVAN_APPROVED_BY", "ana");
  testing::FakeHostService service;
  service.answer(
      "{\"type\":\"applied\",\"policy\":{\"remote_access\":true,\"screen\":false,\"control\":true,\"commands\":true,"
      "\"files\":true,\"power\":true,\"notice\":false,\"ask\":true,\"blank\":false,\"lock_after\":true}}\n");
  service.answer("{\"type\":\"error\",\"message\":\"Changing what remote users may do needs an administrator.\"}\n");
  service.answer("{\"type\":\"noted\"}\n");
  std::ostringstream out;
  const std::string only_screen = text::base64_encode("{\"screen\":false,\"updated_by\":\"mallory\"}");
  Status s = run("  " + only_screen + "\n", out);
  ASSERT_TRUE(s) << s.error().full();
  EXPECT_EQ(out.str(),
            "Applied: remote_access=true screen=false control=true commands=true files=true power=true notice=false "
            "ask=true blank=false lock_after=true\n");
  EXPECT_EQ(run(only_screen, out).error().full(), "Changing what remote users may do needs an administrator.");
  EXPECT_EQ(run(only_screen, out).error().full(), "unexpected reply from the service");
  policy::HostPolicy sent;
  sent.screen = false;
  sent.updated_by = "ana";
  EXPECT_EQ(service.requests().at(0),
            protocol::write_request(protocol::request::ApplyPolicy{sent, {"notice", "ask", "blank", "lock_after"}}));
}

}  // namespace
}  // namespace korvan::host_ui::apply
