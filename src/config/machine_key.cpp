#include "config/machine_key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "base/file.h"
#include "base/openssl.h"
#include "config/pem.h"
#include "config/secret_file.h"
#include "config/tls_roots.h"

namespace korvan::config::machine_key {

namespace fs = std::filesystem;

namespace {

// The X.509 header of an EC public key on P-256; the 65-byte uncompressed point follows.
constexpr uint8_t kP256SpkiHeader[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// A new P-256 key as PKCS#8 PEM text.
Result<std::string> generate_pem() {
  ERR_clear_error();
  openssl::PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail(Error(openssl::last_error()).context("could not generate a key"));
  openssl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(Error(openssl::last_error()).context("could not generate a key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string group_name(EVP_PKEY* key) {
  char name[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return {};
  return std::string(name, len);
}

}  // namespace

fs::path key_path(const fs::path& data_dir) { return data_dir / "machine_key.pem"; }
fs::path certificate_path(const fs::path& data_dir) { return data_dir / "machine_cert.pem"; }

Result<MachineKey> MachineKey::from_pem(std::string text) {
  pem::Reader reader(text);
  KORVAN_TRY(auto item, reader.next());
  if (!item) return fail("no key in the file");
  if (item->label != pem::kPrivateKey) return fail("not a PKCS#8 private key");

  ERR_clear_error();
  const unsigned char* p = item->der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(item->der.size())));
  if (!p8) return failf("not an ECDSA P-256 key: {}", openssl::last_error());
  openssl::PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
  if (!key) return failf("not an ECDSA P-256 key: {}", openssl::last_error());
  if (!EVP_PKEY_is_a(key.get(), "EC")) return fail("not an ECDSA P-256 key: the key is not an EC key");
  if (group_name(key.get()) != "prime256v1") return fail("not an ECDSA P-256 key: the key is on another curve");

  uint8_t point[133];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &len) !=
      1) {
    return failf("not an ECDSA P-256 key: {}", openssl::last_error("the public key cannot be taken"));
  }
  if (len != 65 || point[0] != 0x04) return failf("unexpected public key form ({} bytes)", len);

  MachineKey out;
  out.public_key.assign(std::begin(kP256SpkiHeader), std::end(kP256SpkiHeader));
  out.public_key.insert(out.public_key.end(), point, point + len);
  out.pem = std::move(text);
  return out;
}

std::string MachineKey::fingerprint() const { return openssl::sha256_hex(public_key); }

Result<MachineKey> MachineKey::load_or_create(const fs::path& data_dir) {
  fs::path path = key_path(data_dir);
  auto text = secret_file::read_tightened(path, files::kMaxSettingsFile);
  if (text) {
    auto key = from_pem(std::move(*text));
    if (!key) {
      return fail(std::move(key.error())
                      .context(fmt::format("{} is not a key this agent can use; it has been left as it is", path.string())));
    }
    return key;
  }
  if (!files::is_not_found(text.error())) {
    return fail(std::move(text.error()).context(fmt::format("could not read {}", path.string())));
  }

  KORVAN_TRY(std::string pem_text, generate_pem());
  KORVAN_TRY_STATUS(secret_file::write_secret(path, pem_text));
  auto back = files::read(path, files::kMaxSettingsFile);
  if (!back) return fail(std::move(back.error()).context(fmt::format("could not read back {}", path.string())));
  if (*back != pem_text) return failf("{} did not read back as it was written", path.string());
  KORVAN_TRY(MachineKey key, from_pem(std::move(*back)));
  spdlog::info("Made this computer's own key ({})", short_form(key.fingerprint()));
  return key;
}

std::string short_form(std::string_view text) {
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size() && chars < 16) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i = std::min(text.size(), i + len);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

Status certifies(std::string_view certificate_pem, const std::vector<uint8_t>& public_key_der) {
  pem::Reader reader(certificate_pem);
  for (;;) {
    KORVAN_TRY(auto item, reader.next());
    if (!item) return fail("there is no certificate in it");
    if (item->label != pem::kCertificate) continue;
    ERR_clear_error();
    auto cert = openssl::parse_certificate(item->der);
    if (!cert) return failf("it is not a certificate this agent can read ({})", openssl::last_error());
    if (openssl::spki_der(cert.get()) != public_key_der) return fail("it is a certificate for another key");
    return {};
  }
}

Status check_certificate(std::string_view certificate_pem, const MachineKey& key) {
  KORVAN_TRY_STATUS(certifies(certificate_pem, key.public_key));
  auto tls = grpc::client::tls_accepts_identity(certificate_pem, key.pem);
  if (!tls) return failf("TLS will not take it: {}", tls.error());
  return {};
}

Status store_certificate(const fs::path& data_dir, std::string_view certificate_pem) {
  return secret_file::write_secret(certificate_path(data_dir), certificate_pem);
}

Status forget_files(const fs::path& data_dir) {
  for (const fs::path& path : {certificate_path(data_dir), key_path(data_dir)}) {
    if (::unlink(path.c_str()) == 0) {
      spdlog::info("Removed {}", path.string());
    } else if (errno != ENOENT) {
      return fail(errno_error(fmt::format("could not remove {}", path.string())));
    }
  }
  return {};
}

// ---- MachineIdentity ----

MachineIdentity::MachineIdentity(fs::path data_dir, bool enabled) : data_dir_(std::move(data_dir)), enabled_(enabled) {}

MachineIdentity MachineIdentity::trusting_ca_file(std::optional<fs::path> ca_file) && {
  ca_file_ = std::move(ca_file);
  return std::move(*this);
}

std::optional<std::pair<std::string, std::string>> MachineIdentity::ca() {
  if (!ca_file_) return std::nullopt;
  auto bytes = files::read(*ca_file_, files::kMaxCertificateBundle, files::Links::follow);
  std::optional<std::string> name;
  if (bytes) name = server_roots::anchors_named(*bytes);
  if (!name) {
    if (!roots_warned_) {
      spdlog::warn("The ca file {} holds no certificate this agent can read, so no server roots are used",
                   ca_file_->string());
      roots_warned_ = true;
    }
    return std::nullopt;
  }
  return std::make_pair(std::move(*bytes), std::move(*name));
}

void MachineIdentity::prepare() {
  if (!enabled_) return;
  if (!roots_) {
    if (auto ca_file = ca()) {
      auto loaded = server_roots::ServerRoots::load(data_dir_, ca_file->second);
      if (!loaded) {
        if (!roots_warned_) {
          spdlog::warn("Not using the kept server roots: {:#}", loaded.error());
          roots_warned_ = true;
        }
      } else if (*loaded) {
        spdlog::info("Trusting the server's roots ({}) as well as the ca file", short_form((*loaded)->version));
        roots_ = std::move(**loaded);
        roots_warned_ = false;
      }
    }
  }
  if (!key_) {
    auto key = MachineKey::load_or_create(data_dir_);
    if (!key) {
      if (!key_warned_) {
        spdlog::error("This computer's own key could not be loaded, so none is sent: {:#}", key.error());
        key_warned_ = true;
      }
      return;
    }
    std::optional<std::string> cert;
    fs::path path = certificate_path(data_dir_);
    auto text = secret_file::read_tightened(path, files::kMaxCertificateBundle);
    if (!text) {
      if (!files::is_not_found(text.error())) spdlog::warn("Could not read {}: {}", path.string(), text.error());
    } else {
      auto ok = certifies(*text, key->public_key);
      if (!ok) {
        spdlog::warn("Not using {}: {:#}", path.string(), ok.error());
      } else {
        cert = std::move(*text);
      }
    }
    certificate_ = std::move(cert);
    spdlog::info("This computer's own key is {}{}", short_form(key->fingerprint()),
                 certificate_ ? ", with a certificate for it" : "");
    key_ = std::move(*key);
    key_warned_ = false;
  }
}

std::optional<MachineIdentity::Pair> MachineIdentity::own_pair() const {
  if (shared_next_ && shared_available_) return std::nullopt;
  if (!certificate_ || !key_) return std::nullopt;
  return Pair{*certificate_, key_->pem};
}

std::vector<uint8_t> MachineIdentity::public_key() const { return key_ ? key_->public_key : std::vector<uint8_t>(); }

std::string MachineIdentity::roots_version() const { return roots_ ? roots_->version : std::string(); }

std::optional<std::string> MachineIdentity::roots() const {
  if (!roots_) return std::nullopt;
  return roots_->pem;
}

void MachineIdentity::attempt_failed(bool presented_own, bool server_reached) {
  if (!certificate_ || !shared_available_) return;
  if (own_proven_ && !server_reached) return;
  if (presented_own) {
    own_proven_ = false;
    spdlog::warn("A connection presenting this computer's own certificate failed; the next one presents the shared "
                 "certificate");
  }
  shared_next_ = !shared_next_;
}

void MachineIdentity::registered(bool presented_own) {
  shared_next_ = false;
  if (presented_own) {
    reconnect_offered_ = false;
    own_proven_ = certificate_.has_value();
  }
}

bool MachineIdentity::adopt(std::string_view certificate_pem, bool presented_own) {
  if (!key_) {
    spdlog::warn("The server sent a certificate, but this agent sent no key; not using it");
    return false;
  }
  if (auto ok = check_certificate(certificate_pem, *key_); !ok) {
    spdlog::warn("Not using the certificate the server sent: {:#}", ok.error());
    return false;
  }
  if (!certificate_ || *certificate_ != certificate_pem) {
    if (auto stored = store_certificate(data_dir_, certificate_pem); !stored) {
      spdlog::warn("Could not keep the certificate the server sent ({:#}); using it until the agent restarts",
                   stored.error());
    }
    certificate_ = std::string(certificate_pem);
    // Renewed for a connection that presented the own certificate: the server has just
    // accepted this computer's own identity. Issued to any other connection: not proven yet.
    if (!presented_own) own_proven_ = false;
    spdlog::info("Took the certificate the server issued for this computer's own key");
  }
  if (presented_own || reconnect_offered_) return false;
  reconnect_offered_ = true;
  return true;
}

bool MachineIdentity::adopt_server_roots(std::string_view roots_pem, std::string_view claimed_version) {
  if (roots_pem.empty() || !enabled_) return false;
  auto parsed = server_roots::ServerRoots::parse(roots_pem);
  if (!parsed) {
    spdlog::warn("Not keeping the roots the server sent: {:#}", parsed.error());
    return false;
  }
  if (parsed->version != claimed_version) {
    spdlog::warn("Not keeping the roots the server sent: they are {}, and the server called them {}",
                 short_form(parsed->version), short_form(claimed_version));
    return false;
  }
  if (roots_ && roots_->version == parsed->version) return false;
  auto ca_file = ca();
  if (!ca_file) return false;
  if (auto ok = grpc::client::tls_accepts_roots(ca_file->first, parsed->pem); !ok) {
    spdlog::warn("Not keeping the roots the server sent: this agent's TLS cannot use them: {:#}", ok.error());
    return false;
  }
  if (auto stored = parsed->store(data_dir_, ca_file->second); !stored) {
    spdlog::warn("Could not keep the roots the server sent: {:#}", stored.error());
    return false;
  }
  spdlog::info("Took the server's roots ({}); trusted from the next connection as well as the ca file",
               short_form(parsed->version));
  roots_ = std::move(*parsed);
  return true;
}

void MachineIdentity::forget() {
  if (auto ok = forget_files(data_dir_); !ok) spdlog::warn("{:#}", ok.error());
  key_.reset();
  certificate_.reset();
  shared_next_ = false;
  reconnect_offered_ = false;
  own_proven_ = false;
  key_warned_ = false;
}

}  // namespace korvan::config::machine_key
