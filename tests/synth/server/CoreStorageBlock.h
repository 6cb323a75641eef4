// Test helper: a zeroed storage block of its own that the core finds through its storage-base
// source, as it finds the bridge's block in the program. Removing the helper (or calling Detach)
// leaves the core without a block.
#pragma once

#include <cstdint>
#include <vector>

#include "StorageLayout.h"
#include "synth/server/StorageBase.h"

class CoreStorageBlock {
public:
    CoreStorageBlock() : bytes_(kStorageBlockSize, 0) {
        current_ = this;
        World_SetStorageBaseSource([] { return current_ ? current_->bytes_.data() : nullptr; });
    }
    ~CoreStorageBlock() { Detach(); }
    CoreStorageBlock(const CoreStorageBlock&) = delete;
    CoreStorageBlock& operator=(const CoreStorageBlock&) = delete;

    void Detach() {
        World_SetStorageBaseSource(nullptr);
        current_ = nullptr;
    }

    uint8_t* data() { return bytes_.data(); }
    std::vector<uint8_t>& bytes() { return bytes_; }

private:
    static inline CoreStorageBlock* current_ = nullptr;
    std::vector<uint8_t> bytes_;
};
