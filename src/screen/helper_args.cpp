#include "screen/helper_args.h"

#include <algorithm>

namespace korvan::screen::helper {

std::optional<std::string> helper_pipe_from_args(std::span<const std::string> args) {
  if (args.empty()) return std::nullopt;
  auto options = args.subspan(1);
  if (std::find(options.begin(), options.end(), "--session-helper") == options.end()) return std::nullopt;
  auto pipe = std::find(options.begin(), options.end(), "--helper-pipe");
  if (pipe == options.end() || pipe + 1 == options.end()) return std::nullopt;
  return *(pipe + 1);
}

}  // namespace korvan::screen::helper
