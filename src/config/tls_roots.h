// What the TLS layer of the server connection will take, decided without connecting.
//
// The gRPC channel reads its PEM only when it connects, so a root set or a client identity that
// it cannot use would otherwise surface as a failed connection much later. These checks load
// the same PEM into an OpenSSL client context, as the channel's TLS does, and report the TLS
// layer's own error text unchanged (callers word their own messages around it).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::grpc::client {

// The trust bundle of a connection: the CA file's bytes, one "\n", then the server roots' text.
// The newline is always inserted.
std::string with_roots(std::string_view ca_bytes, std::string_view roots_pem);

// Whether TLS takes the bundle of `ca_bytes` and `roots_pem` as its trust anchors: every
// certificate in it must load as a root (items of other kinds are passed over) and there must be
// at least one. No connection is made.
Status tls_accepts_roots(std::string_view ca_bytes, std::string_view roots_pem);

// Whether TLS takes a client identity: the certificate chain (PEM, the first certificate being
// the client's own) and its private key (PEM), which must belong together. No connection is made.
Status tls_accepts_identity(std::string_view certificate_pem, std::string_view key_pem);

}  // namespace korvan::grpc::client
