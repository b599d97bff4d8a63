// Who may use the relay. Two optional files set the rules:
//
//   operator keys, one a line:  <sha256 hex of the key> <organisation> [name...]
//   machines, one a line:       <number> <organisation> <sha256 hex of the binding secret>
//
// Blank lines and lines starting with '#' are skipped. The files hold digests
// only, so a stolen file admits nobody (`tandro-relay --hash` makes one).
//
// A page is refused "ключ" when operator keys are configured and it offers
// none of them; "чужой" when the machine belongs to an organisation and the
// page's key belongs to another one (or there are no keys to prove any). An
// agent announcing a listed number must send that machine's secret.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandro::relay {

struct OperatorKey {
  std::string organisation;
  std::string name;  // empty: the operator is not named to the machine
};

struct Machine {
  std::string organisation;
  std::string secret_digest;  // lower-case hex SHA-256
};

struct Rules {
  // Keyed by the digest of the key; nothing means keys are not required.
  std::optional<std::map<std::string, OperatorKey, std::less<>>> keys;
  std::map<std::string, Machine, std::less<>> machines;
};

// Lower-case hex SHA-256 of a text.
std::string digest(std::string_view text);

Result<std::map<std::string, OperatorKey, std::less<>>> parse_keys(std::string_view text);
Result<std::map<std::string, Machine, std::less<>>> parse_machines(std::string_view text);

struct PageVerdict {
  std::optional<std::string> refusal;  // "ключ" or "чужой"
  std::optional<std::string> name;     // the operator's name, for the machine
};

// What a page offering `key` (the text after "tandro-key.", if any) is told
// about machine `number`.
PageVerdict admit_page(const Rules& rules, std::string_view number, std::optional<std::string_view> key);

// Whether an agent may announce `number` with this secret.
bool admit_agent(const Rules& rules, std::string_view number, std::optional<std::string_view> secret);

}  // namespace tandro::relay
