// Process-wide initialisation of the TLS library (OpenSSL 3): its default
// cryptography provider, error strings and algorithms.
#pragma once

namespace core_v2 {

// Installs the TLS layer's default cryptography provider for the process.
// Answers true on the call that installed it and false when it was installed
// already; callers discard the answer. Safe from any thread, any number of times.
bool install_tls_crypto_provider();

}  // namespace core_v2
