// A strict JSON reader over nlohmann-json.
//
// parse() accepts one JSON value followed only by white space, nesting at most 128 deep, and
// remembers keys that an object repeats. Typed reads go through ObjectReader, which refuses a
// known key given twice ("duplicate field `x`") while a repeated unknown key is ignored:
//
//   auto doc = json::parse(text);                 // Result<json::Document>
//   json::ObjectReader r(*doc);                   // or r(*doc, nested) for a nested one
//   auto id = r.required<std::string>("agent_id");
//   auto enrolled = r.optional<bool>("enrolled"); // null counts as absent
//   if (auto st = r.finish(); !st) ...            // first error seen, if any
//
// Error texts follow one style: "missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected one of `a`, `b`, `c`", "invalid type: string \"x\", expected a
// boolean", "invalid value: integer `-1`, expected u32", "trailing characters", "EOF while
// parsing a value", "recursion limit exceeded". Texts carry no position; a syntax error also
// carries a json::Location (found with err.find<json::Location>()) for the readers that show
// " at line L column C" (see with_location()).
//
// When an object repeats a key, the value given last is the one kept in the tree.
//
// Writers use nlohmann::ordered_json so members come out in the order they are added;
// pretty() indents by two spaces with no final newline, compact() has no spaces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvan::json {

using Value = nlohmann::ordered_json;

// A place in the text: line from 1, column counted in bytes from 1 (0 right after a line end).
struct Location {
  size_t line = 1;
  size_t column = 0;
  bool operator==(const Location&) const = default;
};

// "{message} at line {line} column {column}".
std::string with_location(std::string_view message, Location at);

// A parsed document: the value and, for each object in it, the keys it gave more than once.
// Copies carry the repeated keys with them; the tree must not be changed while readers use it.
class Document {
 public:
  Document() = default;
  Document(const Document& other);
  Document& operator=(const Document& other);
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  const Value& root() const { return root_; }
  Value& root() { return root_; }
  // Keys repeated in `object` (an object inside this document); nullptr when none.
  const std::set<std::string>* duplicates_of(const Value& object) const;
  // Where the root value ended (just after its last character).
  Location end() const { return end_; }

  using Duplicates = std::map<const void*, std::set<std::string>>;

 private:
  friend class Parser;
  Value root_;
  // Keyed by the address of each object's member storage, which does not move when the
  // Document (and with it root_) is moved.
  std::shared_ptr<Duplicates> duplicates_;
  Location end_;
};

Result<Document> parse(std::string_view text);

// The description of a value for "invalid type" errors: null -> "null", true -> "boolean
// `true`", 3 -> "integer `3`", 1.5 -> "floating point `1.5`", "x" -> "string \"x\"",
// [..] -> "sequence", {..} -> "map".
std::string describe(const Value& v);

// "invalid type: {describe(v)}, expected {expected}".
Error invalid_type(const Value& v, std::string_view expected);
// "unknown variant `{value}`, expected ..." with the names in backquotes: "`a`", "`a` or `b`",
// "one of `a`, `b`, `c`"; "there are no variants" for none.
Error unknown_variant(std::string_view value, std::span<const std::string_view> names);
// The index of the string `v` among `names` (exact, case-sensitive). Not a string: "invalid
// type: ..., expected variant identifier"; a string not among them: unknown_variant.
Result<size_t> variant_index(const Value& v, std::span<const std::string_view> names);

// Reads typed members of one object of a document. Each read records the first error; finish()
// returns it. Supported types: bool, std::string, int64_t, uint64_t, int32_t, uint32_t,
// uint16_t, uint8_t, double, Value (any JSON), std::vector<T> and std::map<std::string, T> of
// those. Integers refuse fractions and exponents and are range-checked.
class ObjectReader {
 public:
  // `doc` (and `object`, a value inside it) must outlive the reader. Records "invalid type:
  // ..., expected {expected}" when the value is not an object; `expected` is "a map" unless
  // the caller names what it reads (e.g. "struct AgentIdentity").
  explicit ObjectReader(const Document& doc);
  ObjectReader(const Document& doc, const Value& object, std::string_view expected = "a map");
  ObjectReader(const Document& doc, Value&& object, std::string_view expected = "a map") = delete;

  template <class T>
  std::optional<T> required(std::string_view key);
  // Absent or null: nullopt.
  template <class T>
  std::optional<T> optional(std::string_view key);
  // A nested object member, for a nested ObjectReader; nullptr when absent or null.
  const Value* member(std::string_view key);

  // Marks a key as known without reading it (so a duplicate of it is refused).
  void known(std::string_view key);
  void record(Error e);
  bool ok() const { return !error_.has_value(); }
  Status finish();
  const Document& document() const { return doc_; }

 private:
  const Value* find(std::string_view key);
  const Document& doc_;
  const Value* object_;
  std::optional<Error> error_;
};

namespace detail {
template <class T>
Result<T> convert_scalar(const Value& v);
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
}  // namespace detail

// Converts a JSON value to T with the rules above; errors are the texts above.
template <class T>
Result<T> convert(const Value& v) {
  if constexpr (detail::is_vector<T>::value) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    T out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = convert<typename T::value_type>(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    // Like any map read, a repeated key keeps the value given last.
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    T out;
    for (const auto& [key, item] : v.items()) {
      auto r = convert<typename T::mapped_type>(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.insert_or_assign(key, std::move(*r));
    }
    return out;
  } else {
    return detail::convert_scalar<T>(v);
  }
}

std::string compact(const Value& v);
std::string pretty(const Value& v);

template <class T>
std::optional<T> ObjectReader::required(std::string_view key) {
  const Value* v = find(key);
  if (!ok()) return std::nullopt;
  if (v == nullptr) {
    record(Error(fmt::format("missing field `{}`", key)));
    return std::nullopt;
  }
  auto r = convert<T>(*v);
  if (!r) {
    record(std::move(r.error()));
    return std::nullopt;
  }
  return std::move(*r);
}

template <class T>
std::optional<T> ObjectReader::optional(std::string_view key) {
  const Value* v = find(key);
  if (!ok() || v == nullptr || v->is_null()) return std::nullopt;
  auto r = convert<T>(*v);
  if (!r) {
    record(std::move(r.error()));
    return std::nullopt;
  }
  return std::move(*r);
}

}  // namespace korvan::json
