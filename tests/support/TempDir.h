#pragma once
// A fresh directory for one test's files and sockets, removed with everything in it when the
// test is over.

#include <filesystem>
#include <string_view>

namespace al_test {

class TempDir {
 public:
  // Creates "auralith-test-XXXXXX" in the system's temporary directory; throws
  // std::system_error when it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the directory; nothing is created.
  std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace al_test
