/*
 * Compares the /proc link that names this process's mount namespace with that of process 1, and
 * gives a reason to skip when both are the same or its own cannot be read.
 */
#include "tests/support/MountNamespace.h"

#include <filesystem>
#include <system_error>

namespace al_test {

namespace {

std::string namespaceOf(const char* process) {
  // Passing an error code makes an unreadable link an empty string instead of an exception.
  std::error_code error;
  const std::filesystem::path link = std::filesystem::read_symlink(std::string("/proc/") + process + "/ns/mnt", error);
  return error ? std::string() : link.string();
}

}  // namespace

std::string whyNoOwnMountNamespace() {
  const std::string own = namespaceOf("self");
  if (own.empty() || own == namespaceOf("1"))
    return "needs a mount namespace of its own (run the test program under own_shm, as CTest does)";
  return {};
}

}  // namespace al_test
