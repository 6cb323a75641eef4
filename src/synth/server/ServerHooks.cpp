/*
 * Holds the functions the host lends to the server commands in atomics, so that one thread can
 * install or remove them while another calls them. Each setter publishes with release and each
 * caller loads with acquire; a service whose hook is null gives its fallback result instead of a
 * call.
 */
#include "synth/server/ServerHooks.h"

#include <atomic>

namespace {

std::atomic<ServerQuitHook> gQuitHook{nullptr};
std::atomic<void*> gQuitContext{nullptr};
std::atomic<AuralithClockReader> gClockReader{nullptr};
std::atomic<ServerSyncHook> gSyncHook{nullptr};
std::atomic<void*> gSyncContext{nullptr};
std::atomic<ServerForeignCommandHook> gForeignCommandHook{nullptr};

}  // namespace

void ServerHooks_SetQuit(ServerQuitHook hook, void* context)
{
    // The context is in place before a caller can see the hook that uses it.
    gQuitHook.store(nullptr, std::memory_order_release);
    gQuitContext.store(context, std::memory_order_release);
    gQuitHook.store(hook, std::memory_order_release);
}

bool ServerHooks_Quit()
{
    // Loaded once into a local, so the pointer tested is the pointer called even if the hook is
    // removed in between.
    ServerQuitHook hook = gQuitHook.load(std::memory_order_acquire);
    if (!hook)
        return false;
    // Read after the hook: having seen a newly stored hook, this thread also sees the context
    // stored before it.
    hook(gQuitContext.load(std::memory_order_acquire));
    return true;
}

// The reader takes no context, so one store is enough to swap it.
void ServerHooks_SetClockReader(AuralithClockReader reader) { gClockReader.store(reader, std::memory_order_release); }

ClockReadStatus ServerHooks_ReadClock(AuralithClockReading* out)
{
    AuralithClockReader reader = gClockReader.load(std::memory_order_acquire);
    return reader ? reader(out) : ClockReadStatus::NotPublished;
}

void ServerHooks_SetSync(ServerSyncHook hook, void* context)
{
    // While the context is being replaced, ServerHooks_HoldSyncReply finds no hook and returns
    // false.
    gSyncHook.store(nullptr, std::memory_order_release);
    gSyncContext.store(context, std::memory_order_release);
    gSyncHook.store(hook, std::memory_order_release);
}

bool ServerHooks_HoldSyncReply(ReplyAddress* reply, int32_t syncId)
{
    ServerSyncHook hook = gSyncHook.load(std::memory_order_acquire);
    return hook && hook(gSyncContext.load(std::memory_order_acquire), reply, syncId);
}

void ServerHooks_SetForeignCommand(ServerForeignCommandHook hook)
{
    gForeignCommandHook.store(hook, std::memory_order_release);
}

const char* ServerHooks_ForeignCommand(const char* message, int32_t size)
{
    ServerForeignCommandHook hook = gForeignCommandHook.load(std::memory_order_acquire);
    return hook ? hook(message, size) : nullptr;
}
