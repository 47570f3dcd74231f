#include "update/transport.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace korvan::update::transport {
namespace {

url::Url checked(std::string_view address) {
  auto base = check_base_url(address);
  EXPECT_TRUE(base) << address << ": " << (base ? "" : base.error().full());
  return base ? *base : url::Url{};
}

const std::string kPlainHttp =
    " is plain HTTP, and the agent's secret would cross the network unencrypted; use https:// (plain http:// is "
    "accepted only for 127.0.0.1, localhost and [::1])";

TEST(CheckBaseUrl, AcceptsHttpsAndPlainHttpOnlyToLoopback) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://updates.example.com", "https://updates.example.com/"},
      {"  HTTPS://Updates.Example.COM/agents/ \n", "https://updates.example.com/agents/"},
      {"\u3000https://updates.example.com\u00a0", "https://updates.example.com/"},
      {"https://updates.example.com:443/", "https://updates.example.com/"},
      {"https://updates.example.com:8443", "https://updates.example.com:8443/"},
      {"https://10.0.0.1", "https://10.0.0.1/"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://127.0.0.1", "http://127.0.0.1/"},
      // Other spellings of 127.0.0.1 are the same address once parsed.
      {"http://127.1", "http://127.0.0.1/"},
      {"http://2130706433:81", "http://127.0.0.1:81/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://localhost/", "http://localhost/"},
      {"http://LocalHost:3000", "http://localhost:3000/"},
      {"http://[::1]:9000", "http://[::1]:9000/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
  };
  for (const auto& [address, href] : cases) EXPECT_EQ(checked(address).href(), href) << address;
}

TEST(CheckBaseUrl, RefusesWithTheFirstFaultItFinds) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://updates.example.com", "\"http://updates.example.com\"" + kPlainHttp},
      {"http://127.0.0.2/", "\"http://127.0.0.2/\"" + kPlainHttp},
      {"http://127.0.0.1.example.com/", "\"http://127.0.0.1.example.com/\"" + kPlainHttp},
      {"http://localhost.example.com/", "\"http://localhost.example.com/\"" + kPlainHttp},
      {"http://[::2]/", "\"http://[::2]/\"" + kPlainHttp},
      {"ftp://updates.example.com", "\"ftp://updates.example.com\" uses ftp:, not https:"},
      {"FILE:///etc/passwd", "\"FILE:///etc/passwd\" uses file:, not https:"},
      {"javascript:alert(1)", "\"javascript:alert(1)\" uses javascript:, not https:"},
      {"https://agent:secret@updates.example.com",
       "\"https://agent:secret@updates.example.com\" carries a user name or password, which the update address "
       "never needs"},
      {"https://:secret@updates.example.com",
       "\"https://:secret@updates.example.com\" carries a user name or password, which the update address never "
       "needs"},
      {"https://updates.example.com/?",
       "\"https://updates.example.com/?\" has a query or fragment; the update address is a server, nothing more"},
      {"https://updates.example.com#",
       "\"https://updates.example.com#\" has a query or fragment; the update address is a server, nothing more"},
      {"https://updates.example.com/#top",
       "\"https://updates.example.com/#top\" has a query or fragment; the update address is a server, nothing more"},
      // A user name comes before a query, and both before the scheme, in the order of the checks.
      {"http://u@updates.example.com/?x",
       "\"http://u@updates.example.com/?x\" carries a user name or password, which the update address never needs"},
      {"ftp://updates.example.com/?x",
       "\"ftp://updates.example.com/?x\" has a query or fragment; the update address is a server, nothing more"},
  };
  for (const auto& [address, sentence] : cases) {
    auto result = check_base_url(address);
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().message(), sentence);
  }
}

TEST(CheckBaseUrl, TextThatIsNotAUrlIsShownCleanedQuotedAndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"updates\x01.example.com", "\"updates?.example.com\" is not a URL: "},
      {"", "\"\" is not a URL: "},
      {"https://", "\"https://\" is not a URL: "},
      {"https://updates.example.com:99999/", "\"https://updates.example.com:99999/\" is not a URL: "},
      {"https://256.256.256.256/", "\"https://256.256.256.256/\" is not a URL: "},
      {"https://[::1/", "\"https://[::1/\" is not a URL: "},
      {"https://bücher.example/", "\"https://bücher.example/\" is not a URL: "},
  };
  for (const auto& [address, start] : cases) {
    auto result = check_base_url(address);
    ASSERT_FALSE(result) << address;
    EXPECT_TRUE(result.error().message().starts_with(start)) << result.error().message();
    EXPECT_GT(result.error().message().size(), start.size()) << "the parser's description is missing";
  }
  auto long_refused = check_base_url("http://" + std::string(120, 'a') + ".example/");
  ASSERT_FALSE(long_refused);
  EXPECT_EQ(long_refused.error().message(), "\"http://" + std::string(93, 'a') + "...\"" + kPlainHttp);
}

TEST(IsLoopback, OnlyTheThreeNamedHosts) {
  for (const char* yes : {"http://127.0.0.1/", "http://localhost:9/", "http://[::1]/", "http://127.0.0.1:1/"}) {
    EXPECT_TRUE(is_loopback(url::parse(yes).value())) << yes;
  }
  for (const char* no : {"http://127.0.0.2/", "http://localhost.example.com/", "http://[::2]/", "mailto:x@y",
                         "http://0.0.0.0/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_FALSE(is_loopback(url::parse(no).value())) << no;
  }
}

TEST(JoinPath, PrefixesThePathAndStaysOnTheServer) {
  for (const char* base : {"https://updates.example.com/agents", "https://updates.example.com/agents/",
                           "https://updates.example.com/agents//"}) {
    auto joined = join_path(checked(base), "/api/v1/agent/update");
    ASSERT_TRUE(joined) << joined.error().full();
    EXPECT_EQ(joined->href(), "https://updates.example.com/agents/api/v1/agent/update") << base;
  }
  EXPECT_EQ(join_path(checked("https://u.example"), "/d/a?x=1").value().href(), "https://u.example/d/a?x=1");
  EXPECT_EQ(join_path(checked("http://127.0.0.1:8080"), "/x").value().href(), "http://127.0.0.1:8080/x");

  const url::Url base = checked("https://updates.example.com");
  auto empty = join_path(base, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the offer names no download path");
  const std::pair<const char*, const char*> off[] = {
      {"@evil.example/x", "the download path \"@evil.example/x\" leads off the update server"},
      {":8443/x", "the download path \":8443/x\" leads off the update server"},
      {".evil.example/x", "the download path \".evil.example/x\" leads off the update server"},
  };
  for (const auto& [path, sentence] : off) {
    auto result = join_path(base, path);
    ASSERT_FALSE(result) << path;
    EXPECT_EQ(result.error().message(), sentence);
  }
  auto not_url = join_path(base, ":99999/");
  ASSERT_FALSE(not_url);
  EXPECT_TRUE(not_url.error().message().starts_with("the download path \":99999/\" does not make a URL: "))
      << not_url.error().message();
  auto shown = join_path(base, "@" + std::string(100, 'e') + "\n");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message(),
            "the download path \"@" + std::string(79, 'e') + "...\" leads off the update server");
}

TEST(Redirects, SameHostOverHttpsOrTheAddressScheme) {
  const url::Url https = checked("https://updates.example.com/base");
  const url::Url http = checked("http://127.0.0.1:8080");
  auto u = [](const char* s) { return url::parse(s).value(); };
  EXPECT_TRUE(redirect_allowed(https, u("https://updates.example.com/other")));
  EXPECT_TRUE(redirect_allowed(https, u("https://UPDATES.example.com:8443/")));  // the port is not compared
  EXPECT_FALSE(redirect_allowed(https, u("http://updates.example.com/")));
  EXPECT_FALSE(redirect_allowed(https, u("https://cdn.example.com/")));
  EXPECT_FALSE(redirect_allowed(https, u("https://updates.example.com.evil.example/")));
  EXPECT_FALSE(redirect_allowed(https, u("ftp://updates.example.com/")));
  EXPECT_TRUE(redirect_allowed(http, u("http://127.1:9/")));
  EXPECT_TRUE(redirect_allowed(http, u("https://127.0.0.1/")));
  EXPECT_FALSE(redirect_allowed(http, u("http://localhost:8080/")));  // another host, though loopback too
  EXPECT_FALSE(redirect_allowed(http, u("ws://127.0.0.1/")));

  const RedirectPolicy policy = redirect_policy(https);
  const url::Url same = u("https://updates.example.com/next");
  std::vector<url::Url> chain{https};
  for (int hop = 1; hop <= 3; ++hop) {
    EXPECT_TRUE(policy.check(chain, same)) << "redirect " << hop;
    chain.push_back(same);
  }
  auto fourth = policy.check(chain, same);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().message(), "more than 3 redirects");
  auto other = policy.check({https}, u("https://evil.example/\x7f"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "refusing a redirect to https://evil.example/%7F: the update server may only redirect to itself over HTTPS");
}

TEST(ReportValues, ReducedToASafeAlphabet) {
  EXPECT_EQ(report_value("azAZ09+,-.:_"), "azAZ09+,-.:_");
  EXPECT_EQ(report_value("a/b c\u00e9d"), "a_b_c_d");
  EXPECT_EQ(report_value("x=1&y=2?#%"), "x_1_y_2___");
  EXPECT_EQ(report_value(std::string(300, 'a')), std::string(200, 'a'));
  EXPECT_EQ(report_value(std::string(150, 'a') + std::string(100, '\xff')), std::string(150, 'a') + std::string(50, '_'));
  EXPECT_EQ(report_value("\u00e9\u00e9"), "__");
  EXPECT_EQ(report_value(""), "");

  keys::ReleaseKey a{"korvan-release-a", {}};
  keys::ReleaseKey b{"korvan-release-b", {}};
  b.key.fill(0x42);
  const std::string fa = keys::fingerprint(a).substr(7, 8);
  const std::string fb = keys::fingerprint(b).substr(7, 8);
  EXPECT_EQ(keys_value({a, b}), report_value("korvan-release-a:" + fa + ",korvan-release-b:" + fb));
  EXPECT_EQ(keys_value({}), "");

  auto two = report_params({a}, std::nullopt, std::nullopt);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (ReportPair{"trust", "enforcing"}));
  EXPECT_EQ(two[1].name, "keys");
  EXPECT_EQ(report_params({a}, std::string(""), std::string("")).size(), 2u);
  auto four = report_params({a}, std::string("not-newer: 0.1.128 is not newer"), std::string("ok/fine"));
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four[2], (ReportPair{"last", "not-newer:_0.1.128_is_not_newer"}));
  EXPECT_EQ(four[3], (ReportPair{"authenticode", "ok_fine"}));
}

}  // namespace
}  // namespace korvan::update::transport
