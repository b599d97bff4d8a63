// The self-update against a stand-in update server on loopback, with a key
// pair made here, and its watchdog script run by /bin/sh in folders with
// awkward names, stopping and starting stand-in executables.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base64.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "places/beside_exe.h"
#include "stand_in_http.h"
#include "temp_dir.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/update.h"
#include "update/update_state.h"

// The process environment, passed to posix_spawn so each spawned process inherits the test's
// current variables, including the PATH the fixture sets.
extern char** environ;

namespace tandro {
namespace {

using ::testing::HasSubstr;
using tandro::testing::StandInHttp;
using tandro::testing::StandInReply;
using tandro::testing::StandInRequest;

// An Ed25519 key pair of this test.
class KeyPair {
 public:
  // Each KeyPair generates a fresh Ed25519 key through OpenSSL's one-call key generator, so two
  // KeyPair objects never share a key; the wrong-key case in SignatureRules relies on that. The
  // unique_ptr frees the key with EVP_PKEY_free.
  KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  std::string public_base64() const {
    // A raw Ed25519 public key is 32 bytes; the verifier's error for the key "AAAA" names this
    // expected size.
    std::vector<uint8_t> raw(32);
    size_t len = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &len);
    return base64::encode(raw);
  }
  // Ed25519 signs the whole message in one EVP_DigestSign call, which is why the digest type
  // passed to init is null. The signature is 64 bytes, so the 63-byte case in SignatureRules is
  // rejected by size.
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return base64::encode(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Serializes a manifest into the compact JSON the server hands out. Only the four fields version,
// url, sha256 and sig are written.
std::string manifest_json(const update::Manifest& m) {
  return json::compact(json::Json{{"version", m.version}, {"url", m.url}, {"sha256", m.sha256}, {"sig", m.sig}});
}

// A stand-in agent: "--wait" keeps it running until it is stopped; started
// without arguments it writes VERSION into its health file (nothing when
// VERSION is empty) and notes that it ran.
std::string stand_in_agent(const std::string& version) {
  // With --wait the script replaces itself with sleep, so the pid held by Running stays the same.
  // Started otherwise, it appends VERSION to "ran" beside itself, so each start leaves exactly one
  // line; stand_in_agent("") appends an empty line.
  std::string s = "#!/bin/sh\nif [ \"$1\" = --wait ]; then exec sleep 600; fi\n"
                  "here=$(dirname \"$0\")\necho \"" + version + "\" >> \"$here/ran\"\n";
  // The health file is written only for a non-empty version, which is how the rollback tests get a
  // new executable that never answers.
  if (!version.empty()) s += "printf '%s\\n' '" + version + "' > \"$here/tandro-health.txt\"\n";
  return s;
}

// A process of the test's own that the watchdog stops, reaped when it ends.
// By default the stand-in agent waiting; with `program`, that program under
// the agent's path as its command line says (as an agent started by hand
// shows in the process list).
class Running {
 public:
  // argv[0] is always the agent path. With `program`, that program is executed instead, with "600"
  // as its only argument, so /bin/sleep runs 600 s while its command line still starts with the
  // agent path.
  explicit Running(const std::filesystem::path& exe, const std::string& program = {}) {
    std::string path = exe.string(), arg = program.empty() ? "--wait" : "600";
    char* argv[] = {path.data(), arg.data(), nullptr};
    ::posix_spawn(&pid_, program.empty() ? path.c_str() : program.c_str(), nullptr, nullptr, argv, environ);
    // The reaper collects the child when it ends. Until that happens an exited child still holds
    // its pid, so gone() turns true only after this waitpid returns.
    reaper_ = std::thread([pid = pid_] {
      int st;
      ::waitpid(pid, &st, 0);
    });
  }
  // SIGKILL ends the child if the watchdog did not; join then returns once the reaper has
  // collected it.
  ~Running() {
    ::kill(pid_, SIGKILL);
    reaper_.join();
  }
  pid_t pid() const { return pid_; }
  // Signal 0 only probes whether the pid exists; kill returns nonzero once the reaper has
  // collected the process.
  bool gone() const { return ::kill(pid_, 0) != 0; }

 private:
  pid_t pid_ = -1;
  std::thread reaper_;
};

// Each test gets its own home, a fresh key and a loopback server. The agent lives at
// home/apps/tandro-agent unless a test moves dir and exe.
struct UpdateTest : ::testing::Test {
  tandro::testing::HomeScope home;
  KeyPair key;
  std::filesystem::path dir = home.path() / "apps";
  std::filesystem::path exe = dir / "tandro-agent";
  std::string new_executable = stand_in_agent("1.59.0");
  std::string served_manifest;
  // The handler reads served_manifest and new_executable at request time, so tests may change them
  // after SetUp. Only the manifest path and the executable path are served; every other path gets
  // 404.
  StandInHttp server{[this](const StandInRequest& r) {
    if (r.path == "/update/manifest-linux-x86_64.json") return StandInReply{StandInReply::Way::normal, 200, served_manifest};
    if (r.path == "/files/tandro-agent") return StandInReply{StandInReply::Way::normal, 200, new_executable};
    return StandInReply{StandInReply::Way::normal, 404, ""};
  }};
  // PATH is fixed to the system folders for the whole test; the systemd test puts its own folder
  // in front for one pass at a time.
  tandro::testing::EnvScope path{"PATH", std::string("/usr/bin:/bin")};

  // The installed agent is the version-less script. It is marked 0755 so the watchdog can start
  // it, the module is pointed at it and at the loopback server with this test's public key, and by
  // default a correctly signed 1.59.0 manifest is served.
  void SetUp() override {
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(files::write(exe, stand_in_agent("")));
    std::filesystem::permissions(exe, static_cast<std::filesystem::perms>(0755));
    update::set_own_exe_for_tests(exe);
    update::set_server_for_tests(server.base() + "/update", key.public_base64(), std::chrono::seconds(5));
    served_manifest = manifest_json(signed_manifest("1.59.0"));
  }
  // Clears the module's overrides so a later test inherits neither this test's executable path nor
  // its watchdog pid.
  void TearDown() override {
    update::set_own_exe_for_tests({});
    update::set_watchdog_for_tests(0, {});
  }

  // The sum is of `body`, or of new_executable when `body` is empty. The signature field is still
  // empty when signed_message is built from the manifest, then it is filled with the signature.
  update::Manifest signed_manifest(const std::string& version, const std::string& body = {}) {
    update::Manifest m{version, server.base() + "/files/tandro-agent",
                       update::sha256_hex(body.empty() ? new_executable : body), "", std::nullopt};
    m.sig = key.sign(update::signed_message(m));
    return m;
  }
  // The names are sorted so that two snapshots of the folder compare equal whatever order the
  // directory iterator returns.
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A missing file reads as "<нет>", which differs from any content a test expects.
  std::string read(std::string_view name) { return files::read(dir / std::string(name)).value_or("<нет>"); }
  // The journal's messages without their time stamps.
  std::vector<std::string> journal() {
    std::vector<std::string> out;
    auto content = files::read(dir / "tandro-update.log");
    if (!content) return out;
    // Drops everything up to the first space. For a line without a space, find gives npos and npos
    // + 1 wraps to 0, so the whole line is kept.
    for (auto line : text_lines(*content)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  // Splits on LF with no empty entry after a final newline: "a\nb\n" gives {"a", "b"}, and a last
  // line without LF is still kept.
  static std::vector<std::string> text_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
      size_t nl = s.find('\n', at);
      out.push_back(s.substr(at, nl - at));
      at = nl == std::string::npos ? s.size() : nl + 1;
    }
    return out;
  }
  // Runs a check with installing not allowed and returns everything it printed.
  std::string check() {
    ::testing::internal::CaptureStdout();
    update::report_update(false);
    return ::testing::internal::GetCapturedStdout();
  }
};

// Runs the install step with a stand-in agent running from `exe`, then waits
// for the watchdog's last journal line (a guard against a hung script, not a
// measure of time).
void wait_for_journal(const std::filesystem::path& log, std::string_view last) {
  // Polls up to 1200 times at 50 ms, about a minute, for `last` anywhere in the log. On timeout
  // FAIL() fails the test, shows the journal and returns from this function.
  for (int i = 0; i < 1200; ++i) {
    auto content = files::read(log);
    if (content && content->find(last) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "the watchdog did not finish: " << files::read(log).value_or("<нет журнала>");
}

// Each case changes a copy of the good manifest or of the key. verify must then pass when the
// error is empty, or fail with a message starting with the given text; url, version and sum are
// all covered by the signature.
TEST_F(UpdateTest, SignatureRules) {
  const auto good = signed_manifest("1.59.0");
  EXPECT_TRUE(update::verify(good, key.public_base64()));
  struct Case {
    std::function<void(update::Manifest&, std::string&)> change;
    std::string error;
  } cases[] = {
      {[](auto& m, auto&) { m.url += "x"; }, "ПОДПИСЬ НЕ СОШЛАСЬ — манифест чужой или подменён, не трогаем ничего"},
      {[](auto& m, auto&) { m.version = "1.59.1"; }, "ПОДПИСЬ НЕ СОШЛАСЬ — манифест чужой или подменён, не трогаем ничего"},
      {[](auto& m, auto&) { m.sha256[0] = m.sha256[0] == 'a' ? 'b' : 'a'; },
       "ПОДПИСЬ НЕ СОШЛАСЬ — манифест чужой или подменён, не трогаем ничего"},
      {[](auto& m, auto&) { m.sig = "  " + m.sig + "\n"; }, ""},  // white space around the signature is fine
      {[](auto& m, auto&) { m.sig = "не base64"; }, "подпись не base64: "},
      {[](auto& m, auto&) { m.sig = base64::encode(std::vector<uint8_t>(63, 1)); }, "подпись не того размера: 63"},
      {[](auto&, auto& k) { k = KeyPair().public_base64(); },
       "ПОДПИСЬ НЕ СОШЛАСЬ — манифест чужой или подменён, не трогаем ничего"},
      {[](auto&, auto& k) { k = "AAAA"; }, "зашитый ключ негоден: 3 байт вместо 32"},
  };
  for (const auto& c : cases) {
    auto m = good;
    std::string k = key.public_base64();
    c.change(m, k);
    auto r = update::verify(m, k);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().with_causes();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().with_causes(), ::testing::StartsWith(c.error));
    }
  }
  // parse_manifest refuses a missing sig, a repeated key and a non-string version, yet accepts
  // min_supported and unknown extra fields.
  EXPECT_EQ(update::parse_manifest(R"({"version":"1","url":"u","sha256":"s"})").error().message(), "нет поля sig");
  EXPECT_FALSE(update::parse_manifest(R"({"version":"1","version":"2","url":"u","sha256":"s","sig":"x"})"));
  EXPECT_FALSE(update::parse_manifest(R"({"version":1,"url":"u","sha256":"s","sig":"x"})"));
  EXPECT_TRUE(update::parse_manifest(R"({"version":"1","url":"u","sha256":"s","sig":"x","min_supported":"1","x":[]})"));
}

TEST_F(UpdateTest, ATamperedManifestChangesNothing) {
  auto m = signed_manifest("1.59.0");
  // The url changes after signing, so the served manifest no longer matches its signature even
  // though installing is allowed.
  m.url = server.base() + "/files/other";
  served_manifest = manifest_json(m);
  const auto before = folder();
  ::testing::internal::CaptureStdout();
  update::report_update(true);
  // Every expected output starts with the module's own version, 1.58.0.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[update] моя версия 1.58.0\n"
            "[update] не вышло: ПОДПИСЬ НЕ СОШЛАСЬ — манифест чужой или подменён, не трогаем ничего\n");
  EXPECT_EQ(folder(), before);
  EXPECT_EQ(server.requests().size(), 1u);  // the executable is never fetched
}

TEST_F(UpdateTest, WithoutAPublicKeyUpdatesAreOffAndNothingIsAsked) {
  // An empty public key turns updates off before any request is made.
  update::set_server_for_tests(server.base() + "/update", "", std::chrono::seconds(5));
  EXPECT_THAT(check(), HasSubstr("[update] не вышло: обновления выключены: в эту сборку не зашит открытый ключ"));
  EXPECT_TRUE(server.requests().empty());
}

// Each case serves a signed manifest of its version and exercises one branch. An equal version
// needs nothing, and so does 1.58.0.9. A newer one is only reported, because check() does not
// install. A version listed in tandro-update.failed is skipped even with a leading space and CRLF.
// A fresh session file postpones the update.
TEST_F(UpdateTest, TheDecisionInItsOrder) {
  struct Case {
    std::string version;
    std::function<void()> prepare;
    std::string says;  // the line after "моя версия"
  } cases[] = {
      {"1.58.0", [] {}, "[update] обновление не нужно\n"},
      {"1.58.0.9", [] {}, "[update] обновление не нужно\n"},
      {"1.58.1", [] {}, "[update] доступна 1.58.1 (проверка без применения)\n"},
      {"1.59", [] {}, "[update] доступна 1.59 (проверка без применения)\n"},
      {"2", [] {}, "[update] доступна 2 (проверка без применения)\n"},
      {"1.59.0", [this] { ASSERT_TRUE(files::write(dir / "tandro-update.failed", "1.58.5\n 1.59.0\r\n")); },
       "[update] 1.59.0 уже пробовали и откатились — жду следующую\n"},
      {"1.59.0",
       [this] {
         // The busy file holds a Unix time. 29 s ago still counts as a session in progress, while
         // the next case's 31 s ago does not, so the cut lies between those two ages.
         const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
         ASSERT_TRUE(files::write(dir / "tandro-session.busy", std::to_string(now - 29) + "\n"));
       },
       "[update] есть 1.59.0, но идёт сеанс — подожду простоя\n"},
      {"1.59.0",
       [this] {
         const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
         ASSERT_TRUE(files::write(dir / "tandro-session.busy", std::to_string(now - 31) + "\n"));
       },
       "[update] доступна 1.59.0 (проверка без применения)\n"},
  };
  for (const auto& c : cases) {
    // The manifest is re-signed for each version so only the version decides the outcome.
    served_manifest = manifest_json(signed_manifest(c.version));
    c.prepare();
    const auto before = folder();
    EXPECT_EQ(check(), "[update] моя версия 1.58.0\n" + c.says) << c.version;
    EXPECT_EQ(folder(), before) << "a check writes nothing";
    // The marker files are removed after each case so the next case starts clean; removing a
    // missing file just returns false.
    std::filesystem::remove(dir / "tandro-update.failed");
    std::filesystem::remove(dir / "tandro-session.busy");
  }

  // Installing allowed, but updates are manual: the state says it waits.
  ASSERT_TRUE(files::write(dir / "tandro-обновления.txt", "\xEF\xBB\xBFвручную\n"));
  ::testing::internal::CaptureStdout();
  // The manual setting is read even with a leading UTF-8 byte-order mark. With installing allowed
  // it still makes the update wait, and the waiting version is recorded in the state.
  update::report_update(true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[update] моя версия 1.58.0\n[update] доступна 1.59.0, но обновление вручную — жду кнопки в окне\n");
  EXPECT_EQ(update::состояние(), "ждёт 1.59.0");
}

TEST_F(UpdateTest, SizeLimits) {
  // 65537 bytes is one over the 65536-byte limit, so the reply is refused before parsing.
  served_manifest = std::string(65537, ' ');
  EXPECT_THAT(check(), HasSubstr("[update] не вышло: ответ " + update::manifest_url() +
                                 " длиннее допустимого (65536 байт)\n"));
  // A brace, 65530 spaces and a brace make 65532 bytes, under the limit, so the body reaches the
  // parser, which reports the missing version.
  served_manifest = "{" + std::string(65530, ' ') + "}";
  EXPECT_THAT(check(), HasSubstr("[update] не вышло: разобрать манифест: нет поля version\n"));
}

TEST_F(UpdateTest, AChecksumMismatchWritesNothing) {
  // The manifest promises the sum of other bytes, so the downloaded executable fails the
  // comparison. The state is empty afterward and only the state file may have come and gone.
  served_manifest = manifest_json(signed_manifest("1.59.0", "другие байты"));
  const auto before = folder();
  ::testing::internal::CaptureStdout();
  update::report_update(true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("[update] не вышло: сумма не сошлась: ждали " + update::sha256_hex("другие байты") +
                             ", получили " + update::sha256_hex(new_executable) + "\n"));
  EXPECT_EQ(update::состояние(), "");
  auto after = folder();
  std::erase(after, "tandro-обновление.txt");  // the state, written and cleared
  EXPECT_EQ(after, before);
}

TEST_F(UpdateTest, UpperCaseSumWithALineFeedMatches) {
  auto m = signed_manifest("1.59.0");
  // The sum is upper-cased and given a trailing LF, then the manifest is signed again so that only
  // the form of the sum differs; the install still goes ahead.
  for (char& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  m.sha256 += "\n";
  m.sig = key.sign(update::signed_message(m));
  served_manifest = manifest_json(m);
  Running old(exe);
  // The watchdog is handed the pid of the running old agent.
  update::set_watchdog_for_tests(old.pid(), {1, 20, 0});
  ::testing::internal::CaptureStdout();
  update::report_update(true);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[update] ставлю 1.59.0: сторож подменит файл и перезапустит службу\n"));
  wait_for_journal(dir / "tandro-update.log", "обновление удалось");
}

TEST_F(UpdateTest, AGoodUpdateSwapsTheExecutableInFoldersWithAwkwardNames) {
  // The names contain a quote, a line feed, a dollar sign and backquotes, so the folder and the
  // executable path reach the watchdog script only correctly quoted.
  for (std::string name : {"plain", "it's a dir", "new\nline $HOME `x`"}) {
    SCOPED_TRACE(name);
    // Each pass installs the version-less agent in its own folder with a 1.58.0 health file and
    // points the module at it.
    dir = home.path() / name;
    exe = dir / "tandro-agent";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(files::write(exe, stand_in_agent("")));
    std::filesystem::permissions(exe, static_cast<std::filesystem::perms>(0755));
    ASSERT_TRUE(files::write(dir / "tandro-health.txt", "1.58.0\n"));
    update::set_own_exe_for_tests(exe);

    Running old(exe);
    update::set_watchdog_for_tests(old.pid(), {5, 20, 0});
    // run(true) returns before the watchdog has finished, so the result is checked through the
    // journal.
    const auto outcome = update::run(true);
    ASSERT_EQ(outcome.kind, update::Outcome::Kind::newer) << outcome.error.with_causes();
    EXPECT_EQ(update::состояние(), "ставлю 1.59.0");
    wait_for_journal(dir / "tandro-update.log", "обновление удалось");
    // The backup goes right after the last journal line.
    for (int i = 0; i < 200 && std::filesystem::exists(dir / "tandro-agent.old"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // gone() is true only after the reaper has collected the stopped process.
    EXPECT_TRUE(old.gone());
    EXPECT_EQ(read("tandro-agent"), new_executable);
    EXPECT_EQ(read("ran"), "1.59.0\n");  // the new version was started, once
    EXPECT_EQ(read("tandro-health.txt"), "1.59.0\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "tandro-agent.old"));
    EXPECT_FALSE(std::filesystem::exists(dir / "tandro-agent.new"));
    // The error log exists and is empty: a missing file would read as "<нет>".
    EXPECT_EQ(read("tandro-update.err.log"), "");
    // Without a user service, the watchdog starts the new executable itself.
    EXPECT_EQ(journal(), (std::vector<std::string>{"обновление до 1.59.0, начинаю",
                                                   "файл подменён, гашу прежний процесс",
                                                   "службы нет, поднимаю сам",
                                                   "новая версия 1.59.0 отозвалась, обновление удалось"}));
  }
}

TEST_F(UpdateTest, ANewVersionThatNeverAnswersIsRolledBack) {
  // The new executable starts but never writes a health file, so the watchdog rolls back. The
  // second watchdog value is 3 in the cases where the new version never answers, against 20 where
  // it does.
  new_executable = stand_in_agent("");  // starts, writes no health file
  served_manifest = manifest_json(signed_manifest("1.59.0"));
  const std::string previous = read("tandro-agent");
  Running old(exe);
  update::set_watchdog_for_tests(old.pid(), {5, 3, 0});
  ASSERT_EQ(update::run(true).kind, update::Outcome::Kind::newer);
  wait_for_journal(dir / "tandro-update.log", "больше не пробую");

  EXPECT_EQ(journal(), (std::vector<std::string>{"обновление до 1.59.0, начинаю",
                                                 "файл подменён, гашу прежний процесс",
                                                 "службы нет, поднимаю сам",
                                                 "новая версия не отозвалась — ОТКАТ",
                                                 "службы нет, поднимаю сам",
                                                 "вернул прежнюю версию, 1.59.0 больше не пробую"}));
  // The rejected version joins the failed list that later checks honor, and the rejected file is
  // kept as tandro-agent.failed.
  EXPECT_EQ(read("tandro-update.failed"), "1.59.0\n");
  EXPECT_EQ(read("tandro-agent"), previous);
  EXPECT_EQ(read("tandro-agent.failed"), new_executable);
  struct stat st {};
  ::stat(exe.c_str(), &st);
  // The restored executable keeps its 0755 mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // After the rollback, a check refuses 1.59.0 from the failed list.
  EXPECT_EQ(check(), "[update] моя версия 1.58.0\n[update] 1.59.0 уже пробовали и откатились — жду следующую\n");
}

// "--self-update" by hand names its own process, which ends by itself; the
// agent the person started by hand still holds the port and must give way to
// the new version.
TEST_F(UpdateTest, AnUpdateByHandStopsTheAgentRunningByHand) {
  // by_hand shows the agent path on its command line; only asking's pid goes to the watchdog, yet
  // by_hand must end too.
  Running by_hand(exe, "/bin/sleep");
  Running asking(exe);
  update::set_watchdog_for_tests(asking.pid(), {5, 20, 0});
  ASSERT_EQ(update::run(true).kind, update::Outcome::Kind::newer);
  wait_for_journal(dir / "tandro-update.log", "обновление удалось");
  // by_hand is not the process handed to the watchdog, so its end is awaited separately, for up to
  // 100 polls of 50 ms.
  for (int i = 0; i < 100 && !by_hand.gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(by_hand.gone());
  // The new version was started exactly once.
  EXPECT_EQ(read("ran"), "1.59.0\n");
  EXPECT_EQ(read("tandro-agent"), new_executable);
}

// Under the login service the watchdog asks systemd to start the agent again;
// the stand-in systemctl does what systemd would: it starts the executable.
TEST_F(UpdateTest, UnderTheServiceTheNewVersionIsStartedBySystemd) {
  // Each pass uses a fresh folder outside home, while the unit file goes under home's user systemd
  // folder; with that unit present, the journal shows the watchdog restarting through systemctl.
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the new version answers" : "the new version is silent");
    tandro::testing::TempDir place;
    dir = place.path() / "apps";
    exe = dir / "tandro-agent";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(files::write(exe, stand_in_agent("")));
    std::filesystem::permissions(exe, static_cast<std::filesystem::perms>(0755));
    update::set_own_exe_for_tests(exe);
    const auto unit = home.path() / ".config/systemd/user/ru.tandro.agent.service";
    std::filesystem::create_directories(unit.parent_path());
    ASSERT_TRUE(files::write(unit, "[Unit]\n"));
    const auto bin = place.path() / "bin";
    std::filesystem::create_directories(bin);
    // The systemctl script logs its arguments to "calls". When its second argument is restart, it
    // starts the agent detached with setsid, so each restart leaves one line in "calls" and one
    // start of the agent.
    ASSERT_TRUE(files::write(bin / "systemctl", "#!/bin/sh\necho \"$*\" >> " + update::shell_quoted((place.path() / "calls").string()) +
                                                    "\n[ \"$2\" = restart ] && setsid " + update::shell_quoted(exe.string()) +
                                                    " >/dev/null 2>&1 &\nexit 0\n"));
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms::owner_all);
    // The script's folder comes first in PATH only for this pass.
    tandro::testing::EnvScope with_stand_in("PATH", bin.string() + ":/usr/bin:/bin");

    new_executable = stand_in_agent(answers ? "1.59.0" : "");
    served_manifest = manifest_json(signed_manifest("1.59.0"));
    Running old(exe);
    update::set_watchdog_for_tests(old.pid(), {5, answers ? 20 : 3, 0});
    ASSERT_EQ(update::run(true).kind, update::Outcome::Kind::newer);
    wait_for_journal(dir / "tandro-update.log", answers ? "обновление удалось" : "больше не пробую");

    if (answers) {
      EXPECT_EQ(journal(), (std::vector<std::string>{"обновление до 1.59.0, начинаю",
                                                     "файл подменён, гашу прежний процесс", "подъём за службой",
                                                     "новая версия 1.59.0 отозвалась, обновление удалось"}));
      EXPECT_EQ(files::read(place.path() / "calls").value_or(""), "--user restart ru.tandro.agent.service\n");
      EXPECT_EQ(read("tandro-agent"), new_executable);
    } else {
      EXPECT_EQ(journal(), (std::vector<std::string>{"обновление до 1.59.0, начинаю",
                                                     "файл подменён, гашу прежний процесс", "подъём за службой",
                                                     "новая версия не отозвалась — ОТКАТ", "подъём за службой",
                                                     "вернул прежнюю версию, 1.59.0 больше не пробую"}));
      // A silent version costs two restarts: one after the swap, one after the rollback.
      EXPECT_EQ(files::read(place.path() / "calls").value_or(""),
                "--user restart ru.tandro.agent.service\n--user restart ru.tandro.agent.service\n");
      // The rollback puts the version-less agent back.
      EXPECT_EQ(read("tandro-agent"), stand_in_agent(""));
      EXPECT_EQ(read("tandro-update.failed"), "1.59.0\n");
    }
    // Removed at the end of each pass; the next pass writes it again.
    std::filesystem::remove(unit);
  }
}

TEST_F(UpdateTest, TheScriptQuotesEveryValue) {
  // Every value goes into the script in single quotes, with each embedded quote written as '\''
  // (close, escaped quote, reopen), so the version with "; rm -rf /;" stays one literal string.
  update::ScriptInputs in{"/a'b/c d/tandro-agent", 42, "1.59.0'; rm -rf /; '", false, {}};
  const std::string s = update::watchdog_script(in);
  EXPECT_THAT(s, HasSubstr("\ndir='/a'\\''b/c d'\nexe='/a'\\''b/c d/tandro-agent'\n"));
  EXPECT_THAT(s, HasSubstr("\nwant='1.59.0'\\''; rm -rf /; '\\'''\npid=42\n"));
  EXPECT_THAT(s, HasSubstr("( setsid '/a'\\''b/c d/tandro-agent' >/dev/null 2>&1 & ) || ( '/a'\\''b/c "
                           "d/tandro-agent' >/dev/null 2>&1 & )"));
  // exe_pattern is the path anchored with ^ and regex-escaped before quoting: "/x.y/t+1" becomes
  // "^/x\.y/t\+1".
  EXPECT_THAT(s, HasSubstr("\nexe_pattern='^/a'\\''b/c d/tandro-agent'\n"));
  in.exe = "/x.y/t+1";
  EXPECT_THAT(update::watchdog_script(in), HasSubstr("\nexe_pattern='^/x\\.y/t\\+1'\n"));
  // The shell reads each value back as it was.
  for (const auto& value : {std::string("it's"), std::string("a\nb"), std::string("'';$(x)`y`\\")}) {
    // Round trip through /bin/sh: assigning the quoted value and printing it must give back the
    // same bytes, including a line feed, $(), backquotes and a trailing backslash.
    auto out = process::run("/bin/sh", {"-c", "v=" + update::shell_quoted(value) + "; printf '%s' \"$v\""});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, value);
  }
  // With the service installed, the script restarts through systemctl instead of starting the file
  // itself.
  in.service_installed = true;
  EXPECT_THAT(update::watchdog_script(in),
              HasSubstr("say 'подъём за службой'\n  systemctl --user restart ru.tandro.agent.service"));
}

TEST_F(UpdateTest, AMissingNewFileStopsTheWatchdog) {
  // With pid 0 and no new executable placed beside exe, the script stops at its first check.
  update::ScriptInputs in{exe, 0, "1.59.0", false, {}};
  ASSERT_TRUE(files::write(dir / "tandro-update.sh", update::watchdog_script(in)));
  const auto before = folder();
  auto out = process::run("/bin/sh", {(dir / "tandro-update.sh").string()});
  ASSERT_TRUE(out);
  // Exit status 1 after two journal lines, and no file is added except the journal.
  EXPECT_EQ(out->status, 1);
  EXPECT_EQ(journal(), (std::vector<std::string>{"обновление до 1.59.0, начинаю", "нового файла нет, выхожу"}));
  auto after = folder();
  std::erase(after, "tandro-update.log");
  EXPECT_EQ(after, before);
}

// The publisher signs a built executable into a manifest the agent accepts.
TEST_F(UpdateTest, ThePublishersManifestIsAccepted) {
  // The publishing tool runs under bash: new-key writes the private key file and prints the public
  // key as the first line of its output.
  const std::string tool = std::string(TANDRO_SOURCE_DIR) + "/tools/publish-update";
  const auto pem = home.path() / "update-key.pem";
  auto made = process::run("bash", {tool, "new-key", pem.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->err : "");
  const std::string public_key(text_lines(made->out).at(0));
  ASSERT_TRUE(files::write(home.path() / "built", new_executable));
  const std::string url = server.base() + "/files/tandro-agent";
  // sign prints a manifest for the built file, the version and the url.
  auto signed_out = process::run("bash", {tool, "sign", pem.string(), (home.path() / "built").string(), "1.59.0", url});
  ASSERT_TRUE(signed_out && signed_out->success()) << (signed_out ? signed_out->err : "");
  auto m = update::parse_manifest(signed_out->out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->url, url);
  EXPECT_EQ(m->sha256, update::sha256_hex(new_executable));
  EXPECT_TRUE(update::verify(*m, public_key));
  // The manifest verifies with the tool's key and not with this test's key, so its signature comes
  // from the key file.
  EXPECT_FALSE(update::verify(*m, key.public_base64()));
  struct stat st {};
  ::stat(pem.c_str(), &st);
  // The private key file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tandro
