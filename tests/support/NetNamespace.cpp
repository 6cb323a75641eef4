/*
 * Runs the current gtest test a second time in a child process under `unshare -n` and turns the
 * child's exit status into an expectation of the outer test. The variable set in the child marks
 * the inner run, which returns true at once instead of forking again.
 */
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace al_test {

namespace {
constexpr const char* kInsideVariable = "AL_TEST_LOOPBACK_NAMESPACE";
}

bool runInLoopbackNamespace() {
    if (std::getenv(kInsideVariable) != nullptr) return true;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr) {
        ADD_FAILURE() << "runInLoopbackNamespace must be called from a test";
        return false;
    }
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        ADD_FAILURE() << "cannot find the test program";
        return false;
    }
    // readlink writes no terminator; the size passed to it left room for this one.
    self[n] = '\0';
    const pid_t child = fork();
    if (child == 0) {
        setenv(kInsideVariable, "1", 1);
        // sh takes the words after its script as $0 and $1, so the program path and the filter
        // need no quoting of their own.
        execlp("unshare", "unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$1\"", self,
               filter.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails; _exit skips the exit handlers inherited from the parent.
        _exit(127);
    }
    if (child < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed inside its network namespace (status " << status
        << "; 127: unshare or ip missing, or no permission for a namespace)";
    return false;
}

}  // namespace al_test
