#include "policy/host_policy.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvan::policy {
namespace {

using ::testing::HasSubstr;

HostPolicy with(void (*edit)(HostPolicy&)) {
  HostPolicy p;
  edit(p);
  return p;
}

// ---- Reading -------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<HostPolicy> expected;  // nullopt: the read fails
  const char* error = "";              // a part of the error text when it fails
};

std::vector<ReadCase> read_cases() {
  HostPolicy full;
  full.remote_access = false;
  full.screen = false;
  full.control = false;
  full.commands = false;
  full.files = false;
  full.power = false;
  full.notice = false;
  full.ask = true;
  full.blank = true;
  full.lock_after = true;
  full.updated_at = 1765000000;
  full.updated_by = "admin \"root\" é";
  HostPolicy ask_on;
  ask_on.ask = true;
  HostPolicy min_time;
  min_time.updated_at = std::numeric_limits<int64_t>::min();
  HostPolicy max_time;
  max_time.updated_at = std::numeric_limits<int64_t>::max();
  return {
      {"empty_object", "{}", HostPolicy{}},
      {"only_unknown_keys", R"({"colour":"blue","n":[1,2,{"x":null}]})", HostPolicy{}},
      {"ask_beside_nested_unknown", R"({"ask":true,"extra":{"inner":{"deep":[true]}}})", ask_on},
      {"unknown_key_twice", R"({"x":1,"x":2})", HostPolicy{}},
      {"all_keys",
       R"({"remote_access":false,"screen":false,"control":false,"commands":false,"files":false,)"
       R"("power":false,"notice":false,"ask":true,"blank":true,"lock_after":true,)"
       R"("updated_at":1765000000,"updated_by":"admin \"root\" \u00e9"})",
       full},
      {"keys_in_another_order",
       R"({"updated_by":"admin \"root\" é","lock_after":true,"blank":true,"ask":true,)"
       R"("notice":false,"power":false,"files":false,"commands":false,"control":false,)"
       R"("screen":false,"remote_access":false,"updated_at":1765000000})",
       full},
      {"smallest_time", R"({"updated_at":-9223372036854775808})", min_time},
      {"largest_time", R"({"updated_at":9223372036854775807})", max_time},
      {"trailing_white_space", "{\"ask\":true} \t\r\n \n", ask_on},
      {"leading_white_space", " \n{\"ask\":true}", ask_on},
      {"switch_null", R"({"screen":null})", std::nullopt, "invalid type: null, expected a boolean"},
      {"updated_by_null", R"({"updated_by":null})", std::nullopt,
       "invalid type: null, expected a string"},
      {"updated_at_null", R"({"updated_at":null})", std::nullopt, "invalid type: null, expected i64"},
      {"switch_number", R"({"screen":1})", std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"switch_string", R"({"ask":"true"})", std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {"updated_at_fraction", R"({"updated_at":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected i64"},
      {"updated_at_too_large", R"({"updated_at":9223372036854775808})", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"updated_at_text", R"({"updated_at":"5"})", std::nullopt, "invalid type: string \"5\", expected i64"},
      {"updated_by_number", R"({"updated_by":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {"known_key_twice", R"({"screen":false,"screen":true})", std::nullopt,
       "duplicate field `screen`"},
      {"bad_value_after_good_keys", R"({"ask":true,"files":[]})", std::nullopt,
       "invalid type: sequence, expected a boolean"},
      {"array", "[]", std::nullopt, "invalid type"},
      {"string", R"("policy")", std::nullopt, "invalid type"},
      {"null", "null", std::nullopt, "invalid type"},
      {"second_value", "{} {}", std::nullopt, "trailing characters"},
      {"text_after", "{\"ask\":true}\nx", std::nullopt, "trailing characters"},
      {"empty", "", std::nullopt, "EOF while parsing a value"},
      {"cut_short", R"({"ask":tr)", std::nullopt, ""},
  };
}

class ReadBytes : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBytes, GivesTheRecordOrFails) {
  const ReadCase& c = GetParam();
  auto got = HostPolicy::from_bytes(c.text);
  if (c.expected) {
    ASSERT_TRUE(got.has_value()) << fmt::format("{:#}", got.error());
    EXPECT_EQ(*got, *c.expected);
  } else {
    ASSERT_FALSE(got.has_value()) << got->compact();
    EXPECT_THAT(fmt::format("{:#}", got.error()), HasSubstr(c.error));
  }
}

INSTANTIATE_TEST_SUITE_P(HostPolicy, ReadBytes, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostPolicyReaders, ParsedValueAndNestedValueFollowTheSameRules) {
  // The elevated step parses first, then reads the root.
  auto doc = json::parse(R"({"ask":true,"other":{"x":1}})");
  ASSERT_TRUE(doc.has_value());
  auto root = HostPolicy::from_json(*doc);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, with([](HostPolicy& p) { p.ask = true; }));

  // A protocol message carries the record as the value of its "policy" field.
  auto msg = json::parse(
      R"({"type":"apply_policy","policy":{"screen":false,"updated_by":"ann"},"keep":["ask"]})");
  ASSERT_TRUE(msg.has_value());
  auto nested = HostPolicy::from_json(*msg, msg->root().at("policy"));
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(*nested, with([](HostPolicy& p) {
              p.screen = false;
              p.updated_by = "ann";
            }));

  auto dup = json::parse(R"({"type":"apply_policy","policy":{"ask":true,"ask":false}})");
  ASSERT_TRUE(dup.has_value());
  auto refused = HostPolicy::from_json(*dup, dup->root().at("policy"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("duplicate field `ask`"));

  auto null_switch = json::parse(R"({"policy":{"control":null}})");
  ASSERT_TRUE(null_switch.has_value());
  EXPECT_FALSE(HostPolicy::from_json(*null_switch, null_switch->root().at("policy")).has_value());

  auto not_object = json::parse(R"({"policy":true})");
  ASSERT_TRUE(not_object.has_value());
  EXPECT_FALSE(HostPolicy::from_json(*not_object, not_object->root().at("policy")).has_value());
}

// ---- Writing -------------------------------------------------------------------------------

TEST(HostPolicyWriters, DefaultRecordInBothForms) {
  EXPECT_EQ(HostPolicy{}.compact(),
            R"({"remote_access":true,"screen":true,"control":true,"commands":true,"files":true,)"
            R"("power":true,"notice":true,"ask":false,"blank":false,"lock_after":false,)"
            R"("updated_at":0,"updated_by":""})");
  EXPECT_EQ(HostPolicy{}.pretty(),
            "{\n"
            "  \"remote_access\": true,\n"
            "  \"screen\": true,\n"
            "  \"control\": true,\n"
            "  \"commands\": true,\n"
            "  \"files\": true,\n"
            "  \"power\": true,\n"
            "  \"notice\": true,\n"
            "  \"ask\": false,\n"
            "  \"blank\": false,\n"
            "  \"lock_after\": false,\n"
            "  \"updated_at\": 0,\n"
            "  \"updated_by\": \"\"\n"
            "}");
}

TEST(HostPolicyWriters, NegativeTimeAndEscapedName) {
  HostPolicy p;
  p.updated_at = -42;
  p.updated_by = "a\"b\\c\nd\te";
  std::string compact = p.compact();
  EXPECT_THAT(compact, HasSubstr(R"("updated_at":-42,"updated_by":"a\"b\\c\nd\te"})"));
  EXPECT_EQ(compact.find(' '), std::string::npos);
  EXPECT_THAT(p.pretty(), HasSubstr("  \"updated_at\": -42,\n  \"updated_by\": \"a\\\"b\\\\c\\nd\\te\"\n}"));
}

TEST(HostPolicyWriters, BothFormsReadBackEqual) {
  std::vector<HostPolicy> records = {
      HostPolicy{},
      with([](HostPolicy& p) {
        p.remote_access = false;
        p.notice = false;
        p.ask = true;
        p.updated_at = -1;
        p.updated_by = "root";
      }),
      with([](HostPolicy& p) {
        p.screen = false;
        p.control = false;
        p.commands = false;
        p.files = false;
        p.power = false;
        p.blank = true;
        p.lock_after = true;
        p.updated_at = std::numeric_limits<int64_t>::max();
        p.updated_by = "Zoë \"the admin\"\x01\x7f";
      }),
      with([](HostPolicy& p) { p.updated_at = std::numeric_limits<int64_t>::min(); }),
  };
  for (const HostPolicy& p : records) {
    auto from_compact = HostPolicy::from_bytes(p.compact());
    ASSERT_TRUE(from_compact.has_value()) << p.compact();
    EXPECT_EQ(*from_compact, p) << p.compact();
    auto from_pretty = HostPolicy::from_bytes(p.pretty());
    ASSERT_TRUE(from_pretty.has_value()) << p.pretty();
    EXPECT_EQ(*from_pretty, p) << p.pretty();
  }
}

TEST(HostPolicyRecord, EqualityComparesAllTwelveFields) {
  HostPolicy a;
  EXPECT_TRUE(a.is_default());
  HostPolicy b = a;
  b.updated_by = "x";
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.same_switches(b));
  EXPECT_FALSE(b.is_default());
  b = a;
  b.updated_at = 1;
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.same_switches(b));
  b = a;
  b.lock_after = true;
  EXPECT_FALSE(a.same_switches(b));
}

// ---- The gate ------------------------------------------------------------------------------

constexpr Feature kFeatures[] = {Feature::ScreenSharing,   Feature::RemoteControl,
                                 Feature::RunningCommands, Feature::FileAccess,
                                 Feature::PowerActions,    Feature::RemoteManagement};

const std::string kAccessOff = "Remote access is switched off on this computer (Korvan host settings)";

std::string off(const char* name) {
  return std::string(name) + " is switched off on this computer (Korvan host settings)";
}

struct GateCase {
  const char* name;
  void (*edit)(HostPolicy&);
  Feature feature;
  bool allowed;
  std::string refusal;
};

std::vector<GateCase> gate_cases() {
  auto all_on = [](HostPolicy&) {};
  return {
      {"defaults_screen", all_on, Feature::ScreenSharing, true, off("Screen sharing")},
      {"defaults_control", all_on, Feature::RemoteControl, true, off("Remote control")},
      {"defaults_commands", all_on, Feature::RunningCommands, true, off("Running commands")},
      {"defaults_files", all_on, Feature::FileAccess, true, off("File access")},
      {"defaults_power", all_on, Feature::PowerActions, true, off("Power actions")},
      {"defaults_management", all_on, Feature::RemoteManagement, true, off("Remote management")},
      {"screen_off_screen", [](HostPolicy& p) { p.screen = false; }, Feature::ScreenSharing, false,
       off("Screen sharing")},
      {"screen_off_control_on", [](HostPolicy& p) { p.screen = false; }, Feature::RemoteControl,
       false, off("Screen sharing")},
      {"screen_on_control_off", [](HostPolicy& p) { p.control = false; }, Feature::RemoteControl,
       false, off("Remote control")},
      {"control_off_screen_still_allowed", [](HostPolicy& p) { p.control = false; },
       Feature::ScreenSharing, true, off("Screen sharing")},
      {"both_off_control",
       [](HostPolicy& p) {
         p.screen = false;
         p.control = false;
       },
       Feature::RemoteControl, false, off("Screen sharing")},
      {"commands_off", [](HostPolicy& p) { p.commands = false; }, Feature::RunningCommands, false,
       off("Running commands")},
      {"files_off", [](HostPolicy& p) { p.files = false; }, Feature::FileAccess, false,
       off("File access")},
      {"power_off", [](HostPolicy& p) { p.power = false; }, Feature::PowerActions, false,
       off("Power actions")},
      {"commands_off_files_unaffected", [](HostPolicy& p) { p.commands = false; },
       Feature::FileAccess, true, off("File access")},
      {"ask_blank_lock_gate_nothing",
       [](HostPolicy& p) {
         p.ask = true;
         p.blank = true;
         p.lock_after = true;
         p.notice = false;
       },
       Feature::RemoteControl, true, off("Remote control")},
  };
}

class Gate : public ::testing::TestWithParam<GateCase> {};

TEST_P(Gate, AllowsAndRefusal) {
  const GateCase& c = GetParam();
  HostPolicy p;
  c.edit(p);
  EXPECT_EQ(p.allows(c.feature), c.allowed);
  EXPECT_EQ(p.refusal(c.feature), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(HostPolicy, Gate, ::testing::ValuesIn(gate_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostPolicyGate, RemoteAccessOffRefusesEverythingWithOneSentence) {
  HostPolicy p;
  p.remote_access = false;
  for (Feature f : kFeatures) {
    EXPECT_FALSE(p.allows(f)) << feature_name(f);
    EXPECT_EQ(p.refusal(f), kAccessOff) << feature_name(f);
  }
  // The same with every other switch off too.
  p.screen = p.control = p.commands = p.files = p.power = false;
  for (Feature f : kFeatures) EXPECT_EQ(p.refusal(f), kAccessOff);
}

TEST(HostPolicyGate, RemoteManagementNeedsOnlyRemoteAccess) {
  HostPolicy p;
  p.screen = p.control = p.commands = p.files = p.power = false;
  p.notice = false;
  p.ask = p.blank = p.lock_after = true;
  EXPECT_TRUE(p.allows(Feature::RemoteManagement));
  for (Feature f : kFeatures) {
    if (f != Feature::RemoteManagement) {
      EXPECT_FALSE(p.allows(f)) << feature_name(f);
    }
  }
}

}  // namespace
}  // namespace korvan::policy
