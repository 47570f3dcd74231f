#include "configure/configure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"
#include "build_config.h"
#include "config/pem.h"
#include "layout/layout.h"

namespace korvan::configure {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPem = 1048576;
constexpr size_t kMaxToken = 4096;


Error not_utf8() { return Error("stream did not contain valid UTF-8"); }

// The files configure reads (agent.conf, the certificates and key it is given and their
// targets) are named by the administrator, who may keep them behind links.
Result<std::string> read_named(const fs::path& path) {
  return files::read(path, kMaxPem, files::Links::follow);
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

fs::path temp_for(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension("configure-tmp");
  return tmp;
}

// Gives a file root writes the owner and group of `like` (agent.conf, or its directory).
std::function<Status(int)> owned_by(const struct stat& like, const fs::path& tmp) {
  return [uid = like.st_uid, gid = like.st_gid, tmp](int fd) -> Status {
    if (::fchown(fd, uid, gid) != 0)
      return fail(os_error(errno).context(fmt::format("could not set the owner of {}", tmp.string())));
    return {};
  };
}

// The text a path is written as in agent.conf.
std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

// What a PEM text holds, read with the strict PEM reader: a certificate item, and an item whose
// label ends "PRIVATE KEY" (PKCS#8, EC, RSA or an encrypted key).
struct PemKinds {
  bool certificate = false;
  bool private_key = false;
};

Result<PemKinds> pem_kinds(std::string_view text) {
  KORVAN_TRY(auto items, config::pem::read_all(text));
  PemKinds kinds;
  for (const auto& item : items) {
    if (item.label == config::pem::kCertificate) kinds.certificate = true;
    if (std::string_view(item.label).ends_with("PRIVATE KEY")) kinds.private_key = true;
  }
  return kinds;
}

// The refusal reason of a certificate text, or nullopt when it is acceptable.
std::optional<std::string> certificate_problem(std::string_view text) {
  auto kinds = pem_kinds(text);
  if (!kinds) return fmt::format("it is not valid PEM: {:#}", kinds.error());
  if (!kinds->certificate) return "it is not a PEM certificate (no BEGIN CERTIFICATE line)";
  if (kinds->private_key) return "it holds a private key, which must not travel with a certificate";
  return std::nullopt;
}

std::optional<std::string> key_problem(std::string_view text) {
  auto kinds = pem_kinds(text);
  if (!kinds) return fmt::format("it is not valid PEM: {:#}", kinds.error());
  if (!kinds->private_key) return "it is not a PEM private key (no BEGIN ... PRIVATE KEY line)";
  return std::nullopt;
}

bool differs_from_target(const fs::path& target, std::string_view content) {
  auto current = read_named(target);
  return !current || !text::is_valid_utf8(*current) || *current != content;
}

// Reads and checks one of the three files named on the command line.
Result<TlsFile> read_tls_file(const fs::path& given, std::string label, const fs::path& target, bool is_key) {
  auto bytes = read_named(given);
  auto refused = [&](std::string_view reason) {
    return failf("the {} at {} refused: {}", label, given.string(), reason);
  };
  if (!bytes && bytes.error().has<files::TooLarge>()) return refused("it is larger than any certificate or key");
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("could not read the {} at {}", label, given.string())));
  if (!text::is_valid_utf8(*bytes))
    return fail(not_utf8().context(fmt::format("could not read the {} at {}", label, given.string())));
  if (auto problem = is_key ? key_problem(*bytes) : certificate_problem(*bytes)) return refused(*problem);
  TlsFile f;
  f.differs = differs_from_target(target, *bytes);
  f.content = std::move(*bytes);
  f.target = target;
  f.label = std::move(label);
  f.is_key = is_key;
  return f;
}

// Owner and group for a file written beside agent.conf.
struct Owner {
  uid_t uid;
  gid_t gid;
};

Result<Owner> owner_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fail(os_error(errno));
  return Owner{st.st_uid, st.st_gid};
}

fs::path dir_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// A fresh installation has no settings folder yet. Root makes the layout's own, root's and
// mode 0755 (--after-update later gives it to the service account's group, mode 0750); any other
// folder named with --config has to exist.
void make_settings_dir_if_missing(const fs::path& dir) {
  if (::geteuid() != 0 || dir != layout::Layout::current().settings_dir()) return;
  if (::mkdir(dir.c_str(), 0755) == 0) (void)::chmod(dir.c_str(), 0755);  // past the umask
}

std::string missing_dir_text(const fs::path& dir) {
  return fmt::format("{} does not exist; install the agent first, or name the config with --config", dir.string());
}

// The value of QUILLMAR_PAIRING_TOKEN_FILE as the service sees it: what the shell makes of the
// last assignment, trimmed as the service trims it. nullopt when there is none or it is blank;
// an error when the shell would expand it, so its path cannot be told without running it.
Result<std::optional<fs::path>> token_file_setting(std::string_view config_text, const fs::path& config_path) {
  auto raw = value_of(config_text, "QUILLMAR_PAIRING_TOKEN_FILE");
  if (!raw) return std::optional<fs::path>();
  auto value = shell_value(*raw);
  if (!value)
    return failf(
        "QUILLMAR_PAIRING_TOKEN_FILE in {} is {}, which the shell would expand or run; set it to the token file's "
        "path, quoted if need be",
        config_path.string(), text::debug_quoted(*raw));
  std::string_view v = text::trim(*value);
  if (v.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(std::string(v)));
}

}  // namespace

std::string program_name() { return std::string(layout::Layout::current().agent_program()); }

fs::path default_config_path() { return layout::Layout::current().settings_file(); }

std::string help_text() {
  return fmt::format(
      R"({} configure [options]

Changes the Korvan agent's settings in agent.conf (and, on Linux, the
agent.env the service reads), keeping everything it is not asked about.
Restart the agent afterwards for a change to take effect.

Options:
  --server-host HOST       The backend's address for agents (gRPC):
                           a host name or IP. Korvan's is {}
  --server-port PORT       The backend's agent port (1-65535)
  --update-url URL         Where updates come from: the backend's https://
                           address (Korvan's is {}), or
                           http:// to 127.0.0.1, localhost or [::1].
                           An empty value turns auto-update off
  --pairing-token-stdin    Read a pairing token from standard input
  --pairing-token-env      Read a pairing token from QUILLMAR_PAIRING_TOKEN
  --install-defaults       Give every setting the config does not
                           have yet its fresh-install value
  --tls-ca-cert PATH       Turn TLS on: the backend's CA certificate,
  --tls-cert PATH          this agent's certificate and its private
  --tls-key PATH           key (PEM, all three). They are copied into
                           the certs folder beside the config
  --config PATH            The config file (default {})
  --dry-run                Say what would change and write nothing
  --help                   Print this message
)",
      program_name(), build::kDefaultServerHost, build::kDefaultUpdateUrl, default_config_path().string());
}

std::vector<std::pair<std::string, const TlsFile*>> TlsFiles::iter() const {
  std::vector<std::pair<std::string, const TlsFile*>> out;
  out.emplace_back("QUILLMAR_TLS_CA_CERT", &ca);
  if (pair) {
    out.emplace_back("QUILLMAR_TLS_CERT", &pair->first);
    out.emplace_back("QUILLMAR_TLS_KEY", &pair->second);
  }
  return out;
}

Result<std::variant<Request, HelpRequested>> parse_args(std::span<const std::string> args) {
  Request req;
  bool token_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (arg.starts_with("--")) {
      if (size_t eq = arg.find('='); eq != std::string_view::npos && eq >= 2) {
        name = arg.substr(0, eq);
        inline_value = std::string(arg.substr(eq + 1));
      }
    }
    auto value = [&](std::string_view label) -> Result<std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 < args.size()) return args[++i];
      return failf("{} needs {}", name, label);
    };
    auto token = [&](TokenSource source) -> Status {
      if (token_given) return fail("give the pairing token one way, not two");
      token_given = true;
      req.token_source = source;
      return {};
    };
    if (name == "-h" || name == "--help") return HelpRequested{};
    if (name == "--config") {
      KORVAN_TRY(auto v, value("a path"));
      req.config = fs::path(v);
    } else if (name == "--server-host") {
      KORVAN_TRY(req.server_host, value("a host name"));
    } else if (name == "--server-port") {
      KORVAN_TRY(req.server_port, value("a port number"));
    } else if (name == "--update-url") {
      KORVAN_TRY(req.update_url, value("a URL, or \"\""));
    } else if (name == "--tls-ca-cert") {
      KORVAN_TRY(auto v, value("a path"));
      req.tls_ca_cert = fs::path(v);
    } else if (name == "--tls-cert") {
      KORVAN_TRY(auto v, value("a path"));
      req.tls_cert = fs::path(v);
    } else if (name == "--tls-key") {
      KORVAN_TRY(auto v, value("a path"));
      req.tls_key = fs::path(v);
    } else if (name == "--install-defaults") {
      req.install_defaults = true;
    } else if (name == "--dry-run") {
      req.dry_run = true;
    } else if (name == "--pairing-token-stdin") {
      KORVAN_TRY_STATUS(token(TokenSource::Stdin));
    } else if (name == "--pairing-token-env") {
      KORVAN_TRY_STATUS(token(TokenSource::Env));
    } else if (name == "--pairing-token") {
      return fail(
          "--pairing-token is not accepted: anything on a command line can be read by every account on this "
          "machine. Use --pairing-token-stdin or --pairing-token-env");
    } else {
      return failf("unrecognised option '{}'", name);
    }
  }
  return req;
}

std::optional<std::string> token_problem(std::string_view token) {
  if (token.empty()) return "it is empty";
  if (token.size() > kMaxToken) return "it is longer than any token the backend issues";
  for (char c : token) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '=';
    if (!ok) return "it has characters a token never has (letters, digits, '.', '_', '-' and '=' only)";
  }
  return std::nullopt;
}

namespace {

Result<std::string> read_token(TokenSource source, std::istream& in) {
  std::string raw;
  if (source == TokenSource::Stdin) {
    raw.resize(kMaxToken + 2);
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (in.bad()) return fail(os_error(EIO).context("could not read the pairing token from standard input"));
    raw.resize(static_cast<size_t>(in.gcount()));
    if (!text::is_valid_utf8(raw)) return fail(not_utf8().context("could not read the pairing token from standard input"));
  } else {
    const char* v = std::getenv("QUILLMAR_PAIRING_TOKEN");
    if (v == nullptr) return fail(Error("environment variable not found").context("QUILLMAR_PAIRING_TOKEN is not set"));
    raw = v;
    if (!text::is_valid_utf8(raw))
      return fail(Error("environment variable was not valid unicode").context("QUILLMAR_PAIRING_TOKEN is not set"));
  }
  std::string token(text::trim(raw));
  if (auto problem = token_problem(token)) return failf("pairing token refused: {}", *problem);
  return token;
}

}  // namespace

int run(std::span<const std::string> args) { return run(args, Streams{std::cin, std::cout, std::cerr}); }

int run(std::span<const std::string> args, Streams io) {
  const std::string program = program_name();
  auto parsed = parse_args(args);
  if (!parsed) {
    io.err << program << " configure: " << fmt::format("{:#}", parsed.error()) << "\n"
           << "Try '" << program << " configure --help'.\n";
    return 2;
  }
  if (std::holds_alternative<HelpRequested>(*parsed)) {
    io.out << help_text();
    return 0;
  }
  const Request& req = std::get<Request>(*parsed);
  std::optional<std::string> token;
  if (req.token_source != TokenSource::None) {
    auto t = read_token(req.token_source, io.in);
    if (!t) {
      io.err << program << " configure: " << fmt::format("{:#}", t.error()) << "\n";
      return 2;
    }
    token = std::move(*t);
  }
  auto prepared = prepare(req, token);
  if (!prepared) {
    io.err << program << " configure: " << fmt::format("{:#}", prepared.error()) << "\n"
           << "Nothing has been changed.\n";
    return 1;
  }
  if (!req.dry_run) {
    if (auto w = write_prepared(*prepared); !w) {
      io.err << program << " configure: " << fmt::format("{:#}", w.error()) << "\n";
      return 1;
    }
  }
  for (const auto& line : prepared->lines) io.out << line << "\n";
  if (req.dry_run) io.out << "Dry run: nothing was written.\n";
  return 0;
}

Result<std::optional<TlsFiles>> tls_files(const Request& req, const fs::path& certs) {
  const bool any_path = req.tls_ca_cert || req.tls_cert || req.tls_key;
  if (req.ca_pem) {
    if (any_path) return fail("a CA certificate is given on its own or with the shared certificate files, not both");
    const std::string& pem = *req.ca_pem;
    auto refused = [](std::string_view reason) { return failf("the CA certificate refused: {}", reason); };
    if (pem.size() > kMaxPem) return refused("it is larger than any certificate or key");
    if (auto problem = certificate_problem(pem)) return refused(*problem);
    TlsFiles files;
    files.ca.content = pem;
    files.ca.target = certs / "ca.pem";
    files.ca.label = "CA certificate";
    files.ca.differs = differs_from_target(files.ca.target, pem);
    return files;
  }
  if (!any_path) return std::optional<TlsFiles>();
  if (!(req.tls_ca_cert && req.tls_cert && req.tls_key))
    return fail("TLS needs all three of --tls-ca-cert, --tls-cert and --tls-key: an agent with only some of them "
                "cannot connect");
  KORVAN_TRY(TlsFile ca, read_tls_file(*req.tls_ca_cert, "CA certificate", certs / "ca.pem", false));
  KORVAN_TRY(TlsFile cert, read_tls_file(*req.tls_cert, "agent certificate", certs / "agent.pem", false));
  KORVAN_TRY(TlsFile key, read_tls_file(*req.tls_key, "agent private key", certs / "agent-key.pem", true));
  TlsFiles files{std::move(ca), std::pair{std::move(cert), std::move(key)}};
  return std::optional<TlsFiles>(std::move(files));
}

Result<Prepared> prepare(const Request& req, std::optional<std::string> token) {
  Prepared p;
  p.config_path = req.config.value_or(default_config_path());
  const fs::path config_dir = p.config_path.parent_path();

  std::vector<std::pair<std::string, std::string>> settings;
  auto has = [&](std::string_view key) {
    for (const auto& s : settings)
      if (s.first == key) return true;
    return false;
  };
  if (req.server_host) {
    if (auto problem = host_problem(*req.server_host))
      return failf("server host {} refused: {}", text::debug_quoted(*req.server_host), *problem);
    settings.emplace_back("QUILLMAR_SERVER_HOST", *req.server_host);
  }
  if (req.server_port) {
    if (auto problem = port_problem(*req.server_port))
      return failf("server port {} refused: {}", text::debug_quoted(*req.server_port), *problem);
    settings.emplace_back("QUILLMAR_SERVER_PORT", *req.server_port);
  }
  if (req.update_url) {
    if (auto problem = update_url_problem(*req.update_url)) {
      std::string_view message = *problem;
      if (size_t colon = message.find(": "); colon != std::string_view::npos) message.remove_prefix(colon + 2);
      return failf(
          "update URL {} refused: {}. The agent sends its credential with every update check, so it only checks "
          "over https:// (plain http:// is for 127.0.0.1, localhost and [::1] alone)",
          text::debug_quoted(*req.update_url), message);
    }
    settings.emplace_back("QUILLMAR_UPDATE_URL", *req.update_url);
  }
  p.certs = config_dir / "certs";
  KORVAN_TRY(p.tls, tls_files(req, p.certs));
  if (p.tls) {
    settings.emplace_back("QUILLMAR_TLS_ENABLED", "true");
    for (const auto& [key, file] : p.tls->iter()) settings.emplace_back(key, path_text(file->target));
  }

  std::string existing;
  {
    auto bytes = read_named(p.config_path);
    if (bytes) {
      if (!text::is_valid_utf8(*bytes))
        return fail(not_utf8().context(fmt::format("could not read {}", p.config_path.string())));
      existing = std::move(*bytes);
      p.config_exists = true;
    } else if (!files::is_not_found(bytes.error())) {
      return fail(std::move(bytes.error()).context(fmt::format("could not read {}", p.config_path.string())));
    }
  }

  const fs::path default_token_file = config_dir / "pairing-token";
  if (req.install_defaults) {
    const std::pair<std::string, std::string> defaults[] = {
        {"QUILLMAR_SERVER_HOST", std::string(build::kDefaultServerHost)},
        {"QUILLMAR_SERVER_PORT", "50051"},
        {"QUILLMAR_UPDATE_URL", std::string(build::kDefaultUpdateUrl)},
        {"QUILLMAR_PAIRING_TOKEN_FILE", path_text(default_token_file)},
        {"QUILLMAR_DATA_DIR", path_text(layout::Layout::current().install_data_dir())},
        {"QUILLMAR_LOG_DIR", path_text(layout::Layout::current().install_log_dir())},
    };
    for (const auto& d : defaults) {
      // An "export NAME=" line sets the key as much as a plain one does.
      if (has(d.first) || assigns(existing, d.first)) continue;
      settings.push_back(d);
    }
  }

  if (token) {
    KORVAN_TRY(auto named, token_file_setting(existing, p.config_path));
    p.token_file = named.value_or(default_token_file);
    // A setting that already names the file is left as written (quotes and all).
    if (!named && !has("QUILLMAR_PAIRING_TOKEN_FILE"))
      settings.emplace_back("QUILLMAR_PAIRING_TOKEN_FILE", path_text(*p.token_file));
    p.token = std::move(token);
  }

  std::string base = existing;
  if (!p.config_exists) {
    base = fmt::format(
        "# Korvan Agent Configuration\n# Written by `{} configure`, which the installers run. One KEY=value per "
        "line.\n",
        program_name());
  }
  // agent.conf is read line by line, here and by the service: a value with a line break (a path
  // through a folder named with one) would be cut at it, and the next edit would leave its tail
  // behind as a line of its own.
  for (const auto& [key, value] : settings) {
    if (value.find('\n') != std::string::npos)
      return failf("{} would be {}, which has a line break that agent.conf cannot hold", key, text::debug_quoted(value));
  }
  Edited edited = edit(base, settings);
  p.new_config = std::move(edited.text);
  p.config_changed = !edited.changes.empty();

  for (const auto& change : edited.changes) p.lines.push_back(change.describe());
  if (p.tls) {
    std::vector<std::string> labels;
    for (const auto& [key, file] : p.tls->iter())
      if (file->differs) labels.push_back(file->label);
    if (!labels.empty()) p.lines.push_back(fmt::format("TLS: {} copied to {}", fmt::join(labels, ", "), p.certs.string()));
  }
  if (p.token_file)
    p.lines.push_back(
        fmt::format("Pairing token: written to {} (delete it once the agent has enrolled)", p.token_file->string()));
  if (p.lines.empty()) p.lines.push_back(fmt::format("{}: nothing to change", p.config_path.string()));
  return p;
}

namespace {

// Creates the certs folder when it is missing: mode 0750 and, as root, the owner and group of
// the configuration's directory, set through a descriptor opened without following a link, so
// a link swapped in after the mkdir cannot turn the change on another directory.
Status make_certs_dir(const fs::path& certs, const fs::path& config_dir) {
  if (is_dir(certs)) return {};
  if (::mkdir(certs.c_str(), 0700) != 0)
    return fail(os_error(errno).context(fmt::format("could not create {}", certs.string())));
  Fd fd(::open(certs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fail(os_error(errno).context(fmt::format("could not create {}", certs.string())));
  if (::geteuid() == 0) {
    KORVAN_TRY(Owner owner, owner_of(config_dir));
    if (::fchown(fd.get(), owner.uid, owner.gid) != 0)
      return fail(os_error(errno).context(fmt::format("could not set the owner of {}", certs.string())));
  }
  if (::fchmod(fd.get(), 0750) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Status write_prepared(const Prepared& p) {
  if (p.tls) {
    bool certs_ready = false;
    for (const auto& [key, file] : p.tls->iter()) {
      if (!file->differs) continue;
      if (!certs_ready) {
        const fs::path dir = dir_of(p.config_path);
        make_settings_dir_if_missing(dir);
        if (!is_dir(dir)) return fail(missing_dir_text(dir));
        KORVAN_TRY_STATUS(make_certs_dir(p.certs, dir));
        certs_ready = true;
      }
      if (file->is_key) {
        KORVAN_TRY_STATUS(write_token(file->target, p.config_path, file->content));
      } else {
        KORVAN_TRY_STATUS(write_config(file->target, file->content, true));
      }
    }
  }
  if (!p.config_exists || p.config_changed) KORVAN_TRY_STATUS(write_config(p.config_path, p.new_config, !p.config_exists));
  if (p.token_file && p.token) KORVAN_TRY_STATUS(write_token(*p.token_file, p.config_path, *p.token));
  return {};
}

Result<std::vector<std::string>> apply(const Request& request, std::optional<std::string> token) {
  KORVAN_TRY(Prepared p, prepare(request, std::move(token)));
  if (!request.dry_run) KORVAN_TRY_STATUS(write_prepared(p));
  return std::move(p.lines);
}

files::ReplacePhrases replace_phrases(const fs::path& path, const fs::path& tmp) {
  const std::string writing = fmt::format("could not write {}", tmp.string());
  return {.create = writing,
          .write = writing,
          .mode = writing,
          .rename = fmt::format("could not move {} into place", path.string()),
          .sync_dir = fmt::format("could not sync {}", path.parent_path().string())};
}

Status write_config(const fs::path& path, std::string_view content, bool new_file) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return failf("{} has no directory", path.string());
  make_settings_dir_if_missing(dir);
  if (!is_dir(dir)) return fail(missing_dir_text(dir));
  struct stat st {};
  if (::stat((new_file ? dir : path).c_str(), &st) != 0) return fail(os_error(errno));
  const fs::path tmp = temp_for(path);
  const mode_t mode = new_file ? mode_t{0640} : mode_t(st.st_mode & 07777);
  // Created 0600, closed to everyone until it has its owner, then given its mode (after the
  // owner, whose change clears set-id bits).
  files::ReplaceOptions options{.temp = tmp, .mode = 0600};
  options.phrases = replace_phrases(path, tmp);
  options.before_rename = [&, give = owned_by(st, tmp)](int fd) -> Status {
    if (::geteuid() == 0) KORVAN_TRY_STATUS(give(fd));
    if (::fchmod(fd, mode) != 0) return fail(os_error(errno).context(fmt::format("could not write {}", tmp.string())));
    return {};
  };
  return files::replace(path, content, options);
}

Status write_token(const fs::path& path, const fs::path& config_path, std::string_view content) {
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0) {
    // Before agent.conf exists (a fresh installation), new files take its directory's owner.
    if (errno != ENOENT || ::stat(dir_of(config_path).c_str(), &st) != 0)
      return fail(os_error(errno).context(fmt::format("could not read {}", config_path.string())));
  }
  const fs::path tmp = temp_for(path);
  // Closed to everyone until it has its final owner and group; only then opened to the group.
  files::ReplaceOptions options{.temp = tmp, .mode = 0600};
  options.phrases = replace_phrases(path, tmp);
  options.before_rename = [&, give = owned_by(st, tmp)](int fd) -> Status {
    if (::geteuid() == 0) KORVAN_TRY_STATUS(give(fd));
    if (::fchmod(fd, 0640) != 0) return fail(os_error(errno).context(fmt::format("could not write {}", tmp.string())));
    return {};
  };
  return files::replace(path, content, options);
}

}  // namespace korvan::configure
