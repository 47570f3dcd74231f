#include "update/updater.h"

#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "async/time.h"
#include "base/text.h"
#include "build_config.h"
#include "config/config.h"
#include "layout/layout.h"
#include "update/files.h"
#include "update/memory.h"
#include "update/record.h"

namespace korvan::update {

using release::Refusal;
using release::Version;
namespace fs = std::filesystem;

namespace {

// The status code with its standard reason phrase: "404 Not Found".
std::string status_text(long status) {
  const char* reason = "";
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Payload Too Large"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  if (*reason == '\0') return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

// `job` on the blocking pool; a job the pool dropped (it is shutting down) is an "io" refusal. The
// job owns what it uses: it runs to its end even when the awaiting task is cancelled.
template <class Job>
async::Task<std::invoke_result_t<Job>> off_io_thread(Job job) {
  try {
    co_return co_await async::blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(Refusal(Refusal::Io, e.what()));
  }
}

// A header value that would split the request or be cut at a NUL.
bool breaks_header(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

Updater::Updater(std::string update_url, std::string agent_id, AgentSecretCell secret, UpdaterOptions options)
    : agent_id_(std::move(agent_id)),
      secret_(std::move(secret)),
      clock_(options.clock ? options.clock : &real_clock()),
      layout_source_([](const fs::path& data_dir) { return stage::Layout::for_this_process(data_dir); }),
      release_keys_(keys::release_keys()) {
  auto base = transport::check_base_url(update_url);
  if (!base) {
    disabled_ = base.error().message();
    return;
  }
  base_ = *base;
  client_.emplace(transport::ClientOptions{.timeout = kRequestTimeout, .ca_pem = std::move(options.ca_pem), .clock = clock_},
                  transport::redirect_policy(*base_));
}

fs::path Updater::data_dir_or_default() const { return data_dir_ ? *data_dir_ : config::resolve_data_dir(); }

async::Task<Result<std::optional<AvailableUpdate>>> Updater::check() {
  if (disabled_) co_return fail(fmt::format("updates are off: {}", *disabled_));
  std::optional<std::string> secret = secret_.get();
  if (!secret) co_return std::optional<AvailableUpdate>();

  std::optional<fs::path> memory_path;
  std::optional<std::string> last;
  const uint64_t now = memory::seconds_now(*clock_);
  if (data_dir_) {
    // The update memory is a file: read and written on the blocking pool.
    memory_path = *data_dir_ / memory::kMemoryFile;
    // Named, not temporaries of the co_await (g++ 12 destroys those twice).
    auto read_last = [path = *memory_path, now]() -> std::optional<std::string> {
      memory::Memory memory = memory::Memory::load(path, now);
      if (memory.events.empty()) return std::nullopt;
      return memory.events.back().event;
    };
    auto reading = async::blocking(std::move(read_last));
    last = co_await std::move(reading);
  }
  std::optional<std::string> authenticode;
  {
    std::lock_guard lock(authenticode_mu_);
    authenticode = authenticode_;
  }

  auto joined = transport::join_path(*base_, "/api/v1/agent/update");
  if (!joined) co_return fail(joined.error().message());
  std::vector<std::pair<std::string, std::string>> pairs{
      {"platform", std::string(release::kPlatform)},
      {"version", std::string(build::kVersion)},
  };
  for (auto& pair : transport::report_params(keys::release_keys(), last, authenticode)) {
    pairs.emplace_back(std::move(pair.name), std::move(pair.value));
  }
  joined->query = url::form_encode(pairs);

  // Checked here, before anything is built: a line break would split the request.
  if (breaks_header(agent_id_) || breaks_header(*secret)) {
    co_return fail(Error("the agent id or secret holds a line break or NUL; it is not sent")
                       .context("asking the backend for an update"));
  }
  transport::Request request{.url = *joined};
  request.add_header("X-Quillmar-Agent-Id", agent_id_);
  request.add_header("X-Quillmar-Agent-Secret", *secret, transport::Sensitive::FirstRequestOnly);
  auto response = co_await client_->send(std::move(request));
  if (!response) co_return fail(std::move(response.error()).context("asking the backend for an update"));

  const long status = response->status();
  if (status < 200 || status > 299) co_return fail(fmt::format("update check returned {}", status_text(status)));
  if (memory_path && last) {
    auto acknowledge = [path = *memory_path, now, acknowledged = *last] {
      memory::update(path, now, [&acknowledged](memory::Memory& m) { m.acknowledge(acknowledged); });
    };
    auto acknowledging = async::blocking(std::move(acknowledge));
    co_await std::move(acknowledging);
  }
  if (status == 204) co_return std::optional<AvailableUpdate>();

  auto body = co_await transport::read_body(std::move(*response), kMaxManifestBytes);
  if (!body) {
    if (body.error().kind == transport::BodyError::Kind::TooLarge) {
      co_return fail(fmt::format("the update manifest is larger than {} bytes", kMaxManifestBytes));
    }
    co_return fail(fmt::format("reading the update manifest: {}", body.error().text));
  }
  auto manifest = AvailableUpdate::parse(*body);
  if (!manifest) co_return fail(std::move(manifest.error()).context("parsing the update manifest"));
  co_return std::optional<AvailableUpdate>(std::move(*manifest));
}

async::Task<std::expected<std::string, Refusal>> Updater::fetch(std::string download_path, release::FileSpec entry) {
  if (disabled_) co_return std::unexpected(Refusal(Refusal::Io, fmt::format("updates are off: {}", *disabled_)));
  auto joined = transport::join_path(*base_, download_path);
  if (!joined) co_return std::unexpected(Refusal(Refusal::MalformedOffer, joined.error().message()));
  std::optional<std::string> secret = secret_.get();
  if (!secret) co_return std::unexpected(Refusal(Refusal::Io, "no credential to download with"));
  spdlog::info("Downloading {} ({} bytes)", text::printable(entry.name, 256), entry.size);
  if (breaks_header(agent_id_) || breaks_header(*secret)) {
    co_return std::unexpected(Refusal(
        Refusal::Io, fmt::format("downloading {}: the agent id or secret holds a line break or NUL; it is not sent",
                                 entry.name)));
  }
  transport::Request request{.url = *joined};
  request.add_header("X-Quillmar-Agent-Id", agent_id_);
  request.add_header("X-Quillmar-Agent-Secret", *secret, transport::Sensitive::FirstRequestOnly);
  auto response = co_await client_->send(std::move(request));
  if (!response) {
    co_return std::unexpected(Refusal(Refusal::Io, fmt::format("downloading {}: {:#}", entry.name, response.error())));
  }
  const long status = response->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        Refusal(Refusal::Io, fmt::format("downloading {} returned {}", entry.name, status_text(status))));
  }
  // The buffer is the signed size from the start and never grows past it.
  auto body = co_await transport::read_body(std::move(*response), static_cast<size_t>(entry.size),
                                            static_cast<size_t>(entry.size));
  if (!body) {
    if (body.error().kind == transport::BodyError::Kind::TooLarge) {
      co_return std::unexpected(Refusal(
          Refusal::SizeMismatch, fmt::format("{} is longer than the {} bytes the statement signed", entry.name, entry.size)));
    }
    co_return std::unexpected(Refusal(Refusal::Io, fmt::format("downloading {}: {}", entry.name, body.error().text)));
  }
  // Hashing a release file takes long enough (a tenth of a second and more for a large one) to
  // hold up heartbeats and sessions: it runs on the blocking pool.
  auto bytes = std::make_shared<std::string>(std::move(*body));
  auto hash_job = [bytes, entry] { return release::check_bytes(*bytes, entry); };
  std::expected<void, Refusal> checked = co_await off_io_thread(std::move(hash_job));
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*bytes);
}

std::optional<std::string> Updater::verdict(const fs::path& data_dir, const std::string& key) const {
  const uint64_t now = memory::seconds_now(*clock_);
  return memory::Memory::load(data_dir / memory::kMemoryFile, now).verdict(key, now);
}

stage::StageError Updater::refuse(const stage::Layout& layout, const std::optional<Version>& version,
                                  const std::string& key, Refusal refusal, bool fetching) {
  spdlog::warn("Not installing agent {}: {}", version ? version->to_string() : "-", refusal.to_string());
  memory::remember(*clock_, layout.data_dir, version, key, refusal, fetching);
  return stage::StageError::refused(version, std::move(refusal));
}

std::expected<Updater::Ready, Updater::StageFailure> Updater::ready_offer(const AvailableUpdate& offer,
                                                                        const std::vector<keys::ReleaseKey>& keys,
                                                                        const Version& running) {
  using Failure = std::unexpected<StageFailure>;
  auto layout = layout_source_(data_dir_or_default());
  if (!layout) {
    StageFailure none = NoLayout();
    return Failure(std::move(none));
  }
  warn_if_staging_moved(*layout);

  auto validated = stage::validate_offer(offer, *base_);
  const std::string key = validated ? stage::offer_key(offer, *validated) : stage::malformed_offer_key(offer);
  const std::optional<Version> version = validated ? std::optional<Version>(*validated) : Version::parse_strict(offer.version);
  if (auto code = verdict(layout->data_dir, key)) return Failure(stage::StageError::not_due(version, *code));
  if (!validated) return Failure(refuse(*layout, version, key, std::move(validated.error()), false));

  auto accepted = stage::judge_offer(offer, *validated, keys, release::kPlatform, running);
  if (!accepted) return Failure(refuse(*layout, version, key, std::move(accepted.error()), false));

  std::string judged = record::judged_key(*accepted, offer.statement.value_or(""));
  if (auto code = verdict(layout->data_dir, judged)) return Failure(stage::StageError::not_due(version, *code));
  if (!layout->in_place &&
      memory::awaiting_promotion(layout->data_dir, judged, running, memory::seconds_now(*clock_))) {
    return Failure(stage::StageError::awaiting_root(accepted->version));
  }
  spdlog::info("Agent {} is signed by {} ({}); fetching it", accepted->version, accepted->key_name,
               accepted->fingerprint);

  std::error_code ec;
  fs::create_directories(layout->staging_dir, ec);
  if (ec) {
    return Failure(refuse(*layout, version, key,
                          Refusal(Refusal::Io, fmt::format("creating the staging directory {}: {}",
                                                           layout->staging_dir.string(), ec.message())),
                          false));
  }
  stage::clean_staging(layout->staging_dir);
  return Ready{std::move(*layout), std::move(*accepted), std::move(judged)};
}

async::Task<std::expected<Placed, Updater::StageFailure>> Updater::stage_offer(const AvailableUpdate& offer,
                                                                               const std::vector<keys::ReleaseKey>& keys,
                                                                               const Version& running) {
  // Judging reads the update memory and the promotion record; readying the staging folder
  // removes what an earlier attempt left, which may be hundreds of megabytes: file work, on the
  // blocking pool, as is the refusal's record below.
  // Named, not temporaries of the co_await (g++ 12 destroys those twice).
  auto ready_job = [this, offer, keys, running] { return ready_offer(offer, keys, running); };
  auto readying = async::blocking(std::move(ready_job));
  std::expected<Ready, StageFailure> ready = co_await std::move(readying);
  if (!ready) co_return std::unexpected(std::move(ready.error()));

  auto placed = co_await fetch_and_place(ready->layout, offer, ready->accepted, ready->judged);
  if (!placed) {
    auto refuse_job = [this, ready = *ready, refusal = std::move(placed.error())] {
      return StageFailure(refuse(ready.layout, ready.accepted.version, ready.judged, refusal, true));
    };
    auto refusing = async::blocking(std::move(refuse_job));
    StageFailure refused = co_await std::move(refusing);
    co_return std::unexpected(std::move(refused));
  }
  co_return std::move(*placed);
}

namespace {

// The downloaded files written as ".new" files (mode 0755) and released from memory.
std::expected<void, Refusal> write_new_files(const fs::path& agent_path, std::string& agent, const fs::path& helper_path,
                                             std::optional<std::string>& helper) {
  if (auto s = files::write_replacing(agent_path, agent, 0755); !s) {
    return std::unexpected(Refusal(Refusal::Io, fmt::format("writing {}: {}", agent_path.string(), s.error().full())));
  }
  std::string().swap(agent);  // on disk now; not held twice
  if (helper) {
    if (auto s = files::write_replacing(helper_path, *helper, 0755); !s) {
      return std::unexpected(
          Refusal(Refusal::Io, fmt::format("writing {}: {}", helper_path.string(), s.error().full())));
    }
    std::string().swap(*helper);
  }
  return {};
}

// The downloaded bytes, shared with the jobs that write them.
struct Downloaded {
  std::string agent;
  std::optional<std::string> helper;
};

// The written release swapped in (in place) or handed to the root step.
std::expected<Placed, Refusal> place(const stage::Layout& layout, const AvailableUpdate& offer,
                                     const release::Accepted& accepted, const std::string& judged_key,
                                     const fs::path& agent_path, const fs::path& helper_path, bool with_helper) {
  stage::PendingSwap swap;
  swap.key = judged_key;
  swap.agent = stage::StagedFile{agent_path, layout.executable, accepted.agent};
  swap.data_dir = layout.data_dir;
  swap.version = accepted.version;
  if (with_helper) {
    const fs::path target =
        layout.executable.parent_path() / std::string(::korvan::layout::Layout::current().session_helper_program());
    swap.helper = stage::StagedFile{helper_path, target, *accepted.helper};
  }
  if (layout.in_place) {
    auto kept = stage::complete_swap(swap);
    if (!kept) return std::unexpected(std::move(kept.error()));
    return Placed{Placed::Kind::Swapped, accepted.version, *kept};
  }
  if (auto written =
          stage::write_deferred(layout.staging_dir, swap, offer.statement.value_or(""), offer.statement_sig.value_or(""));
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  spdlog::info("Agent {} staged in {}; the root step puts it in place at the next start", accepted.version,
               layout.staging_dir.string());
  return Placed{Placed::Kind::Deferred, accepted.version, {}};
}

std::expected<void, Refusal> run_candidate(const stage::VersionRunner& runner, const fs::path& path,
                                           const Version& version) {
  try {
    return runner(path, version, kCandidateLimit);
  } catch (const std::exception& e) {
    return std::unexpected(Refusal(Refusal::CandidateSpawn, e.what()));
  }
}

}  // namespace

async::Task<std::expected<Placed, Refusal>> Updater::fetch_and_place(const stage::Layout& layout,
                                                                     const AvailableUpdate& offer,
                                                                     const release::Accepted& accepted,
                                                                     const std::string& judged_key) {
  const fs::path agent_path = layout.staging_dir / stage::agent_file_name(accepted.version);
  const fs::path helper_path = layout.staging_dir / stage::helper_file_name(accepted.version);
  std::expected<Placed, Refusal> placed = co_await download_and_place(layout, offer, accepted, judged_key, agent_path,
                                                                      helper_path);
  if (!placed) {
    // Nothing of a failed attempt stays under the names of downloaded files (a release's size
    // takes a moment to free: on the blocking pool).
    auto remove_job = [agent_path, helper_path] {
      ::unlink(agent_path.c_str());
      ::unlink(helper_path.c_str());
    };
    auto removing = async::blocking(std::move(remove_job));
    co_await std::move(removing);
  }
  co_return placed;
}

async::Task<std::expected<Placed, Refusal>> Updater::download_and_place(const stage::Layout& layout,
                                                                        const AvailableUpdate& offer,
                                                                        const release::Accepted& accepted,
                                                                        const std::string& judged_key,
                                                                        const fs::path& agent_path,
                                                                        const fs::path& helper_path) {
  const bool with_helper = offer.helper_download_url.has_value() && accepted.helper.has_value();
  std::expected<std::string, Refusal> agent = co_await fetch(offer.download_url, accepted.agent);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  auto downloaded = std::make_shared<Downloaded>();
  downloaded->agent = std::move(*agent);
  if (with_helper) {
    std::expected<std::string, Refusal> fetched = co_await fetch(*offer.helper_download_url, *accepted.helper);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    downloaded->helper = std::move(*fetched);
  }
  // Writing and syncing hundreds of megabytes takes seconds: on the blocking pool, like every
  // other step below that touches the files.
  auto write_job = [downloaded, agent_path, helper_path] {
    return write_new_files(agent_path, downloaded->agent, helper_path, downloaded->helper);
  };
  std::expected<void, Refusal> written = co_await off_io_thread(std::move(write_job));
  if (!written) co_return std::unexpected(std::move(written.error()));

  stage::VersionRunner runner = layout.run_version;
  Version version = accepted.version;
  fs::path candidate = agent_path;
  std::expected<void, Refusal> ran;
  try {
    // By reference: the frame outlives the job, and g++ 12 mishandles captured copies destroyed
    // across the suspension.
    ran = co_await async::blocking([&] { return run_candidate(runner, candidate, version); });
  } catch (const std::exception& e) {
    ran = std::unexpected(Refusal(Refusal::CandidateSpawn, e.what()));
  }
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  auto place_job = [layout, offer, accepted, judged_key, agent_path, helper_path, with_helper] {
    return place(layout, offer, accepted, judged_key, agent_path, helper_path, with_helper);
  };
  co_return co_await off_io_thread(std::move(place_job));
}

async::Task<uint8_t> Updater::tick(const std::vector<keys::ReleaseKey>& keys, const std::function<void()>& restart,
                                   Version running, uint8_t previous) {
  if (previous != 0) co_return previous;
  auto checked = co_await check();
  if (!checked) {
    spdlog::warn("Update check failed: {}", text::printable(fmt::format("{:#}", checked.error()), text::kLoggedErrorChars));
    co_return 0;
  }
  if (!*checked) co_return 0;
  const AvailableUpdate offer = std::move(**checked);
  spdlog::info("Agent update available: {} -> {}", build::kVersion, release::printable(offer.version, 40));

  auto placed = co_await stage_offer(offer, keys, running);
  if (placed) {
    restart();
    spdlog::info("Agent {} staged; a restart will complete it", placed->version);
    co_return 1;
  }
  if (const auto* error = std::get_if<stage::StageError>(&placed.error())) {
    if (error->kind != stage::StageError::Kind::Refused) spdlog::debug("Not staging: {}", error->to_string());
  }
  co_return 0;
}

void Updater::review_promotion(const Version& running) {
  memory::review_promotion(*clock_, pending_dir(), data_dir_or_default(), running);
}

std::chrono::seconds check_interval() {
  constexpr std::chrono::seconds kDefault{900};
  const char* raw = std::getenv("QUILLMAR_UPDATE_CHECK_SECONDS");
  if (raw == nullptr) return kDefault;
  std::string_view text(raw);
  if (!text::is_valid_utf8(text)) return kDefault;
  std::string_view digits = text::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kDefault;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefault;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return kDefault;
    value = value * 10 + d;
  }
  // Far beyond any useful interval; kept within what a duration holds.
  constexpr uint64_t kLongest = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (value > kLongest) value = kLongest;
  return std::chrono::seconds(std::max<uint64_t>(value, 30));
}

async::Task<bool> sleep_unless_shutdown(Clock& clock, std::chrono::nanoseconds duration, ShutdownFlag shutdown) {
  const auto whole = std::max(std::chrono::duration_cast<std::chrono::seconds>(duration), std::chrono::seconds(1));
  if (!co_await async::sleep_unless(clock, whole, shutdown)) co_return false;
  co_return !shutdown.is_set();
}

async::Task<void> run(std::shared_ptr<Updater> updater, ShutdownFlag shutdown, UpdateRestartFlag restart) {
  Clock& clock = updater->clock();
  if (updater->disabled()) {
    for (;;) {
      if (!co_await sleep_unless_shutdown(clock, std::chrono::hours(1), shutdown)) co_return;
      spdlog::error("Agent updates are off: {}", *updater->disabled());
    }
  }
  const std::chrono::seconds interval = check_interval();
  spdlog::info("Checking for agent updates every {} seconds", interval.count());
  const std::vector<keys::ReleaseKey> keys = updater->release_keys();
  const Version running = Version::parse_strict(build::kVersion).value_or(Version{});
  // Named, not a temporary in the co_await below (g++ 12 destroys such temporaries twice).
  const std::function<void()> restart_action = [restart] { restart.set(); };
  // The review reads and may rewrite the promotion record and the pending folder: on the
  // blocking pool. Named for the same reason.
  const std::function<void()> review = [updater, running] { updater->review_promotion(running); };
  uint8_t previous = 0;
  for (;;) {
    if (shutdown.is_set()) co_return;
    if (previous == 0) co_await async::blocking(review);
    previous = co_await updater->tick(keys, restart_action, running, previous);
    if (!co_await sleep_unless_shutdown(clock, interval, shutdown)) co_return;
  }
}

}  // namespace korvan::update
