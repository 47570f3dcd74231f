// The `configure` command: the administrator's tool for an installation's agent.conf and the
// files kept beside it (the certs folder and the pairing-token file).
//
// agent.conf is a file of KEY=value lines that the launch wrapper sources with automatic
// export. This module reads it as the shell would for plain assignments (the last assignment
// of a key wins), edits only the keys it is asked to set, and keeps every other line.
//
// apply() makes every check and read before the first write, then writes the TLS files,
// agent.conf and the pairing-token file in that order, each through a temporary file
// ("{stem}.configure-tmp", created exclusively) and one rename. Owners are set only when the
// effective user is root. A pairing token is never taken from the command line.
//
// All work is synchronous file work on the calling thread.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/file.h"

namespace korvan::configure {

enum class TokenSource { None, Stdin, Env };

// The parsed command line.
struct Request {
  std::optional<std::filesystem::path> config;
  std::optional<std::string> server_host;
  std::optional<std::string> server_port;
  std::optional<std::string> update_url;
  std::optional<std::filesystem::path> tls_ca_cert;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // No option: CA certificates handed over by the enrolment step.
  std::optional<std::string> ca_pem;
  bool install_defaults = false;
  bool dry_run = false;
  TokenSource token_source = TokenSource::None;
};

struct HelpRequested {};

// One setting that changes.
struct Change {
  std::string key;
  std::optional<std::string> old;  // absent when the key had no assignment
  std::string new_value;

  // "{key}: set to {new}" or "{key}: {old} -> {new}"; an empty value shows as "(blank)".
  std::string describe() const;
  bool operator==(const Change&) const = default;
};

// One file to be placed in the certs folder.
struct TlsFile {
  std::string content;
  std::filesystem::path target;  // certs / file name
  std::string label;             // "CA certificate", "agent certificate", "agent private key"
  bool is_key = false;           // written with the secret-file rules
  bool differs = true;           // the target cannot be read or does not hold `content`
};

struct TlsFiles {
  TlsFile ca;
  std::optional<std::pair<TlsFile, TlsFile>> pair;  // agent certificate, private key

  // (environment key, file) in the order CA, agent certificate, private key.
  std::vector<std::pair<std::string, const TlsFile*>> iter() const;
};

// The layout's program name ("korvan-agent", legacy "quillmar-agent") and default
// configuration path ("/etc/korvan/agent.conf", legacy "/etc/quillmar/agent.conf").
std::string program_name();
std::filesystem::path default_config_path();

// The help text, ending with a newline.
std::string help_text();

// Parses the arguments after "configure". A usage error is an Error whose message is the
// text printed after "{program} configure: ".
Result<std::variant<Request, HelpRequested>> parse_args(std::span<const std::string> args);

// Where the command reads its token and prints its lines.
struct Streams {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// The command. Returns the exit status: 0 help or success, 1 apply failed, 2 usage error or an
// unusable pairing token.
int run(std::span<const std::string> args);
int run(std::span<const std::string> args, Streams streams);

// Checks the token read from standard input or the environment (already trimmed): the problem
// text, or nullopt when it is usable.
std::optional<std::string> token_problem(std::string_view token);

// Everything apply() decided before its first write.
struct Prepared {
  std::filesystem::path config_path;
  std::filesystem::path certs;
  std::optional<TlsFiles> tls;
  bool config_exists = false;
  bool config_changed = false;
  std::string new_config;
  std::optional<std::filesystem::path> token_file;
  std::optional<std::string> token;
  std::vector<std::string> lines;  // the report
};

// Every check and read of apply(); writes nothing. Errors are check or read failures.
Result<Prepared> prepare(const Request& request, std::optional<std::string> token);
// The writes of a prepared request, in order; a failure stops at the failing file.
Status write_prepared(const Prepared& prepared);

// prepare(), then (unless dry_run) write_prepared(); returns the report lines.
Result<std::vector<std::string>> apply(const Request& request, std::optional<std::string> token);

// The raw value of the key's last assignment line, or nullopt.
std::optional<std::string> value_of(std::string_view text, std::string_view key);

// Whether the text assigns `key` at all, on a plain assignment line or on an "export" line.
bool assigns(std::string_view text, std::string_view key);

// `value` as it is written after "KEY=" in agent.conf, which root's shell sources: unchanged
// when every character stands for itself there (letters, digits, "_./+-@%:,=[]", or nothing),
// else in single quotes (a quote inside written as '\''), so that no value can end the
// assignment, expand, or run a command.
std::string shell_word(std::string_view value);

// The value the shell gives an assignment whose raw text (after "=") is `raw`: plain
// characters, single and double quotes, backslashes, and a comment after white space. nullopt
// when the text holds anything the shell would expand or run ($, `, ~ at a word start, ;, &, |,
// redirections, a second word), so that its value cannot be told without running it.
std::optional<std::string> shell_value(std::string_view raw);

struct Edited {
  std::string text;
  std::vector<Change> changes;  // new_value is the text written after "=" (shell_word)
};
// Sets each (key, value) in order, the value written as shell_word(value); a key whose last
// assignment already holds that text is left alone. Lines that are not replaced keep their
// bytes and their endings; replaced and appended lines end with "\n", and a last line without
// a newline gets one. A key given twice ends with the value given last. Values hold no "\n":
// agent.conf is read line by line, so such a value could not be read back (prepare() refuses
// them).
Edited edit(std::string_view text, std::span<const std::pair<std::string, std::string>> settings);

// The phrases of a failed replacement of `path` through `tmp`: "could not write {tmp}", "could
// not move {path} into place", "could not sync {dir}".
files::ReplacePhrases replace_phrases(const std::filesystem::path& path, const std::filesystem::path& tmp);

// Replaces one file whole through "{stem}.configure-tmp". With `new_file`: mode 0640 and the
// owner and group of its directory; otherwise the mode, owner and group of the file it
// replaces. Owner and group are set only as root.
Status write_config(const std::filesystem::path& path, std::string_view content, bool new_file);
// Replaces one secret-bearing file: created 0600, given the owner and group of `config_path`
// (of its directory while `config_path` does not exist yet), mode 0640, then renamed into place.
Status write_token(const std::filesystem::path& path, const std::filesystem::path& config_path,
                   std::string_view content);

// The checks of the three server settings: nullopt when acceptable, else the problem text.
std::optional<std::string> host_problem(std::string_view value);
std::optional<std::string> port_problem(std::string_view value);
// The problem is "{code}: {message}".
std::optional<std::string> update_url_problem(std::string_view value);

// The TLS files of a request, read and checked; nullopt when there are none.
Result<std::optional<TlsFiles>> tls_files(const Request& request, const std::filesystem::path& certs);

}  // namespace korvan::configure
