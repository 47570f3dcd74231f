#include "directory/directory.h"

#include <gtest/gtest.h>

namespace korvan::directory {
namespace {

constexpr std::string_view kUnreadable = "The directory request could not be read.";
constexpr std::string_view kNotAnId = "That is not a directory id.";
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string req(std::string_view json) { return std::string(kMarker) + std::string(json); }

// The message of the first failed check, or "" when the request is valid.
std::string failure(std::string_view text) {
  auto r = parse(text);
  return r ? "" : r.error();
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DirectoryRequest, ReadingTable) {
  const std::string id(kId);
  const std::string q64 = repeat("a", 64);
  struct Case {
    std::string text;
    std::string failure;  // "" valid
    std::string op;       // loggable()
  };
  const Case cases[] = {
      {std::string(kMarker), std::string(kUnreadable), "unreadable"},
      {req("{\"op\":\"users\"}"), "", "users"},
      {req("{\"op\":\"computers\"}"), "", "computers"},
      {req("{\"op\":\"users\",\"query\":\"\",\"filter\":\"locked\"}"), "", "users"},
      {req("{\"filter\":\"disabled\",\"op\":\"users\"}"), "", "users"},
      {req("{\"op\":\"users\",\"filter\":\"expired\"}"), std::string(kUnreadable), "users"},
      {req("{\"op\":\"groups\"}"), std::string(kUnreadable), "unknown"},
      {req("{\"op\":\"USERS\"}"), std::string(kUnreadable), "unknown"},
      {req("{\"op\":\"users\",\"query\":null}"), std::string(kUnreadable), "users"},
      {req("{\"op\":\"users\",\"query\":5}"), std::string(kUnreadable), "users"},
      {req("{\"query\":\"x\"}"), std::string(kUnreadable), "unreadable"},
      {req("{\"op\":null}"), std::string(kUnreadable), "unreadable"},
      {req("{\"op\":7}"), std::string(kUnreadable), "unreadable"},
      {req("{\"op\":\"user\",\"id\":\"x\",\"id\":\"y\"}"), std::string(kUnreadable), "user"},
      {req("{\"op\":\"users\",\"op\":\"users\"}"), std::string(kUnreadable), "unreadable"},
      // Keys the op does not use are ignored, however often and whatever their values.
      {req("{\"op\":\"users\",\"id\":1,\"id\":null,\"password\":[]}"), "", "users"},
      {req("{\"op\":\"users\"} x"), std::string(kUnreadable), "unreadable"},
      {req("{\"op\":\"users\"}{}"), std::string(kUnreadable), "unreadable"},
      {req(" \t\r\n{\"op\":\"users\"} \n\r\t"), "", "users"},
      {req("\v{\"op\":\"users\"}"), std::string(kUnreadable), "unreadable"},
      {req("[\"users\"]"), std::string(kUnreadable), "unreadable"},
      {req("\"users\""), std::string(kUnreadable), "unreadable"},
      {req("{\"op\":\"users\""), std::string(kUnreadable), "unreadable"},
      {req("{\"op\":\"user\"}"), std::string(kUnreadable), "user"},
      {req("{\"op\":\"user\",\"id\":\"" + id + "\"}"), "", "user"},
      {req("{\"op\":\"user\",\"id\":\"x\"}"), std::string(kNotAnId), "user"},
      {req("{\"op\":\"unlock\",\"id\":\"" + id + "\"}"), "", "unlock"},
      {req("{\"op\":\"enable\",\"id\":\"" + id + "\"}"), "", "enable"},
      {req("{\"op\":\"disable\",\"id\":\"nope\"}"), std::string(kNotAnId), "disable"},
      {req("{\"op\":\"disable\",\"id\":null}"), std::string(kUnreadable), "disable"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"pw\"}"), "", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"pw\",\"mustChange\":true,\"unlock\":false}"), "", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"pw\",\"mustChange\":\"yes\"}"), std::string(kUnreadable), "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"pw\",\"unlock\":null}"), std::string(kUnreadable), "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"pw\",\"mustchange\":\"yes\"}"), "", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\"}"), std::string(kUnreadable), "set_password"},
      {req("{\"op\":\"set_password\",\"password\":\"pw\"}"), std::string(kUnreadable), "set_password"},
      // The password is checked before the id.
      {req("{\"op\":\"set_password\",\"id\":\"bad\",\"password\":\"\"}"), "A password is 1 to 256 characters.", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"bad\",\"password\":\"pw\"}"), std::string(kNotAnId), "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"a\\nb\"}"), "The password has a character a password cannot have.", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"a\\u0085b\"}"), "The password has a character a password cannot have.", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"a\\u200bb\"}"), "", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"  pw  \"}"), "", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"" + repeat("\xc3\xa9", 256) + "\"}"), "", "set_password"},
      {req("{\"op\":\"set_password\",\"id\":\"" + id + "\",\"password\":\"" + repeat("\xc3\xa9", 257) + "\"}"), "A password is 1 to 256 characters.", "set_password"},
      {req("{\"op\":\"users\",\"query\":\"" + q64 + "\"}"), "", "users"},
      {req("{\"op\":\"computers\",\"query\":\"" + q64 + "a\"}"), "Search for at most 64 characters.", "computers"},
      {req("{\"op\":\"users\",\"query\":\"a\\tb\"}"), "The search has a character that cannot be searched for.", "users"},
      // Bytes that are not UTF-8 never make a JSON text.
      {req("{\"op\":\"users\",\"query\":\"\xff\"}"), std::string(kUnreadable), "unreadable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.text), c.failure) << c.text;
    EXPECT_EQ(loggable(c.text), std::optional<std::string_view>(c.op)) << c.text;
  }
}

TEST(DirectoryRequest, NotBeginningWithTheMarker) {
  for (std::string_view text : {"", "__QUILLMAR_DIRECTORY__", "__QUILLMAR_DIRECTORY__{}",
                                "x__QUILLMAR_DIRECTORY__|{\"op\":\"users\"}"}) {
    EXPECT_EQ(failure(text), "Not a directory command.") << text;
    EXPECT_EQ(loggable(text), std::nullopt) << text;
  }
}

TEST(DirectoryRequest, ValidRequestsCarryWhatWasAsked) {
  auto users = parse(req("{\"op\":\"users\",\"query\":\"  == \\u3000alice\\t\",\"filter\":\"disabled\"}"));
  ASSERT_TRUE(users);
  EXPECT_EQ(*users, Request(Users{"alice", UserFilter::disabled}));

  auto set = parse(req("{\"unlock\":true,\"op\":\"set_password\",\"password\":\" p w \",\"id\":\"" +
                       std::string(kId) + "\"}"));
  ASSERT_TRUE(set);
  const auto& change_request = std::get<ChangeRequest>(*set);
  EXPECT_EQ(change_request.change, Change(SetPassword{" p w ", false, true}));
  EXPECT_EQ(change_request.id.bytes[0], 0x0f);
  EXPECT_EQ(change_request.id.bytes[15], 0x0e);
}

TEST(DirectoryRequest, SearchCleaning) {
  const std::string q64 = repeat("q", 64);
  const std::pair<std::string, std::string> cases[] = {
      {"  ==  alice\t", "alice"},
      {"= =x", "=x"},
      {"==", ""},
      {"", ""},
      {" \xe3\x80\x80=bob\xc2\xa0", "bob"},
      {"  ==" + q64 + "  ", q64},
      {"a b", "a b"},
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},  // a format character is no white space
  };
  for (const auto& [in, out] : cases) {
    auto r = checked_query(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  EXPECT_EQ(checked_query(q64 + "q").error(), "Search for at most 64 characters.");
  EXPECT_EQ(checked_query(repeat("\xc3\xa9", 65)).error(), "Search for at most 64 characters.");
  EXPECT_TRUE(checked_query(repeat("\xc3\xa9", 64)));
  EXPECT_EQ(checked_query("a\x7f" "b").error(), "The search has a character that cannot be searched for.");
  EXPECT_EQ(checked_query("a\xc2\x9f" "b").error(), "The search has a character that cannot be searched for.");
  EXPECT_EQ(checked_query(std::string("a\0b", 3)).error(), "The search has a character that cannot be searched for.");
}

TEST(DirectoryRequest, Ids) {
  auto upper = Guid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  auto lower = Guid::parse(kId);
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  const std::array<uint8_t, 16> bytes = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f,
                                         0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  EXPECT_EQ(lower->bytes, bytes);
  const std::string id(kId);
  for (const std::string& bad : {"{" + id + "}", std::string("0f8fad5bd9cb469fa16570867728950e"),
                                 " " + id, id + " ", std::string("0f8fad5-bd9cb-469f-a165-70867728950e"),
                                 std::string("0f8fad5b-d9cb-469f-a165-70867728950g"),
                                 std::string("0f8fad5b+d9cb-469f-a165-70867728950e"), std::string("")}) {
    EXPECT_EQ(Guid::parse(bad).error(), kNotAnId) << bad;
  }
}

TEST(DirectoryAnswer, InvalidAndNotWindowsAnswers) {
  Answer valid = answer(req("{\"op\":\"set_password\",\"id\":\"" + std::string(kId) +
                            "\",\"password\":\"hunter2\"}"));
  EXPECT_FALSE(valid.ok);
  EXPECT_EQ(valid.code, "not_windows");
  EXPECT_EQ(valid.json,
            "{\"code\":\"not_windows\",\"message\":\"Active Directory is reached through the Korvan "
            "agent on a Windows domain controller.\",\"ok\":false}");
  EXPECT_EQ(valid.message, kNotWindowsMessage);

  Answer bad = answer(req("{\"op\":\"user\",\"id\":\"x\"}"));
  EXPECT_EQ(bad.json, "{\"code\":\"invalid\",\"message\":\"That is not a directory id.\",\"ok\":false}");
  // Escaping in the rendered answer.
  EXPECT_EQ(Answer::failed("invalid", "a\"b\\c\n").json,
            "{\"code\":\"invalid\",\"message\":\"a\\\"b\\\\c\\n\",\"ok\":false}");
}

}  // namespace
}  // namespace korvan::directory
