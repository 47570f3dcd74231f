#include "command/blocklist.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

namespace korvan::command {

const std::array<std::string_view, 28> kBlockedPatterns = {
    R"((?i)\brm\s+(-[a-z]*r[a-z]*\s+-[a-z]*f|-[a-z]*f[a-z]*\s+-[a-z]*r|-[a-z]*rf|-[a-z]*fr)\b)",
    R"((?i)\brm\s+.*(/|/etc|/usr|/var|/home|/boot|/root)\s*$)",
    R"((?i)\b(mkfs|mkfs\.[a-z0-9]+)\b)",
    R"((?i)\bdd\s+.*of\s*=\s*/dev/(sd[a-z]|hd[a-z]|nvme[0-9]|vd[a-z]|xvd[a-z]|mmcblk[0-9]))",
    R"(:\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)",
    R"((?i)\bfork\s*bomb\b)",
    R"((?i)\b(shutdown|reboot|halt|poweroff|init\s+[06])\b)",
    R"((?i)\b(chmod|chown)\s+.*\s+/\s*$)",
    R"((?i)\b(chmod|chown)\s+-[rR].*\s+/)",
    R"(>\s*/etc/(passwd|shadow|sudoers))",
    R"(>\s*/boot/)",
    R"((?i)\bformat\s+[a-z]:)",
    R"((?i)\breg\s+delete\b)",
    R"((?i)\bRemove-ItemProperty\s+.*-Path\s+.*HKLM:)",
    R"((?i)\bRemove-Item\s+.*-Path\s+.*Registry::)",
    R"((?i)\bRemove-Item\s+.*-Recurse\s+.*-Force.*[A-Z]:\\(Windows|Program Files))",
    R"((?i)\brd\s+/s\s+/q\s+[A-Z]:\\(Windows|Program Files))",
    R"((?i)\brmdir\s+/s\s+/q\s+[A-Z]:\\(Windows|Program Files))",
    R"((?i)\bdel\s+/f\s+/s\s+/q\s+[A-Z]:\\(Windows|Program Files))",
    R"((?i)\bdiskpart\b)",
    R"((?i)\bsfc\s+/scannow\b)",
    R"((?i)\bbcdedit\b)",
    R"((?i)(curl|wget)\s+.*\|\s*(bash|sh|zsh|powershell|cmd))",
    R"((?i)base64\s+.*-d.*\|\s*(bash|sh|zsh))",
    R"((?i)(python|perl|ruby).*socket.*connect)",
    R"((?i)(python|perl|ruby).*exec.*\(.*sh)",
    R"((?i)\bnc\s+.*-e\s+.*(bash|sh|cmd))",
    R"((?i)\bncat\s+.*-e\s+.*(bash|sh|cmd))",
};

Blocklist::Blocklist(std::span<const std::string_view> patterns) {
  for (std::string_view pattern : patterns) {
    RE2::Options options;
    options.set_log_errors(false);
    // "$" is the end of the whole text, as the patterns mean it (RE2's default, kept explicit).
    options.set_never_nl(false);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!re->ok()) {
      spdlog::error("Failed to compile blocklist pattern '{}': {}", pattern, re->error());
      continue;
    }
    compiled_.push_back(std::move(re));
  }
}

Blocklist::~Blocklist() = default;
Blocklist::Blocklist(Blocklist&&) noexcept = default;
Blocklist& Blocklist::operator=(Blocklist&&) noexcept = default;

std::optional<std::string> Blocklist::is_blocked(std::string_view command) const {
  re2::StringPiece text(command.data(), command.size());
  for (const auto& re : compiled_) {
    if (RE2::PartialMatch(text, *re)) return re->pattern();
  }
  return std::nullopt;
}

}  // namespace korvan::command
