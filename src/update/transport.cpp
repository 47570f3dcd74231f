#include "update/transport.h"

// g++ 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly once it
// inlines the kit's waits into this file's coroutines, and warns about a mismatch that is not
// there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "async/detail/wait.h"
#include "async/runtime.h"
#include "base/text.h"
#include "update/curl_lib.h"
#include "update/release.h"

namespace korvan::update::transport {

// ---- Addresses ----

bool is_loopback(const url::Url& u) {
  if (!u.host) return false;
  const url::Host& h = *u.host;
  switch (h.kind) {
    case url::Host::Kind::Ipv4:
      return h.ipv4 == 0x7F000001u;
    case url::Host::Kind::Domain:
      return h.domain == "localhost";
    case url::Host::Kind::Ipv6:
      return h.ipv6 == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    default:
      return false;
  }
}

Result<url::Url> check_base_url(std::string_view address) {
  const std::string_view trimmed = text::trim(address);
  const std::string shown = text::debug_quoted(release::printable(trimmed, 100));
  auto parsed = url::parse(trimmed);
  if (!parsed) return failf("{} is not a URL: {}", shown, parsed.error().message());
  const url::Url& u = *parsed;
  if (!u.username.empty() || !u.password.empty()) {
    return failf("{} carries a user name or password, which the update address never needs", shown);
  }
  if (u.query || u.fragment) {
    return failf("{} has a query or fragment; the update address is a server, nothing more", shown);
  }
  if (u.scheme == "https") return parsed;
  if (u.scheme == "http") {
    if (is_loopback(u)) return parsed;
    return failf(
        "{} is plain HTTP, and the agent's secret would cross the network unencrypted; use https:// (plain http:// "
        "is accepted only for 127.0.0.1, localhost and [::1])",
        shown);
  }
  return failf("{} uses {}:, not https:", shown, u.scheme);
}

Result<url::Url> join_path(const url::Url& base, std::string_view path) {
  if (path.empty()) return fail("the offer names no download path");
  std::string joined = base.href();
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += path;
  const std::string shown = text::debug_quoted(release::printable(path, 80));
  auto parsed = url::parse(joined);
  if (!parsed) return failf("the download path {} does not make a URL: {}", shown, parsed.error().message());
  if (!parsed->same_origin(base)) return failf("the download path {} leads off the update server", shown);
  return parsed;
}

bool redirect_allowed(const url::Url& base, const url::Url& target) {
  if (base.host != target.host) return false;
  return target.scheme == "https" || target.scheme == base.scheme;
}

Status RedirectPolicy::check(const std::vector<url::Url>& requested, const url::Url& target) const {
  if (requested.size() > kMaxRedirects) return failf("more than {} redirects", kMaxRedirects);
  if (redirect_allowed(base_, target)) return {};
  return failf("refusing a redirect to {}: the update server may only redirect to itself over HTTPS",
               release::printable(target.href(), 100));
}

RedirectPolicy redirect_policy(const url::Url& base) { return RedirectPolicy(base); }

// ---- Report values ----

std::string report_value(std::string_view input) {
  // Characters, not bytes: each UTF-8 sequence (invalid bytes one by one) counts once.
  const std::string valid = text::lossy_utf8(input);
  std::string out;
  size_t count = 0;
  for (size_t i = 0; i < valid.size() && count < 200; ++count) {
    const auto c = static_cast<unsigned char>(valid[i]);
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '+' || c == ',' || c == '-' || c == '.' || c == ':' || c == '_');
    out += keep ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

std::string keys_value(const std::vector<keys::ReleaseKey>& keys) {
  std::string joined;
  for (const auto& key : keys) {
    std::string fingerprint = keys::fingerprint(key);
    std::string_view short_fp = fingerprint;
    if (short_fp.starts_with("SHA256:")) short_fp.remove_prefix(7);
    if (!joined.empty()) joined += ',';
    joined += key.name + ":" + std::string(short_fp.substr(0, 8));
  }
  return report_value(joined);
}

std::vector<ReportPair> report_params(const std::vector<keys::ReleaseKey>& keys,
                                      const std::optional<std::string>& last,
                                      const std::optional<std::string>& authenticode) {
  std::vector<ReportPair> out{{"trust", "enforcing"}, {"keys", keys_value(keys)}};
  if (last) {
    if (std::string v = report_value(*last); !v.empty()) out.push_back({"last", std::move(v)});
  }
  if (authenticode) {
    if (std::string v = report_value(*authenticode); !v.empty()) out.push_back({"authenticode", std::move(v)});
  }
  return out;
}

// ---- HTTP transfers ----

namespace detail {

// One transfer, shared by the thread that runs curl and the task that reads the response. The
// thread never waits for the reader without looking at `cancelled` and the deadline every
// 50 ms, so a reader that goes away (or a runtime torn down) never leaves it stuck.
struct Transfer {
  std::mutex mu;
  std::condition_variable room;  // the curl thread waits here while the buffer is full
  async::detail::WaitList readable;

  // Set by the curl thread.
  bool headers_done = false;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool finished = false;
  std::optional<std::string> error;
  // Set by the reader: it has asked for the body (until then none of it is taken in), and it
  // has gone.
  bool reading = false;
  bool cancelled = false;

  Clock* clock = nullptr;
  Clock::SteadyPoint deadline;
  std::chrono::milliseconds timeout{0};

  bool past_deadline() const { return clock->steady_now() >= deadline; }
  std::string timed_out() const {
    return fmt::format("the request took longer than {}", text::debug_duration(timeout));
  }
};

// The threads of a client's transfers. A thread is joined by the next send once its transfer
// has finished, and every one left is stopped and joined when the client goes.
struct TransferThreads {
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Transfer>, std::thread>> running;

  void start(std::shared_ptr<Transfer> transfer, std::function<void()> run) {
    std::lock_guard lock(mu);
    join_finished();
    running.emplace_back(std::move(transfer), std::thread(std::move(run)));
  }

  ~TransferThreads() {
    for (auto& [transfer, thread] : running) {
      {
        std::lock_guard lock(transfer->mu);
        transfer->cancelled = true;
        transfer->room.notify_all();
      }
      thread.join();
    }
  }

 private:
  // A finished transfer's thread has nothing left to do but return. Called under `mu`.
  void join_finished() {
    std::erase_if(running, [](auto& entry) {
      {
        std::lock_guard lock(entry.first->mu);
        if (!entry.first->finished) return false;
      }
      entry.second.join();
      return true;
    });
  }
};

}  // namespace detail

namespace {

// The reader lets the curl thread run this far ahead.
constexpr size_t kMaxBuffered = 256 * 1024;

// The loaded library. Only reached from a transfer, which loads it first (run_transfer).
const CurlLib& curl() { return **curl_lib(); }

struct CurlFree {
  void operator()(CURL* c) const { curl().easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};

// Under t.mu; the reader is woken once `wakes` goes, after the lock: a transfer's thread
// preempted while holding the lock would otherwise keep the io thread, which takes it to read,
// waiting.
void wake_reader(detail::Transfer& t, async::detail::Wakes& wakes) { t.readable.wake_all_later(wakes); }

struct WriteContext {
  detail::Transfer* transfer;
  CURL* curl;
};

// Marks the headers as complete once the final (not 1xx) status is known; called under the lock.
void settle_headers(detail::Transfer& t, CURL* curl, async::detail::Wakes& wakes) {
  if (t.headers_done) return;
  long code = 0;
  transport::curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200) {
    t.status = code;
    t.headers_done = true;
    wake_reader(t, wakes);
  }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ctx = *static_cast<WriteContext*>(user);
  auto& t = *ctx.transfer;
  const size_t n = size * count;
  std::string_view line(data, n);
  async::detail::Wakes wakes;
  std::lock_guard lock(t.mu);
  if (t.cancelled) return 0;
  if (line.starts_with("HTTP/")) {
    // A new header block (after an interim 1xx answer): start over.
    t.headers.clear();
    return n;
  }
  std::string_view trimmed = text::trim_ascii(line);
  if (trimmed.empty()) {
    // The end of a block: the last one when its status is final.
    settle_headers(t, ctx.curl, wakes);
    return n;
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    t.headers.emplace_back(text::ascii_lower(trimmed.substr(0, colon)),
                           std::string(text::trim_ascii(trimmed.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ctx = *static_cast<WriteContext*>(user);
  auto& t = *ctx.transfer;
  const size_t n = size * count;
  {
    // The reader waiting for the headers is woken before this waits for it to start reading.
    async::detail::Wakes wakes;
    std::lock_guard lock(t.mu);
    settle_headers(t, ctx.curl, wakes);
  }
  async::detail::Wakes wakes;
  std::unique_lock lock(t.mu);
  while ((!t.reading || t.buffered >= kMaxBuffered) && !t.cancelled) {
    if (t.past_deadline()) {
      if (!t.error) t.error = t.timed_out();
      return 0;
    }
    t.room.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (t.cancelled) return 0;
  t.chunks.emplace_back(data, n);
  t.buffered += n;
  wake_reader(t, wakes);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<detail::Transfer*>(user);
  std::lock_guard lock(t.mu);
  if (t.cancelled) return 1;
  if (t.past_deadline()) {
    if (!t.error) t.error = t.timed_out();
    return 1;
  }
  return 0;
}

// Runs one request on the calling thread until it ends, feeding `t`.
void run_transfer(const std::shared_ptr<detail::Transfer>& transfer, const Request& request,
                  const ClientOptions& options) {
  detail::Transfer& t = *transfer;
  if (auto lib = curl_lib(); !lib) {
    async::detail::Wakes wakes;
    std::lock_guard lock(t.mu);
    if (!t.error) t.error = lib.error().message();
    t.finished = true;
    wake_reader(t, wakes);
    return;
  }
  std::unique_ptr<CURL, CurlFree> curl(transport::curl().easy_init());
  std::unique_ptr<curl_slist, SlistFree> headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  WriteContext ctx{&t, curl.get()};
  CURLcode rc = CURLE_FAILED_INIT;
  const CurlLib& lib = transport::curl();
  if (curl) {
    CURL* c = curl.get();
    const std::string href = request.url.href();
    lib.easy_setopt(c, CURLOPT_URL, href.c_str());
    lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    lib.easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
    lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    lib.easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
    lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    lib.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    if (options.tls13_floor) lib.easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
    curl_blob ca{};
    if (options.ca_pem) {
      ca.data = const_cast<char*>(options.ca_pem->data());
      ca.len = options.ca_pem->size();
      ca.flags = CURL_BLOB_COPY;
      lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
    }
    for (const auto& h : request.headers) {
      const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      headers.reset(lib.slist_append(headers.release(), line.c_str()));
    }
    if (request.method == "POST") {
      lib.easy_setopt(c, CURLOPT_POST, 1L);
      lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      lib.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    rc = lib.easy_perform(c);
  }
  {
    async::detail::Wakes wakes;
    std::lock_guard lock(t.mu);
    if (curl) settle_headers(t, curl.get(), wakes);
    if (rc != CURLE_OK && !t.error) {
      std::string why = errbuf[0] != '\0' ? fmt::format("{}: {}", lib.easy_strerror(rc), errbuf)
                                           : std::string(lib.easy_strerror(rc));
      t.error = release::printable(text::trim_ascii(why), 200);
    }
  }
  // Released before the transfer counts as finished, so that joining a finished transfer's
  // thread never waits for curl to close its connection.
  curl.reset();
  headers.reset();
  async::detail::Wakes wakes;
  std::lock_guard lock(t.mu);
  t.finished = true;
  wake_reader(t, wakes);
}

bool control_free(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Response::Response(std::shared_ptr<detail::Transfer> transfer, url::Url url)
    : transfer_(std::move(transfer)), url_(std::move(url)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    Response dropped(std::move(*this));  // ends the transfer this one held
    transfer_ = std::move(other.transfer_);
    url_ = std::move(other.url_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_) return;
  std::lock_guard lock(transfer_->mu);
  transfer_->cancelled = true;
  transfer_->chunks.clear();
  transfer_->buffered = 0;
  transfer_->room.notify_all();
}

long Response::status() const {
  std::lock_guard lock(transfer_->mu);
  return transfer_->status;
}

std::optional<std::string> Response::header(std::string_view name) const {
  const std::string lower = text::ascii_lower(name);
  std::lock_guard lock(transfer_->mu);
  for (const auto& [n, v] : transfer_->headers) {
    if (n == lower) return v;
  }
  return std::nullopt;
}

std::optional<uint64_t> Response::content_length() const {
  auto value = header("content-length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

async::Task<std::expected<std::optional<std::string>, std::string>> Response::next_chunk() {
  detail::Transfer* t = transfer_.get();
  {
    std::lock_guard lock(t->mu);
    if (!t->reading) {
      t->reading = true;
      t->room.notify_all();
    }
  }
  co_await async::detail::wait_on(t->mu, t->readable, [t] { return !t->chunks.empty() || t->finished; });
  std::lock_guard lock(t->mu);
  if (!t->chunks.empty()) {
    std::string chunk = std::move(t->chunks.front());
    t->chunks.pop_front();
    t->buffered -= chunk.size();
    t->room.notify_all();
    co_return std::optional<std::string>(std::move(chunk));
  }
  if (t->error) co_return std::unexpected(*t->error);
  co_return std::optional<std::string>();
}

Client::Client(ClientOptions options, RedirectPolicy policy)
    : options_(std::move(options)),
      policy_(std::move(policy)),
      threads_(std::make_shared<detail::TransferThreads>()) {
  if (options_.clock == nullptr) options_.clock = &real_clock();
}

async::Task<Result<Response>> Client::send(Request request) {
  for (const auto& h : request.headers) {
    if (!token(h.name)) co_return failf("the header name {} is not a token", text::debug_quoted(h.name));
    if (!control_free(h.value)) {
      co_return failf("the value of the header {} holds a control character; it is not sent", h.name);
    }
  }
  if (request.method != "GET" && request.method != "POST") co_return failf("unsupported method {}", request.method);

  const Clock::SteadyPoint deadline = options_.clock->steady_now() + options_.timeout;
  const std::optional<url::Host> first_host = request.url.host;
  std::vector<url::Url> requested{request.url};
  for (;;) {
    auto transfer = std::make_shared<detail::Transfer>();
    transfer->clock = options_.clock;
    transfer->deadline = deadline;
    transfer->timeout = options_.timeout;
    // A thread of its own rather than the blocking pool: the thread may wait on a slow server
    // until the deadline, and a pool being shut down waits for its jobs. Starting it is the
    // pool's work, though: a start joins the threads of finished transfers, which may still be
    // closing their connections. Named, not temporaries of the co_await (g++ 12 destroys those
    // twice).
    auto start_job = [threads = threads_, transfer, request, options = options_] {
      threads->start(transfer, [transfer, request, options] {
        async::set_thread_name("korvan-transfer");
        run_transfer(transfer, request, options);
      });
    };
    auto starting = async::blocking(std::move(start_job));
    co_await std::move(starting);
    Response response(transfer, request.url);
    {
      detail::Transfer* t = transfer.get();
      co_await async::detail::wait_on(t->mu, t->readable, [t] { return t->headers_done || t->finished; });
    }
    {
      std::lock_guard lock(transfer->mu);
      if (!transfer->headers_done) {
        co_return fail(transfer->error.value_or("the server closed the connection without answering"));
      }
    }
    if (!is_redirect(response.status())) co_return std::move(response);
    auto location = response.header("location");
    if (!location) co_return std::move(response);
    auto target = url::parse(*location, &request.url);
    if (!target) {
      co_return failf("the redirect target {} is not a URL: {}", text::debug_quoted(release::printable(*location, 100)),
                      target.error().message());
    }
    KORVAN_CO_TRY_STATUS(policy_.check(requested, *target));
    const long status = response.status();
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
    std::erase_if(request.headers, [&](const Request::Header& h) {
      return h.sensitive == Sensitive::FirstRequestOnly || (h.sensitive == Sensitive::Yes && target->host != first_host);
    });
    request.url = *target;
    requested.push_back(*target);
  }
}

async::Task<std::expected<std::string, BodyError>> read_body(Response response, size_t cap, size_t reserve) {
  const std::optional<uint64_t> declared = response.content_length();
  if (declared && *declared > cap) co_return std::unexpected(BodyError::too_large());
  // With a declared length the body goes straight into a buffer of that size. Without one the
  // pieces are kept as they come and joined at the end, so a flood holds at most the cap (a
  // buffer grown by doubling would hold half the cap again while it moves).
  std::string body;
  const bool direct = declared.has_value() || reserve > 0;
  if (declared) {
    body.reserve(static_cast<size_t>(*declared));
  } else if (reserve > 0) {
    body.reserve(std::min(reserve, cap));
  }
  std::vector<std::string> pieces;
  size_t total = 0;
  for (;;) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return std::unexpected(BodyError::failed(std::move(chunk.error())));
    if (!*chunk) break;
    std::string& piece = **chunk;
    if (total + piece.size() > cap) co_return std::unexpected(BodyError::too_large());
    total += piece.size();
    if (direct) {
      body += piece;
    } else {
      pieces.push_back(std::move(piece));
    }
  }
  if (!direct) {
    if (pieces.size() == 1) co_return std::move(pieces.front());
    body.reserve(total);
    for (auto& piece : pieces) {
      body += piece;
      std::string().swap(piece);
    }
  }
  co_return body;
}

}  // namespace korvan::update::transport
