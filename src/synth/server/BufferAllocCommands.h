#pragma once

// Asynchronous commands that give buffers sample memory, fill them by a generator, clear them,
// release them and close their sound files.

#include <cstdint>

struct World;
struct ReplyAddress;

int32_t meth_b_alloc(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_gen(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_zero(World* world, int32_t size, char* args, ReplyAddress* reply);
// The buffer's sample memory is not released here: "/auralith/buffer/freed" (buffer number,
// address of the block) goes out through the reply address, and the engine host, which takes
// that message out of the reply stream, gives the block back to the engine heap.
int32_t meth_b_free(World* world, int32_t size, char* args, ReplyAddress* reply);
int32_t meth_b_close(World* world, int32_t size, char* args, ReplyAddress* reply);
