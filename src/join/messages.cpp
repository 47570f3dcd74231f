#include "join/messages.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "update/release.h"
#include "update/transport.h"

namespace korvan::join {

namespace {
std::optional<std::string> g_test_ca;
Clock* g_test_clock = nullptr;

constexpr std::string_view kTimedOut = "the request took longer than";
}  // namespace

testing::ScopedExchange::ScopedExchange(std::string ca_pem, Clock* clock) {
  g_test_ca = std::move(ca_pem);
  g_test_clock = clock;
}

testing::ScopedExchange::~ScopedExchange() {
  g_test_ca.reset();
  g_test_clock = nullptr;
}

std::string JoinRequest::to_json() const {
  json::Value v = json::Value::object();
  v["code"] = code;
  v["agentId"] = agent_id;
  v["hostname"] = hostname;
  v["key"] = key;
  v["needCertificate"] = need_certificate;
  return json::compact(v);
}

std::string CompleteRequest::to_json() const {
  json::Value v = json::Value::object();
  v["pollSecret"] = poll_secret;
  v["agentId"] = agent_id;
  v["key"] = key;
  v["needCertificate"] = need_certificate;
  return json::compact(v);
}

Result<JoinAnswer> JoinAnswer::from_json(std::string_view body) {
  KORVAN_TRY(json::Document doc, json::parse(body));
  json::ObjectReader r(doc);
  JoinAnswer a;
  a.pairing_token = r.required<std::string>("pairingToken").value_or("");
  a.ca_certificates = r.required<std::string>("caCertificates").value_or("");
  a.certificate = r.optional<std::string>("certificate");
  a.account = r.optional<std::string>("account");
  a.expires_at = r.optional<std::string>("expiresAt");
  KORVAN_TRY_STATUS(r.finish());
  return a;
}

Result<AnyJson> AnyJson::from_json(std::string_view body) {
  KORVAN_TRY_STATUS(json::parse(body));
  return AnyJson{};
}

JoinError answer_unreadable(std::string_view what, const Error& reading) {
  std::string description = reading.message();
  if (const auto* at = reading.find<json::Location>()) description = json::with_location(description, *at);
  return JoinError::bad_answer(
      fmt::format("it is not what {} looks like ({})", what, update::release::printable(description, 200)));
}

async::Task<JoinResult<std::string>> post_raw(update::url::Url base, std::string path,
                                               std::chrono::milliseconds time_out, std::string json_body) {
  namespace transport = update::transport;
  const std::string host = shown_host(base);
  auto target = transport::join_path(base, path);
  if (!target) co_return failed(JoinError::bad_address(target.error().message()));

  transport::ClientOptions options;
  options.timeout = time_out;
  options.tls13_floor = true;
  options.ca_pem = g_test_ca;
  options.clock = g_test_clock;
  transport::Client client(options, transport::redirect_policy(base));

  transport::Request request;
  request.method = "POST";
  request.url = std::move(*target);
  request.add_header("Content-Type", "application/json");
  request.body = std::move(json_body);
  auto sent = co_await client.send(std::move(request));
  if (!sent) {
    const bool timed_out = sent.error().chain().back().message.starts_with(kTimedOut);
    co_return failed(JoinError::unreachable(host, reason_of(sent.error(), timed_out, time_out)));
  }
  const long status = sent->status();
  auto body = co_await transport::read_body(std::move(*sent), kAnswerCap);
  if (!body) {
    if (body.error().kind == transport::BodyError::Kind::TooLarge) {
      co_return failed(JoinError::bad_answer(fmt::format("it is larger than {} bytes", kAnswerCap)));
    }
    const std::string& text = body.error().text;
    const std::string reason = text.starts_with(kTimedOut)
                                   ? reason_of(Error(text), true, time_out)
                                   : update::release::printable(text, 300);
    co_return failed(JoinError::unreachable(host, reason));
  }
  if (status < 200 || status > 299) {
    co_return failed(refusal(static_cast<uint16_t>(std::clamp<long>(status, 0, 65535)), *body, host));
  }
  co_return std::move(*body);
}

}  // namespace korvan::join
