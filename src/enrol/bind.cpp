/*
 * Keeps this machine's enrolment with the portal in a JSON file, in the directory given by
 * каталог, that holds its number, secret and organization. The functions here read and write that
 * file and ask the portal over HTTP to register, bind with a code or join with a key. Reading goes
 * through read_binding, which moves a file from старый_путь into the directory and tells a missing
 * file from one that is present but unusable. завестись registers only when no file is there;
 * привязать and вступить build on it and save the portal's answer with сохранить. The portal
 * address and time limit are shared state behind portal_mutex.
 */
#include "enrol/bind.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/files.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/process.h"
#include "core/build_settings.h"
#include "core/text.h"
#include "core/version.h"
#include "places/beside_exe.h"
#include "window/identity.h"

namespace tandro::bind {
namespace {

// Guards portal_base and portal_limit, which set_portal_for_tests can replace while requests read
// them through portal_url and current_limit.
std::mutex portal_mutex;
std::string portal_base{settings::portal_base};
std::chrono::milliseconds portal_limit{kPortalLimit};

void say(const std::string& line) { log::line(stderr, line); }

// Builds a refusal of the другое kind with only its text; the organization and number fields stay
// empty.
Отказ другое(std::string text) { return Отказ{Отказ::Вид::другое, std::move(text), {}, {}}; }

// Yields nullopt when каталог fails; the file itself is not checked for existence.
std::optional<std::filesystem::path> file_in_dir(std::string_view name) {
  auto dir = каталог();
  if (!dir) return std::nullopt;
  return *dir / std::string(name);
}

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as present even when its target is
  // missing.
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// What reading the binding found.
struct Found {
  std::optional<Привязка> binding;
  std::optional<std::filesystem::path> broken;  // a file that is there but does not parse
};

// Returns an empty Found for no directory or no file. It holds a binding only when the file parses
// and has a number and a secret, and sets broken when the file exists but cannot be read or
// parsed.
Found read_binding() {
  auto dir = каталог();
  if (!dir) return {};
  const auto path = *dir / std::string(kBindFile);
  auto old = старый_путь();

  std::filesystem::path source = path;
  // When only the old location holds a file, it is copied into the directory as a secret; if the
  // copy fails, this run reads the old file in place. The old file is not removed here.
  if (!present(path) && old && present(*old)) {
    auto copied = [&]() -> Result<void> {
      auto content = files::read(*old, kMaxFile);
      if (!content) return fail_with(content.error().error);
      return files::write_secret(path, *content);
    }();
    if (copied) {
      сузить_права(path);
      say("[bind] привязка перенесена в " + path.string());
    } else {
      say("[bind] привязку не перенести (" + copied.error().with_causes() + "), читаю со старого места");
      source = *old;
    }
  }

  auto content = files::read(source, kMaxFile);
  if (!content) {
    // A missing file is no binding. Anything else that is there but cannot be
    // read is treated like a broken file: it may still hold the number.
    if (content.error().missing()) return {};
    say("[bind] файл привязки не прочитать (" + content.error().error.with_causes() + ")");
    return Found{std::nullopt, source};
  }
  auto parsed = разобрать(*content);
  if (!parsed) {
    say("[bind] файл привязки не разобрать (" + parsed.error().with_causes() +
        "), заново не завожусь, чтобы не потерять номер: поправьте файл или снимите привязку");
    return Found{std::nullopt, source};
  }
  // A file that parses but lacks a number or secret counts as no binding, not broken. завестись
  // may then register afresh, and сохранить overwrites it because it parses.
  if (parsed->номер.empty() || parsed->секрет.empty()) {
    say("[bind] файл привязки неполный, считаю машину незаведённой");
    return {};
  }
  return Found{std::move(*parsed), std::nullopt};
}

std::string portal_url(std::string_view action) {
  std::lock_guard lock(portal_mutex);
  return portal_base + "/api/agent/" + std::string(action);
}

std::chrono::milliseconds current_limit() {
  std::lock_guard lock(portal_mutex);
  return portal_limit;
}

// An answer that says the portal could not serve now rather than that it
// refuses: a gateway or server failure, a time-out, too many requests.
bool means_unreachable(long status) { return status >= 500 || status == 408 || status == 429; }

// Yields the member only when v is an object and the member is a string; anything else reads as
// absent.
std::optional<std::string> string_member(const json::Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a-z change; every other byte, including non-ASCII ones, is copied as it is.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A variable that is unset or holds only white space counts as absent.
std::optional<std::string> nonempty_trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view t = text::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The pretty host name: hostnamectl, else PRETTY_HOSTNAME in /etc/machine-info.
std::optional<std::string> pretty_host_name() {
  if (auto name = спросить_систему("hostnamectl", {"--pretty"})) return name;
  auto info = files::read("/etc/machine-info", kMaxFile);
  if (!info || !text::is_utf8(*info)) return std::nullopt;
  for (std::string_view line : text::lines(*info)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = text::trim(line.substr(kKey.size()));
    // One pair of matching quotes is removed, so PRETTY_HOSTNAME="Office PC" gives Office PC; a
    // lone or mismatched quote stays, and the value is trimmed again inside the quotes.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    value = text::trim(value);
    // An empty value does not end the search; a later PRETTY_HOSTNAME line can still supply the
    // name.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// The kinds уже_в_организации, не_подошло and недоступен get a fixed lead-in; другое returns the
// text as it is.
std::string Отказ::словами() const {
  switch (вид) {
    case Вид::уже_в_организации:
      return "машина уже в организации «" + организация + "», её номер " + номер + ". Сначала снимите привязку";
    case Вид::не_подошло:
      return "не подошло: " + текст;
    case Вид::недоступен:
      return "кабинет недоступен: " + текст;
    case Вид::другое:
      break;
  }
  return текст;
}

// OrderedJson keeps number, secret and organization in this order, indented by two spaces; invalid
// UTF-8 is replaced instead of throwing.
std::string текст_файла(const Привязка& b) {
  json::OrderedJson j = json::OrderedJson::object();
  j["number"] = b.номер;
  j["secret"] = b.секрет;
  j["organization"] = b.организация;
  return j.dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
}

// parse_strict refuses a repeated key, so a file naming number twice fails instead of taking one
// of them. number and secret are required strings. organization may be absent, leaving it empty,
// but when present must be a string. Empty strings pass here.
Result<Привязка> разобрать(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return fail_with(v.error());
  if (!v->is_object()) return fail("привязка не объект JSON");
  Привязка b;
  for (auto [key, field] : {std::pair{"number", &b.номер}, std::pair{"secret", &b.секрет}}) {
    auto it = v->find(key);
    if (it == v->end()) return fail("нет поля {}", key);
    if (!it->is_string()) return fail("поле {} не строка", key);
    *field = it->get<std::string>();
  }
  if (auto it = v->find("organization"); it != v->end()) {
    if (!it->is_string()) return fail("поле organization не строка");
    b.организация = it->get<std::string>();
  }
  return b;
}

// The number and organization must come in the answer. The secret may be omitted, in which case
// the registration's secret is reused. If it is missing from both, or any of the three is empty,
// the answer is refused as incomplete.
Или<Привязка> разобрать_ответ_привязки(std::string_view answer, const std::optional<Привязка>& registration) {
  auto v = json::parse(answer);
  if (!v) return std::unexpected(другое("ответ кабинета не разобран: " + v.error().with_causes()));
  Привязка b;
  b.номер = string_member(*v, "number").value_or("");
  b.организация = string_member(*v, "organization").value_or("");
  if (auto s = string_member(*v, "secret")) {
    b.секрет = *s;
  } else if (registration) {
    b.секрет = registration->секрет;
  }
  if (b.номер.empty() || b.организация.empty() || b.секрет.empty()) {
    return std::unexpected(другое("кабинет вернул неполный ответ"));
  }
  return b;
}

// A join answer only needs a non-empty organization string; the caller keeps the registration's
// number and secret.
Или<std::string> разобрать_ответ_вступления(std::string_view answer) {
  auto v = json::parse(answer);
  if (!v) return std::unexpected(другое("ответ кабинета не разобран: " + v.error().with_causes()));
  auto organisation = string_member(*v, "organization");
  if (!organisation || organisation->empty()) return std::unexpected(другое("кабинет вернул неполный ответ"));
  return *organisation;
}

Result<std::filesystem::path> старый_путь() { return update::beside_exe(kBindFile); }

std::optional<Привязка> прочитать() { return read_binding().binding; }

void сузить_права(const std::filesystem::path& path) {
  if (auto r = files::narrow_to_owner(path); !r) {
    say("[bind] ВНИМАНИЕ: права на " + path.string() + " не сужены до 0600: " + r.error().with_causes());
  }
}

Result<void> сохранить(const Привязка& b) {
  auto dir = каталог();
  if (!dir) return fail_with(dir.error());
  const auto path = *dir / std::string(kBindFile);
  // A broken file may still be someone's only copy of the number: keep it aside.
  if (auto old = files::read(path, kMaxFile); (old && !разобрать(*old)) || (!old && !old.error().missing())) {
    auto aside = path;
    aside += std::string(kBrokenSuffix);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) return fail_with(Error::from_code(ec).context("отложить испорченный файл " + path.string()));
    say("[bind] испорченный файл привязки отложен в " + aside.string());
  }
  if (auto w = files::write_secret(path, текст_файла(b)); !w) {
    return fail_with(w.error().context("записать " + path.string()));
  }
  // Permissions are narrowed again after the write; a failure there is only reported, not
  // returned.
  сузить_права(path);
  return {};
}

// Posts body as compact JSON to /api/agent/<action> under the shared time limit. A transport
// failure and the statuses of means_unreachable become недоступен, so callers can try later. Any
// other non-success status becomes не_подошло with the quoted answer. A success body is returned
// after lossy UTF-8 repair, and refused when too_long is set.
Или<std::string> спросить(std::string_view action, const json::Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = portal_url(action);
  request.headers = {"Content-Type: application/json"};
  request.body = json::compact(body);
  request.limit = current_limit();
  request.max_body = kMaxPortalAnswer;
  auto answer = http::fetch(request);
  if (!answer) return std::unexpected(Отказ{Отказ::Вид::недоступен, answer.error().with_causes(), {}, {}});
  // The trimmed, repaired body serves only the error texts; the success path returns the untrimmed
  // body.
  const std::string words(text::trim(text::lossy_utf8(answer->body)));
  if (answer->success()) {
    if (answer->too_long) {
      return std::unexpected(
          другое(fmt::format("ответ кабинета не прочитан: ответ длиннее {} байт", kMaxPortalAnswer)));
    }
    return text::lossy_utf8(answer->body);
  }
  if (means_unreachable(answer->status)) {
    std::string t = fmt::format("кабинет ответил {}", answer->status);
    if (!words.empty()) t += ": " + log::quote(words);
    return std::unexpected(Отказ{Отказ::Вид::недоступен, std::move(t), {}, {}});
  }
  return std::unexpected(Отказ{Отказ::Вид::не_подошло, log::quote(words, log::kErrorQuoteLimit), {}, {}});
}

void set_portal_for_tests(std::string base, std::chrono::milliseconds limit) {
  std::lock_guard lock(portal_mutex);
  portal_base = std::move(base);
  portal_limit = limit;
}

// A failure to run, a non-zero exit, non-UTF-8 or blank output each give nullopt, so callers can
// fall through to the next source.
std::optional<std::string> спросить_систему(const std::string& program, const std::vector<std::string>& args) {
  auto out = process::run(program, args);
  if (!out || !out->success() || !text::is_utf8(out->out)) return std::nullopt;
  std::string_view t = text::trim(out->out);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Sources in order: COMPUTERNAME, the pretty host name, HOSTNAME, the hostname command, then the
// fixed name tandro.
std::string имя_машины() {
  if (auto v = nonempty_trimmed_env("COMPUTERNAME")) return *v;
  if (auto v = pretty_host_name()) return *v;
  if (auto v = nonempty_trimmed_env("HOSTNAME")) return *v;
  if (auto v = спросить_систему("hostname", {})) return *v;
  return "tandro";
}

// A valid file is used as it is, without asking the portal. A broken one blocks registration,
// since a new number would replace the one it may still hold. Otherwise the register answer is
// parsed with разобрать, like the file, and saved before it is returned.
Или<Привязка> завестись() {
  Found found = read_binding();
  if (found.binding) return *found.binding;
  if (found.broken) {
    return std::unexpected(другое("файл привязки " + found.broken->string() +
                                  " испорчен; новая регистрация затёрла бы прежний номер — поправьте файл "
                                  "или снимите привязку"));
  }
  json::Json body = {{"name", имя_машины()}, {"prev_number", ui::machine_id()}, {"version", std::string(kVersion)}};
  auto answer = спросить("register", body);
  if (!answer) return std::unexpected(answer.error());
  auto b = разобрать(*answer);
  if (!b) return std::unexpected(другое("ответ кабинета не разобран: " + b.error().with_causes()));
  // разобрать accepts empty strings, so emptiness is checked here.
  if (b->номер.empty() || b->секрет.empty()) return std::unexpected(другое("кабинет вернул неполный ответ"));
  if (auto saved = сохранить(*b); !saved) {
    return std::unexpected(другое("секрет не записан: " + saved.error().with_causes()));
  }
  say("[bind] машина заведена, её номер " + b->номер);
  return *b;
}

// The code is trimmed and upper-cased, so " ab12cd34 " is sent as AB12CD34. A machine already in
// an organization is refused before any request. A failed registration does not stop binding: the
// request then goes without number and secret, and the answer must supply the secret.
Или<Привязка> привязать(std::string_view code_text) {
  const std::string code = upper_ascii(text::trim(code_text));
  if (code.empty()) return std::unexpected(другое("пустой код привязки"));
  if (auto b = прочитать(); b && !b->организация.empty()) {
    return std::unexpected(Отказ{Отказ::Вид::уже_в_организации, {}, b->организация, b->номер});
  }
  auto registration = завестись();
  json::Json body = {{"code", code}, {"name", имя_машины()}, {"version", std::string(kVersion)}};
  if (registration) {
    body["number"] = registration->номер;
    body["secret"] = registration->секрет;
  }
  auto answer = спросить("bind", body);
  if (!answer) return std::unexpected(answer.error());
  std::optional<Привязка> reg;
  if (registration) reg = *registration;
  auto parsed = разобрать_ответ_привязки(*answer, reg);
  if (!parsed) return std::unexpected(parsed.error());
  const Привязка& b = *parsed;
  if (auto saved = сохранить(b); !saved) {
    return std::unexpected(другое("кабинет принял машину, но записать ответ не вышло (" +
                                  saved.error().with_causes() +
                                  "). Скорее всего не хватило прав: привязку делает служба, а не окно"));
  }
  // After a successful bind any stored join key is deleted, so обеспечить will not try to join
  // with it later.
  забыть_ключ();
  return b;
}

// Unlike привязать, joining needs a registration: its number and secret go with the key, and the
// saved binding keeps them with the organization the portal names.
Или<Привязка> вступить(std::string_view key_text) {
  const std::string key(text::trim(key_text));
  if (key.empty()) return std::unexpected(другое("пустой ключ организации"));
  auto registration = завестись();
  if (!registration) return std::unexpected(registration.error());
  if (!registration->организация.empty()) {
    return std::unexpected(
        Отказ{Отказ::Вид::уже_в_организации, {}, registration->организация, registration->номер});
  }
  json::Json body = {{"key", key},
                     {"name", имя_машины()},
                     {"number", registration->номер},
                     {"secret", registration->секрет},
                     {"version", std::string(kVersion)}};
  auto answer = спросить("join", body);
  if (!answer) return std::unexpected(answer.error());
  auto organisation = разобрать_ответ_вступления(*answer);
  if (!organisation) return std::unexpected(organisation.error());
  Привязка b{registration->номер, registration->секрет, *organisation};
  if (auto saved = сохранить(b); !saved) {
    return std::unexpected(другое("организация не записана: " + saved.error().with_causes()));
  }
  return b;
}

// Registers if needed, then tries a key left in kJoinFile for a machine with no organization. An
// unreachable portal keeps the key for the next start. Any other refusal deletes it, as do success
// and existing membership of an organization.
void обеспечить() {
  auto b = завестись();
  if (!b) {
    say("[bind] машина ещё не заведена: " + b.error().словами());
    return;
  }
  if (!b->организация.empty()) {
    забыть_ключ();
    return;
  }
  auto path = file_in_dir(kJoinFile);
  if (!path) return;
  auto content = files::read(*path, kMaxFile);
  // A missing or unreadable key file, or one holding only white space, leaves nothing to join.
  if (!content) return;
  const std::string key(text::trim(text::lossy_utf8(*content)));
  if (key.empty()) return;
  auto joined = вступить(key);
  if (joined) {
    say("[bind] машина вступила в «" + joined->организация + "», номер " + joined->номер);
    забыть_ключ();
  } else if (joined.error().вид == Отказ::Вид::недоступен) {
    say("[bind] вступить пока не вышло (" + joined.error().словами() + "), попробую при следующем запуске");
  } else {
    say("[bind] ключ организации не подошёл: " + joined.error().словами() +
        ". Забываю его — заведите код привязки в кабинете");
    забыть_ключ();
  }
}

// The key is trimmed before it is written, matching the trim that обеспечить and вступить apply
// when they read it.
Result<void> запомнить_ключ(std::string_view key) {
  auto dir = каталог();
  if (!dir) return fail_with(dir.error());
  const auto path = *dir / std::string(kJoinFile);
  if (auto w = files::write_secret(path, text::trim(key)); !w) {
    return fail_with(w.error().context("записать " + path.string()));
  }
  сузить_права(path);
  return {};
}

void забыть_ключ() {
  // The result of unlink is ignored, so a missing file is not an error here.
  if (auto path = file_in_dir(kJoinFile)) ::unlink(path->c_str());
}

// Both the current and the old location are removed, so the migration in read_binding cannot bring
// the binding back. The first removal error is returned at once, leaving any later file in place.
Result<void> снять() {
  std::vector<std::filesystem::path> found;
  if (auto p = file_in_dir(kBindFile); p && present(*p)) found.push_back(*p);
  if (auto p = старый_путь(); p && present(*p)) found.push_back(*p);
  if (found.empty()) return fail("машина и так не заведена");
  for (const auto& p : found) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
    if (ec) return fail_with(Error::from_code(ec).context("удалить " + p.string()));
  }
  забыть_ключ();
  log::line(stdout,
            "Привязка снята с этой машины. При следующем запуске она заведётся заново и получит ДРУГОЙ номер — "
            "прежний перестанет работать. В кабинете машина осталась, удалите её там, иначе будет числиться на "
            "связи.");
  return {};
}

// прочитать yields nothing for no file and for a broken or incomplete one alike, so all of these
// read as not enrolled.
std::string состояние() {
  auto b = прочитать();
  if (!b) return "ЕЩЁ НЕ ЗАВЕДЕНА — номер считается от имени машины";
  if (!b->организация.empty()) return "в организации «" + b->организация + "», номер " + b->номер;
  return "заведена, номер " + b->номер + ", но НИ В КАКОЙ ОРГАНИЗАЦИИ не состоит — работает для разовой помощи";
}

// Without a usable binding the number falls back to ui::machine_id().
std::string номер() {
  if (auto b = прочитать()) return b->номер;
  return ui::machine_id();
}

void cli_bind(std::optional<std::string_view> code) {
  if (!code) {
    log::line(stdout, "укажите код: tandro-agent.exe --bind XXXXXXXX");
    return;
  }
  auto b = привязать(*code);
  if (!b) {
    log::out("bind", "привязать не вышло: {}", b.error().словами());
    return;
  }
  log::out("bind", "машина привязана к «{}», её номер теперь {}", b->организация, b->номер);
  log::out("bind", "перезапустите службу, чтобы номер вступил в силу");
}

void cli_join(std::optional<std::string_view> key) {
  if (!key) {
    log::line(stdout, "укажите ключ: tandro-agent.exe --join КЛЮЧ");
    return;
  }
  // The key is stored before the attempt, so a failed join can be retried by обеспечить at the
  // next start.
  if (auto stored = запомнить_ключ(*key); !stored) {
    log::out("bind", "ключ не записан: {}", stored.error().with_causes());
    return;
  }
  auto b = вступить(*key);
  if (!b) {
    log::out("bind", "вступить сейчас не вышло: {}", b.error().словами());
    log::out("bind", "ключ запомнен, попробую при следующем запуске");
    return;
  }
  log::out("bind", "машина вступила в «{}», её номер {}", b->организация, b->номер);
}

void cli_unbind() {
  if (auto r = снять(); !r) log::out("bind", "{}", r.error().with_causes());
}

void cli_status() { log::out("bind", "машина {}", состояние()); }

}  // namespace tandro::bind
