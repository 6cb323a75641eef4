/*
 * Checks how microphone permission codes become texts and how the process is described in the
 * diagnostics. Both take their data from an authority: status() asks the one installed for the
 * whole process, while diagnosticsText reads the one it is handed, so its tests install nothing.
 * The last test compares the Linux authority with the running process itself.
 */
#include "native/platform/MicPermission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "native/platform/FakeMicAuthority.h"

namespace {

using auralith::platform::FakeMicAuthority;
using auralith::platform::LinuxMicAuthority;

TEST(MicPermissionStatus, AuthorisationValuesMapToTheirTexts) {
    // Codes just outside 0 to 3 on either side, and the largest int, must fall back to "unknown".
    const std::pair<int, const char*> cases[] = {
        {0, "notDetermined"}, {1, "restricted"}, {2, "denied"}, {3, "authorized"},
        {4, "unknown"},       {-1, "unknown"},   {INT_MAX, "unknown"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(MicPermission::statusText(value), text) << value;
}

// Holds only while no fake is installed, since the authority is shared by the process.
TEST(MicPermissionStatus, LinuxAlwaysAuthorises) {
    EXPECT_EQ(MicPermission::status(), "authorized");
}

// Restores the system's authority even when an assertion fails.
struct InstalledAuthority {
    // Only the address is handed over, so the fake must outlive this object.
    explicit InstalledAuthority(const FakeMicAuthority& fake) { MicPermission::useAuthority(&fake); }
    ~InstalledAuthority() { MicPermission::useAuthority(nullptr); }
};

TEST(MicPermissionStatus, FollowsTheInstalledAuthorityAsItChanges) {
    FakeMicAuthority fake;
    {
        const InstalledAuthority installed(fake);
        // A fresh fake reports 0.
        EXPECT_EQ(MicPermission::status(), "notDetermined");
        // Changed after installing: status() must ask again at each call, not keep its first
        // answer.
        fake.status = 3;  // the user granted access while the server runs
        EXPECT_EQ(MicPermission::status(), "authorized");
        fake.status = 2;
        EXPECT_EQ(MicPermission::status(), "denied");
    }
    // The fake still says 2, so "authorized" shows that the scope's end brought the system's
    // authority back.
    EXPECT_EQ(MicPermission::status(), "authorized");
}

TEST(MicPermissionDiagnostics, FourLinesNameTheProcessTheBundleAndTheResponsibleProcess) {
    FakeMicAuthority fake;
    fake.status = 2;
    fake.identity.pid = 4321;
    fake.identity.path = "/opt/auralith/auralith";
    fake.identity.bundleId = "org.example.auralith";
    fake.identity.bundlePath = "/opt/auralith";
    fake.identity.responsiblePid = 99;
    fake.identity.responsiblePath = "/opt/host/host";
    EXPECT_EQ(MicPermission::diagnosticsText(fake),
              "[tcc-diag] self.pid=4321 self.path=/opt/auralith/auralith\n"
              "[tcc-diag] self.bundleID=org.example.auralith self.bundlePath=/opt/auralith\n"
              "[tcc-diag] responsible.pid=99 responsible.path=/opt/host/host\n"
              "[tcc-diag] mic.status=denied\n");
}

TEST(MicPermissionDiagnostics, MissingBundleAndResponsibleProcessArePlaceholders) {
    FakeMicAuthority fake;
    // Outside 0 to 3, so the last line reads "unknown".
    fake.status = 7;
    fake.identity.pid = 12;
    fake.identity.path = "/bin/x";
    // The pid is printed even when negative; only the unset path gets a placeholder.
    fake.identity.responsiblePid = -1;
    EXPECT_EQ(MicPermission::diagnosticsText(fake),
              "[tcc-diag] self.pid=12 self.path=/bin/x\n"
              "[tcc-diag] self.bundleID=(nil) self.bundlePath=(nil)\n"
              "[tcc-diag] responsible.pid=-1 responsible.path=(unknown)\n"
              "[tcc-diag] mic.status=unknown\n");
}

TEST(LinuxMicAuthority, IdentifiesThisProcessWithoutBundleOrResponsibleProcess) {
    const LinuxMicAuthority authority;
    const auto identity = authority.processIdentity();
    EXPECT_EQ(identity.pid, getpid());
    char expected[PATH_MAX] = {};
    // readlink adds no terminator: the zeroed array and the byte held back keep the path a valid
    // string.
    ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
    EXPECT_EQ(identity.path, expected);
    EXPECT_FALSE(identity.bundleId.has_value());
    EXPECT_FALSE(identity.bundlePath.has_value());
    EXPECT_EQ(identity.responsiblePid, 0);
    EXPECT_EQ(authority.authorizationStatus(), 3);
}

}  // namespace
