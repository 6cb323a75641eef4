#include "tests/support/BindMount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "tests/support/MountNamespace.h"

namespace al_test {

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
  why_ = whyNoOwnMountNamespace();
  if (!why_.empty()) return;
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_ = std::string("cannot bind-mount a file: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace al_test
