// The checks and the HTTP client through which every call on the update address is made: the
// update check and downloads, share codes, joining with a code and phone claims.
//
// The update address is the server the agent asks for updates. check_base_url decides whether a
// configured address may be used at all; join_path turns a server-relative path into a URL that
// cannot leave that server; redirects are followed by hand, at most three, and only to the same
// host over https (or the address's own scheme); read_body never holds more than its cap.
//
//   auto base = transport::check_base_url(config.update_url);        // refusal: its sentence
//   auto url = transport::join_path(*base, "/api/v1/agent/update");
//   transport::Client client({.timeout = 600s}, transport::redirect_policy(*base));
//   transport::Request req{.url = *url};   // a named variable: g++ 12 mishandles a temporary
//                                           // built inside a co_await expression
//   req.add_header("X-Quillmar-Agent-Secret", secret, transport::Sensitive::FirstRequestOnly);
//   auto response = co_await client.send(std::move(req));
//   auto body = co_await transport::read_body(std::move(*response), 64 * 1024);
//
// Refusals are plain sentences for logs and terminals, as the messages of the returned errors;
// callers wrap them in their own context. Nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "update/keys.h"
#include "update/url.h"

namespace korvan::update::transport {

// The most redirects one request follows.
inline constexpr size_t kMaxRedirects = 3;

// Whether the URL's host is exactly the IPv4 address 127.0.0.1, the domain "localhost" or the
// IPv6 address ::1 (other addresses of 127.0.0.0/8 are not loopback here).
bool is_loopback(const url::Url& url);

// Checks the configured address (trimmed of white space first). Accepts https, or http to a
// loopback host; refuses a user name or password, any query or fragment (even a bare "?" or
// "#"), and every other scheme. The accepted value is the parsed, normalised URL; it may carry
// a path, which then prefixes every joined path. The refusal's message is its sentence, which
// begins with the address as shown (cleaned, at most 100 characters) in double quotes.
Result<url::Url> check_base_url(std::string_view address);

// The checked address followed by `path` (server-relative, beginning with "/"): the address's
// trailing "/" characters are dropped first. Refused when the path is empty, does not make a
// URL, or leads to another origin (a path beginning with "@" or ":" does).
Result<url::Url> join_path(const url::Url& base, std::string_view path);

// Whether a redirect to `target` may be followed: the same host as the configured address (the
// port is not compared), over https or over the address's own scheme.
bool redirect_allowed(const url::Url& base, const url::Url& target);

// The redirect rule installed in every client that talks to the update address. Keeps its own
// copy of the address; always judges against it, never against the previous hop.
class RedirectPolicy {
 public:
  explicit RedirectPolicy(url::Url base) : base_(std::move(base)) {}
  // `requested`: the URLs requested so far in the chain, the first request included. Fails with
  // "more than 3 redirects", or "refusing a redirect to {target}: the update server may only
  // redirect to itself over HTTPS".
  Status check(const std::vector<url::Url>& requested, const url::Url& target) const;
  const url::Url& base() const { return base_; }

 private:
  url::Url base_;
};
RedirectPolicy redirect_policy(const url::Url& base);

// ---- Report values sent along with the update check ----

struct ReportPair {
  std::string name;   // "trust", "keys", "last" or "authenticode"
  std::string value;  // already reduced by report_value
  bool operator==(const ReportPair&) const = default;
};

// At most the first 200 characters, each kept when it is an ASCII letter or digit or one of
// "+,-.:_", else written "_". ASCII, at most 200 bytes.
std::string report_value(std::string_view text);
// "name:shortfingerprint" per key, joined with ",", reduced by report_value.
std::string keys_value(const std::vector<keys::ReleaseKey>& keys);
// trust=enforcing, keys=..., then last and authenticode when given and not empty once reduced.
std::vector<ReportPair> report_params(const std::vector<keys::ReleaseKey>& keys,
                                      const std::optional<std::string>& last,
                                      const std::optional<std::string>& authenticode);

// ---- HTTP ----

// Yes: never sent to a host other than the first request's. FirstRequestOnly: sent with the
// first request only, never on a redirected hop; the agent's secret always goes this way, since
// redirects are followed only to the same host, where Yes would still send it on.
enum class Sensitive { No, Yes, FirstRequestOnly };

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  url::Url url;
  struct Header {
    std::string name;
    std::string value;
    Sensitive sensitive = Sensitive::No;
  };
  std::vector<Header> headers;
  std::string body;  // sent with POST

  void add_header(std::string name, std::string value, Sensitive sensitive = Sensitive::No) {
    headers.push_back({std::move(name), std::move(value), sensitive});
  }
};

struct ClientOptions {
  // The whole request, every redirect hop and the body read included, measured on `clock`.
  std::chrono::milliseconds timeout{600'000};
  // Refuse servers that do not speak TLS 1.3.
  bool tls13_floor = false;
  // When set, the only roots trusted (PEM), in place of the system's.
  std::optional<std::string> ca_pem;
  Clock* clock = nullptr;  // real_clock() when null
};

namespace detail {
struct Transfer;
struct TransferThreads;
}  // namespace detail

// A response whose status and headers have arrived; the body is read from it as a stream and
// none of it is taken in before the first next_chunk (so a body refused for its declared length
// is never read). Dropping it ends the transfer. Move-only; used by one task at a time.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // The value of the first header of that name (any letter case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The declared Content-Length, or none when it is absent or not a number.
  std::optional<uint64_t> content_length() const;
  // The URL that gave this response (after redirects).
  const url::Url& url() const { return url_; }

  // The next piece of the body; none at its end; an error text (the client's description, cleaned)
  // when the read failed or the deadline passed.
  async::Task<std::expected<std::optional<std::string>, std::string>> next_chunk();

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Transfer> transfer, url::Url url);
  std::shared_ptr<detail::Transfer> transfer_;
  url::Url url_;
};

// An HTTP client for the update address on libcurl. Redirects are followed by hand under the
// policy (curl's own following is off); sensitive headers go only to the first request's host.
// Thread-safe; each send runs its transfer on a thread of its own. When the client and its
// copies are gone, the transfers they started are stopped and their threads joined: none runs on
// into the end of the process.
class Client {
 public:
  Client(ClientOptions options, RedirectPolicy policy);

  // Sends the request and returns once the final response's headers have arrived. Fails with a
  // header that holds a control character (before anything is sent), a refused redirect, a
  // failed transfer or the time-out.
  async::Task<Result<Response>> send(Request request);

 private:
  ClientOptions options_;
  RedirectPolicy policy_;
  std::shared_ptr<detail::TransferThreads> threads_;
};

// Why read_body gave no body.
struct BodyError {
  enum class Kind { TooLarge, Failed };
  Kind kind;
  std::string text;  // Failed: the client's description of the failed read
  static BodyError too_large() { return {Kind::TooLarge, {}}; }
  static BodyError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

// The whole body, at most `cap` bytes: a declared length over the cap is refused before any of
// the body is read, and a body that grows past it is dropped as soon as it does. Never a partial
// body. With `reserve`, the body is built in one buffer of that capacity from the start (a
// download of a known size is then never held twice while it is joined).
async::Task<std::expected<std::string, BodyError>> read_body(Response response, size_t cap, size_t reserve = 0);

}  // namespace korvan::update::transport
