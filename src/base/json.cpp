#include "base/json.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "base/text.h"

namespace korvan::json {

namespace {

constexpr size_t kMaxDepth = 128;

// Where an object sits in the tree while it is being built: one component per level, "k" and
// the key for an object member, "i" and the index for an array element.
using Path = std::vector<std::string>;

const void* storage_of(const Value& object) { return &object.get_ref<const Value::object_t&>(); }

Location location_at(std::string_view text, size_t consumed) {
  consumed = std::min(consumed, text.size());
  Location at;
  size_t line_start = 0;
  for (size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = consumed - line_start;
  return at;
}

// An input iterator over the text that counts how many bytes the lexer has taken, so that
// errors and the end of the root value can be placed.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  size_t* taken;

  reference operator*() const { return *at; }
  CountingIterator& operator++() {
    ++at;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at == other.at; }
};

// serde's rendering of a float in messages (ryu's): shortest digits, ".0" on whole numbers,
// exponent form only for very large or small magnitudes ("1e20", "1.5e-7").
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(sci.substr(e_at + 1)));
  int length = static_cast<int>(digits.size());
  int kk = exp + 1;  // position of the decimal point relative to the digits
  int k = kk - length;
  std::string out = sign;
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// The SAX handler behind parse(): builds the tree, refuses too deep nesting and numbers that
// do not fit a double, remembers repeated keys, and turns the library's syntax errors into the
// texts of this reader.
class Parser {
 public:
  Parser(std::string_view text, const size_t* taken) : text_(text), taken_(taken) {}

  bool null() { return add(Value(nullptr)); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(Value::number_integer_t n) {
    // The lexer hands non-negative integers to number_unsigned, so 0 here was written "-0",
    // which reads as the float -0.0.
    if (n == 0) return add(Value(-0.0));
    return add(Value(n));
  }
  bool number_unsigned(Value::number_unsigned_t n) { return add(Value(n)); }
  bool number_float(Value::number_float_t d, const std::string&) {
    if (!std::isfinite(d)) return fail_here("number out of range");
    return add(Value(d));
  }
  bool string(Value::string_t& s) { return add(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return fail_here("expected value"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Value::string_t& k) {
    std::string component = "k" + k;
    if (indexes_.back().contains(k)) {
      duplicates_[path_].insert(k);
      // The earlier value is replaced: forget what was recorded inside it.
      Path inner = path_;
      inner.push_back(component);
      for (auto it = duplicates_.lower_bound(inner); it != duplicates_.end();) {
        if (it->first.size() < inner.size() || !std::equal(inner.begin(), inner.end(), it->first.begin())) break;
        it = duplicates_.erase(it);
      }
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const Value::exception& ex) {
    error_ = Error::typed(location_at(text_, *taken_), message_for(last_token, ex.what()));
    return false;
  }

  Result<Document> finish(bool ok) {
    if (!ok || error_) {
      if (!error_) error_ = Error("expected value");
      // The message is the error's own; keep the location as the typed value.
      return std::unexpected(std::move(*error_));
    }
    Document doc;
    doc.root_ = std::move(root_);
    std::string_view rest = text_;
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\n' || rest.back() == '\r')) {
      rest.remove_suffix(1);
    }
    doc.end_ = location_at(text_, rest.size());
    if (!duplicates_.empty()) {
      doc.duplicates_ = std::make_shared<Document::Duplicates>();
      Path path;
      collect(doc.root_, path, *doc.duplicates_);
    }
    return doc;
  }

 private:
  bool fail_here(std::string message) {
    error_ = Error::typed(location_at(text_, *taken_), std::move(message));
    return false;
  }

  Value* place(Value v, std::string* component) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      if (component) *component = "i" + std::to_string(top->size());
      top->push_back(std::move(v));
      return &top->back();
    }
    if (component) *component = "k" + key_;
    // The member storage is a vector of (key, value) pairs whose own lookups are linear; the
    // index finds a repeated key in constant time, so an object reads in time linear in its size.
    auto& members = static_cast<Value::object_t::Container&>(top->get_ref<Value::object_t&>());
    auto [at, fresh] = indexes_.back().try_emplace(key_, members.size());
    if (fresh) {
      members.emplace_back(key_, std::move(v));
      return &members.back().second;
    }
    Value& slot = members[at->second].second;
    slot = std::move(v);
    return &slot;
  }

  bool add(Value v) {
    place(std::move(v), nullptr);
    return true;
  }

  bool open(Value container) {
    if (stack_.size() + 1 > kMaxDepth) return fail_here("recursion limit exceeded");
    std::string component;
    Value* v = place(std::move(container), &component);
    done_ = false;
    if (!stack_.empty()) path_.push_back(std::move(component));
    stack_.push_back(v);
    indexes_.emplace_back();
    return true;
  }

  bool close() {
    stack_.pop_back();
    indexes_.pop_back();
    if (stack_.empty()) {
      done_ = true;
    } else {
      path_.pop_back();
    }
    return true;
  }

  // Maps each recorded path onto the object's final storage address.
  void collect(const Value& v, Path& path, Document::Duplicates& out) const {
    if (v.is_object()) {
      if (auto it = duplicates_.find(path); it != duplicates_.end()) out[storage_of(v)] = it->second;
      for (const auto& [k, child] : v.items()) {
        if (!child.is_structured()) continue;
        path.push_back("k" + k);
        collect(child, path, out);
        path.pop_back();
      }
    } else if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_structured()) continue;
        path.push_back("i" + std::to_string(i));
        collect(v[i], path, out);
        path.pop_back();
      }
    }
  }

  // The library words its errors as "[json.exception.parse_error.101] parse error at line 1,
  // column 4: syntax error while parsing {context} - {what}; last read: '..'; expected ...".
  std::string message_for(const std::string& last_token, std::string_view what) const {
    if (done_) return "trailing characters";
    if (what.find("number overflow") != std::string_view::npos) return "number out of range";
    std::string_view context;
    if (size_t at = what.find("while parsing "); at != std::string_view::npos) {
      context = what.substr(at + 14);
      context = context.substr(0, context.find(" -"));
    }
    std::string_view detail;
    if (size_t at = what.find(" - "); at != std::string_view::npos) detail = what.substr(at + 3);

    if (starts_with(detail, "invalid string: missing closing quote")) return "EOF while parsing a string";
    if (starts_with(detail, "invalid string: control character")) {
      return "control character (\\u0000-\\u001F) found while parsing a string";
    }
    if (starts_with(detail, "invalid string: forbidden character after backslash") ||
        starts_with(detail, "invalid string: '\\u' must be followed")) {
      return "invalid escape";
    }
    if (starts_with(detail, "invalid string: surrogate")) return "lone leading surrogate in hex escape";
    if (starts_with(detail, "invalid string: ill-formed UTF-8")) return "invalid unicode code point";
    if (starts_with(detail, "invalid number")) return "invalid number";

    bool eof = starts_with(detail, "unexpected end of input");
    const Value* top = stack_.empty() ? nullptr : stack_.back();
    bool top_empty = top == nullptr || top->empty();
    if (context == "value") {
      if (eof) return top && top->is_array() && top_empty ? "EOF while parsing a list" : "EOF while parsing a value";
      if (top && top->is_array() && !top_empty && starts_with(detail, "unexpected ']'")) return "trailing comma";
      if (starts_with(detail, "invalid literal") && !last_token.empty() &&
          (last_token[0] == 't' || last_token[0] == 'f' || last_token[0] == 'n')) {
        return "expected ident";
      }
      return "expected value";
    }
    if (context == "object key") {
      if (eof) return top_empty ? "EOF while parsing an object" : "EOF while parsing a value";
      if (!top_empty && starts_with(detail, "unexpected '}'")) return "trailing comma";
      return "key must be a string";
    }
    if (context == "object separator") return eof ? "EOF while parsing an object" : "expected `:`";
    if (context == "object") return eof ? "EOF while parsing an object" : "expected `,` or `}`";
    if (context == "array") return eof ? "EOF while parsing a list" : "expected `,` or `]`";
    return "expected value";
  }

  std::string_view text_;
  const size_t* taken_;
  Value root_;
  std::vector<Value*> stack_;
  // For each open container (empty for an array): where each key of the object sits among its
  // members.
  std::vector<std::unordered_map<std::string, size_t>> indexes_;
  Path path_;  // of the innermost open container
  std::string key_;
  std::map<Path, std::set<std::string>> duplicates_;
  std::optional<Error> error_;
  bool done_ = false;  // the root value is complete
};

namespace {

void remap(const Value& from, const Value& to, const Document::Duplicates& src, Document::Duplicates& dst) {
  if (from.is_object()) {
    if (auto it = src.find(storage_of(from)); it != src.end()) dst[storage_of(to)] = it->second;
    auto a = from.begin();
    auto b = to.begin();
    for (; a != from.end(); ++a, ++b) remap(*a, *b, src, dst);
  } else if (from.is_array()) {
    for (size_t i = 0; i < from.size(); ++i) remap(from[i], to[i], src, dst);
  }
}

}  // namespace

std::string with_location(std::string_view message, Location at) {
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

Document::Document(const Document& other) : root_(other.root_), end_(other.end_) {
  if (other.duplicates_) {
    duplicates_ = std::make_shared<Duplicates>();
    remap(other.root_, root_, *other.duplicates_, *duplicates_);
  }
}

Document& Document::operator=(const Document& other) {
  if (this != &other) *this = Document(other);
  return *this;
}

const std::set<std::string>* Document::duplicates_of(const Value& object) const {
  if (!duplicates_ || !object.is_object()) return nullptr;
  auto it = duplicates_->find(storage_of(object));
  return it == duplicates_->end() ? nullptr : &it->second;
}

Result<Document> parse(std::string_view text) {
  // The library's reader takes a NUL byte for the end of the input, which would let anything
  // after one pass unread; JSON text holds none.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    auto before = parse(text.substr(0, nul));
    if (before) return std::unexpected(Error::typed(before->end(), "trailing characters"));
    if (before.error().message() == "EOF while parsing a string") {
      return std::unexpected(Error::typed(before.error().find<Location>() ? *before.error().find<Location>() : Location{},
                                          "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    return before;
  }
  // The library would skip a byte-order mark; JSON text has none.
  if (!text.empty() && static_cast<unsigned char>(text[0]) == 0xEF) {
    return std::unexpected(Error::typed(Location{1, 1}, "expected value"));
  }
  size_t taken = 0;
  Parser parser(text, &taken);
  CountingIterator first{text.data(), &taken};
  CountingIterator last{text.data() + text.size(), &taken};
  bool ok;
  try {
    ok = Value::sax_parse(first, last, &parser, nlohmann::json::input_format_t::json, /*strict=*/true,
                          /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return parser.finish(ok);
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Value::value_t::string: return "string " + text::debug_quoted(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary: return "byte array";
    case Value::value_t::discarded: return "null";
  }
  return "null";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Error unknown_variant(std::string_view value, std::span<const std::string_view> names) {
  if (names.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", value));
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", value, expected));
}

Result<size_t> variant_index(const Value& v, std::span<const std::string_view> names) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "variant identifier"));
  const auto& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == s) return i;
  }
  return std::unexpected(unknown_variant(s, names));
}

namespace detail {

namespace {

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
}

template <class T>
Result<T> integer(const Value& v) {
  constexpr auto name = integer_name<T>();
  auto out_of_range = [&](auto n) {
    return std::unexpected(Error(fmt::format("invalid value: integer `{}`, expected {}", n, name)));
  };
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return out_of_range(u);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return out_of_range(i);
      }
    } else {
      if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return out_of_range(i);
      }
    }
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

template <class T>
Result<T> convert_scalar(const Value& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
    return v.get<double>();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else {
    return integer<T>(v);
  }
}

template Result<bool> convert_scalar<bool>(const Value&);
template Result<std::string> convert_scalar<std::string>(const Value&);
template Result<double> convert_scalar<double>(const Value&);
template Result<Value> convert_scalar<Value>(const Value&);
template Result<int64_t> convert_scalar<int64_t>(const Value&);
template Result<uint64_t> convert_scalar<uint64_t>(const Value&);
template Result<int32_t> convert_scalar<int32_t>(const Value&);
template Result<uint32_t> convert_scalar<uint32_t>(const Value&);
template Result<uint16_t> convert_scalar<uint16_t>(const Value&);
template Result<uint8_t> convert_scalar<uint8_t>(const Value&);

}  // namespace detail

ObjectReader::ObjectReader(const Document& doc) : ObjectReader(doc, doc.root()) {}

ObjectReader::ObjectReader(const Document& doc, const Value& object, std::string_view expected)
    : doc_(doc), object_(&object) {
  if (!object.is_object()) {
    record(invalid_type(object, expected));
    object_ = nullptr;
  }
}

const Value* ObjectReader::find(std::string_view key) {
  if (!ok() || object_ == nullptr) return nullptr;
  if (const auto* dups = doc_.duplicates_of(*object_); dups && dups->count(std::string(key))) {
    record(Error(fmt::format("duplicate field `{}`", key)));
    return nullptr;
  }
  auto it = object_->find(std::string(key));
  return it == object_->end() ? nullptr : &*it;
}

const Value* ObjectReader::member(std::string_view key) {
  const Value* v = find(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

void ObjectReader::known(std::string_view key) { (void)find(key); }

void ObjectReader::record(Error e) {
  if (!error_) error_ = std::move(e);
}

Status ObjectReader::finish() {
  if (error_) return std::unexpected(*error_);
  return {};
}

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

std::string pretty(const Value& v) { return v.dump(2, ' ', false, Value::error_handler_t::replace); }

}  // namespace korvan::json
