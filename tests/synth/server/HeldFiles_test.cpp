#include "synth/server/HeldFiles.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/BindMount.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TempDir.h"

namespace {

// The holder of the file at `path`, or nothing (as -2) when it is not held.
int32_t HolderOf(const std::filesystem::path& path)
{
    int32_t holder = 0;
    return HeldFiles_HolderOf(path.c_str(), &holder) ? holder : -2;
}

// A held file is found by every name that leads to it (its path, a link, a mount) and by no other
// file: not by a file that took its path's place, whose writer the holder does not stand in the
// way of. Letting go of it frees it, and lets go of nothing else.
TEST(HeldFiles, AHeldFileIsFoundByEveryPathToItAndOnlyUntilItIsLetGo)
{
    namespace fs = std::filesystem;
    al_test::TempDir dir;
    const fs::path take = dir.file("take.wav");
    const fs::path kept = dir.file("kept.wav");
    al_test::writeFileBytes(take, 100);
    al_test::writeFileBytes(kept, 100);
    fs::create_symlink("take.wav", dir.file("link.wav"));
    const int recording = ::open(take.c_str(), O_WRONLY | O_CLOEXEC);
    const int buffer = ::open(kept.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(recording, 0);
    ASSERT_GE(buffer, 0);
    const int recordingKey = 0;
    const int bufferKey = 0;
    const int recordingSlot = HeldFiles_Claim(kHeldByRecording);
    const int bufferSlot = HeldFiles_Claim(7);
    ASSERT_GE(recordingSlot, 0);
    ASSERT_GE(bufferSlot, 0);
    // Claimed, a slot names no file yet.
    EXPECT_EQ(HolderOf(take), -2);
    HeldFiles_Hold(recordingSlot, &recordingKey, recording);
    HeldFiles_Hold(bufferSlot, &bufferKey, buffer);
    EXPECT_EQ(HeldFiles_SlotOf(&bufferKey), bufferSlot);

    EXPECT_EQ(HolderOf(take), kHeldByRecording);
    EXPECT_EQ(HolderOf(dir.file("link.wav")), kHeldByRecording);
    EXPECT_EQ(HolderOf(kept), 7);
    EXPECT_EQ(HolderOf(dir.file("missing.wav")), -2);
    {
        al_test::writeFileBytes(dir.file("mounted.wav"), 0);
        al_test::BindMount mount(take, dir.file("mounted.wav"));
        if (mount.mounted()) {
            EXPECT_EQ(HolderOf(dir.file("mounted.wav")), kHeldByRecording);
        }
    }

    // Another file put at the kept file's path is not the held one.
    al_test::writeFileBytes(dir.file("other.wav"), 100);
    fs::rename(dir.file("other.wav"), kept);
    EXPECT_EQ(HolderOf(kept), -2);

    HeldFiles_Release(bufferSlot);
    EXPECT_EQ(HeldFiles_SlotOf(&bufferKey), -1);
    EXPECT_EQ(HolderOf(take), kHeldByRecording);
    HeldFiles_Release(recordingSlot);
    EXPECT_EQ(HolderOf(take), -2);
    EXPECT_EQ(HolderOf(dir.file("link.wav")), -2);
    ::close(recording);
    ::close(buffer);
}

// With every slot taken, no more is claimed (the write that asks is refused) and the files held
// are still found; a slot let go is claimed again.
TEST(HeldFiles, ASlotIsClaimedOnlyWhileOneIsFree)
{
    al_test::TempDir dir;
    al_test::writeFileBytes(dir.file("take.wav"), 100);
    const int fd = ::open(dir.file("take.wav").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<int> slots;
    for (int slot; (slot = HeldFiles_Claim(3)) >= 0;)
        slots.push_back(slot);
    EXPECT_EQ(slots.size(), static_cast<size_t>(kHeldFilesCapacity));
    const int key = 0;
    HeldFiles_Hold(slots.back(), &key, fd);
    EXPECT_EQ(HeldFiles_Claim(3), -1);
    EXPECT_EQ(HolderOf(dir.file("take.wav")), 3);
    HeldFiles_Release(slots.front());
    EXPECT_EQ(HeldFiles_Claim(4), slots.front());
    for (const int slot : slots)
        HeldFiles_Release(slot);
    EXPECT_EQ(HolderOf(dir.file("take.wav")), -2);
    ::close(fd);
}

} // namespace
