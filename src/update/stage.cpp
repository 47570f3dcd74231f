#include "update/stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>
#include <system_error>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "base/file.h"
#include "base/openssl.h"
#include "base/text.h"
#include "layout/layout.h"
#include "update/child.h"
#include "update/files.h"
#include "update/memory.h"
#include "update/record.h"
#include "update/transport.h"

namespace korvan::update {

using release::Refusal;
using release::Version;
namespace fs = std::filesystem;

fs::path pending_dir() {
  if (const char* staging = std::getenv("QUILLMAR_UPDATE_STAGING_DIR")) return fs::path(staging);
  if (const char* data = std::getenv("QUILLMAR_DATA_DIR")) return fs::path(data) / "updates";
  return layout::Layout::current().update_staging_dir();
}

Result<fs::path> staging_dir(const fs::path& exe) {
  fs::path parent = exe.parent_path();
  if (parent.empty()) return fail("the running binary has no parent directory");
  const fs::path probe = parent / layout::Layout::current().write_probe_name();
  // Not through a link and never waiting on a FIFO planted at the name: either makes the probe
  // fail, and staging then goes to the pending directory.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return pending_dir();
  ::close(fd);
  ::unlink(probe.c_str());
  return parent;
}

namespace stage {

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

bool same_dir(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::expected<Layout, Refusal> Layout::for_this_process(fs::path data_dir) {
  std::optional<fs::path> exe = layout::launch_path();
  if (!exe) {
    return std::unexpected(
        Refusal(Refusal::Io, fmt::format("locating the running binary: {}", "the path of the running program could not be read")));
  }
  return for_executable(std::move(*exe), std::move(data_dir));
}

std::expected<Layout, Refusal> Layout::for_executable(fs::path executable, fs::path data_dir) {
  auto dir = update::staging_dir(executable);
  if (!dir) return std::unexpected(Refusal(Refusal::Io, dir.error().full()));
  Layout out;
  const fs::path parent = executable.parent_path();
  out.in_place = !parent.empty() && same_dir(*dir, parent);
  out.staging_dir = std::move(*dir);
  out.executable = std::move(executable);
  out.data_dir = std::move(data_dir);
  out.run_version = child::run_candidate_version;
  return out;
}

}  // namespace stage

void warn_if_staging_moved(const stage::Layout& layout) {
  if (layout.in_place) return;
  const fs::path root = ::korvan::layout::Layout::current().update_staging_dir();
  auto canonical = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  if (stage::same_dir(canonical(layout.staging_dir), canonical(root))) return;
  spdlog::warn(
      "Staging updates in {}, but the root step only promotes from {}; QUILLMAR_UPDATE_STAGING_DIR or "
      "QUILLMAR_DATA_DIR moves the first and not the second",
      layout.staging_dir.string(), root.string());
}

Result<std::optional<fs::path>> swap_in(const fs::path& target, const fs::path& fresh) {
  fs::path aside = target;
  aside.replace_extension("old");
  std::error_code ec;
  fs::remove(aside, ec);  // an earlier set-aside binary; a failure shows when the name is taken below
  // The installed binary gets its second name first and keeps its own until the new file is
  // renamed over it, so a process killed between the two steps leaves a binary in place. Where
  // hard links cannot be made, it is renamed aside instead. Nothing installed under the name yet
  // (a helper that a release brings for the first time) needs nothing set aside.
  enum class Aside { Linked, Renamed, Nothing } how = Aside::Linked;
  if (::link(target.c_str(), aside.c_str()) != 0) {
    const int link_error = errno;
    if (link_error == ENOENT) {
      how = Aside::Nothing;
    } else if (link_error == EEXIST) {
      return fail(os_error(link_error).context(fmt::format("moving {} aside", target.string())));
    } else if (::rename(target.c_str(), aside.c_str()) == 0) {
      how = Aside::Renamed;
    } else if (errno == ENOENT) {
      how = Aside::Nothing;
    } else {
      return fail(os_error(errno).context(fmt::format("moving {} aside", target.string())));
    }
  }
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    Error err = os_error(errno).context("moving the new binary into place");
    if (how == Aside::Linked) ::unlink(aside.c_str());
    if (how == Aside::Renamed) ::rename(aside.c_str(), target.c_str());
    return fail(std::move(err));
  }
  // The renames are durable before anyone is told the new binary is in place.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  if (how == Aside::Nothing) return std::optional<fs::path>();
  return std::optional<fs::path>(aside);
}

namespace stage {

namespace {

std::string version_text(const std::optional<Version>& v) { return v ? v->to_string() : "-"; }

bool same_hash(std::string_view offered, std::string_view signed_hex) {
  return offered.size() == signed_hex.size() && text::ascii_lower(offered) == signed_hex;
}

std::expected<void, Refusal> io_refusal(std::string detail) {
  return std::unexpected(Refusal(Refusal::Io, std::move(detail)));
}

}  // namespace

std::string StageError::to_string() const {
  switch (kind) {
    case Kind::Refused:
      return fmt::format("agent {} refused: {}", version_text(version), refusal ? refusal->to_string() : "");
    case Kind::NotDue:
      return fmt::format("agent {} was refused before ({}) and is not due another look yet", version_text(version),
                         code);
    case Kind::AwaitingRoot:
      return fmt::format("agent {} is staged and waiting for the root step", version_text(version));
  }
  return {};
}

std::expected<Version, Refusal> validate_offer(const AvailableUpdate& offer, const url::Url& base) {
  std::optional<Version> version = Version::parse_strict(offer.version);
  if (!version) {
    return std::unexpected(Refusal(Refusal::MalformedOffer,
                                   fmt::format("{} is not a version of the form x.y.z",
                                               text::debug_quoted(release::printable(offer.version, 40)))));
  }
  if (auto joined = transport::join_path(base, offer.download_url); !joined) {
    return std::unexpected(Refusal(Refusal::MalformedOffer, joined.error().message()));
  }
  if (offer.helper_download_url) {
    if (auto joined = transport::join_path(base, *offer.helper_download_url); !joined) {
      return std::unexpected(Refusal(Refusal::MalformedOffer, joined.error().message()));
    }
  }
  if (offer.helper_download_url.has_value() != offer.helper_sha256.has_value()) {
    bool only_path = offer.helper_download_url.has_value();
    return std::unexpected(Refusal(Refusal::MalformedOffer,
                                   fmt::format("the offer has a session helper's {} but not its {}",
                                               only_path ? "download path" : "hash",
                                               only_path ? "hash" : "download path")));
  }
  return *version;
}

std::expected<release::Accepted, Refusal> judge_offer(const AvailableUpdate& offer, const Version& offered,
                                                      const std::vector<keys::ReleaseKey>& keys,
                                                      std::string_view platform, const Version& running) {
  if (!offer.statement && !offer.statement_sig) return std::unexpected(Refusal(Refusal::NoStatement));
  if (!offer.statement || !offer.statement_sig) {
    return std::unexpected(
        Refusal(Refusal::MalformedOffer, "the offer carries a statement or its signatures, but not both"));
  }
  auto accepted = release::judge(*offer.statement, *offer.statement_sig, keys, platform, running, offered);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  const std::string agent_hex = accepted->agent.sha256_hex();
  if (!same_hash(offer.sha256, agent_hex)) {
    return std::unexpected(Refusal(Refusal::ShaMismatch, fmt::format("the offer's agent hash {} is not the signed {}",
                                                                     release::printable(offer.sha256, 64), agent_hex)));
  }
  if (accepted->helper) {
    if (!offer.helper_sha256 || !same_hash(*offer.helper_sha256, accepted->helper->sha256_hex())) {
      return std::unexpected(
          Refusal(Refusal::HelperMismatch, "the statement lists a session helper and the offer does not agree"));
    }
  } else if (offer.helper_sha256 || offer.helper_download_url) {
    return std::unexpected(
        Refusal(Refusal::HelperMismatch, "the statement lists no session helper and the offer does not agree"));
  }
  return accepted;
}

std::string offer_key(const AvailableUpdate& offer, const Version& version) {
  std::optional<std::string> helper;
  if (offer.helper_sha256) helper = text::ascii_lower(*offer.helper_sha256);
  return record::memory_key(version, text::ascii_lower(offer.sha256), helper, offer.statement.value_or(""),
                            offer.statement_sig.value_or(""));
}

std::string malformed_offer_key(const AvailableUpdate& offer) {
  std::string buf;
  auto field = [&buf](std::string_view bytes) {
    uint64_t n = bytes.size();
    for (int shift = 56; shift >= 0; shift -= 8) buf.push_back(static_cast<char>((n >> shift) & 0xff));
    buf.append(bytes);
  };
  field("malformed-offer");
  field(offer.version);
  field(offer.sha256);
  field(offer.helper_sha256.value_or(""));
  field(offer.download_url);
  field(offer.helper_download_url.value_or(""));
  field(offer.statement.value_or(""));
  field(offer.statement_sig.value_or(""));
  return openssl::sha256_hex({reinterpret_cast<const uint8_t*>(buf.data()), buf.size()});
}

std::expected<void, Refusal> write_deferred(const fs::path& staging_dir, const PendingSwap& swap,
                                            std::string_view statement, std::string_view signatures) {
  const std::string v = swap.version.to_string();
  if (auto s = files::write_replacing(staging_dir / fmt::format("release-{}.statement", v), statement, 0644); !s) {
    return io_refusal(fmt::format("writing the staged statement: {}", s.error().full()));
  }
  if (auto s = files::write_replacing(staging_dir / fmt::format("release-{}.statement.sig", v), signatures, 0644);
      !s) {
    return io_refusal(fmt::format("writing the staged signatures: {}", s.error().full()));
  }
  std::optional<record::StagedFile> helper;
  if (swap.helper) helper = record::StagedFile{swap.helper->entry.sha256_hex(), swap.helper->staged};
  const std::string rendered =
      record::render_record(swap.version, swap.agent.entry.sha256_hex(), swap.agent.staged, helper, swap.key);
  // Last of the staging directory's files: its appearance starts the root job.
  if (auto s = files::write_replacing(staging_dir / "pending-update", rendered, 0644); !s) {
    return io_refusal(fmt::format("writing the staged update record: {}", s.error().full()));
  }
  const std::string marker = fmt::format("staged {} {}\n", v, swap.key);
  if (auto s = files::write_replacing(swap.data_dir / memory::kMarkerFile, marker, 0644); !s) {
    spdlog::warn("Could not write the staged-update marker: {}", s.error().full());
  }
  return {};
}

std::expected<void, Refusal> recheck(const StagedFile& file) {
  // Hashed as it is read, at most size + 1 bytes: nothing of the file is held.
  auto failed = [&file](const Error& e) {
    return io_refusal(fmt::format("reading {}: {}", file.staged.string(), e.full()));
  };
  auto opened = korvan::files::open_regular(file.staged, korvan::files::Links::follow);
  if (!opened) return failed(opened.error());
  const uint64_t want = file.entry.size + 1;
  uint64_t total = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return failed(Error("the SHA-256 digest could not be set up"));
  }
  std::vector<char> buf(1 << 20);
  while (total < want) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(buf.size(), want - total));
    ssize_t n = ::read(opened->fd.get(), buf.data(), ask);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  std::array<uint8_t, 32> digest{};
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_len);
  if (auto sized = release::check_size(total, file.entry); !sized) return sized;
  return release::check_digest(digest, file.entry);
}

std::expected<fs::path, Refusal> complete_swap(const PendingSwap& swap) {
  if (auto checked = recheck(swap.agent); !checked) return std::unexpected(std::move(checked.error()));
  if (swap.helper) {
    if (auto checked = recheck(*swap.helper); !checked) return std::unexpected(std::move(checked.error()));
  }
  auto kept = swap_in(swap.agent.target, swap.agent.staged);
  if (!kept) return std::unexpected(Refusal(Refusal::Io, kept.error().full()));
  if (*kept) {
    spdlog::info("Agent {} is in place; the previous binary is kept at {}", swap.version, (*kept)->string());
  } else {
    spdlog::info("Agent {} is in place", swap.version);
  }
  if (swap.helper) {
    auto helper = swap_in(swap.helper->target, swap.helper->staged);
    if (helper) {
      spdlog::info("Session helper updated to {}", swap.version);
    } else {
      spdlog::warn(
          "Agent updated to {} but its session helper could not be: {}. Screen capture may not work until this is "
          "put right.",
          swap.version, helper.error().full());
      std::error_code ec;
      fs::remove(swap.helper->staged, ec);
    }
  }
  return kept->value_or(fs::path());
}

void clean_staging(const fs::path& staging_dir) {
  ::unlink((staging_dir / "pending-update").c_str());
  std::error_code ec;
  fs::directory_iterator it(staging_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || !is_staging_leftover(name)) continue;
    // Removes a planted link itself, never what it points at.
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) spdlog::warn("Could not remove {}: {}", it->path().string(), rm.message());
  }
}

bool is_staging_leftover(std::string_view name) {
  auto begins = [name](std::string_view p) { return name.starts_with(p); };
  auto ends = [name](std::string_view s) { return name.ends_with(s); };
  const bool file_prefix = begins("quillmar-agent-") || begins("quillmar-session-helper-");
  if (file_prefix && (ends(".new") || ends(".new.exe"))) return true;
  if (begins("release-") && (ends(".statement") || ends(".statement.sig"))) return true;
  if ((file_prefix || begins("release-") || begins("pending-update")) && ends(".part")) return true;
  return false;
}

std::string agent_file_name(const Version& version) { return fmt::format("quillmar-agent-{}.new", version); }
std::string helper_file_name(const Version& version) {
  return fmt::format("quillmar-session-helper-{}.new", version);
}

}  // namespace stage
}  // namespace korvan::update
