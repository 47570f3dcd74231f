// The shell-command blocklist: 28 case-insensitive patterns of destructive or remote-shell
// commands, searched anywhere in the command text (unanchored). Compiled once by RE2, which
// matches in linear time, so an outside command text cannot make the search backtrack.
//
// Read-only after construction; safe to share between threads.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace korvan::command {

// The patterns in their order, character for character.
extern const std::array<std::string_view, 28> kBlockedPatterns;

class Blocklist {
 public:
  // Compiles `patterns` in order. A pattern that does not compile is logged at ERROR
  // ("Failed to compile blocklist pattern '{}': {}") and left out.
  explicit Blocklist(std::span<const std::string_view> patterns = kBlockedPatterns);
  ~Blocklist();
  Blocklist(Blocklist&&) noexcept;
  Blocklist& operator=(Blocklist&&) noexcept;

  // The text of the first pattern, in list order, that matches anywhere in `command`.
  std::optional<std::string> is_blocked(std::string_view command) const;

  size_t size() const { return compiled_.size(); }

 private:
  std::vector<std::unique_ptr<re2::RE2>> compiled_;
};

}  // namespace korvan::command
