// Enrolment against a stand-in account portal on loopback.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/json.h"
#include "enrol/bind.h"
#include "places/beside_exe.h"
#include "stand_in_http.h"
#include "temp_dir.h"
#include "window/identity.h"

namespace tandro {
namespace {

using ::testing::HasSubstr;
using tandro::testing::StandInHttp;
using tandro::testing::StandInReply;
using tandro::testing::StandInRequest;

// Passed with every portal address to bind::set_portal_for_tests. The silent and drip cases below
// are expected to end as an unreachable portal under it.
constexpr auto kShortLimit = std::chrono::milliseconds(1500);

// A portal that registers machines as 100000001 and answers bind and join as
// the test's fields say.
struct Portal {
  // The default bind answer has a new number, an organization and a new secret, all strings. The
  // refusal cases show that all three are needed, and that the organization must not be empty.
  StandInReply bind_reply{StandInReply::Way::normal, 200,
                          R"({"number":"200000002","organization":"Ромашка","secret":"s-bound"})"};
  StandInReply join_reply{StandInReply::Way::normal, 200, R"({"organization":"Лютик"})"};
  StandInReply register_reply{StandInReply::Way::normal, 200, R"({"number":"100000001","secret":"s-reg"})"};
  // The reply fields are declared before server, so they are initialized before the handler can
  // run. The handler reads them through this on every request, so a test can replace a reply after
  // construction and the next request sees it.
  StandInHttp server{[this](const StandInRequest& r) {
    if (r.path == "/api/agent/register") return register_reply;
    if (r.path == "/api/agent/bind") return bind_reply;
    if (r.path == "/api/agent/join") return join_reply;
    // Any other path gets 404, so an unexpected request shows up both here and in paths().
    return StandInReply{StandInReply::Way::normal, 404, "нет такого"};
  }};
  // Each Portal points bind at its own server, so bind talks to whichever Portal was constructed
  // last.
  Portal() { bind::set_portal_for_tests(server.base(), kShortLimit); }
  // Returns paths in the order the server received them. Tests use it to check which requests were
  // made and in what order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.path);
    return out;
  }
  // Parses the body of the i-th request. at() throws if fewer requests arrived.
  json::Json body(size_t i) const { return json::Json::parse(server.requests().at(i).body); }
};

// Members are built in declaration order: home first, then the executable path inside it, then the
// machine name variable. dir is read from bind::каталог() only after all of those are in place.
struct BindTest : ::testing::Test {
  tandro::testing::HomeScope home;
  // "Beside the executable" is a folder of the test's own.
  struct OwnExe {
    // Creates home/apps and sets the executable path there. The destructor resets it to empty.
    // Because own_exe is declared after home, it is torn down first.
    explicit OwnExe(const std::filesystem::path& home) {
      std::filesystem::create_directories(home / "apps");
      update::set_own_exe_for_tests(home / "apps" / "tandro-agent");
    }
    ~OwnExe() { update::set_own_exe_for_tests({}); }
  } own_exe{home.path()};
  // The surrounding spaces are deliberate: the tests expect the name trimmed to стол-7.
  tandro::testing::EnvScope computer{"COMPUTERNAME", std::string("  стол-7 ")};
  std::filesystem::path dir = *bind::каталог();
  std::filesystem::path bind_file = dir / "tandro.bind";
  std::filesystem::path join_file = dir / "tandro.join";
  // A missing or unreadable file reads as a placeholder, so comparing it with expected contents
  // fails instead of throwing.
  std::string read(const std::filesystem::path& p) { return files::read(p).value_or("<нет>"); }
  // Keeps the permission bits only. If stat fails, the zeroed struct gives 0, which fails any 0600
  // check.
  mode_t mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(BindTest, FirstStartRegistersOnceAndWritesThePrivateFile) {
  Portal portal;
  ::testing::internal::CaptureStderr();
  // Two calls produce one register request and one log line: the second call finds the written
  // file and neither registers nor logs.
  bind::обеспечить();
  bind::обеспечить();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[bind] машина заведена, её номер 100000001\n");
  ASSERT_EQ(portal.paths(), std::vector<std::string>{"/api/agent/register"});
  const auto req = portal.server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_THAT(req.headers, HasSubstr("content-type: application/json"));
  // Compact, keys in ascending order.
  EXPECT_EQ(req.body, R"({"name":"стол-7","prev_number":")" + ui::machine_id() + R"(","version":"1.58.0"})");
  // The file is pretty-printed with fields in the order number, secret, organization. The
  // organization stays empty until a bind or join.
  EXPECT_EQ(read(bind_file), "{\n  \"number\": \"100000001\",\n  \"secret\": \"s-reg\",\n  \"organization\": \"\"\n}");
  // Mode 0600 keeps the secret readable only by its owner.
  EXPECT_EQ(mode(bind_file), 0600u);
  EXPECT_EQ(bind::номер(), "100000001");
  EXPECT_EQ(bind::состояние(),
            "заведена, номер 100000001, но НИ В КАКОЙ ОРГАНИЗАЦИИ не состоит — работает для разовой помощи");
}

TEST_F(BindTest, BindWithACodeSendsItUpperCaseAndSavesTheAnswer) {
  Portal portal;
  // A pending join key exists beforehand. A successful bind deletes it, which is checked below.
  ASSERT_TRUE(files::write_secret(join_file, "old-key"));
  ::testing::internal::CaptureStdout();
  // The code is trimmed and upper-cased before it is sent, as the body check shows.
  bind::cli_bind(" abc-12 ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[bind] машина привязана к «Ромашка», её номер теперь 200000002\n"
            "[bind] перезапустите службу, чтобы номер вступил в силу\n");
  // There is no binding file yet, so registration runs first, and its number and secret go into
  // the bind body.
  ASSERT_EQ(portal.paths(), (std::vector<std::string>{"/api/agent/register", "/api/agent/bind"}));
  EXPECT_EQ(portal.body(1), (json::Json{{"code", "ABC-12"},
                                        {"name", "стол-7"},
                                        {"number", "100000001"},
                                        {"secret", "s-reg"},
                                        {"version", "1.58.0"}}));
  // The answer's number, secret and organization replace the registration.
  EXPECT_EQ(*bind::прочитать(), (bind::Привязка{"200000002", "s-bound", "Ромашка"}));
  EXPECT_FALSE(std::filesystem::exists(join_file));
  EXPECT_EQ(mode(bind_file), 0600u);

  // In an organisation: refused before any request.
  ::testing::internal::CaptureStdout();
  // A machine already in an organization is refused locally, without a request: the request count
  // stays at 2.
  bind::cli_bind("XYZ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[bind] привязать не вышло: машина уже в организации «Ромашка», её номер 200000002. Сначала снимите "
            "привязку\n");
  EXPECT_EQ(portal.paths().size(), 2u);
  EXPECT_EQ(bind::состояние(), "в организации «Ромашка», номер 200000002");
}

TEST_F(BindTest, BindWithoutRegistrationGoesOnAndUsesTheAnswersSecret) {
  Portal portal;
  // Registration fails with 500, yet bind still goes ahead.
  portal.register_reply = {StandInReply::Way::normal, 500, "упал"};
  ASSERT_TRUE(bind::привязать("q1"));
  // Without a registration, the body carries no number or secret, and the secret saved is the one
  // from the bind answer.
  EXPECT_EQ(portal.body(1), (json::Json{{"code", "Q1"}, {"name", "стол-7"}, {"version", "1.58.0"}}));
  EXPECT_EQ(bind::прочитать()->секрет, "s-bound");
}

// What the portal may answer to "--bind", and what the person reads.
TEST_F(BindTest, PortalAnswersToBindBecomeWordedRefusals) {
  // says is matched only as a prefix of the printed line, because parse errors add detail after
  // it.
  struct Case {
    StandInReply reply;
    std::string says;  // after "[bind] привязать не вышло: "
  } cases[] = {
      {{StandInReply::Way::normal, 403, "  код просрочен\n"}, "не подошло: код просрочен"},
      {{StandInReply::Way::normal, 404, ""}, "не подошло: "},
      {{StandInReply::Way::normal, 400, "строка\n[bind] подделка"}, "не подошло: строка\\n[bind] подделка"},
      // The portal cannot serve now: unreachable, not a refusal of the code.
      {{StandInReply::Way::normal, 502, "<html>Bad Gateway</html>"},
       "кабинет недоступен: кабинет ответил 502: <html>Bad Gateway</html>"},
      {{StandInReply::Way::normal, 429, ""}, "кабинет недоступен: кабинет ответил 429"},
      {{StandInReply::Way::normal, 408, ""}, "кабинет недоступен: кабинет ответил 408"},
      {{StandInReply::Way::normal, 200, "не json"}, "ответ кабинета не разобран: "},
      {{StandInReply::Way::normal, 200, R"([1,2])"}, "кабинет вернул неполный ответ"},
      {{StandInReply::Way::normal, 200, R"({"number":200000002,"organization":"Р","secret":"s"})"},
       "кабинет вернул неполный ответ"},
      {{StandInReply::Way::normal, 200, R"({"number":"2","organization":"","secret":"s"})"},
       "кабинет вернул неполный ответ"},
      {{StandInReply::Way::normal, 200, std::string(2 * 1024 * 1024, '{')},
       "ответ кабинета не прочитан: ответ длиннее 65536 байт"},
      {{StandInReply::Way::silent, 200, ""}, "кабинет недоступен: "},
      {{StandInReply::Way::drip, 200, R"({"number":"2","organization":"Р","secret":"s"})"},
       "кабинет недоступен: "},
  };
  // A fresh Portal per case re-points bind. The binding file written by the first case's
  // registration stays in dir, so later cases send only the bind request.
  for (const auto& c : cases) {
    Portal portal;
    portal.bind_reply = c.reply;
    ::testing::internal::CaptureStdout();
    bind::cli_bind("CODE");
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 403, 404 and 400 become refusals that show the body trimmed, with its newline escaped as \n.
    // 502, 429 and 408 count as the portal being unavailable. A 200 needs a JSON object with
    // string number and secret and a non-empty organization. A body over 65536 bytes gets its own
    // message.
    EXPECT_THAT(out, ::testing::StartsWith("[bind] привязать не вышло: " + c.says)) << c.reply.body.substr(0, 60);
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line, whatever the portal said
    // The registration stays as it was.
    EXPECT_EQ(bind::прочитать(), (bind::Привязка{"100000001", "s-reg", ""})) << c.reply.body.substr(0, 60);
  }
}

TEST_F(BindTest, NoPortalAtAllIsUnreachable) {
  int port;
  {
    // This server exists only to take a port, and it is destroyed at the end of the block. Nothing
    // from this test is left listening on that loopback port.
    StandInHttp gone{[](const StandInRequest&) { return StandInReply{}; }};
    port = gone.port();
  }
  bind::set_portal_for_tests("http://127.0.0.1:" + std::to_string(port), kShortLimit);
  ::testing::internal::CaptureStdout();
  // The key is trimmed before it is stored. Since the portal cannot be reached, the key is kept in
  // the join file, at 0600, for the next start.
  bind::cli_join(" ключ-1 ");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::MatchesRegex("\\[bind\\] вступить сейчас не вышло: кабинет недоступен: .+\n"
                                      "\\[bind\\] ключ запомнен, попробую при следующем запуске\n"));
  EXPECT_EQ(read(join_file), "ключ-1");
  EXPECT_EQ(mode(join_file), 0600u);
}

TEST_F(BindTest, PendingJoinIsKeptWhileThePortalIsDownAndForgottenWhenRefused) {
  Portal portal;
  // Stores a key to join with on the next обеспечить.
  ASSERT_TRUE(bind::запомнить_ключ("K"));
  // 503 counts as unavailable, so the key is kept rather than dropped.
  portal.join_reply = {StandInReply::Way::normal, 503, ""};
  ::testing::internal::CaptureStderr();
  bind::обеспечить();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[bind] машина заведена, её номер 100000001\n"
            "[bind] вступить пока не вышло (кабинет недоступен: кабинет ответил 503), попробую при следующем "
            "запуске\n");
  EXPECT_EQ(read(join_file), "K");

  portal.join_reply = {StandInReply::Way::normal, 200, R"({"organization":"Лютик"})"};
  ::testing::internal::CaptureStderr();
  // This time the join succeeds, the stored key is deleted and the organization is saved.
  bind::обеспечить();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[bind] машина вступила в «Лютик», номер 100000001\n");
  EXPECT_FALSE(std::filesystem::exists(join_file));
  // Request 2 is this join: request 0 was the registration and request 1 the failed join.
  EXPECT_EQ(portal.body(2), (json::Json{{"key", "K"},
                                        {"name", "стол-7"},
                                        {"number", "100000001"},
                                        {"secret", "s-reg"},
                                        {"version", "1.58.0"}}));
  EXPECT_EQ(*bind::прочитать(), (bind::Привязка{"100000001", "s-reg", "Лютик"}));

  // A refused key is forgotten.
  ASSERT_TRUE(bind::снять());
  ASSERT_TRUE(bind::запомнить_ключ("плохой"));
  // 403 is a refusal, so unlike after 503 the stored key is deleted.
  portal.join_reply = {StandInReply::Way::normal, 403, "нет такого ключа"};
  ::testing::internal::CaptureStderr();
  bind::обеспечить();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[bind] ключ организации не подошёл: не подошло: нет такого ключа. Забываю его — заведите "
                        "код привязки в кабинете\n"));
  EXPECT_FALSE(std::filesystem::exists(join_file));
}

TEST_F(BindTest, ABrokenBindingFileIsNeverRegisteredOver) {
  Portal portal;
  // The text is cut off in the middle of a key, so it does not parse.
  const std::string broken = "{\"number\": \"777\", \"secret\": \"s-7\", \"organ";
  ASSERT_TRUE(files::write_secret(bind_file, broken));
  ::testing::internal::CaptureStderr();
  // With an unparsable file, обеспечить neither registers nor rewrites it: no request is sent and
  // the contents stay byte for byte.
  bind::обеспечить();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[bind] файл привязки не разобрать ("));
  EXPECT_THAT(err, HasSubstr("[bind] машина ещё не заведена: файл привязки " + bind_file.string() + " испорчен"));
  EXPECT_TRUE(portal.paths().empty());
  EXPECT_EQ(read(bind_file), broken);

  // A person's binding code saves the new binding and keeps the old file aside.
  ::testing::internal::CaptureStderr();
  // A person's code still replaces it: only the bind request is sent, with no registration, and
  // the old text is kept in tandro.bind.broken.
  ASSERT_TRUE(bind::привязать("C"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(portal.paths(), std::vector<std::string>{"/api/agent/bind"});
  EXPECT_EQ(read(dir / "tandro.bind.broken"), broken);
  EXPECT_EQ(bind::прочитать()->номер, "200000002");
}

TEST_F(BindTest, BindingFileRules) {
  struct Case {
    std::string text;
    std::optional<bind::Привязка> read;
  } cases[] = {
      {R"({"number":"1","secret":"s"})", bind::Привязка{"1", "s", ""}},
      {R"({"number":"1","secret":"s","organization":"О","extra":5})", bind::Привязка{"1", "s", "О"}},
      {R"({"number":"1","secret":""})", std::nullopt},                   // incomplete
      {R"({"number":"1","secret":"s","number":"2"})", std::nullopt},     // a key twice
      {R"({"number":"1"})", std::nullopt},                               // no secret
      {R"({"number":1,"secret":"s"})", std::nullopt},                    // wrong type
  };
  // Each case overwrites the same file and reads it back, with stderr captured since a read may
  // log. Extra keys are ignored and a missing organization reads as empty. An empty secret, a
  // repeated key, a missing secret or a numeric number each read as nothing.
  for (const auto& c : cases) {
    ASSERT_TRUE(files::write_secret(bind_file, c.text));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(bind::прочитать(), c.read) << c.text;
    ::testing::internal::GetCapturedStderr();
  }
  // разобрать reports the missing field by name.
  EXPECT_EQ(bind::разобрать(R"({"number":"1"})").error().message(), "нет поля secret");
  EXPECT_EQ(bind::разобрать(R"({"number":"1","secret":"s","number":"2"})").has_value(), false);
}

TEST_F(BindTest, AnIncompleteFileRegistersAgain) {
  Portal portal;
  // An empty secret makes the file incomplete. Unlike a broken file, an incomplete one counts as
  // no registration and is registered over.
  ASSERT_TRUE(files::write_secret(bind_file, R"({"number":"5","secret":""})"));
  ::testing::internal::CaptureStderr();
  bind::обеспечить();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[bind] файл привязки неполный, считаю машину незаведённой\n"
            "[bind] машина заведена, её номер 100000001\n");
}

TEST_F(BindTest, UnbindTwiceAndTheOldPlaceIsMigratedOnce) {
  // The old place is next to the executable path that OwnExe set.
  auto old = *bind::старый_путь();
  ASSERT_EQ(old, home.path() / "apps" / "tandro.bind");
  ASSERT_TRUE(files::write(old, R"({"number":"42","secret":"s42"})"));
  ::testing::internal::CaptureStderr();
  // The first read moves the file into dir, sets it to 0600 and logs once. The second read finds
  // it already moved and logs nothing.
  EXPECT_EQ(bind::прочитать()->номер, "42");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[bind] привязка перенесена в " + bind_file.string() + "\n");
  EXPECT_EQ(mode(bind_file), 0600u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(bind::прочитать()->номер, "42");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStdout();
  // Unbinding removes both the old and the new file. A second unbind only reports that the machine
  // is not registered.
  bind::cli_unbind();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::StartsWith("Привязка снята с этой машины."));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(bind_file));
  ::testing::internal::CaptureStdout();
  bind::cli_unbind();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[bind] машина и так не заведена\n");
  EXPECT_EQ(bind::состояние(), "ЕЩЁ НЕ ЗАВЕДЕНА — номер считается от имени машины");
}

TEST_F(BindTest, MissingValuesAndEmptyCodes) {
  ::testing::internal::CaptureStdout();
  // A missing value prints usage. A blank code is trimmed to empty and refused; no portal is set
  // up for this test.
  bind::cli_bind(std::nullopt);
  bind::cli_join(std::nullopt);
  bind::cli_bind("   ");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "укажите код: tandro-agent.exe --bind XXXXXXXX\n"
            "укажите ключ: tandro-agent.exe --join КЛЮЧ\n"
            "[bind] привязать не вышло: пустой код привязки\n");
  // вступить rejects a blank key the same way after trimming.
  EXPECT_EQ(bind::вступить(" ").error().словами(), "пустой ключ организации");
}

TEST_F(BindTest, MachineNameFallsBackThroughTheSystemsForms) {
  // COMPUTERNAME, set by the fixture, wins and is trimmed.
  EXPECT_EQ(bind::имя_машины(), "стол-7");
  // Without it, and with PATH holding only the test's home, no system hostnamectl or hostname can
  // run, so the trimmed HOSTNAME is used.
  tandro::testing::EnvScope no_name("COMPUTERNAME", std::nullopt);
  tandro::testing::EnvScope path("PATH", home.path().string());
  tandro::testing::EnvScope host("HOSTNAME", std::string(" узел "));
  // No hostnamectl on this PATH; a pretty name in /etc/machine-info would come first.
  const bool machine_info = files::read("/etc/machine-info").has_value();
  if (!machine_info) {
    EXPECT_EQ(bind::имя_машины(), "узел");
  }
  // A hostnamectl script on PATH now takes precedence over HOSTNAME, and its output is trimmed.
  ASSERT_TRUE(files::write(home.path() / "hostnamectl", "#!/bin/sh\necho '  Красивое имя  '\n"));
  std::filesystem::permissions(home.path() / "hostnamectl", std::filesystem::perms::owner_all);
  EXPECT_EQ(bind::имя_машины(), "Красивое имя");
  // A failing hostnamectl and no HOSTNAME leave the hostname command, whose trailing newline is
  // dropped.
  ASSERT_TRUE(files::write(home.path() / "hostnamectl", "#!/bin/sh\nexit 1\n"));
  tandro::testing::EnvScope no_host("HOSTNAME", std::nullopt);
  ASSERT_TRUE(files::write(home.path() / "hostname", "#!/bin/sh\nprintf 'box\\n'\n"));
  std::filesystem::permissions(home.path() / "hostname", std::filesystem::perms::owner_all);
  if (!machine_info) {
    EXPECT_EQ(bind::имя_машины(), "box");
  }
}

}  // namespace
}  // namespace tandro
