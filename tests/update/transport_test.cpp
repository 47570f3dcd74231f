#include <gtest/gtest.h>

#include "update/transport.h"

namespace korvan::update::transport {
namespace {

struct Accepted {
  const char* address;
  const char* url;
  const char* scheme;
  const char* host;
};

TEST(CheckBaseUrl, AcceptsHttpsAndPlainHttpOnlyToLoopback) {
  const Accepted cases[] = {
      {"https://updates.example.com", "https://updates.example.com/", "https", "updates.example.com"},
      {"  HTTPS://Updates.Example.COM/agents/ \n", "https://updates.example.com/agents/", "https",
       "updates.example.com"},
      {"https://updates.example.com:443/", "https://updates.example.com/", "https", "updates.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", "http", "127.0.0.1"},
      {"http://localhost/", "http://localhost/", "http", "localhost"},
      {"http://[::1]:9000", "http://[::1]:9000/", "http", "[::1]"},
  };
  for (const auto& c : cases) {
    auto checked = check_base_url(c.address);
    ASSERT_TRUE(checked) << c.address << ": " << checked.error().full();
    EXPECT_EQ(checked->url, c.url) << c.address;
    EXPECT_EQ(checked->scheme, c.scheme) << c.address;
    EXPECT_EQ(checked->host, c.host) << c.address;
  }
}

TEST(CheckBaseUrl, RefusesWithTheFirstFaultItFinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://updates.example.com",
       "\"http://updates.example.com\" is plain HTTP, and the agent's secret would cross the network unencrypted; "
       "use https:// (plain http:// is accepted only for 127.0.0.1, localhost and [::1])"},
      {"http://127.0.0.2/",
       "\"http://127.0.0.2/\" is plain HTTP, and the agent's secret would cross the network unencrypted; use "
       "https:// (plain http:// is accepted only for 127.0.0.1, localhost and [::1])"},
      {"ftp://updates.example.com", "\"ftp://updates.example.com\" uses ftp:, not https:"},
      {"https://agent:secret@updates.example.com",
       "\"https://agent:secret@updates.example.com\" carries a user name or password, which the update address "
       "never needs"},
      {"https://updates.example.com/?",
       "\"https://updates.example.com/?\" has a query or fragment; the update address is a server, nothing more"},
      {"https://updates.example.com/#top",
       "\"https://updates.example.com/#top\" has a query or fragment; the update address is a server, nothing more"},
      // A user name comes before a query in the order of the checks.
      {"http://u@updates.example.com/?x",
       "\"http://u@updates.example.com/?x\" carries a user name or password, which the update address never needs"},
  };
  for (const auto& [address, sentence] : cases) {
    auto checked = check_base_url(address);
    ASSERT_FALSE(checked) << address;
    EXPECT_EQ(checked.error().message(), sentence);
  }
}

TEST(CheckBaseUrl, TextThatIsNotAUrlIsShownCleanedAndQuoted) {
  auto checked = check_base_url("updates\x01.example.com");
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().message().starts_with("\"updates?.example.com\" is not a URL: ")) << checked.error().full();
}

TEST(IsLoopback, OnlyTheThreeNamedHosts) {
  EXPECT_TRUE(is_loopback("127.0.0.1"));
  EXPECT_TRUE(is_loopback("localhost"));
  EXPECT_TRUE(is_loopback("[::1]"));
  EXPECT_FALSE(is_loopback("127.0.0.2"));
  EXPECT_FALSE(is_loopback("localhost.example.com"));
  EXPECT_FALSE(is_loopback(""));
}

}  // namespace
}  // namespace korvan::update::transport
