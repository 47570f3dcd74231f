// The software inventory: the packages installed on this computer, gathered fresh for every
// request and answered as one compact JSON object.
//
//   inventory::collector::InventoryCollector collector("agent-1", runner);
//   Result<SoftwareInventory> inventory = co_await collector.collect();
//   std::string json = inventory::collector::to_json(*inventory);
//
// Two sources, in this order: Homebrew (`brew list --versions`, 60 s; Homebrew exists on Linux
// too) and the Debian packages dpkg knows as installed (`dpkg-query`, 60 s). Each source absorbs
// its own failures: a missing, failing, hanging or garbling program only leaves its packages
// out. The list is sorted by lower-cased name and duplicates are dropped (see
// sort_and_deduplicate).
//
// Programs are looked up on the agent's own PATH, or on `search_path` when one is set, and run
// through the child-process runner, whose clock measures their time-outs.
//
// A collector holds no state that changes an answer; collect() may run for several requests at
// once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "metrics/system_info.h"
#include "process/runner.h"

namespace korvan::inventory::collector {

// One installed package. Text fields are empty when the source has no value.
struct SoftwarePackage {
  std::string name;
  std::string version;
  std::string vendor;
  std::string install_date;
  std::string install_location;
  std::string package_manager;  // "brew" or "dpkg"
  int64_t size_bytes = 0;
  std::string architecture;

  bool operator==(const SoftwarePackage&) const = default;
};

struct SoftwareInventory {
  std::string agent_id;
  int64_t collected_at = 0;  // unix seconds, when the packages had been gathered
  std::string os_name;       // "unknown" when the system has none
  std::string os_version;
  std::vector<SoftwarePackage> packages;
};

// The answer's JSON, compact, keys in the order of the fields above. Fails only on text the
// writer cannot express (never for what collect() gives).
Result<std::string> to_json(const SoftwareInventory& inventory);

// Runs `program` (a plain name, looked up on `search_path` when set, else the agent's PATH)
// with `args`, standard input empty and standard error dropped, and gives its standard output.
// Failures: the launch error; "{program} timed out after {time-out}" (the program group is
// killed and reaped); output that is not UTF-8 or larger than kMaxProgramOutput bytes;
// "{program} exited with code {code}" (-1 for a signal). `runner` must outlive the call.
inline constexpr size_t kMaxProgramOutput = 32u << 20;
async::Task<Result<std::string>> run_command_with_timeout(
    process::Runner& runner, std::optional<std::string> search_path, std::string program,
    std::vector<std::string> args, std::chrono::nanoseconds timeout);

// The lines of `brew list --versions`: "{name} {versions...}". A trailing carriage return is
// dropped; a line that is empty or begins with a blank is skipped; the version is the rest of
// the line after the first blank, trimmed (several versions stay one text).
std::vector<SoftwarePackage> parse_brew_list(std::string_view output);

// One line of the dpkg-query listing (the fields of kDpkgFormat, tab-separated). nullopt for a
// package that is not fully installed and for a line that does not have the five fields.
// Installed-Size is in KiB; size_bytes is it in bytes, 0 when absent or unreadable.
std::optional<SoftwarePackage> dpkg_package(std::string_view line);
inline constexpr std::string_view kDpkgFormat =
    "${Package}\\t${Version}\\t${Architecture}\\t${Installed-Size}\\t${db:Status-Status}\\n";

// Unicode lower-casing (simple case mapping) of UTF-8 text; bytes that are not UTF-8 stay.
std::string unicode_lower(std::string_view text);

// Sorts by lower-cased name (byte-wise, stable: equal names keep their order) and drops every
// package whose lower-cased name and version equal those of the package kept just before it.
// Two architectures that are both known and differ are two packages (a library installed for
// amd64 and i386 alike), so neither is dropped for the other.
void sort_and_deduplicate(std::vector<SoftwarePackage>& packages);

class InventoryCollector {
 public:
  // `runner` starts the programs; `clock` gives `collected_at` and the elapsed time of the log.
  explicit InventoryCollector(std::string agent_id, std::shared_ptr<process::Runner> runner,
                              Clock& clock = real_clock(),
                              std::optional<std::string> search_path = std::nullopt);

  // Where the OS name and version come from; the machine's facility unless a test gives another.
  std::function<std::unique_ptr<metrics::SystemInfo>()> system_info = metrics::make_system_info;

  // Logs "Collecting software inventory...", gathers, and logs
  // "Inventory collection complete: {count} packages in {elapsed}".
  async::Task<Result<SoftwareInventory>> collect();
  // Both sources, sorted and de-duplicated.
  async::Task<std::vector<SoftwarePackage>> collect_packages();
  // One source each; a failing source gives an empty list.
  async::Task<std::vector<SoftwarePackage>> collect_brew();
  async::Task<std::vector<SoftwarePackage>> collect_dpkg();

  static constexpr std::chrono::seconds kBrewTimeout{60};
  static constexpr std::chrono::seconds kDpkgTimeout{60};

 private:
  std::string agent_id_;
  std::shared_ptr<process::Runner> runner_;
  Clock* clock_;
  std::optional<std::string> search_path_;
};

}  // namespace korvan::inventory::collector
