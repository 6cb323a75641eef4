#pragma once

#include <optional>
#include <string>

namespace auralith::platform {

// Who the system holds accountable for this process's use of the microphone, for support logs.
struct ProcessIdentity {
    int pid = 0;
    std::string path;
    std::optional<std::string> bundleId;    // none when the executable carries no bundle
    std::optional<std::string> bundlePath;
    int responsiblePid = 0;                 // 0 or less: none known
    std::string responsiblePath;
};

// Authorisation status values: 0 not determined, 1 restricted, 2 denied, 3 authorized.
class MicAuthority {
public:
    virtual ~MicAuthority() = default;
    virtual int authorizationStatus() const = 0;
    virtual ProcessIdentity processIdentity() const = 0;
};

// Linux has no per-application microphone permission: access is always authorized, there is no
// bundle and no process the system holds responsible.
class LinuxMicAuthority final : public MicAuthority {
public:
    int authorizationStatus() const override;
    ProcessIdentity processIdentity() const override;
};

}  // namespace auralith::platform

// The microphone permission as the rest of the server asks for it; answers from the system's
// authority unless a test installed another.
class MicPermission {
public:
    // "authorized", "denied", "notDetermined", "restricted" or "unknown". Never prompts.
    static std::string status();
    // Four "[tcc-diag]" lines on standard error.
    static void logDiagnostics();

    static std::string statusText(int authorizationStatus);
    static std::string diagnosticsText(const auralith::platform::MicAuthority& authority);
    // Null restores the system's authority. The authority must outlive its use.
    static void useAuthority(const auralith::platform::MicAuthority* authority);
};
