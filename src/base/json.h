// A strict JSON reader over nlohmann-json.
//
// parse() accepts one JSON value followed only by white space, nesting at most 128 deep, and
// remembers keys that an object repeats. Typed reads go through ObjectReader, which refuses a
// known key given twice ("duplicate field `x`") while a repeated unknown key is ignored:
//
//   auto doc = json::parse(text);                 // Result<json::Document>
//   json::ObjectReader r(*doc);                   // or r(doc->root()) for a nested one
//   auto id = r.required<std::string>("agent_id");
//   auto enrolled = r.optional<bool>("enrolled"); // null counts as absent
//   if (auto st = r.finish(); !st) ...            // first error seen, if any
//
// Error texts follow one style: "missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected one of `a`, `b`", "invalid type: string \"x\", expected a
// boolean", "invalid value: ...", "trailing characters", "EOF while parsing a value",
// "recursion limit exceeded".
//
// Writers use nlohmann::ordered_json so members come out in the order they are added;
// pretty() indents by two spaces with no final newline, compact() has no spaces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace korvan::json {

using Value = nlohmann::ordered_json;

// A parsed document: the value and, for each object in it, the keys it gave more than once.
class Document {
 public:
  const Value& root() const { return root_; }
  Value& root() { return root_; }
  // Keys repeated in `object` (which must be an object inside this document).
  const std::set<std::string>* duplicates_of(const Value& object) const;

 private:
  friend Result<Document> parse(std::string_view text);
  Value root_;
  // Keyed by the address of each object inside root_, which does not move once parsed.
  std::shared_ptr<std::map<const Value*, std::set<std::string>>> duplicates_;
};

Result<Document> parse(std::string_view text);

// The serde-style description of a value's type for "invalid type" errors:
// null -> "null", true -> "boolean `true`", 3 -> "integer `3`", 1.5 -> "floating point `1.5`",
// "x" -> "string \"x\"", [..] -> "a sequence" , {..} -> "a map".
std::string describe(const Value& v);

// Reads typed members of one object of a document. Each read records the first error; finish()
// returns it. Supported types: bool, std::string, int64_t, uint64_t, int32_t, uint32_t,
// uint16_t, uint8_t, double, Value (any JSON). Integers refuse fractions and exponents and
// are range-checked.
class ObjectReader {
 public:
  // `doc` must outlive the reader. Records "invalid type: ..., expected a map" when the value
  // is not an object.
  explicit ObjectReader(const Document& doc);
  ObjectReader(const Document& doc, const Value& object);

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

// Converts a JSON value to T with the rules above; errors are the texts above.
template <class T>
Result<T> convert(const Value& v);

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
