/*
 * Turns the two rules files into digest-keyed maps and decides who is admitted. for_each_line cuts
 * each line that is not blank or a comment into fields and hands them to a callback for each file,
 * which checks and stores them; the first bad line ends the whole parse with its line number.
 * digest hashes an offered key or secret into the same hex form the files hold, so only digests
 * are ever compared. admit_page tests the key map, when there is one, before the machine's
 * organisation; admit_agent constrains listed numbers only.
 */
#include "access.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <vector>

namespace tandro::relay {
namespace {

// Exactly 64 lower-case hex characters, the form digest() writes; a digest typed in capitals fails
// the parse.
bool is_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One to 32 ASCII digits, the same bound messages.cpp and routes.cpp put on machine numbers, so a
// listed number can match one arriving from a hello or a URL.
bool is_number(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Calls each(line number, fields) for every line that is not blank or a
// comment: `words` words, then, when `rest` is set, the rest of the line as one
// more field if there is any.
template <typename Each>
Result<void> for_each_line(std::string_view text, size_t words, bool rest, Each each) {
  // Skipped blank and comment lines are counted too, so an error names the line as it stands in
  // the file.
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // With no final newline, end is npos and the rest is taken whole; a trailing '\n' empties the
    // text, so no extra empty line follows.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    std::vector<std::string_view> parts;
    // With words 2 and rest set, "abc  org  Ann Lee" gives "abc", "org" here and then "Ann Lee" as
    // a third field below.
    while (!line.empty() && parts.size() < words) {
      const auto space = line.find_first_of(" \t");
      parts.push_back(line.substr(0, space));
      line.remove_prefix(space == std::string_view::npos ? line.size() : space);
      const auto next = line.find_first_not_of(" \t");
      line.remove_prefix(next == std::string_view::npos ? line.size() : next);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.empty()) {
      if (!rest) return fail("строка {}: лишнее «{}»", line_number, line);
      parts.push_back(line);
    }
    // A machine line holding only two words fails here.
    if (parts.size() < words) return fail("строка {}: ожидалось {} поля", line_number, words);
    // The first error from the callback ends the parse, and no partial map is returned.
    if (auto r = each(line_number, parts); !r) return r;
  }
  return {};
}

}  // namespace

std::string digest(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 gives 32 bytes, written below as 64 hex characters, high nibble first: the byte 0xa5
  // becomes "a5".
  EVP_Digest(text.data(), text.size(), out, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < size; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

Result<std::map<std::string, OperatorKey, std::less<>>> parse_keys(std::string_view text) {
  std::map<std::string, OperatorKey, std::less<>> keys;
  auto r = for_each_line(text, 2, true, [&](size_t n, const std::vector<std::string_view>& p) -> Result<void> {
    if (!is_digest(p[0])) return fail("строка {}: не SHA-256 в hex", n);
    // A repeated digest overwrites the earlier line. The name is the rest of the line, spaces and
    // all, or empty when the line has none.
    keys[std::string(p[0])] = OperatorKey{std::string(p[1]), p.size() > 2 ? std::string(p[2]) : std::string()};
    return {};
  });
  if (!r) return fail_with(r.error());
  return keys;
}

Result<std::map<std::string, Machine, std::less<>>> parse_machines(std::string_view text) {
  std::map<std::string, Machine, std::less<>> machines;
  auto r = for_each_line(text, 3, false, [&](size_t n, const std::vector<std::string_view>& p) -> Result<void> {
    if (!is_number(p[0])) return fail("строка {}: номер не из цифр", n);
    if (!is_digest(p[2])) return fail("строка {}: не SHA-256 в hex", n);
    // A repeated number keeps the last line's machine.
    machines[std::string(p[0])] = Machine{std::string(p[1]), std::string(p[2])};
    return {};
  });
  if (!r) return fail_with(r.error());
  return machines;
}

PageVerdict admit_page(const Rules& rules, std::string_view number, std::optional<std::string_view> key) {
  const OperatorKey* who = nullptr;
  if (rules.keys) {
    // When keys are required, offering none and offering an unknown one are refused alike.
    if (!key) return {"ключ", std::nullopt};
    auto it = rules.keys->find(digest(*key));
    if (it == rules.keys->end()) return {"ключ", std::nullopt};
    who = &it->second;
  }
  // Without a key map, who stays null, so every listed machine refuses every page with "чужой";
  // unlisted machines admit any page that passed the key check.
  if (auto m = rules.machines.find(number); m != rules.machines.end()) {
    if (who == nullptr || who->organisation != m->second.organisation) return {"чужой", std::nullopt};
  }
  PageVerdict verdict;
  if (who != nullptr && !who->name.empty()) verdict.name = who->name;
  return verdict;
}

bool admit_agent(const Rules& rules, std::string_view number, std::optional<std::string_view> secret) {
  auto m = rules.machines.find(number);
  // Unlisted numbers need no secret at all.
  if (m == rules.machines.end()) return true;
  if (!secret) return false;
  const std::string given = digest(*secret);
  // Both sides are 64 characters, since stored digests passed is_digest; CRYPTO_memcmp takes the
  // same time wherever the bytes differ.
  return CRYPTO_memcmp(given.data(), m->second.secret_digest.data(), given.size()) == 0;
}

}  // namespace tandro::relay
