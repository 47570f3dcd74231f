// The command markers over any text: no text passes two of classify()'s tests, input commands
// are screen or shell commands, the shell text is the rest of the text, and each family has the
// gate its operation needs.
#include <cstdint>
#include <utility>

#include "command/markers.h"
#include "fuzz/check.h"

namespace markers = korvan::command::markers;
using markers::Family;
using markers::Gate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = korvan::fuzz::bytes_of(data, size);
  const Family family = markers::classify(text);

  const std::pair<bool, Family> tests[] = {
      {text.starts_with(markers::kPower), Family::Power},
      {text.starts_with(markers::kPowerCancel), Family::PowerCancel},
      {text.starts_with(markers::kFilePrefix), Family::File},
      {text.starts_with(markers::kTaskPrefix), Family::Task},
      {text.starts_with(markers::kInventory), Family::Inventory},
      {text.starts_with(markers::kDirectory), Family::Directory},
      {text == markers::kSessionsList, Family::SessionsList},
      {text.starts_with(markers::kShellPrefix), Family::Shell},
      {text.starts_with(markers::kScreenPrefix), Family::Screen},
      {text == markers::kUninstall, Family::Uninstall},
      {text == markers::kReset, Family::Reset},
      {text.starts_with(markers::kRunAsUser), Family::RunAsUser},
  };
  int passed = 0;
  for (const auto& [ok, f] : tests) {
    if (!ok) continue;
    ++passed;
    KORVAN_FUZZ_CHECK(family == f);
  }
  KORVAN_FUZZ_CHECK(passed <= 1);
  KORVAN_FUZZ_CHECK((passed == 0) == (family == Family::ShellCommand));

  if (markers::is_input_command(text)) KORVAN_FUZZ_CHECK(family == Family::Screen || family == Family::Shell);

  std::string_view shell = markers::shell_text(text);
  KORVAN_FUZZ_CHECK(text.ends_with(shell));
  KORVAN_FUZZ_CHECK((shell.size() != text.size()) == (family == Family::RunAsUser));

  const Gate gate = markers::gate_of(text);
  switch (family) {
    case Family::Power:
    case Family::PowerCancel: KORVAN_FUZZ_CHECK(gate == Gate::PowerActions); break;
    case Family::File: KORVAN_FUZZ_CHECK(gate == Gate::FileAccess); break;
    case Family::Screen: KORVAN_FUZZ_CHECK(gate == Gate::ScreenSharing || gate == Gate::RemoteControl); break;
    case Family::Reset:
    case Family::Uninstall: KORVAN_FUZZ_CHECK(gate == Gate::RemoteManagement); break;
    case Family::Inventory:
    case Family::SessionsList: KORVAN_FUZZ_CHECK(gate == Gate::None); break;
    case Family::Task: KORVAN_FUZZ_CHECK(gate == Gate::None || gate == Gate::RunningCommands); break;
    case Family::Directory:
    case Family::Shell:
    case Family::RunAsUser:
    case Family::ShellCommand: KORVAN_FUZZ_CHECK(gate == Gate::RunningCommands); break;
  }
  return 0;
}
