// Moving an installation from the legacy (quillmar) layout to the current (korvan) one, and
// back from a record.
//
// `--migrate-layout` renames the legacy settings, state and log paths to the current ones
// (merging entry by entry where both exist, the current side winning), rewrites the legacy
// paths inside agent.conf and run-agent.sh, and with `--record` leaves a record that
// `--undo-migrate-layout` uses once to put everything back. A failure part-way reverses what was
// done, in reverse order, before the command ends.
//
// Moves are renames only (no copying), so both sides must be on one file system. The commands
// are meant to run as root with the old service stopped; they check neither.
//
// The plan's paths are formed with layout::system_path(), so tests run it under a temporary
// root. All work is synchronous on the calling thread.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvan::layout::migrate {

using PathPair = std::pair<std::filesystem::path, std::filesystem::path>;

// Old path prefixes and their new ones, kept sorted by the length of the old prefix, longest
// first (a stable sort). Comparisons are exact, byte for byte.
class PathMap {
 public:
  explicit PathMap(std::vector<std::pair<std::string, std::string>> pairs);
  static PathMap for_os();

  // Replaces every old prefix that stands as a whole path (or the start of a longer path) by its
  // new one; text around it, and text already replaced, is left alone.
  std::string rewrite(std::string_view text) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct Plan {
  std::vector<PathPair> moves;                // (from, to), in order
  std::vector<std::filesystem::path> rewrite; // files whose text is rewritten after the moves
  PathMap map;
  std::filesystem::path record;               // "{settings dir}/migrate-layout.record"

  static Plan for_os();
};

// Progress lines (standard output) and warnings (standard error), in the order added.
struct Report {
  std::vector<std::string> lines;
  std::vector<std::string> warnings;
};

// The renames made so far, deepest entries included, in order.
struct Journal {
  std::vector<PathPair> renames;

  // Renames every "to" back to its "from", last first, going on past failures. Returns
  // `stopped` unchanged when all went back, else `stopped` under the context
  // "and these could not be moved back to the Quillmar layout: {to (error), ...}".
  // The renames that could not be moved back are added to `left`, when given, in journal order.
  Error undo(Error stopped, Report& report, std::vector<PathPair>* left = nullptr) const;
};

struct Rewritten {
  std::filesystem::path path;
  std::string earlier;  // the whole text before the rewrite
};

enum class Outcome { NothingToMove, Moved };

// The command lines: the arguments after the option; return the exit code.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int run_undo(std::span<const std::string> args);
int run_undo(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Called at each step of a migration with what is about to happen or just happened and its path:
// "rename" (the record names the rename as pending; not made yet), "renamed", "rewrite" (the
// record holds the file's earlier text; not written yet) and "rewrote". Tests stop the process
// there to show that an interrupted run can be undone or carried on with.
using Seam = std::function<void(std::string_view step, const std::filesystem::path& path)>;

// The migration. A failure has been undone as far as possible when it is returned.
//
// With `record`, the record is written before the first step and again before every rename and
// rewrite, with the step about to be made, so a run stopped at any point (killed, power lost)
// leaves a record that --undo-migrate-layout puts back. Until the run has finished the record
// says it is incomplete; the next --migrate-layout (recording or not) carries on with it rather
// than removing it. Before the legacy settings directory has become the current one, the
// record lives inside the legacy one, which that rename carries over.
Result<Outcome> execute(const Plan& plan, Report& report, bool record, const Seam& seam = {});

// Called before and after each rename of move_tree; an error stops the move.
using MoveHook = std::function<Status(const PathPair& rename)>;

// Moves one pair: a single rename when "to" is missing, a merge entry by entry when both are
// directories, and a warning (no failure) when both exist otherwise.
Status move_tree(const std::filesystem::path& from, const std::filesystem::path& to, Journal& journal,
                 Report& report, const MoveHook& before_rename = {}, const MoveHook& after_rename = {});

namespace remove_emptied {
// Removes empty directory trees from the bottom up, never a file. True when `path` is gone.
bool prune(const std::filesystem::path& path);
}  // namespace remove_emptied

// Writes back the earlier texts, last first; failures become warnings.
void put_back(const std::vector<Rewritten>& rewritten, Report& report);

// Puts a recorded migration back, finished or interrupted. False when there is no record. The
// record is looked for at the plan's record path, then in the legacy settings directory (where
// a run interrupted before its first rename left it). It must be a regular file owned by root
// and not writable by group or others; it is removed before anything is put back; a rename it
// names as pending is put back only when it was made; and only entries that lie under the
// plan's own move pairs, rewrite list and roots are acted on (others are passed over with a
// warning).
Result<bool> undo(const Plan& plan, Report& report);

}  // namespace korvan::layout::migrate
