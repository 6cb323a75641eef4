#pragma once

// Asynchronous commands that move sound files into and out of buffers.

#include <atomic>
#include <cstdint>

struct World;
struct ReplyAddress;
struct CompletionSlot;

// The engine host's background sample loader, offered every "/b_allocRead" that names a path:
// (World, buffer number, path, first frame, frame count, the sender's reply address, the
// completion slot: the completion message, or what was passed over there) -> true when it took the request and will
// install the buffer, perform the completion message and answer for it, the sender included (a
// running loader takes every request with a path, answering "/fail" for one it cannot serve).
// Null (the default) when there is no loader; the command then reads the file itself. The host
// sets it before audio runs.
using NativeSampleLoadFunc = bool (*)(World* world, int32_t bufnum, const char* path, int32_t startFrame,
                                      int32_t numFrames, const ReplyAddress* reply,
                                      const CompletionSlot& completion);
extern std::atomic<NativeSampleLoadFunc> gNativeSampleLoad;

int32_t meth_b_allocRead(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_allocReadChannel(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_read(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_readChannel(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_write(World* world, int32_t size, char* args, ReplyAddress* reply);
