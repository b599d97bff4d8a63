// Enrolment: the machine's number, secret and organisation from the account
// portal, kept in "tandro.bind" in the data directory.
//
// Not registered (no binding file) -> registered (number and secret) -> in an
// organisation. Registration happens at the first start with the portal
// reachable; a one-time binding code ("--bind") or an organisation key
// ("--join", remembered in "tandro.join" and retried at every start) moves the
// machine into an organisation; "--unbind" removes the binding.
//
// The binding file is written to a new 0600 file, synced and renamed over the
// old one, so it is never half written and never readable by others. A
// binding file that cannot be parsed is not registered over: losing it would
// lose the number, the secret and the organisation for good. Registration is
// refused while it is there, and a binding saved by a person's "--bind" keeps
// the broken file aside as "tandro.bind.broken".
//
// Every portal failure is a refusal (`Отказ`) with a wording for people. An
// answer with status 5xx, 408 or 429 is the portal being unreachable, not a
// refusal of the key: a pending join is kept and retried.
//
// All functions block; they run on the start-up path and in one-shot processes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "places/data_dir.h"

namespace tandro::bind {

struct Привязка {
  std::string номер;
  std::string секрет;
  std::string организация;  // empty: no organisation
  bool operator==(const Привязка&) const = default;
};

struct Отказ {
  enum class Вид { уже_в_организации, не_подошло, недоступен, другое };
  Вид вид = Вид::другое;
  std::string текст;        // the portal's words, the transport error, or the whole message
  std::string организация;  // уже_в_организации only
  std::string номер;        // уже_в_организации only

  std::string словами() const;
};

template <typename T>
using Или = std::expected<T, Отказ>;

inline constexpr std::string_view kBindFile = "tandro.bind";
inline constexpr std::string_view kJoinFile = "tandro.join";
inline constexpr std::string_view kBrokenSuffix = ".broken";

// The portal's whole-request limit and the largest answer it may give.
inline constexpr std::chrono::seconds kPortalLimit{20};
inline constexpr size_t kMaxPortalAnswer = 64 * 1024;
// The binding and key files are a few hundred bytes.
inline constexpr size_t kMaxFile = 64 * 1024;

// The binding file's text: pretty JSON, keys "number", "secret",
// "organization", no line feed at the end.
std::string текст_файла(const Привязка& b);

// Parses a binding file or a register answer: an object naming no key twice
// with string "number" and "secret" and an optional string "organization".
Result<Привязка> разобрать(std::string_view text);

// The portal's answer to "bind": number, organisation and secret as strings,
// the registration's secret when the answer has none; all three non-empty.
Или<Привязка> разобрать_ответ_привязки(std::string_view answer, const std::optional<Привязка>& registration);

// The organisation of the portal's answer to "join"; a non-empty string.
Или<std::string> разобрать_ответ_вступления(std::string_view answer);

// "tandro.bind" beside the executable, where earlier versions kept it.
Result<std::filesystem::path> старый_путь();

// The current binding, migrating the old file; nothing when there is none,
// it is broken or incomplete (with a line on standard error).
std::optional<Привязка> прочитать();

Result<void> сохранить(const Привязка& b);
void сузить_права(const std::filesystem::path& path);

Или<Привязка> завестись();
Или<Привязка> привязать(std::string_view code);
Или<Привязка> вступить(std::string_view key);
void обеспечить();

Result<void> запомнить_ключ(std::string_view key);
void забыть_ключ();
Result<void> снять();
std::string состояние();

// The computer number when none is given: the binding's, else ui::machine_id.
std::string номер();

// The name sent to the portal.
std::string имя_машины();
// A command's trimmed standard output; nothing when it cannot run, fails,
// prints something that is not UTF-8, or prints nothing.
std::optional<std::string> спросить_систему(const std::string& program, const std::vector<std::string>& args);

// POSTs the object to "{portal}/api/agent/{action}" and gives the answer's text.
Или<std::string> спросить(std::string_view action, const json::Json& body);

// The portal's base address and time limit; tests point them at a stand-in.
void set_portal_for_tests(std::string base, std::chrono::milliseconds limit);

// The command-line flows of "--bind", "--join", "--unbind" and "--bind-status";
// all output on standard output.
void cli_bind(std::optional<std::string_view> code);
void cli_join(std::optional<std::string_view> key);
void cli_unbind();
void cli_status();

}  // namespace tandro::bind
