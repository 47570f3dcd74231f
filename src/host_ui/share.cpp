#include "host_ui/share.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "host_ui/status.h"
#include "update/transport.h"
#include "update/url.h"

namespace korvan::host_ui::share {

namespace transport = update::transport;

namespace {

std::optional<std::string> g_test_ca;
Clock* g_test_clock = nullptr;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The charset parameter of a Content-Type value, unquoted; none when absent.
std::optional<std::string> charset_of(std::string_view content_type) {
  size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view param = content_type.substr(at);
    param = param.substr(0, param.find(';'));
    param = text::trim(param);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(text::trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = text::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// `bytes` in `charset` as UTF-8, each sequence iconv cannot read replaced by U+FFFD; none when
// iconv does not know the charset.
std::optional<std::string> convert(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    const size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement, then on from the next byte.
    out.append(kReplacement);
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buf;
  size_t o_left = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<size_t>(o - buf));
  ::iconv_close(cd);
  return text::lossy_utf8(out);
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string status_text(long status) {
  const std::string_view reason = reason_phrase(status);
  return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

}  // namespace

Result<ErrorResponse> ErrorResponse::from_json(std::string_view text) {
  KORVAN_TRY(json::Document doc, json::parse(text));
  json::ObjectReader r(doc, doc.root(), "struct ErrorResponse");
  ErrorResponse e;
  e.error = r.required<std::string>("error").value_or("");
  KORVAN_TRY_STATUS(r.finish());
  return e;
}

std::string request_body(std::string_view role, std::string_view approved_by) {
  json::Value v = json::Value::object();
  v["adminApproved"] = true;
  v["approvedBy"] = std::string(approved_by);
  v["role"] = std::string(role);
  return json::compact(v);
}

Result<protocol::ShareInfo> read_minted(std::string_view text) {
  auto read = [&]() -> Result<protocol::ShareInfo> {
    KORVAN_TRY(json::Document doc, json::parse(text));
    json::ObjectReader r(doc, doc.root(), "struct MintResponse");
    protocol::ShareInfo info;
    info.code = r.required<std::string>("code").value_or("");
    info.role = r.required<std::string>("role").value_or("");
    info.expires_at = r.required<int64_t>("expiresAt").value_or(0);
    info.hostname = r.optional<std::string>("hostname").value_or("");
    info.redeem_url = r.optional<std::string>("redeemUrl");
    info.access_seconds = r.optional<int64_t>("accessExpiresInSeconds");
    KORVAN_TRY_STATUS(r.finish());
    return info;
  };
  auto info = read();
  if (!info) return std::unexpected(std::move(info.error()).context("reading the share code"));
  return info;
}

std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type) {
  struct Bom {
    std::string_view mark;
    const char* charset;
  };
  static constexpr Bom kBoms[] = {{"\xEF\xBB\xBF", "UTF-8"}, {"\xFE\xFF", "UTF-16BE"}, {"\xFF\xFE", "UTF-16LE"}};
  for (const auto& bom : kBoms) {
    if (!bytes.starts_with(bom.mark)) continue;
    bytes.remove_prefix(bom.mark.size());
    if (std::string_view(bom.charset) == "UTF-8") return text::lossy_utf8(bytes);
    if (auto text = convert(bytes, bom.charset)) return *text;
  }
  if (content_type) {
    if (auto charset = charset_of(*content_type)) {
      const std::string name = lower(*charset);
      if (name != "utf-8" && name != "utf8") {
        if (auto text = convert(bytes, *charset)) return *text;
      }
    }
  }
  return text::lossy_utf8(bytes);
}

async::Task<Result<protocol::ShareInfo>> mint(ShareCredentials credentials, std::string role, std::string approver) {
  std::string_view address = credentials.base_url;
  while (address.ends_with('/')) address.remove_suffix(1);
  const std::string target_text = fmt::format("{}/api/v1/agent/invites", address);

  auto base = transport::check_base_url(credentials.base_url);
  if (!base) co_return std::unexpected(Error(base.error().message()));
  auto target = update::url::parse(target_text);
  if (!target) co_return std::unexpected(Error(target.error().message()));

  transport::ClientOptions options;
  options.timeout = kMintTime;
  options.ca_pem = g_test_ca;
  options.clock = g_test_clock;
  transport::Client client(options, transport::redirect_policy(*base));

  transport::Request request;
  request.method = "POST";
  request.url = std::move(*target);
  request.add_header("X-Quillmar-Agent-Id", credentials.agent_id);
  request.add_header("X-Quillmar-Agent-Secret", credentials.agent_secret,
                     transport::Sensitive::FirstRequestOnly);
  request.add_header("Content-Type", "application/json");
  request.body = request_body(role, approver);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()).context("reaching the server to create a share code"));

  const long status = sent->status();
  const std::optional<std::string> content_type = sent->header("Content-Type");
  auto raw = co_await transport::read_body(std::move(*sent), kAnswerCap);
  std::string body;
  if (raw) {
    body = decode_body(*raw, content_type);
  } else if (raw.error().kind == transport::BodyError::Kind::TooLarge) {
    co_return std::unexpected(Error(fmt::format("the answer is larger than {} bytes", kAnswerCap))
                                  .context("reading the share code"));
  }
  // A body that failed part-way counts as an empty one.

  if (status < 200 || status > 299) {
    auto refused = ErrorResponse::from_json(body);
    if (refused) co_return std::unexpected(Error(text::printable(refused->error, kServerTextChars)));
    co_return std::unexpected(Error(fmt::format("the server answered {}", status_text(status))));
  }
  co_return read_minted(body);
}

namespace testing {
ScopedShareServer::ScopedShareServer(std::string ca_pem, Clock* clock) {
  g_test_ca = std::move(ca_pem);
  g_test_clock = clock;
}
ScopedShareServer::~ScopedShareServer() {
  g_test_ca.reset();
  g_test_clock = nullptr;
}
}  // namespace testing

}  // namespace korvan::host_ui::share
