// A temporary folder for one test, removed afterwards. HomeScope also points
// HOME into it (XDG_DATA_HOME unset, so the user's data directory is
// HOME/.local/share) and makes it the working directory, so that everything
// the code under test writes stays inside the folder.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tandro::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tandro-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class HomeScope {
 public:
  HomeScope()
      : home_("HOME", dir_.path().string()),
        xdg_data_("XDG_DATA_HOME", std::nullopt),
        old_cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
  }
  ~HomeScope() { std::filesystem::current_path(old_cwd_); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  EnvScope home_;
  EnvScope xdg_data_;
  std::filesystem::path old_cwd_;
};

}  // namespace tandro::testing
