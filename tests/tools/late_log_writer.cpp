// Loaded into the program (LD_PRELOAD) by the end-to-end test of the program's last words. The
// thread that writes the log to standard error is held back for two seconds as it starts, as a
// busy machine that does not schedule it may hold it: whatever the program logs and then ends
// must still reach standard error.

#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <ctime>

extern "C" int pthread_setname_np(pthread_t thread, const char* name) noexcept {
    using SetName = int (*)(pthread_t, const char*);
    static const auto next = reinterpret_cast<SetName>(::dlsym(RTLD_NEXT, "pthread_setname_np"));
    // The writer names itself before it takes its first line.
    if (std::strcmp(name, "al-log-write") == 0 && pthread_equal(thread, pthread_self()) != 0) {
        const timespec late{2, 0};
        ::nanosleep(&late, nullptr);
    }
    return next(thread, name);
}
