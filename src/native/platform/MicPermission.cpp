/*
 * Answers what access the process has to the microphone and formats that answer, with the
 * process's identity, as text for the support log. Status and log both ask one authority object:
 * the one installed through useAuthority or, while none is installed, a Linux one built on first
 * use. The numeric status becomes a word in one place, so both use the same wording.
 */
#include "native/platform/MicPermission.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace auralith::platform {

int LinuxMicAuthority::authorizationStatus() const { return 3; }

ProcessIdentity LinuxMicAuthority::processIdentity() const {
    ProcessIdentity identity;
    identity.pid = static_cast<int>(getpid());
    char path[4096] = {};
    // readlink writes no terminating zero, so the path is taken by the returned length. On failure
    // that is -1 and the path stays empty; a target longer than 4095 bytes is cut there.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) identity.path.assign(path, static_cast<std::size_t>(length));
    return identity;
}

}  // namespace auralith::platform

namespace {

std::atomic<const auralith::platform::MicAuthority*> gInstalledAuthority{nullptr};

const auralith::platform::MicAuthority& currentAuthority() {
    static const auralith::platform::LinuxMicAuthority system;
    // Loaded once, so the pointer tested is the pointer used even if another thread installs an
    // authority in between.
    const auto* installed = gInstalledAuthority.load();
    return installed != nullptr ? *installed : system;
}

}  // namespace

std::string MicPermission::statusText(int authorizationStatus) {
    switch (authorizationStatus) {
        case 0: return "notDetermined";
        case 1: return "restricted";
        case 2: return "denied";
        case 3: return "authorized";
        default: return "unknown";
    }
}

std::string MicPermission::status() { return statusText(currentAuthority().authorizationStatus()); }

std::string MicPermission::diagnosticsText(const auralith::platform::MicAuthority& authority) {
    const auralith::platform::ProcessIdentity id = authority.processIdentity();
    const std::string responsiblePath = id.responsiblePath.empty() ? "(unknown)" : id.responsiblePath;
    return "[tcc-diag] self.pid=" + std::to_string(id.pid) + " self.path=" + id.path + "\n" +
           "[tcc-diag] self.bundleID=" + id.bundleId.value_or("(nil)") +
           " self.bundlePath=" + id.bundlePath.value_or("(nil)") + "\n" +
           "[tcc-diag] responsible.pid=" + std::to_string(id.responsiblePid) +
           " responsible.path=" + responsiblePath + "\n" +
           "[tcc-diag] mic.status=" + statusText(authority.authorizationStatus()) + "\n";
}

void MicPermission::logDiagnostics() {
    const std::string text = diagnosticsText(currentAuthority());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void MicPermission::useAuthority(const auralith::platform::MicAuthority* authority) {
    gInstalledAuthority.store(authority);
}
