#include "config/pem.h"

#include "base/text.h"

namespace korvan::config::pem {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view strip_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\f' ||
                        s.back() == '\v')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view strip(std::string_view s) {
  s = strip_end(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The label of a "-----{marker}{label}-----" line, or nullopt.
std::optional<std::string_view> label_of(std::string_view line, std::string_view marker) {
  line = strip_end(line);
  if (!line.starts_with(marker) || line.size() <= marker.size() + kDashes.size() || !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  return line.substr(marker.size(), line.size() - marker.size() - kDashes.size());
}

}  // namespace

std::optional<std::string_view> Reader::line() {
  if (pos_ >= text_.size()) return std::nullopt;
  size_t nl = text_.find('\n', pos_);
  std::string_view l;
  if (nl == std::string_view::npos) {
    l = text_.substr(pos_);
    pos_ = text_.size();
  } else {
    l = text_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
  }
  return l;
}

Result<std::optional<Item>> Reader::next() {
  std::optional<std::string_view> label;
  while (!label) {
    auto l = line();
    if (!l) return std::optional<Item>();
    label = label_of(*l, kBegin);
  }
  std::string body;
  for (;;) {
    size_t line_start = pos_;
    auto l = line();
    if (!l) return failf("the {} item has no end line", *label);
    if (label_of(*l, kBegin)) {
      pos_ = line_start;  // the next call starts with this item
      return failf("the {} item has no end line", *label);
    }
    if (auto end = label_of(*l, kEnd)) {
      if (*end != *label) return failf("the {} item ends with an end line for {}", *label, *end);
      break;
    }
    body += strip(*l);
  }
  auto der = text::base64_decode(body, text::Base64::Standard);
  if (!der) return fail(std::move(der.error()).context(fmt::format("the {} item is not valid base64", *label)));
  return std::optional<Item>(Item{std::string(*label), std::move(*der)});
}

Result<std::vector<Item>> read_all(std::string_view text) {
  Reader r(text);
  std::vector<Item> items;
  for (;;) {
    KORVAN_TRY(auto item, r.next());
    if (!item) return items;
    items.push_back(std::move(*item));
  }
}

std::string encode(std::string_view label, const std::vector<uint8_t>& der) {
  std::string b64 = text::base64_encode(std::span<const uint8_t>(der.data(), der.size()), text::Base64::Standard);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

}  // namespace korvan::config::pem
