#pragma once

#include "synth/common/AllocPool.h"
#include "synth/server/GraphDef.h"
#include "synth/server/HashTable.h"
#include "synth/server/IntHashTable.h"
#include "synth/server/Node.h"
#include "synth/server/NotificationFifos.h"
#include "synth/server/ReplyAddress.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>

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

    int32_t mMaxClients;
    std::set<ReplyAddress> mClients;
    std::deque<int32_t> mAvailableClientIds;
    std::map<ReplyAddress, int32_t> mClientIds;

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
