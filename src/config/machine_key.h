// This computer's own key pair, the certificate the server issues for it, and which TLS client
// identity the next connection to the server presents.
//
// The key is an ECDSA P-256 key kept as unencrypted PKCS#8 PEM in "machine_key.pem" in the data
// directory, made on first use; "machine_cert.pem" holds the certificate the server issued for
// it, exactly as received. Both are written only through config::secret_file::write_secret.
// A key file that cannot be used is reported and left on disk, never replaced or removed here.
//
// MachineIdentity is the service's record of the key, the certificate, the extra server roots
// and the flags that decide what the next connection presents:
//
//   state                      presented              left by
//   no key                     shared pair or none    prepare() loading or making the key
//   key, no certificate        shared pair or none    adopt() taking a certificate; forget()
//   own                        own pair               a failed attempt with a shared pair; forget()
//   fallback (shared_next)     shared pair            the next failed attempt; a registration
//
// Failed attempts that never reached the server leave "own" alone once a registration has
// proven the own certificate (attempt_failed).
//
// The service loop owns it and lends it to registration and the heartbeat, which never run at
// once: it is used by one task at a time and takes no locks. None of its operations fails; every
// problem is logged. The module functions are synchronous file and crypto work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/server_roots.h"

namespace korvan::config::machine_key {

struct MachineKey {
  std::string pem;                  // the whole text of machine_key.pem, as handed to TLS
  std::vector<uint8_t> public_key;  // DER SubjectPublicKeyInfo, 91 bytes

  // Reads "machine_key.pem" in `data_dir`, or makes, writes and reads back a new key when there
  // is none. Errors: "{path} is not a key this agent can use; it has been left as it is" (the
  // file stays), "could not read {path}", "could not generate a key", the write's error, "could
  // not read back {path}", "{path} did not read back as it was written".
  static Result<MachineKey> load_or_create(const std::filesystem::path& data_dir);

  // The key in the first PEM item of `pem`. Errors: the PEM reader's, "no key in the file", "not
  // a PKCS#8 private key", "not an ECDSA P-256 key: {}", "unexpected public key form ({} bytes)".
  static Result<MachineKey> from_pem(std::string pem);

  // SHA-256 of public_key, 64 lower-case hex digits.
  std::string fingerprint() const;
};

// The first 16 characters of a text (all of it when shorter); a UTF-8 character is never split.
std::string short_form(std::string_view text);

// Whether the first certificate in `certificate_pem` is for `public_key_der`. Errors: the PEM
// reader's, "there is no certificate in it", "it is not a certificate this agent can read ({})",
// "it is a certificate for another key".
Status certifies(std::string_view certificate_pem, const std::vector<uint8_t>& public_key_der);

// certifies() for the key, then whether TLS takes the pair as a client identity ("TLS will not
// take it: {}").
Status check_certificate(std::string_view certificate_pem, const MachineKey& key);

// Writes "machine_cert.pem" in `data_dir` as given.
Status store_certificate(const std::filesystem::path& data_dir, std::string_view certificate_pem);

// Removes "machine_cert.pem", then "machine_key.pem" (INFO "Removed {}" for each; a missing file
// is skipped). Any other failure stops at once: "could not remove {path}".
Status forget_files(const std::filesystem::path& data_dir);

std::filesystem::path key_path(const std::filesystem::path& data_dir);
std::filesystem::path certificate_path(const std::filesystem::path& data_dir);

class MachineIdentity {
 public:
  // `enabled` is the TLS switch: when off, prepare() and adopt_server_roots() do nothing.
  MachineIdentity(std::filesystem::path data_dir, bool enabled);

  // Builder step: the configured CA file (QUILLMAR_TLS_CA_CERT), or none.
  MachineIdentity trusting_ca_file(std::optional<std::filesystem::path> ca_file) &&;
  // Whether the configuration carries a complete shared certificate pair.
  void set_shared_available(bool available) { shared_available_ = available; }

  // Loads the kept server roots (while none are held) and this computer's key with its
  // certificate (while no key is held). Before every connection attempt.
  void prepare();

  struct Pair {
    std::string certificate;
    std::string key;
  };
  // The own certificate and key to present on the next connection, or none (then the shared
  // pair, or no client certificate).
  std::optional<Pair> own_pair() const;

  // The key's DER SubjectPublicKeyInfo, or empty.
  std::vector<uint8_t> public_key() const;
  // The version of the held roots, or empty.
  std::string roots_version() const;
  // The held roots' PEM text, or none.
  std::optional<std::string> roots() const;

  // After a failed connection attempt (and one kind of refusal): with a certificate and a shared
  // pair, the next attempt presents the other identity. `server_reached` is false for an
  // attempt that failed before the server presented its certificate (nothing listening, no
  // route): it says nothing about either identity, so while the own certificate is known to be
  // good (see own_proven) it changes nothing; presenting the shared pair next would only earn a
  // certificate that the connection after it presents anyway.
  void attempt_failed(bool presented_own, bool server_reached = true);
  // After a successful registration. With the own pair presented, the certificate held is
  // known to be good until a connection presenting it fails after reaching the server, or
  // another certificate is taken from a connection that did not present it.
  void registered(bool presented_own);
  // A certificate the server issued: checked, kept and used. True when a new connection should
  // be made at once to present it (at most once until a registration presenting the own pair).
  bool adopt(std::string_view certificate_pem, bool presented_own);
  // Roots the server sent with the version it claims for them. True when they were taken.
  bool adopt_server_roots(std::string_view roots_pem, std::string_view claimed_version);
  // Removes the key and certificate files and forgets them; the next prepare() makes a new key.
  void forget();

  // The CA file's bytes and name, or none (warned once when the file holds no certificate).
  std::optional<std::pair<std::string, std::string>> ca();

  // Read-only views for the service's logs and for tests.
  const std::optional<MachineKey>& key() const { return key_; }
  const std::optional<std::string>& certificate() const { return certificate_; }
  bool shared_next() const { return shared_next_; }
  bool reconnect_offered() const { return reconnect_offered_; }
  bool own_proven() const { return own_proven_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
  bool enabled_;
  std::optional<MachineKey> key_;
  std::optional<std::string> certificate_;
  std::optional<server_roots::ServerRoots> roots_;
  std::optional<std::filesystem::path> ca_file_;
  bool shared_available_ = false;
  bool shared_next_ = false;
  bool reconnect_offered_ = false;
  bool own_proven_ = false;
  bool key_warned_ = false;
  bool roots_warned_ = false;
};

}  // namespace korvan::config::machine_key
