#include "native/log/SanitizerReports.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Defined by every sanitizer runtime; null in a program without one.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using SetReportFd = void (*)(void*);
using SetDeathCallback = void (*)(void (*)());

struct Runtime {
    SetReportFd setReportFd;
    SetDeathCallback setDeathCallback;  // null where the runtime has none
};

int noteSharedObject(dl_phdr_info* info, std::size_t, void* names) {
    // The program itself has no name here; its own references cover a runtime linked into it.
    if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
        static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
    return 0;
}

Runtime runtimeIn(void* object) {
    return {reinterpret_cast<SetReportFd>(::dlsym(object, "__sanitizer_set_report_fd")),
            reinterpret_cast<SetDeathCallback>(::dlsym(object, "__sanitizer_set_death_callback"))};
}

// Each runtime once. A runtime that shares the process with another may have its calls into the
// common sanitizer code resolved to the first one's, so only a lookup in each runtime's own
// object finds its own entries.
std::vector<Runtime> sanitizerRuntimes() {
    std::vector<Runtime> runtimes{{__sanitizer_set_report_fd, __sanitizer_set_death_callback}};
    // The names are taken first and looked up after the walk, which holds a loader lock.
    std::vector<std::string> objects;
    ::dl_iterate_phdr(noteSharedObject, &objects);
    for (const std::string& name : objects) {
        void* object = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (object == nullptr) continue;
        // Looked up in this object (and what it needs) first: a runtime's own definitions.
        const Runtime runtime = runtimeIn(object);
        const bool known = std::any_of(runtimes.begin(), runtimes.end(),
                                       [&](const Runtime& r) { return r.setReportFd == runtime.setReportFd; });
        if (runtime.setReportFd != nullptr && !known) runtimes.push_back(runtime);
        ::dlclose(object);
    }
    return runtimes;
}

// Whether the sanitizers' options (log_path) send their reports to files: they stay there.
bool reportsGoToFiles() {
    constexpr std::string_view kKey = "log_path=";
    constexpr std::string_view kSeparators = " ,:\t\n\r";
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr) continue;
        const std::string_view options = value;
        for (std::size_t at = options.find(kKey); at != std::string_view::npos; at = options.find(kKey, at + 1)) {
            if (at != 0 && kSeparators.find(options[at - 1]) == std::string_view::npos) continue;
            const std::string_view rest = options.substr(at + kKey.size());
            const std::string_view path = rest.substr(0, rest.find_first_of(kSeparators));
            if (!path.empty() && path != "stderr") return true;
        }
    }
    return false;
}

}  // namespace

void sendSanitizerReportsTo(int fd, void (*beforeDeath)()) {
    if (__sanitizer_set_report_fd == nullptr) return;
    const bool toFiles = reportsGoToFiles();
    for (const Runtime& runtime : sanitizerRuntimes()) {
        if (runtime.setDeathCallback != nullptr) runtime.setDeathCallback(beforeDeath);
        if (runtime.setReportFd == nullptr || toFiles) continue;
        // A descriptor of its own: a runtime may close the one it has. GCC's libubsan sets itself
        // up at its first report and then resets the report path through the first runtime's
        // code, which closes that runtime's descriptor and sends the rest of its report to
        // descriptor 2; the others (and the log relay's own output) stay open.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        runtime.setReportFd(reinterpret_cast<void*>(static_cast<std::intptr_t>(own >= 0 ? own : fd)));
    }
}
