#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "enrol/secret.h"
#include "temp_dir.h"

namespace tandro {
namespace {

using testing::EnvScope;
using testing::HomeScope;

// RFC 7914 section 11 test vectors for PBKDF2-HMAC-SHA256.
TEST(Secret, Pbkdf2MatchesKnownVectors) {
  auto k = secret::pbkdf2("passwd", {'s', 'a', 'l', 't'}, 1);
  ASSERT_TRUE(k);
  EXPECT_EQ(secret::to_hex(*k), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  auto zero = secret::pbkdf2("passwd", {'s', 'a', 'l', 't'}, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, *k);
  auto big = secret::pbkdf2("x", {}, 5000000000ULL);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().with_causes(), "слишком много повторов PBKDF2: 5000000000");
}

TEST(Secret, HexRoundTripAndErrors) {
  EXPECT_EQ(secret::to_hex({}), "");
  EXPECT_EQ(secret::to_hex({0x00, 0xab, 0xff}), "00abff");
  EXPECT_EQ(*secret::from_hex("00ABff"), (secret::Bytes{0x00, 0xab, 0xff}));
  EXPECT_EQ(secret::from_hex("abc").error().message(), "нечётная длина шестнадцатеричной строки");
  EXPECT_EQ(secret::from_hex("zz").error().message(), "не шестнадцатеричная цифра");
  EXPECT_EQ(secret::from_hex("яя").error().message(), "не шестнадцатеричная цифра");
}

TEST(Secret, ParseRejectsDamagedRecords) {
  const std::string salt(32, 'a'), hash(64, 'b');
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"pbkdf2-sha256$600000$" + salt + "$" + hash + "\n", ""},
      {"  pbkdf2-sha256$+600000$" + salt + "$" + hash + "  ", ""},
      {"pbkdf2-sha256$600000$" + salt, "формат файла не тот, ожидалось pbkdf2-sha256$<повторы>$<соль>$<хеш>"},
      {"scrypt$1$" + salt + "$" + hash, "формат файла не тот, ожидалось pbkdf2-sha256$<повторы>$<соль>$<хеш>"},
      {"pbkdf2-sha256$$" + salt + "$" + hash, "число повторов: invalid digit found in string"},
      {"pbkdf2-sha256$-1$" + salt + "$" + hash, "число повторов: invalid digit found in string"},
      {"pbkdf2-sha256$99999999999999999999$" + salt + "$" + hash,
       "число повторов: number too large to fit in target type"},
      {"pbkdf2-sha256$1$abc$" + hash, "соль: нечётная длина шестнадцатеричной строки"},
      {"pbkdf2-sha256$1$" + salt + "$ёё", "хеш: не шестнадцатеричная цифра"},
  };
  for (const auto& c : cases) {
    auto s = secret::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.text;
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().with_causes(), c.error);
    }
  }
}

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    secret::FAILURES = 0;
    secret::LOCKED_UNTIL = 0;
  }
  void write_record(const std::string& text) {
    auto p = secret::secret_path();
    ASSERT_TRUE(p);
    ASSERT_TRUE(files::write(*p, text));
  }
  HomeScope home;
};

TEST_F(SecretFile, SetVerifyAndClear) {
  EnvScope pw("TANDRO_PASSWORD", "пароль12");
  EXPECT_FALSE(secret::is_set());
  EXPECT_EQ(secret::verify("x").verdict, secret::Verdict::no_password);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(secret::set_password());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[secret] постоянный пароль задан\n"), std::string::npos);
  EXPECT_TRUE(secret::is_set());

  auto path = *secret::secret_path();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = *files::read(path);
  EXPECT_EQ(first.size(), std::string("pbkdf2-sha256$600000$").size() + 32 + 1 + 64 + 1);

  EXPECT_EQ(secret::verify("пароль12").verdict, secret::Verdict::accepted);
  EXPECT_EQ(secret::verify("пароль13").verdict, secret::Verdict::rejected);

  // The same password again: a new salt, a different file, still verifies.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(secret::set_password());
  ::testing::internal::GetCapturedStdout();
  EXPECT_NE(*files::read(path), first);
  EXPECT_EQ(secret::verify("пароль12").verdict, secret::Verdict::accepted);

  EXPECT_EQ(secret::clear(), true);
  EXPECT_EQ(secret::clear(), false);
  EXPECT_FALSE(secret::is_set());
}

TEST_F(SecretFile, ShortPasswordsAreRefusedByCharacters) {
  {
    EnvScope pw("TANDRO_PASSWORD", "1234567");
    auto r = secret::set_password();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().with_causes(), "пароль короче 8 знаков");
  }
  EnvScope pw("TANDRO_PASSWORD", "абвгдежз");  // 8 letters, 16 bytes
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(secret::set_password());
  ::testing::internal::GetCapturedStdout();
}

TEST_F(SecretFile, UpperCaseHexVerifiesTheSame) {
  secret::Bytes salt(16, 0xab);
  auto line = secret::record_line("correct horse", salt);
  ASSERT_TRUE(line);
  std::string upper = *line;
  for (size_t i = std::string("pbkdf2-sha256$").size(); i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  write_record(upper);
  EXPECT_EQ(secret::verify("correct horse").verdict, secret::Verdict::accepted);
}

TEST_F(SecretFile, DamagedFilesNeverMatchAndSayWhy) {
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"pbkdf2-sha256$1$00", "[secret] файл пароля не прочитан: формат файла не тот"},
      {"md5$1$00$00", "[secret] файл пароля не прочитан: формат файла не тот"},
      {"pbkdf2-sha256$1$0$00", "[secret] файл пароля не прочитан: соль: нечётная длина"},
      {"pbkdf2-sha256$1$00$жж", "[secret] файл пароля не прочитан: хеш: не шестнадцатеричная цифра"},
      {std::string("\xFF\xFE$$$"), "[secret] файл пароля не прочитан: формат файла не тот"},
      {"pbkdf2-sha256$5000000000$00$00", "[secret] не посчитался хеш: слишком много повторов PBKDF2: 5000000000"},
  };
  for (const auto& c : cases) {
    write_record(c.text);
    ::testing::internal::CaptureStderr();
    auto v = secret::verify("whatever1").verdict;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(v, secret::Verdict::accepted) << c.text;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
  // The too-large count is a rejection that leaves the counter alone.
  EXPECT_EQ(secret::FAILURES.load(), 0u);
}

TEST_F(SecretFile, OnlyASmallRegularFileIsAPassword) {
  auto path = *secret::secret_path();
  // A directory under the file's name.
  std::filesystem::create_directory(path);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(secret::is_set());
  EXPECT_EQ(secret::verify("whatever1").verdict, secret::Verdict::no_password);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[secret] файл пароля есть, но недоступен: не обычный файл\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[secret] файл пароля не прочитан: не обычный файл\n"), std::string::npos) << err;
  std::filesystem::remove(path);

  // A right record padded past the limit is not read at all.
  auto hash = secret::pbkdf2("right-one", {1, 2}, 1);
  const std::string record = "pbkdf2-sha256$1$0102$" + secret::to_hex(*hash);
  write_record(record + std::string(secret::kFileLimit - record.size(), ' '));
  EXPECT_EQ(secret::verify("right-one").verdict, secret::Verdict::accepted);
  write_record(record + std::string(secret::kFileLimit - record.size() + 1, ' '));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(secret::verify("right-one").verdict, secret::Verdict::no_password);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[secret] файл пароля не прочитан: файл больше 4096 байт\n"), std::string::npos) << err;
}

TEST_F(SecretFile, WrittenAsANewOwnerOnlyFileNeverThroughALink) {
  EnvScope pw("TANDRO_PASSWORD", "пароль12");
  auto path = *secret::secret_path();
  // Someone else's file, and a link to it where the password file goes.
  const auto victim = home.path() / "victim";
  ASSERT_TRUE(files::write(victim, "не трогать"));
  std::filesystem::create_symlink(victim, path);
  const mode_t old_mask = ::umask(0);  // the file must not rely on the umask
  ::testing::internal::CaptureStdout();
  auto set = secret::set_password();
  ::testing::internal::GetCapturedStdout();
  ::umask(old_mask);
  ASSERT_TRUE(set) << set.error().with_causes();

  EXPECT_EQ(*files::read(victim), "не трогать");
  struct stat st;
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(secret::verify("пароль12").verdict, secret::Verdict::accepted);
  // Nothing but the file (and the victim) is left in the folder.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) entries += e.path() != victim;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SecretFile, LockGrowsAfterTheFourthFailureAndSuccessResets) {
  // A cheap record (one iteration) keeps the test fast; the rules are the same.
  auto hash = secret::pbkdf2("right-one", {1, 2}, 1);
  write_record("pbkdf2-sha256$1$0102$" + secret::to_hex(*hash));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(secret::verify("wrong").verdict, secret::Verdict::rejected);
  auto fourth = secret::verify("wrong");
  EXPECT_EQ(fourth.verdict, secret::Verdict::locked);
  EXPECT_GE(fourth.locked_seconds, 4u);
  EXPECT_LE(fourth.locked_seconds, 5u);
  ASSERT_TRUE(secret::locked_for());
  auto fifth = secret::verify("wrong");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[secret] неудачных попыток 4, проверка закрыта на 5 с\n"), std::string::npos);
  EXPECT_NE(err.find("[secret] неудачных попыток 5, проверка закрыта на 10 с\n"), std::string::npos);
  EXPECT_GE(fifth.locked_seconds, 9u);

  // Pauses double up to 300 s.
  ::testing::internal::CaptureStderr();
  secret::FAILURES = 20;
  secret::verify("wrong");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("проверка закрыта на 300 с"), std::string::npos);

  // Once the lock has passed, a right password resets everything.
  secret::LOCKED_UNTIL = 1;
  EXPECT_FALSE(secret::locked_for());
  EXPECT_EQ(secret::verify("right-one").verdict, secret::Verdict::accepted);
  EXPECT_EQ(secret::FAILURES.load(), 0u);
  EXPECT_EQ(secret::LOCKED_UNTIL.load(), 0u);
}

}  // namespace
}  // namespace tandro
