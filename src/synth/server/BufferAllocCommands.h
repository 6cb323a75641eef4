#pragma once

// Asynchronous commands that give buffers sample memory, fill them by a generator, clear them,
// release them and close their sound files.

#include <atomic>
#include <cstdint>

struct World;
struct ReplyAddress;

int32_t meth_b_alloc(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_gen(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_zero(World* world, int32_t size, char* args, ReplyAddress* reply);
// The buffer's sample memory is not released here: "/auralith/buffer/freed" (buffer number,
// address of the block) goes to the engine host, which gives the block back to the engine heap.
// Because that message frees memory, it travels by a way of its own that no client or unit can
// write to: gBufferFreedSink, which the bridge sets. Without a sink (a World run without the
// bridge) it goes out through the command's reply address.
int32_t meth_b_free(World* world, int32_t size, char* args, ReplyAddress* reply);
using BufferFreedSink = void (*)(const char* message, int32_t size);
extern std::atomic<BufferFreedSink> gBufferFreedSink;
int32_t meth_b_close(World* world, int32_t size, char* args, ReplyAddress* reply);
