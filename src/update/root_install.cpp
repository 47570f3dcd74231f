#include "update/root_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "update/child.h"

namespace korvan::update::root::unix {

using release::Refusal;
using std::chrono::duration;
using std::chrono::nanoseconds;

namespace {

double seconds(nanoseconds d) { return std::chrono::duration_cast<duration<double>>(d).count(); }

}  // namespace

nanoseconds Budget::elapsed() const {
  return std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - started);
}

nanoseconds Budget::remaining() const {
  nanoseconds left = limit - elapsed();
  return left > nanoseconds::zero() ? left : nanoseconds::zero();
}

std::expected<void, Refusal> Budget::check(std::string_view what) const {
  const nanoseconds spent = elapsed();
  if (spent < limit) return {};
  return std::unexpected(Refusal(Refusal::BudgetExceeded, fmt::format("{:.1f} s of the {:.1f} s allowed had gone before {}",
                                                                      seconds(spent), seconds(limit), what)));
}

std::string incoming_name(std::string_view name) { return fmt::format("{}.incoming", name); }
std::string old_name(std::string_view name) { return fmt::format("{}.old", name); }

std::expected<void, Refusal> Installer::install(std::string_view name, std::string_view bytes, release::Role role,
                                                const std::optional<release::Version>& expected) const {
  const std::string incoming = incoming_name(name);
  if (auto ok = budget.check(fmt::format("writing {}", incoming)); !ok) return ok;
  if (auto written = write_new(bin_fd, incoming, bytes, 0700, 0755); !written) return written;
  step_done(steps, fmt::format("wrote {}", incoming));

  auto checked_and_swapped = [&]() -> std::expected<void, Refusal> {
    const std::filesystem::path path = layout.bin_dir / incoming;
    if (verify_signature) {
      if (auto ok = budget.check(fmt::format("checking the code signature of {}", incoming)); !ok) return ok;
      if (auto ok = signing.verify(path, role); !ok) return ok;
    }
    if (expected) {
      if (auto ok = budget.check(fmt::format("running {} --version", incoming)); !ok) return ok;
      const nanoseconds left = budget.remaining();
      const bool cut_short = left < kTrialLimit;
      const nanoseconds limit = cut_short ? left : nanoseconds(kTrialLimit);
      auto ran = child::run_candidate_version(path, *expected, limit);
      if (!ran) {
        if (ran.error().kind() == Refusal::CandidateTimeout && cut_short) {
          return std::unexpected(Refusal(
              Refusal::BudgetExceeded,
              fmt::format("the new binary's --version was still running when the step's time ran out ({:.1f} s "
                          "were left for it)",
                          seconds(limit))));
        }
        return ran;
      }
    }
    if (auto ok = budget.check(fmt::format("swapping in {}", name)); !ok) return ok;
    return swap(name, incoming);
  }();
  if (!checked_and_swapped) ::unlinkat(bin_fd, incoming.c_str(), 0);
  return checked_and_swapped;
}

std::expected<void, Refusal> Installer::swap(std::string_view name, std::string_view incoming) const {
  const std::string old = old_name(name);
  auto aside_failed = [&](const Error& e) {
    return std::unexpected(Refusal(Refusal::Io, fmt::format("moving {} aside: {}", name, e)));
  };
  // The previous program is given its second name while it keeps its own, and the new one is
  // renamed over that: at no moment is there nothing to start under the installed name.
  if (::unlinkat(bin_fd, old.c_str(), 0) == 0) step_done(steps, fmt::format("removed {}", old));
  enum class Aside { Linked, Renamed, NothingInstalled } aside = Aside::Linked;
  if (Status linked = link_within(bin_fd, name, old); !linked) {
    const OsError* os = linked.error().find<OsError>();
    const int code = os ? os->code : 0;
    if (code == ENOENT) {
      aside = Aside::NothingInstalled;
    } else if (code == EEXIST) {
      // Something that is not a file holds the old name (the unlink above would have removed one).
      return aside_failed(linked.error());
    } else if (Status renamed = rename_within(bin_fd, name, old); renamed) {
      // A file system without hard links: the old program is renamed aside instead.
      aside = Aside::Renamed;
    } else {
      const OsError* rename_os = renamed.error().find<OsError>();
      if (!rename_os || rename_os->code != ENOENT) return aside_failed(renamed.error());
      aside = Aside::NothingInstalled;
    }
  }
  if (aside != Aside::NothingInstalled) {
    step_done(steps, fmt::format("{} {} to {}", aside == Aside::Linked ? "linked" : "renamed", name, old));
  }
  if (Status in = rename_within(bin_fd, incoming, name); !in) {
    if (aside == Aside::Linked) ::unlinkat(bin_fd, old.c_str(), 0);
    if (aside == Aside::Renamed) (void)rename_within(bin_fd, old, name);
    return std::unexpected(Refusal(Refusal::Io, fmt::format("moving {} into place: {}", incoming, in.error())));
  }
  step_done(steps, fmt::format("renamed {} to {}", incoming, name));
  // The swap is durable once the directory is; the new program is in place either way.
  ::fsync(bin_fd);
  return {};
}

}  // namespace korvan::update::root::unix
