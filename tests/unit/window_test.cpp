#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "window/identity.h"
#include "window/single_instance.h"
#include "window/window_dir.h"
#include "temp_dir.h"

namespace tandro {
namespace {

using testing::EnvScope;
using testing::HomeScope;

TEST(MachineId, KnownNamesAndEnvironmentOrder) {
  EXPECT_EQ(ui::machine_id_of("abc"), "385433931");
  EXPECT_EQ(ui::machine_id_of(""), "346656037");
  {
    EnvScope c("COMPUTERNAME", std::nullopt);
    EnvScope h("HOSTNAME", "");  // set but empty: used as it is
    EXPECT_EQ(ui::machine_id(), "346656037");
  }
  {
    EnvScope c("COMPUTERNAME", "abc");
    EnvScope h("HOSTNAME", "other");
    EXPECT_EQ(ui::machine_id(), "385433931");
  }
  {
    EnvScope c("COMPUTERNAME", std::nullopt);
    EnvScope h("HOSTNAME", std::nullopt);
    const std::string id = ui::machine_id();  // from `hostname`
    EXPECT_EQ(id.size(), 9u);
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
  }
}

TEST(RandomCode, AlwaysSixDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto c = ui::random_code();
    ASSERT_EQ(c.size(), 6u);
    ASSERT_EQ(c.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 1900u);  // 2000 draws from a million rarely collide
}

TEST(SingleInstance, LockIsExclusiveAcrossOpenFiles) {
  HomeScope home;
  ASSERT_TRUE(ui::занять_место());
  // flock locks belong to the open file description, so a second open in the
  // same process stands for a second agent.
  auto lock = *window_mac::каталог() / "lock";
  int fd = ::open(lock.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST(SingleInstance, NoHomeMeansNoProtection) {
  EnvScope no_home("HOME", std::nullopt);
  EnvScope no_xdg("XDG_DATA_HOME", std::nullopt);
  EXPECT_FALSE(window_mac::каталог().has_value());
  EXPECT_TRUE(ui::занять_место());
  EXPECT_FALSE(ui::поднять_окно());
}

TEST(SingleInstance, RaiseSucceedsWhenTheWindowConsumesTheRequest) {
  HomeScope home;
  const auto raise = home.path() / ".local/share/tandro/raise";
  std::atomic<bool> stop{false};
  std::thread window([&] {
    // A window polling for the request, as the window process does.
    while (!stop) {
      std::error_code ec;
      if (std::filesystem::remove(raise, ec)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_TRUE(ui::поднять_окно());
  stop = true;
  window.join();
}

TEST(SingleInstance, UnansweredRaiseIsRemovedAgain) {
  HomeScope home;
  EXPECT_FALSE(ui::поднять_окно());
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/tandro/raise"));
}

}  // namespace
}  // namespace tandro
