#include "update/verify_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "build_config.h"
#include "layout/layout.h"
#include "update/child.h"
#include "update/files.h"
#include "update/root_rehearse.h"
#include "update/updater.h"

namespace korvan::update::verify_cli {

namespace fs = std::filesystem;
using release::Refusal;
using release::Version;

namespace {

std::atomic<uint64_t> g_private_dirs{0};

std::unexpected<Refusal> io(std::string text) { return std::unexpected(Refusal(Refusal::Io, std::move(text))); }

Version running_version() { return Version::parse_strict(build::kVersion).value_or(Version{}); }

int usage_error(std::string_view message) {
  const std::string_view prog = layout::Layout::current().agent_program();
  std::cerr << message << '\n'
            << fmt::format("usage: {} --verify-update --self-test [--expect-keys FP,FP]\n", prog)
            << fmt::format("       {} --verify-update <platform-dir> [--rehearse]\n", prog) << std::flush;
  return 2;
}

// {"a", "b"}: the members in ascending order, each quoted.
std::string set_text(const std::set<std::string>& set) {
  std::string out = "{";
  for (const auto& item : set) {
    if (out.size() > 1) out += ", ";
    out += text::debug_quoted(item);
  }
  return out + "}";
}

int self_test(std::span<const keys::ReleaseKey> keys, const std::optional<std::string>& expected) {
  std::set<std::string> ours;
  std::string listed;
  for (const auto& key : keys) {
    const std::string fp = keys::fingerprint(key);
    ours.insert(fp);
    if (!listed.empty()) listed += ',';
    listed += fmt::format("{}:{}", key.name, fp);
  }
  std::optional<std::string> refusal;
  if (expected) {
    std::set<std::string> theirs;
    for (std::string_view item : text::split(*expected, ',')) {
      item = text::trim(item);
      if (!item.empty()) theirs.emplace(item);
    }
    if (theirs != ours) {
      refusal = fmt::format("this build trusts {}, the gate expects {}", set_text(ours), set_text(theirs));
    }
  }
  const std::string_view header = release::kStatementHeader;
  std::cout << "trust=enforcing\n"
            << "keys=" << listed << '\n'
            << "platform=" << release::kPlatform << '\n'
            << "version=" << build::kVersion << '\n'
            << "statement-format=" << header.substr(header.rfind(' ') + 1) << '\n'
            << std::flush;
  if (refusal) {
    std::cerr << "self-test refused: " << *refusal << '\n' << std::flush;
    return 1;
  }
  return 0;
}

int directory(const fs::path& dir, bool rehearsal, std::span<const keys::ReleaseKey> keys,
              const root::unix::CodeSigning& signing) {
  auto verified = verify(dir, keys, release::kPlatform, running_version(), child::run_candidate_version);
  if (!verified) {
    const Refusal& r = verified.error();
    std::cout << text::trim_end(fmt::format("refuse {} {}", r.code(), r.detail())) << '\n' << std::flush;
    return 1;
  }
  std::cout << fmt::format("accept {} key={}\n", verified->accepted.version, verified->accepted.key_name)
            << std::flush;
  if (!rehearsal) return 0;
  auto said = root::unix::rehearse(dir, keys, signing);
  if (!said) {
    std::cout << "rehearsal refused: " << said.error() << '\n' << std::flush;
    return 1;
  }
  std::cout << *said << "\nrehearsal ok\n" << std::flush;
  return 0;
}

}  // namespace

Result<PrivateDir> PrivateDir::create_at(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail(os_error(errno));
  PrivateDir made(path);
  if (::chmod(path.c_str(), 0700) != 0) return fail(os_error(errno));
  return made;
}

Result<PrivateDir> PrivateDir::create() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return fail(os_error(ec.value()));
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t nanos =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  const uint64_t n = g_private_dirs.fetch_add(1);
  return create_at(tmp / fmt::format("quillmar-verify-{}-{:09}-{}", ::getpid(), nanos, n));
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::expected<std::string, Refusal> read_release_file(const fs::path& path, Refusal missing) {
  auto bytes = files::read_up_to(path, release::kMaxReleaseFileBytes);
  if (bytes) return std::move(*bytes);
  if (korvan::files::is_not_found(bytes.error())) return std::unexpected(std::move(missing));
  return io(fmt::format("reading {}: {:#}", path.string(), bytes.error()));
}

std::expected<Verified, Refusal> verify(const fs::path& dir, std::span<const keys::ReleaseKey> keys,
                                        std::string_view platform, const Version& running,
                                        const CandidateRunner& runner) {
  Verified out;
  auto statement = read_release_file(dir / "release.statement", Refusal(Refusal::NoStatement));
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto signature = read_release_file(dir / "release.statement.sig", Refusal(Refusal::NoStatement));
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto accepted = release::judge(*statement, *signature, keys, platform, running, std::nullopt);
  if (!accepted) return std::unexpected(std::move(accepted.error()));

  auto read_listed = [&](const release::FileSpec& entry) -> std::expected<std::string, Refusal> {
    const fs::path path = dir / entry.name;
    auto bytes = files::read_up_to(path, static_cast<size_t>(entry.size));
    if (!bytes) return io(fmt::format("reading {}: {:#}", path.string(), bytes.error()));
    if (auto ok = release::check_bytes(*bytes, entry); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*bytes);
  };
  auto agent = read_listed(accepted->agent);
  if (!agent) return std::unexpected(std::move(agent.error()));
  if (accepted->helper) {
    auto helper = read_listed(*accepted->helper);
    if (!helper) return std::unexpected(std::move(helper.error()));
    out.helper = std::move(*helper);
  }

  auto private_dir = PrivateDir::create();
  if (!private_dir) return io(fmt::format("making a private directory: {:#}", private_dir.error()));
  const fs::path copy = private_dir->path() / accepted->agent.name;
  if (Status copied = files::write_replacing(copy, *agent, 0755); !copied) {
    return io(fmt::format("copying the candidate: {:#}", copied.error()));
  }
  if (auto ran = runner(copy, accepted->version, kCandidateLimit); !ran) return std::unexpected(std::move(ran.error()));

  out.accepted = std::move(*accepted);
  out.statement = std::move(*statement);
  out.signature = std::move(*signature);
  out.agent = std::move(*agent);
  return out;
}

int run(std::span<const std::string> args) {
  const std::vector<keys::ReleaseKey> keys = keys::release_keys();
  return run(args, keys);
}

int run(std::span<const std::string> args, std::span<const keys::ReleaseKey> keys,
        const root::unix::CodeSigning& signing) {
  if (args.empty()) return usage_error("--verify-update needs --self-test or a release directory");
  if (args.size() == 1 && args[0] == "--self-test") return self_test(keys, std::nullopt);
  if (args.size() == 3 && args[0] == "--self-test" && args[1] == "--expect-keys") return self_test(keys, args[2]);
  const bool plain_first = !args[0].starts_with("-");
  if (args.size() == 1 && plain_first) return directory(args[0], false, keys, signing);
  if (args.size() == 2 && plain_first && args[1] == "--rehearse") return directory(args[0], true, keys, signing);
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += arg;
  }
  return usage_error(fmt::format("--verify-update cannot take {}", joined));
}

}  // namespace korvan::update::verify_cli
