#include "update/url.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace korvan::update::url {
namespace {

nlohmann::json load_cases() {
  std::ifstream in(std::string(KORVAN_UPDATE_FIXTURES) + "/url_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

// Hosts that need IDNA: this parser refuses them where a full implementation maps them.
const std::set<std::string> kRefusedOnPurpose = {"https://Ünïcode.example/"};

TEST(UrlParse, AgreesWithAnIndependentWhatwgImplementation) {
  const auto fixture = load_cases();
  ASSERT_GT(fixture["cases"].size(), 100u);
  for (const auto& c : fixture["cases"]) {
    const std::string input = c["input"];
    std::optional<Url> base;
    if (c.contains("base")) {
      auto b = parse(c["base"].get<std::string>());
      ASSERT_TRUE(b) << c["base"];
      base = *b;
    }
    auto parsed = parse(input, base ? &*base : nullptr);
    const std::string where = text::debug_quoted(input) + (base ? " against " + base->href() : "");
    if (c.contains("failure") || kRefusedOnPurpose.contains(input)) {
      EXPECT_FALSE(parsed) << where << " gave " << (parsed ? parsed->href() : "");
      if (!parsed) {
        EXPECT_FALSE(parsed.error().message().empty());
      }
      continue;
    }
    ASSERT_TRUE(parsed) << where << ": " << parsed.error().full();
    EXPECT_EQ(parsed->href(), c["href"].get<std::string>()) << where;
    EXPECT_EQ(parsed->origin(), c["origin"].get<std::string>()) << where;
    // What is written out reads back as the same URL.
    auto again = parse(parsed->href());
    ASSERT_TRUE(again) << parsed->href();
    EXPECT_EQ(again->href(), parsed->href());
  }
}

TEST(UrlParse, QueryAndFragmentPresenceIsKept) {
  EXPECT_EQ(parse("https://a.example/?")->query, std::optional<std::string>(""));
  EXPECT_EQ(parse("https://a.example/#")->fragment, std::optional<std::string>(""));
  EXPECT_FALSE(parse("https://a.example/")->query);
  EXPECT_FALSE(parse("https://a.example/")->fragment);
}

TEST(UrlParse, OriginsCompareSchemeHostAndPort) {
  auto a = parse("https://a.example/x").value();
  EXPECT_TRUE(a.same_origin(parse("https://A.example:443/y?z").value()));
  EXPECT_FALSE(a.same_origin(parse("https://a.example:8443/").value()));
  EXPECT_FALSE(a.same_origin(parse("http://a.example/").value()));
  EXPECT_FALSE(a.same_origin(parse("https://b.example/").value()));
  auto opaque = parse("mailto:a@b").value();
  EXPECT_FALSE(opaque.same_origin(opaque));
  EXPECT_EQ(parse("http://127.1/").value().port_or_default(), 80);
}

TEST(FormEncode, SerialisesPairsAsFormsDo) {
  EXPECT_EQ(form_encode({}), "");
  EXPECT_EQ(form_encode({{"trust", "enforcing"}, {"keys", "a:b,c"}}), "trust=enforcing&keys=a%3Ab%2Cc");
  EXPECT_EQ(form_encode({{"a b", "x&y=z"}, {"é", "*-._~"}}), "a+b=x%26y%3Dz&%C3%A9=*-._%7E");
}

}  // namespace
}  // namespace korvan::update::url
