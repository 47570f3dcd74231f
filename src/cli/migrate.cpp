#include "cli/migrate.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "config/secret_file.h"
#include "configure/configure.h"
#include "layout/layout.h"
#include "layout/system.h"

namespace korvan::layout::migrate {

namespace fs = std::filesystem;

namespace {

std::string program() { return std::string(Layout::current().agent_program()); }

// lstat: 0, or the errno.
int look(const fs::path& p, struct stat* st) {
  if (::lstat(p.c_str(), st) == 0) return 0;
  return errno;
}

bool exists_nofollow(const fs::path& p) {
  struct stat st {};
  return look(p, &st) == 0;
}

// The components of `p` after those of `base`, when `p` lies at or under `base`.
std::optional<fs::path> relative_under(const fs::path& base, const fs::path& p) {
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i) {
    if (i == p.end() || *i != *b) return std::nullopt;
  }
  fs::path rest;
  for (; i != p.end(); ++i) rest /= *i;
  return rest;
}

bool lies_inside_or_is(const fs::path& inner, const fs::path& outer) { return relative_under(outer, inner).has_value(); }

// A relative part that stays where it is put: no "." or ".." and no root.
bool plain_relative(const fs::path& rel) {
  if (rel.has_root_path()) return false;
  for (const auto& c : rel) {
    if (c == "." || c == ".." || c.empty()) return false;
  }
  return true;
}

// Unicode letters and digits, as the boundary rule of PathMap::rewrite needs them.
bool unicode_alnum(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return true;  // no tables: treat as part of a name
  return ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// Decodes the character at `i` of valid UTF-8 text; sets `len`.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else {
    len = 4;
    cp = c & 0x07;
  }
  len = std::min(len, s.size() - i);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool ends_path_before(char32_t c) {
  return !(unicode_alnum(c) || c == '-' || c == '.' || c == '/' || c == '\\' || c == '_' || c == '~');
}
bool ends_path_after(char32_t c) { return !(unicode_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'); }

// The record names every path the move renamed, one by one where trees were merged: generous.
constexpr size_t kMaxRecord = size_t{64} << 20;

// The record file is written root-owned from the start (the undo runs as root on the paths it
// names), with the settings directory's group, mode 0640.
Status write_record(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp.replace_extension("configure-tmp");
  files::ReplaceOptions options{.temp = tmp, .mode = 0600, .remove_temp_on_failure = true};
  options.phrases = configure::replace_phrases(path, tmp);
  options.before_rename = [&](int fd) -> Status {
    if (::geteuid() == 0) {
      struct stat dir {};
      gid_t gid = ::stat(path.parent_path().c_str(), &dir) == 0 ? dir.st_gid : 0;
      if (::fchown(fd, 0, gid) != 0)
        return fail(os_error(errno).context(fmt::format("could not set the owner of {}", tmp.string())));
    }
    if (::fchmod(fd, 0640) != 0) return fail(os_error(errno).context(fmt::format("could not write {}", tmp.string())));
    return {};
  };
  return files::replace(path, content, options);
}

// What a record holds. `pending` is the rename that was about to be made when the record was
// written (made or not, as the paths show); `complete` is false while the run is going on.
struct RecordData {
  std::vector<PathPair> moved;
  std::vector<Rewritten> rewritten;
  std::vector<fs::path> roots;
  std::vector<PathPair> pending;
  bool complete = true;
};

Result<std::string> record_json(const RecordData& data) {
  try {
    auto pairs = [](const auto& list, auto first, auto second) {
      json::Value out = json::Value::array();
      for (const auto& item : list) out.push_back(json::Value::array({first(item), second(item)}));
      return out;
    };
    auto from = [](const PathPair& m) { return m.first.string(); };
    auto to = [](const PathPair& m) { return m.second.string(); };
    json::Value doc = json::Value::object();
    doc["moved"] = pairs(data.moved, from, to);
    doc["rewritten"] = pairs(
        data.rewritten, [](const Rewritten& r) { return r.path.string(); },
        [](const Rewritten& r) { return r.earlier; });
    json::Value roots = json::Value::array();
    for (const auto& r : data.roots) roots.push_back(r.string());
    doc["roots"] = std::move(roots);
    doc["pending"] = pairs(data.pending, from, to);
    doc["complete"] = data.complete;
    // The strict dump: a path that is not valid UTF-8 cannot be recorded (and must not be
    // recorded lossily, or the undo would rename the wrong path).
    return doc.dump(2);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("could not write the record"));
  }
}

std::optional<RecordData> parse_record(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  json::ObjectReader r(*doc);
  auto moved = r.required<json::Value>("moved");
  auto rewritten = r.required<json::Value>("rewritten");
  auto roots = r.required<json::Value>("roots");
  auto pending = r.optional<json::Value>("pending");
  auto complete = r.optional<bool>("complete");
  if (!r.finish()) return std::nullopt;
  auto pairs = [](const json::Value& v, std::vector<std::pair<std::string, std::string>>& out) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
      if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !item[1].is_string()) return false;
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    }
    return true;
  };
  std::vector<std::pair<std::string, std::string>> m, w, pend;
  if (!pairs(*moved, m) || !pairs(*rewritten, w) || !roots->is_array()) return std::nullopt;
  if (pending && !pairs(*pending, pend)) return std::nullopt;
  RecordData data;
  for (auto& [a, b] : m) data.moved.emplace_back(a, b);
  for (auto& [a, b] : w) data.rewritten.push_back(Rewritten{a, std::move(b)});
  for (auto& [a, b] : pend) data.pending.emplace_back(a, b);
  for (const auto& v : *roots) {
    if (!v.is_string()) return std::nullopt;
    data.roots.emplace_back(v.get<std::string>());
  }
  data.complete = complete.value_or(true);
  return data;
}

// Where a run in progress keeps its record: the plan's record path once its directory exists;
// before that, the legacy directory whose rename creates that directory (the carrier), so that
// the rename takes the record along and no step is ever made unrecorded.
fs::path carrier(const Plan& plan) {
  const fs::path dir = plan.record.parent_path();
  for (const auto& [from, to] : plan.moves) {
    if (to == dir) return from / plan.record.filename();
  }
  return plan.record;
}

bool is_dir_nofollow(const fs::path& p) {
  struct stat st {};
  return look(p, &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path record_home(const Plan& plan) {
  if (is_dir_nofollow(plan.record.parent_path())) return plan.record;
  fs::path other = carrier(plan);
  if (is_dir_nofollow(other.parent_path())) return other;
  return plan.record;
}

// Reads the record at `path`: nullopt when there is none. Only a regular file owned by root and
// writable by no one else is used (the undo renames as root whatever the record names).
Result<std::optional<RecordData>> read_record(const fs::path& path) {
  const std::string shown = path.string();
  const std::string refused =
      fmt::format("{} is not a regular file that only root can change, so it was not used", shown);
  auto opened = files::open_regular(path);
  if (!opened) {
    if (files::is_not_found(opened.error())) return std::optional<RecordData>();
    if (files::is_not_regular(opened.error())) return fail(refused);
    return fail(std::move(opened.error()).context(fmt::format("could not read {}", shown)));
  }
  const struct stat& st = opened->st;
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return fail(refused);
  auto read = files::read_opened(*opened, kMaxRecord);
  if (!read) return fail(std::move(read.error()).context(fmt::format("could not read {}", shown)));
  if (!text::is_valid_utf8(*read))
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("could not read {}", shown)));
  auto data = parse_record(*read);
  if (!data) return failf("{} is not a record of a move", shown);
  return std::optional<RecordData>(std::move(*data));
}

// A pending rename was made when its source is gone and its target is there.
bool was_made(const PathPair& rename) { return !exists_nofollow(rename.first) && exists_nofollow(rename.second); }

// A recorded rename the plan could have made: from = F/rel and to = T/rel for one of its moves.
bool plan_made(const Plan& plan, const PathPair& entry) {
  for (const auto& [from, to] : plan.moves) {
    auto rel = relative_under(from, entry.first);
    if (!rel || !(rel->empty() || plain_relative(*rel))) continue;
    if (entry.second == (rel->empty() ? to : to / *rel)) return true;
  }
  return false;
}

void print_report(const Report& report, std::ostream& out, std::ostream& err) {
  for (const auto& line : report.lines) out << line << "\n";
  for (const auto& w : report.warnings) err << "Warning: " << w << "\n";
}

}  // namespace

PathMap::PathMap(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {
  std::stable_sort(pairs_.begin(), pairs_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

PathMap PathMap::for_os() {
  return PathMap({
      {"/usr/local/bin/quillmar-session-helper", "/usr/local/bin/korvan-session-helper"},
      {"/var/log/quillmar-agent-update.log", "/var/log/korvan-agent-update.log"},
      {"/usr/local/bin/quillmar-agent", "/usr/local/bin/korvan-agent"},
      {"/usr/local/share/quillmar", "/usr/local/share/korvan"},
      {"/var/log/quillmar", "/var/log/korvan"},
      {"/var/lib/quillmar", "/var/lib/korvan"},
      {"/run/quillmar", "/run/korvan"},
      {"/etc/quillmar", "/etc/korvan"},
  });
}

std::string PathMap::rewrite(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  std::optional<char32_t> before;  // the character before position i, in the input
  while (i < text.size()) {
    bool matched = false;
    if (!before || ends_path_before(*before)) {
      for (const auto& [old_prefix, new_prefix] : pairs_) {
        if (text.substr(i).starts_with(old_prefix)) {
          size_t end = i + old_prefix.size();
          size_t len = 0;
          if (end < text.size() && !ends_path_after(decode_at(text, end, len))) continue;
          out += new_prefix;
          size_t last_len = 0;
          // The character before the next position is the last one of the matched prefix.
          size_t k = end - 1;
          while (k > i && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
          before = decode_at(text, k, last_len);
          i = end;
          matched = true;
          break;
        }
      }
    }
    if (matched) continue;
    size_t len = 0;
    before = decode_at(text, i, len);
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

Plan Plan::for_os() {
  Plan plan{
      .moves =
          {
              {system_path("/etc/quillmar"), system_path("/etc/korvan")},
              {system_path("/var/lib/quillmar"), system_path("/var/lib/korvan")},
              {system_path("/var/log/quillmar"), system_path("/var/log/korvan")},
              {system_path("/var/log/quillmar-agent-update.log"), system_path("/var/log/korvan-agent-update.log")},
          },
      .rewrite = {system_path("/etc/korvan/agent.conf"), system_path("/etc/korvan/run-agent.sh")},
      .map = PathMap::for_os(),
      .record = system_path("/etc/korvan") / "migrate-layout.record",
  };
  return plan;
}

Error Journal::undo(Error stopped, Report& report, std::vector<PathPair>* left) const {
  std::vector<std::string> failures;
  for (auto it = renames.rbegin(); it != renames.rend(); ++it) {
    const auto& [from, to] = *it;
    if (::rename(to.c_str(), from.c_str()) == 0) {
      report.lines.push_back(fmt::format("Moved {} back to {}", to.string(), from.string()));
    } else {
      failures.push_back(fmt::format("{} ({})", to.string(), os_error(errno)));
      if (left != nullptr) left->insert(left->begin(), *it);
    }
  }
  if (failures.empty()) return stopped;
  return std::move(stopped).context(
      fmt::format("and these could not be moved back to the Quillmar layout: {}", fmt::join(failures, ", ")));
}

Status move_tree(const fs::path& from, const fs::path& to, Journal& journal, Report& report,
                 const MoveHook& before_rename, const MoveHook& after_rename) {
  struct stat from_st {};
  if (int e = look(from, &from_st); e != 0) {
    if (e == ENOENT) return {};
    return fail(os_error(e).context(fmt::format("could not read {}", from.string())));
  }
  struct stat to_st {};
  int e = look(to, &to_st);
  if (e == ENOENT) {
    if (before_rename) KORVAN_TRY_STATUS(before_rename(PathPair{from, to}));
    if (::rename(from.c_str(), to.c_str()) != 0)
      return fail(os_error(errno).context(fmt::format("could not move {} to {}", from.string(), to.string())));
    journal.renames.emplace_back(from, to);
    report.lines.push_back(fmt::format("Moved {} to {}", from.string(), to.string()));
    if (after_rename) KORVAN_TRY_STATUS(after_rename(PathPair{from, to}));
    return {};
  }
  if (e != 0) return fail(os_error(e).context(fmt::format("could not read {}", to.string())));
  if (S_ISDIR(from_st.st_mode) && S_ISDIR(to_st.st_mode)) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(from.c_str());
    if (dir == nullptr) return fail(os_error(errno).context(fmt::format("could not list {}", from.string())));
    errno = 0;
    while (dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    int list_error = errno;
    ::closedir(dir);
    if (list_error != 0) return fail(os_error(list_error).context(fmt::format("could not list {}", from.string())));
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
      KORVAN_TRY_STATUS(move_tree(from / name, to / name, journal, report, before_rename, after_rename));
    return {};
  }
  report.warnings.push_back(
      fmt::format("{} already exists, so it was kept, and {} was left where it is", to.string(), from.string()));
  return {};
}

namespace remove_emptied {

bool prune(const fs::path& path) {
  struct stat st {};
  if (look(path, &st) != 0) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* ent = ::readdir(dir)) {
      std::string_view name = ent->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  bool all_gone = true;
  for (const auto& name : names) all_gone = prune(path / name) && all_gone;
  if (!all_gone) return false;
  return ::rmdir(path.c_str()) == 0;
}

}  // namespace remove_emptied

void put_back(const std::vector<Rewritten>& rewritten, Report& report) {
  for (auto it = rewritten.rbegin(); it != rewritten.rend(); ++it) {
    if (auto r = configure::write_config(it->path, it->earlier, false); !r)
      report.warnings.push_back(fmt::format("could not put back what {} held: {:#}", it->path.string(), r.error()));
  }
}

Result<Outcome> execute(const Plan& plan, Report& report, bool record, const Seam& seam) {
  for (const auto& [from, to] : plan.moves) {
    if (lies_inside_or_is(to, from)) return failf("{} would be moved into itself", from.string());
  }
  auto step = [&](std::string_view what, const fs::path& path) {
    if (seam) seam(what, path);
  };

  // A record left by a run that was interrupted is carried on with, recording or not, so that
  // what that run moved can still be put back; any other older record goes when recording.
  RecordData progress;
  for (const auto& m : plan.moves) progress.roots.push_back(m.first);
  progress.complete = false;
  bool recording = record;
  for (const fs::path& at : {plan.record, carrier(plan)}) {
    auto found = read_record(at);
    if (!found || !*found || (*found)->complete) continue;
    RecordData& old = **found;
    for (const auto& m : old.moved) progress.moved.push_back(m);
    for (const auto& m : old.pending) {
      if (was_made(m)) progress.moved.push_back(m);
    }
    progress.rewritten = std::move(old.rewritten);
    recording = true;
    report.lines.push_back(fmt::format("Carrying on with the interrupted move recorded in {}", at.string()));
    break;
  }
  if (record && progress.moved.empty() && progress.rewritten.empty() && ::unlink(plan.record.c_str()) != 0 &&
      errno != ENOENT)
    return fail(os_error(errno).context(fmt::format("could not remove an older {}", plan.record.string())));

  // Writes the record as things stand, before the step that `pending` names (if any).
  auto save = [&](std::vector<PathPair> pending) -> Status {
    if (!recording) return {};
    progress.pending = std::move(pending);
    const fs::path home = record_home(plan);
    KORVAN_TRY(std::string text, record_json(progress));
    if (auto w = write_record(home, text); !w)
      return fail(std::move(w.error()).context(fmt::format("could not write {}", home.string())));
    return {};
  };
  auto drop_records = [&] {
    for (const fs::path& at : {plan.record, carrier(plan)}) ::unlink(at.c_str());
  };

  bool any_from = !progress.moved.empty();
  for (const auto& m : plan.moves) any_from = any_from || exists_nofollow(m.first);

  Journal journal{progress.moved};
  auto sync_journal = [&] { progress.moved = journal.renames; };
  // A failure: everything is put back as far as it goes; the record then goes too, or names
  // what could not be put back, for --undo-migrate-layout to try again.
  auto undo_all = [&](Error e) -> std::unexpected<Error> {
    put_back(progress.rewritten, report);
    std::vector<PathPair> left;
    Error out = journal.undo(std::move(e), report, &left);
    if (recording) {
      if (left.empty()) {
        drop_records();
      } else {
        progress.moved = std::move(left);
        progress.complete = true;
        (void)save({});
      }
    }
    return fail(std::move(out));
  };

  const MoveHook before_rename = [&](const PathPair& rename) -> Status {
    sync_journal();
    KORVAN_TRY_STATUS(save({rename}));
    step("rename", rename.first);
    return {};
  };
  const MoveHook after_rename = [&](const PathPair& rename) -> Status {
    step("renamed", rename.first);
    return {};
  };
  for (const auto& [from, to] : plan.moves) {
    if (auto r = move_tree(from, to, journal, report, before_rename, after_rename); !r) {
      // The rename being recorded may not have been made; the journal knows what was.
      return undo_all(std::move(r.error()));
    }
  }
  sync_journal();

  size_t rewritten_now = 0;
  for (const auto& file : plan.rewrite) {
    // The files rewritten are the administrator's settings, which may be kept behind links.
    auto bytes = files::read(file, files::kMaxSettingsFile, files::Links::follow);
    if (!bytes) {
      if (files::is_not_found(bytes.error())) continue;
      return undo_all(std::move(bytes.error()).context(fmt::format("could not read {}", file.string())));
    }
    if (!text::is_valid_utf8(*bytes)) {
      report.warnings.push_back(fmt::format("{} is not text, so the paths in it were left as they are", file.string()));
      continue;
    }
    std::string changed = plan.map.rewrite(*bytes);
    if (changed == *bytes) continue;
    // Recorded with its earlier text before it is written; a file an interrupted run recorded
    // keeps the text it had then.
    bool known = std::any_of(progress.rewritten.begin(), progress.rewritten.end(),
                             [&](const Rewritten& r) { return r.path == file; });
    if (!known) progress.rewritten.push_back(Rewritten{file, *bytes});
    if (auto w = save({}); !w) return undo_all(std::move(w.error()));
    step("rewrite", file);
    if (auto w = configure::write_config(file, changed, false); !w)
      return undo_all(std::move(w.error()).context(fmt::format("could not rewrite the paths in {}", file.string())));
    step("rewrote", file);
    report.lines.push_back(fmt::format("Changed the Quillmar paths in {} to the Korvan ones", file.string()));
    ++rewritten_now;
  }

  if (!any_from && rewritten_now == 0 && progress.rewritten.empty()) {
    if (recording) drop_records();
    return Outcome::NothingToMove;
  }

  if (recording) {
    if (journal.renames.empty() && progress.rewritten.empty()) {
      drop_records();
    } else {
      progress.complete = true;
      if (auto w = save({}); !w) return undo_all(std::move(w.error()));
    }
  }

  for (const auto& [from, to] : plan.moves) {
    if (!exists_nofollow(from)) continue;
    if (remove_emptied::prune(from)) {
      report.lines.push_back(fmt::format("Removed {}, which is now empty", from.string()));
    } else if (exists_nofollow(from)) {
      report.warnings.push_back(
          fmt::format("{} was left in place: it still holds what the Korvan layout already had", from.string()));
    }
  }
  return Outcome::Moved;
}

Result<bool> undo(const Plan& plan, Report& report) {
  // The record is where a finished run left it, or in the legacy settings directory when the
  // run was interrupted before its first rename carried it over.
  fs::path path = plan.record;
  std::optional<RecordData> found;
  for (const fs::path& at : {plan.record, carrier(plan)}) {
    KORVAN_TRY(auto read, read_record(at));
    if (read) {
      path = at;
      found = std::move(read);
      break;
    }
  }
  if (!found) return false;
  RecordData& data = *found;
  const std::string shown = path.string();

  if (::unlink(path.c_str()) != 0) return fail(os_error(errno).context(fmt::format("could not remove {}", shown)));

  // A rename an interrupted run was about to make is put back only when it was made.
  for (const auto& m : data.pending) {
    if (was_made(m)) data.moved.push_back(m);
  }

  auto passed_over = [&](const std::string& what) {
    report.warnings.push_back(
        fmt::format("the record names {}, which this migration never touches, so it was left alone", what));
  };
  std::vector<std::string> notes;
  for (auto it = data.rewritten.rbegin(); it != data.rewritten.rend(); ++it) {
    if (std::find(plan.rewrite.begin(), plan.rewrite.end(), it->path) == plan.rewrite.end()) {
      passed_over(it->path.string());
      continue;
    }
    if (auto w = configure::write_config(it->path, it->earlier, false); !w)
      notes.push_back(fmt::format("{} ({:#})", it->path.string(), w.error()));
  }

  std::vector<PathPair> moved;
  for (const auto& entry : data.moved) {
    if (plan_made(plan, entry)) {
      moved.push_back(entry);
    } else {
      passed_over(fmt::format("{} -> {}", entry.first.string(), entry.second.string()));
    }
  }

  for (const auto& root : data.roots) {
    bool planned = std::any_of(plan.moves.begin(), plan.moves.end(), [&](const auto& m) { return m.first == root; });
    if (!planned) {
      passed_over(root.string());
      continue;
    }
    bool inside = std::any_of(moved.begin(), moved.end(), [&](const PathPair& m) {
      auto rel = relative_under(root, m.first);
      return rel && !rel->empty();
    });
    if (!inside || exists_nofollow(root)) continue;
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
      notes.push_back(fmt::format("{} ({})", root.string(), os_error(ec.value())));
      continue;
    }
    config::secret_file::restrict_new_dir(root);
  }

  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const auto& [from, to] = *it;
    std::error_code ignored;
    fs::create_directories(from.parent_path(), ignored);
    if (::rename(to.c_str(), from.c_str()) == 0) {
      report.lines.push_back(fmt::format("Moved {} back to {}", to.string(), from.string()));
    } else {
      notes.push_back(fmt::format("{} ({})", to.string(), os_error(errno)));
    }
  }
  if (!notes.empty()) return failf("these could not be put back in the Quillmar layout: {}", fmt::join(notes, ", "));
  return true;
}

int run(std::span<const std::string> args) { return run(args, std::cout, std::cerr); }

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  bool record = false;
  if (args.size() == 1 && args[0] == "--record") {
    record = true;
  } else if (!args.empty()) {
    err << program() << " --migrate-layout: the only option it takes is --record\n";
    return 2;
  }
  Plan plan = Plan::for_os();
  Report report;
  auto outcome = execute(plan, report, record);
  print_report(report, out, err);
  if (!outcome) {
    err << program() << " --migrate-layout: " << fmt::format("{:#}", outcome.error()) << "\n"
        << "The Quillmar layout was left as it was found. (This has to run as root, with the old service "
           "stopped.)\n";
    return 1;
  }
  if (*outcome == Outcome::NothingToMove) {
    out << "No Quillmar layout on this computer: nothing to move.\n";
  } else {
    out << "Moved this computer's settings and state from the Quillmar layout to the Korvan one; it keeps its "
           "identity.\n";
  }
  return 0;
}

int run_undo(std::span<const std::string> args) { return run_undo(args, std::cout, std::cerr); }

int run_undo(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << program() << " --undo-migrate-layout takes no options\n";
    return 2;
  }
  Plan plan = Plan::for_os();
  Report report;
  auto result = undo(plan, report);
  print_report(report, out, err);
  if (!result) {
    err << program() << " --undo-migrate-layout: " << fmt::format("{:#}", result.error()) << "\n";
    return 1;
  }
  if (*result) {
    out << "Put this computer's settings and state back in the Quillmar layout.\n";
  } else {
    out << "No record of a move on this computer: nothing to put back.\n";
  }
  return 0;
}

}  // namespace korvan::layout::migrate
