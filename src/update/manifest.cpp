/*
 * Parses the update manifest JSON into a Manifest, checks its Ed25519 signature with OpenSSL, and
 * hashes bytes with SHA-256 as lowercase hex. parse_manifest checks only shape and types; verify
 * is a separate step on the parsed Manifest, built on the string signed_message produces.
 * sha256_hex's output is what the install step compares with the manifest's `sha256` field before
 * writing the download.
 */
#include "update/manifest.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/text.h"

namespace tandro::update {

Result<Manifest> parse_manifest(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail_with(v.error());
  if (!v->is_object()) return fail("манифест не объект JSON");
  Manifest m;
  // One loop fills all four required fields through pointers; a missing key or a non-string value
  // rejects the manifest with that key's name.
  for (auto [key, field] : {std::pair{"version", &m.version}, std::pair{"url", &m.url},
                            std::pair{"sha256", &m.sha256}, std::pair{"sig", &m.sig}}) {
    auto it = v->find(key);
    if (it == v->end()) return fail("нет поля {}", key);
    if (!it->is_string()) return fail("поле {} не строка", key);
    *field = it->get<std::string>();
  }
  // Absent leaves nullopt, but present and not a string rejects the whole manifest.
  if (auto it = v->find("min_supported"); it != v->end()) {
    if (!it->is_string()) return fail("поле min_supported не строка");
    m.min_supported = it->get<std::string>();
  }
  return m;
}

// Fields are joined untrimmed, so the signature covers the exact strings, while verify trims only
// `sig` before decoding.
std::string signed_message(const Manifest& m) { return m.version + "|" + m.url + "|" + m.sha256; }

Result<void> verify(const Manifest& m, std::string_view public_key_base64) {
  auto key = base64::decode(text::trim(public_key_base64));
  if (!key) return fail("зашитый ключ негоден: {}", key.error().with_causes());
  // A raw Ed25519 public key is exactly 32 bytes.
  if (key->size() != 32) return fail("зашитый ключ негоден: {} байт вместо 32", key->size());
  // The unique_ptr frees the key on every return below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), &EVP_PKEY_free);
  if (!pkey) return fail("зашитый ключ негоден: не точка кривой Ed25519");

  auto sig = base64::decode(text::trim(m.sig));
  if (!sig) return fail_with(sig.error().context("подпись не base64"));
  // An Ed25519 signature is exactly 64 bytes.
  if (sig->size() != 64) return fail("подпись не того размера: {}", sig->size());

  const std::string message = signed_message(m);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no digest, so init passes none and verification is one shot; only 1 counts, and
  // both a mismatch (0) and an error (negative) reject, as does a failed context allocation.
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  if (!ok) return fail("ПОДПИСЬ НЕ СОШЛАСЬ — манифест чужой или подменён, не трогаем ничего");
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // Two lowercase hex digits per byte, 64 characters in all.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace tandro::update
