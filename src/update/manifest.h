// The update manifest: which version the update server offers, where its
// executable is and its SHA-256, signed with Ed25519 by the publisher's
// private key over "version|url|sha256". The agent carries the matching
// public key (a build setting); without one, updates are off.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandro::update {

struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string sig;
  std::optional<std::string> min_supported;  // read, not used
};

// A JSON object naming no key twice, with string "version", "url", "sha256"
// and "sig"; unknown keys are ignored.
Result<Manifest> parse_manifest(std::string_view text);

// version + "|" + url + "|" + sha256, exactly as given.
std::string signed_message(const Manifest& m);

// Checks the signature with the public key (standard base64 of its 32 bytes).
// Errors: "зашитый ключ негоден: ...", "подпись не base64: ...", "подпись не
// того размера: N", "ПОДПИСЬ НЕ СОШЛАСЬ — манифест чужой или подменён, не
// трогаем ничего".
Result<void> verify(const Manifest& m, std::string_view public_key_base64);

// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace tandro::update
