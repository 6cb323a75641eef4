#pragma once

#include "synth/common/AllocPool.h"
#include "synth/server/FixedContainers.h"
#include "synth/server/GraphDef.h"
#include "synth/server/HashTable.h"
#include "synth/server/IntHashTable.h"
#include "synth/server/Node.h"
#include "synth/server/NotificationFifos.h"
#include "synth/server/ReplyAddress.h"

#include <cstdint>

namespace detail_server_shm {
class server_shared_memory_creator;
}

using NodeTable = IntHashTable<Node, AllocPool>;
using GraphDefTable = HashTable<GraphDef, HashTableMalloc>;

// The server-private part of the World: what commands and the bridge use but units never see.
struct WorldInternals {
    AllocPool* mAllocPool;
    NodeTable* mNodeTable;          // slots from the real-time pool
    GraphDefTable* mGraphDefTable;  // slots from malloc

    // The notification clients: "/notify" and an ended connection change them on the audio
    // thread, so their storage is taken for mMaxClients when the World is made and never again.
    int32_t mMaxClients;
    FixedSortedSet<ReplyAddress> mClients;
    FixedArray<int32_t> mAvailableClientIds;  // oldest freed first
    FixedSortedMap<ReplyAddress, int32_t> mClientIds;

    char mPassword[32];

    int32_t mMaxWireBufs;
    float* mWireBufSpace;

    NotificationFifo<TriggerMsg> mTriggerMsgs;
    NotificationFifo<NodeReplyMsg> mNodeMsgs;
    NotificationFifo<NodeEndMsg> mNodeEndMsgs;

    bool mTerminating;
    int32_t mHiddenNodeId;
    int32_t mLastNodeId;

    detail_server_shm::server_shared_memory_creator* mShmemCreator;
    bool mShmemOwned;
};
