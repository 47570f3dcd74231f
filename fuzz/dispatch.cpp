// The command stream's routing over any command text: one road per text, decided by exact
// prefixes; a relay's argument is the rest of the text without leading "|".
#include <cstdint>

#include "fuzz/check.h"
#include "pass/dispatch.h"

namespace pass = korvan::pass;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = korvan::fuzz::bytes_of(data, size);
  const pass::Road road = pass::road_of(text);
  const auto relay = pass::relay_command(text);

  KORVAN_FUZZ_CHECK((road == pass::Road::Acknowledgement) == text.starts_with(pass::kTaskAckMarker));
  KORVAN_FUZZ_CHECK((road == pass::Road::ScreenInput) == text.starts_with(pass::kScreenInputMarker));
  KORVAN_FUZZ_CHECK((road == pass::Road::Relay) == relay.has_value());
  if (relay) {
    std::string_view marker = relay->kind == pass::RelayKind::Upload     ? pass::kUploadMarker
                              : relay->kind == pass::RelayKind::Download ? pass::kDownloadMarker
                                                                         : pass::kVaultBackupMarker;
    KORVAN_FUZZ_CHECK(text.starts_with(marker));
    KORVAN_FUZZ_CHECK(!relay->argument.starts_with('|'));
    KORVAN_FUZZ_CHECK(text.ends_with(relay->argument));
    std::string_view between = text.substr(marker.size(), text.size() - marker.size() - relay->argument.size());
    KORVAN_FUZZ_CHECK(between.find_first_not_of('|') == std::string_view::npos);
  }
  if (road == pass::Road::Command) {
    KORVAN_FUZZ_CHECK(!text.starts_with(pass::kUploadMarker) && !text.starts_with(pass::kDownloadMarker) &&
                      !text.starts_with(pass::kVaultBackupMarker));
  }
  return 0;
}
