/*
 * Keeps a bind mount for the life of an object: the constructor mounts and records either success
 * or the reason it failed, and the destructor detaches only what was mounted.
 */
#include "tests/support/BindMount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "tests/support/MountNamespace.h"

namespace al_test {

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& target, bool readOnly)
    : target_(target) {
  why_ = whyNoOwnMountNamespace();
  if (!why_.empty()) return;
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    why_ = std::string("cannot bind-mount a file: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // A bind mount takes its flags from a second mount over it.
  if (readOnly && ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    // The reason is built before the detach, which may overwrite errno.
    why_ = std::string("cannot make a bind mount read-only: ") + std::strerror(errno);
    ::umount2(target.c_str(), MNT_DETACH);
    // Cleared so that the destructor does not unmount a second time.
    mounted_ = false;
  }
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace al_test
