// korvan-promote-step: the root promotion step over a test tree in a process of its own, for tests
// that kill it just after one of the file changes it makes.
//
//   korvan-promote-step ROOT STAGING BIN INSTALLED_VERSION KEY_A KEY_B [KILL_AFTER]
//
// The keys are the 32 bytes of the two trusted release keys in hex. Each file change is printed
// as "step {n} {what}" on standard output as it is made; with KILL_AFTER = n the process sends
// itself SIGKILL right after the n-th. A run to its end prints "installed {version} {helper}",
// "rejected {refusal}" or "nothing staged" and exits 0.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "update/release.h"
#include "update/root_promote.h"

namespace {

using namespace korvan::update;

class KillAfter final : public root::unix::FileSteps {
 public:
  explicit KillAfter(long n) : kill_after_(n) {}
  void done(std::string_view step) override {
    ++count_;
    std::cout << "step " << count_ << " " << step << "\n" << std::flush;
    if (count_ == kill_after_) ::kill(::getpid(), SIGKILL);
  }

 private:
  long kill_after_;
  long count_ = 0;
};

const char* helper_kind(root::unix::HelperOutcome::Kind kind) {
  switch (kind) {
    case root::unix::HelperOutcome::NotInRelease: return "not-in-release";
    case root::unix::HelperOutcome::Updated: return "updated";
    case root::unix::HelperOutcome::NotInstalled: return "not-installed";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || argc > 8) {
    std::cerr << "usage: korvan-promote-step ROOT STAGING BIN INSTALLED_VERSION KEY_A KEY_B [KILL_AFTER]\n";
    return 2;
  }
  const auto installed = release::Version::parse_strict(argv[4]);
  const auto key_a = release::parse_sha256(argv[5]);
  const auto key_b = release::parse_sha256(argv[6]);
  if (!installed || !key_a || !key_b) {
    std::cerr << "korvan-promote-step: bad version or key\n";
    return 2;
  }
  const std::vector<keys::ReleaseKey> keys = {{"korvan-release-a", *key_a}, {"korvan-release-b", *key_b}};
  const root::unix::RootLayout layout{argv[1], argv[2], argv[3], 0};
  KillAfter steps(argc == 8 ? std::strtol(argv[7], nullptr, 10) : 0);

  const root::unix::Promotion outcome =
      root::unix::promote_with(layout, "korvan-agent", *installed, keys, root::unix::Budget::start_now(),
                               root::unix::RootEnv{}, root::unix::NoCodeSigning(), &steps);
  if (const auto* done = std::get_if<root::unix::Installed>(&outcome)) {
    std::cout << "installed " << done->version.to_string() << " " << helper_kind(done->helper.kind) << "\n";
  } else if (const auto* no = std::get_if<root::unix::Rejected>(&outcome)) {
    std::cout << "rejected " << no->refusal.to_string() << "\n";
  } else {
    std::cout << "nothing staged\n";
  }
  return 0;
}
