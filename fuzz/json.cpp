// The strict JSON reader: any bytes either parse or give one of the reader's errors, never a
// crash or an escaping exception. A parsed value written compactly reads back as the same value,
// typed reads of any member give a value or an error, and a copy of a document knows the same
// repeated keys as the original.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz/check.h"

namespace {

using korvan::json::Document;
using korvan::json::ObjectReader;
using korvan::json::Value;

template <class T>
void convert_any(const Value& v) {
  auto r = korvan::json::convert<T>(v);
  if (!r) KORVAN_FUZZ_CHECK(!r.error().message().empty());
}

// Reads every member of every object with each supported type, as the record readers do.
void read_all(const Document& doc, const Value& v, int depth) {
  (void)korvan::json::describe(v);
  constexpr std::string_view kNames[] = {"a", "b", "agent_id"};
  (void)korvan::json::variant_index(v, kNames);
  convert_any<bool>(v);
  convert_any<std::string>(v);
  convert_any<int64_t>(v);
  convert_any<uint64_t>(v);
  convert_any<int32_t>(v);
  convert_any<uint32_t>(v);
  convert_any<uint16_t>(v);
  convert_any<uint8_t>(v);
  convert_any<double>(v);
  convert_any<std::vector<std::string>>(v);
  convert_any<std::map<std::string, int64_t>>(v);
  if (depth > 4) return;
  if (v.is_object()) {
    const auto* dups = doc.duplicates_of(v);
    for (const auto& [key, child] : v.items()) {
      ObjectReader r(doc, v);
      auto got = r.optional<Value>(key);
      auto st = r.finish();
      // A key the object repeats is refused; any other is found.
      bool repeated = dups != nullptr && dups->contains(key);
      KORVAN_FUZZ_CHECK(st.has_value() == !repeated);
      if (!repeated) KORVAN_FUZZ_CHECK(child.is_null() ? !got.has_value() : got.has_value() && *got == child);
      read_all(doc, child, depth + 1);
    }
    if (!v.contains("absent")) {
      ObjectReader missing(doc, v);
      KORVAN_FUZZ_CHECK(!missing.required<std::string>("absent").has_value());
      KORVAN_FUZZ_CHECK(missing.finish().error().message() == "missing field `absent`");
    }
  } else if (v.is_array()) {
    for (const auto& child : v) read_all(doc, child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = korvan::json::parse(korvan::fuzz::bytes_of(data, size));
  if (!doc) {
    KORVAN_FUZZ_CHECK(!doc.error().message().empty());
    return 0;
  }
  const Value& root = doc->root();
  std::string compact = korvan::json::compact(root);
  auto again = korvan::json::parse(compact);
  KORVAN_FUZZ_CHECK(again.has_value());
  KORVAN_FUZZ_CHECK(again->root() == root);
  KORVAN_FUZZ_CHECK(korvan::json::compact(again->root()) == compact);
  (void)korvan::json::pretty(root);

  Document copy = *doc;
  KORVAN_FUZZ_CHECK(copy.root() == root);
  const auto* a = doc->duplicates_of(root);
  const auto* b = copy.duplicates_of(copy.root());
  KORVAN_FUZZ_CHECK((a == nullptr) == (b == nullptr));
  if (a != nullptr) KORVAN_FUZZ_CHECK(*a == *b);

  read_all(*doc, root, 0);
  return 0;
}
