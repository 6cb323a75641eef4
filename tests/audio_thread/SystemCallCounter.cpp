// The counting stand-ins. Each forwards to the function it stands in for (the C library's, or the
// sanitizer runtime's in front of it), found once with dlsym(RTLD_NEXT), so behaviour is unchanged;
// only a call on the watched thread is counted. Nothing here allocates or locks on the way
// through, so the counting itself never shows up in the counts.

#include "tests/audio_thread/SystemCallCounter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define AL_COUNT_THROUGH_SANITIZER_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AL_COUNT_THROUGH_SANITIZER_HOOKS 1
#endif
#endif

#if AL_COUNT_THROUGH_SANITIZER_HOOKS
// The sanitizer runtime's interface (declared here: g++ installs no header for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*onAllocation)(const volatile void*, size_t),
                                              void (*onFree)(const volatile void*));
void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, size_t size);
}
#endif

namespace audio_thread_test {
namespace {

enum class Kind { Allocation, Free, BlockingLock };

constexpr int kKeptSites = 6;
constexpr int kSiteDepth = 16;

struct Site {
    Kind kind;
    int depth;
    void* frames[kSiteDepth];
};

std::atomic<bool> gWatching{false};
std::atomic<pthread_t> gWatched{};
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gFrees{0};
std::atomic<uint64_t> gBlockingLocks{0};
Site gSites[kKeptSites];
std::atomic<int> gSiteCount{0};

// Set while a call is being counted, so that whatever the counting itself calls is not counted.
thread_local bool tCounting = false;

void Count(Kind kind) {
    if (!gWatching.load(std::memory_order_acquire)) return;
    if (!pthread_equal(pthread_self(), gWatched.load(std::memory_order_relaxed)) || tCounting) return;
    tCounting = true;
    switch (kind) {
        case Kind::Allocation: gAllocations.fetch_add(1, std::memory_order_relaxed); break;
        case Kind::Free: gFrees.fetch_add(1, std::memory_order_relaxed); break;
        case Kind::BlockingLock: gBlockingLocks.fetch_add(1, std::memory_order_relaxed); break;
    }
    const int slot = gSiteCount.fetch_add(1, std::memory_order_relaxed);
    if (slot < kKeptSites) {
        gSites[slot].kind = kind;
        gSites[slot].depth = backtrace(gSites[slot].frames, kSiteDepth);
    }
    tCounting = false;
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Allocation: return "allocation";
        case Kind::Free: return "free";
        case Kind::BlockingLock: return "blocking lock";
    }
    return "?";
}

std::string Describe(void* pc) {
#if AL_COUNT_THROUGH_SANITIZER_HOOKS
    char text[512];
    __sanitizer_symbolize_pc(pc, "%f %L", text, sizeof text);
    return text;
#else
    Dl_info info{};
    if (dladdr(pc, &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        char* plain = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::string name = status == 0 && plain != nullptr ? plain : info.dli_sname;
        std::free(plain);
        return name;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", pc);
    return text;
#endif
}

// The function the stand-in named `name` forwards to; looked up on first use (there is no safe
// moment before it: locks are taken while the program is still being set up).
template <class Fn>
Fn Next(std::atomic<void*>& slot, const char* name) {
    void* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = dlsym(RTLD_NEXT, name);
        if (fn == nullptr) {
            static const char kMissing[] = "SystemCallCounter: a locking function is missing\n";
            (void)!write(2, kMissing, sizeof kMissing - 1);
            std::abort();
        }
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(fn);
}

}  // namespace

void SystemCallCounter_Watch(pthread_t thread) {
    // The first backtrace loads the unwinder; done here, not on the watched thread.
    void* warm[2];
    backtrace(warm, 2);
    gWatching.store(false, std::memory_order_release);
    gAllocations.store(0);
    gFrees.store(0);
    gBlockingLocks.store(0);
    gSiteCount.store(0);
    gWatched.store(thread, std::memory_order_relaxed);
    gWatching.store(true, std::memory_order_release);
}

void SystemCallCounter_Stop() { gWatching.store(false, std::memory_order_release); }

SystemCalls SystemCallCounter_Read() {
    SystemCalls calls;
    calls.allocations = gAllocations.load();
    calls.frees = gFrees.load();
    calls.blockingLocks = gBlockingLocks.load();
    return calls;
}

std::vector<std::string> SystemCallCounter_Sites() {
    std::vector<std::string> sites;
    const int kept = std::min(gSiteCount.load(), kKeptSites);
    for (int i = 0; i < kept; ++i) {
        std::string text = KindName(gSites[i].kind);
        // Frame 0 is Count itself and the next one or two the stand-in and the allocator's hook.
        for (int f = 1; f < gSites[i].depth; ++f) text += "\n      " + Describe(gSites[i].frames[f]);
        sites.push_back(text);
    }
    return sites;
}

}  // namespace audio_thread_test

using audio_thread_test::Count;
using audio_thread_test::Kind;
using audio_thread_test::Next;

// ---- the system allocator --------------------------------------------------------------------

#if AL_COUNT_THROUGH_SANITIZER_HOOKS

namespace {
void OnAllocation(const volatile void*, size_t) { Count(Kind::Allocation); }
void OnFree(const volatile void*) { Count(Kind::Free); }
struct HookInstaller {
    HookInstaller() { __sanitizer_install_malloc_and_free_hooks(OnAllocation, OnFree); }
} gHookInstaller;
}  // namespace

#else

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);

void* malloc(size_t size) {
    Count(Kind::Allocation);
    return __libc_malloc(size);
}
void free(void* block) {
    if (block != nullptr) Count(Kind::Free);
    __libc_free(block);
}
void* calloc(size_t count, size_t size) {
    Count(Kind::Allocation);
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) {
    Count(Kind::Allocation);
    return __libc_realloc(block, size);
}
void* memalign(size_t alignment, size_t size) {
    Count(Kind::Allocation);
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    Count(Kind::Allocation);
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    Count(Kind::Allocation);
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}
void* valloc(size_t size) {
    Count(Kind::Allocation);
    return __libc_valloc(size);
}
void* pvalloc(size_t size) {
    Count(Kind::Allocation);
    return __libc_pvalloc(size);
}
}  // extern "C"

#endif

// ---- calls that can block on a lock ------------------------------------------------------------

#define AL_COUNTED_LOCK(ret, name, params, args)                             \
    extern "C" ret name params {                                             \
        static std::atomic<void*> next{nullptr};                             \
        Count(Kind::BlockingLock);                                           \
        return Next<ret(*) params>(next, #name) args;                        \
    }

AL_COUNTED_LOCK(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
AL_COUNTED_LOCK(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const timespec* t), (m, t))
AL_COUNTED_LOCK(int, pthread_mutex_clocklock, (pthread_mutex_t * m, clockid_t c, const timespec* t), (m, c, t))
AL_COUNTED_LOCK(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
AL_COUNTED_LOCK(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
AL_COUNTED_LOCK(int, pthread_rwlock_timedrdlock, (pthread_rwlock_t * l, const timespec* t), (l, t))
AL_COUNTED_LOCK(int, pthread_rwlock_timedwrlock, (pthread_rwlock_t * l, const timespec* t), (l, t))
AL_COUNTED_LOCK(int, pthread_cond_wait, (pthread_cond_t * c, pthread_mutex_t* m), (c, m))
AL_COUNTED_LOCK(int, pthread_cond_timedwait, (pthread_cond_t * c, pthread_mutex_t* m, const timespec* t), (c, m, t))
AL_COUNTED_LOCK(int, pthread_cond_clockwait,
                (pthread_cond_t * c, pthread_mutex_t* m, clockid_t k, const timespec* t), (c, m, k, t))
AL_COUNTED_LOCK(int, sem_wait, (sem_t * s), (s))
AL_COUNTED_LOCK(int, sem_timedwait, (sem_t * s, const timespec* t), (s, t))
AL_COUNTED_LOCK(int, sem_clockwait, (sem_t * s, clockid_t c, const timespec* t), (s, c, t))
AL_COUNTED_LOCK(int, pthread_join, (pthread_t t, void** r), (t, r))
AL_COUNTED_LOCK(int, pthread_barrier_wait, (pthread_barrier_t * b), (b))
