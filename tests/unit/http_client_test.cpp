// The outside requests' client against a TLS server on loopback (openssl
// s_server with a certificate made here): an unknown certificate is no
// answer at all; the same server with its certificate trusted through
// SSL_CERT_FILE answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/http_client.h"
#include "core/process.h"
#include "temp_dir.h"

extern char** environ;

namespace tandro {
namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(HttpClient, CertificatesAreVerified) {
  tandro::testing::TempDir dir;
  const auto key = dir.path() / "key.pem", cert = dir.path() / "cert.pem";
  auto made = process::run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                       key.string(), "-out", cert.string()});
  if (!made) GTEST_SKIP() << "no openssl command";
  ASSERT_TRUE(made->success()) << made->err;
  ASSERT_TRUE(files::write(dir.path() / "manifest.json", "{\"version\":\"1\"}"));

  const int port = free_port();
  std::vector<std::string> args{"openssl", "s_server", "-quiet", "-accept", std::to_string(port), "-cert",
                                cert.string(), "-key", key.string(), "-WWW"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  } stop{pid};
  for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));

  http::Request request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/manifest.json";
  request.limit = std::chrono::seconds(10);
  {
    tandro::testing::EnvScope system_only("SSL_CERT_FILE", std::nullopt);
    auto refused = http::fetch(request);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().with_causes(), ::testing::HasSubstr("certificate"));
  }
  {
    tandro::testing::EnvScope trusted("SSL_CERT_FILE", cert.string());
    auto answer = http::fetch(request);
    ASSERT_TRUE(answer) << answer.error().with_causes();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"version\":\"1\"}");
    // The name in the address must be the certificate's.
    request.url = "https://localhost:" + std::to_string(port) + "/manifest.json";
    auto wrong_name = http::fetch(request);
    ASSERT_FALSE(wrong_name);
  }
}

}  // namespace
}  // namespace tandro
