#pragma once
// A file mounted onto another path for the time of a test, as a container mounts a host's file
// (`-v host-file:path`): the path can be written, but nothing can be renamed onto it.
//
// Mounting needs root and a mount namespace of the test program's own (MountNamespace.h);
// anywhere else `mounted()` is false and `why()` says what is missing, and the test skips itself.

#include <filesystem>
#include <string>

namespace al_test {

class BindMount {
 public:
  // Mounts the file (or folder) `source` onto `target`, which must exist; read-only when asked, as
  // a container's read-only root under the files mounted into it.
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target, bool readOnly = false);
  ~BindMount();
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace al_test
