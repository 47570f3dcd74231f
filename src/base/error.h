// The one error type of the agent: a chain of lower-case context phrases, outermost first,
// where any link may also carry a typed value (a refusal) that callers find by type.
//
//   Result<Config> load(const std::filesystem::path& p) {
//     auto text = read_file(p);
//     if (!text) return std::unexpected(std::move(text.error()).context("reading the settings"));
//     ...
//   }
//
//   fmt::format("{}", err)   -> the outermost message only
//   fmt::format("{:#}", err) -> every message of the chain joined by ": "
//   err.report()             -> the "Error: ...\n\nCaused by:\n    ..." form printed by main
//   err.find<approval::Refused>() -> the refusal anywhere in the chain, or nullptr
#pragma once

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace korvan {

class [[nodiscard]] Error {
 public:
  struct Link {
    std::string message;
    std::any value;  // empty, or the typed refusal this link stands for
  };

  explicit Error(std::string message) { links_.push_back(Link{std::move(message), {}}); }

  // An error that carries `value`, found again with find<T>().
  template <class T>
  static Error typed(T value, std::string message) {
    Error e(std::move(message));
    e.links_.front().value = std::move(value);
    return e;
  }

  // The same error with `phrase` as its new outermost message.
  Error context(std::string phrase) && {
    links_.insert(links_.begin(), Link{std::move(phrase), {}});
    return std::move(*this);
  }
  Error context(std::string phrase) const& { return Error(*this).context(std::move(phrase)); }

  // Adds a typed value as the new outermost link.
  template <class T>
  Error context_typed(T value, std::string phrase) && {
    links_.insert(links_.begin(), Link{std::move(phrase), std::any(std::move(value))});
    return std::move(*this);
  }

  const std::string& message() const { return links_.front().message; }
  const std::vector<Link>& chain() const { return links_; }

  // Every message joined by ": ".
  std::string full() const;
  // The standard failure report: "Error: {message}", then for causes a blank line, "Caused by:"
  // and each cause indented (numbered from 0 when there are several). No final line end.
  std::string report() const;

  template <class T>
  const T* find() const {
    for (const auto& link : links_) {
      if (const T* v = std::any_cast<T>(&link.value)) return v;
    }
    return nullptr;
  }
  template <class T>
  bool has() const {
    return find<T>() != nullptr;
  }

 private:
  std::vector<Link> links_;
};

// A value or the Error that stopped it: std::expected, made [[nodiscard]] so that no caller
// drops a failure without saying so. Ignoring one on purpose reads
//   (void)remove_stale_file(path);  // best effort: a left-over file is retried at next start
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An operating-system error: its text is "{strerror} (os error {code})".
struct OsError {
  int code;
};
Error os_error(int code);
// os_error(errno) under the context phrase.
Error errno_error(std::string phrase);
// The "(os error N)" display of a system error code.
std::string os_error_text(int code);

// Adds context to a failed result, passes a success through.
template <class T>
Result<T> with_context(Result<T> result, std::string_view phrase) {
  if (!result) return std::unexpected<Error>(std::move(result.error()).context(std::string(phrase)));
  return result;
}

}  // namespace korvan

#define KORVAN_CONCAT_INNER(a, b) a##b
#define KORVAN_CONCAT(a, b) KORVAN_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result); on failure returns the error from the enclosing function.
#define KORVAN_TRY_STATUS(expr)                                                        \
  do {                                                                                 \
    auto&& korvan_try_result_ = (expr);                                                \
    if (!korvan_try_result_) return std::unexpected(std::move(korvan_try_result_).error()); \
  } while (0)

// Declares `lhs` from a Result, returning the error from the enclosing function on failure.
#define KORVAN_TRY(lhs, expr) KORVAN_TRY_IMPL(KORVAN_CONCAT(korvan_try_, __LINE__), lhs, expr)
#define KORVAN_TRY_IMPL(tmp, lhs, expr)                            \
  auto tmp = (expr);                                               \
  if (!tmp) return std::unexpected(std::move(tmp).error());        \
  lhs = std::move(*tmp)

// The coroutine forms of the two above.
#define KORVAN_CO_TRY_STATUS(expr)                                                          \
  do {                                                                                      \
    auto&& korvan_try_result_ = (expr);                                                     \
    if (!korvan_try_result_) co_return std::unexpected(std::move(korvan_try_result_).error()); \
  } while (0)
#define KORVAN_CO_TRY(lhs, expr) KORVAN_CO_TRY_IMPL(KORVAN_CONCAT(korvan_try_, __LINE__), lhs, expr)
#define KORVAN_CO_TRY_IMPL(tmp, lhs, expr)                           \
  auto tmp = (expr);                                                 \
  if (!tmp) co_return std::unexpected(std::move(tmp).error());       \
  lhs = std::move(*tmp)

template <>
struct fmt::formatter<korvan::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const korvan::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.message());
  }
};
