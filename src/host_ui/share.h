// Share codes: the management server makes a code for this computer that somebody elsewhere
// redeems for remote access with a role. The service asks for one over HTTPS on the update
// address with the agent's own credentials, for an administrator at this computer.
//
//   auto info = co_await share::mint(*credentials, "support", "an administrator (uid 0)");
//   if (!info) spdlog::warn("Could not create a share code: {}", info.error().full());
//
// Nothing here is kept between calls; each mint makes its own client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "base/clock.h"
#include "base/error.h"
#include "host_ui/protocol.h"

namespace korvan::host_ui {
struct ShareCredentials;
}  // namespace korvan::host_ui

namespace korvan::host_ui::share {

// The whole exchange, from connecting until the answer's body has been read.
inline constexpr std::chrono::seconds kMintTime{15};
// The largest answer read.
inline constexpr size_t kAnswerCap = 262144;
// The longest server "error" text passed on, in characters.
inline constexpr size_t kServerTextChars = 200;

// The server's answer to a refused request.
struct ErrorResponse {
  std::string error;
  static Result<ErrorResponse> from_json(std::string_view text);
};

// {"adminApproved":true,"approvedBy":...,"role":...}, compact.
std::string request_body(std::string_view role, std::string_view approved_by);

// The share record of a successful answer; failures carry the context "reading the share code".
Result<protocol::ShareInfo> read_minted(std::string_view text);

// The answer's bytes as text: a byte-order mark first, then the charset of `content_type`
// (UTF-8 when it names none or one iconv does not know); invalid sequences are replaced.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

// One exchange with the server: POST "{update address without trailing /}/api/v1/agent/invites"
// with the agent headers and request_body, kMintTime for all of it, redirects under the update
// address's rule (the secret header only to the first host). A failure is the whole chain of
// texts for the person asking.
async::Task<Result<protocol::ShareInfo>> mint(ShareCredentials credentials, std::string role, std::string approver);

namespace testing {
// While alive, mint trusts only `ca_pem` and times its exchange on `clock`. Not nestable.
class ScopedShareServer {
 public:
  ScopedShareServer(std::string ca_pem, Clock* clock);
  ~ScopedShareServer();
  ScopedShareServer(const ScopedShareServer&) = delete;
  ScopedShareServer& operator=(const ScopedShareServer&) = delete;
};
}  // namespace testing

}  // namespace korvan::host_ui::share
