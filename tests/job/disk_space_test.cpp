// Free space on a real small volume (a tmpfs): the platform's measure, the
// check before an install writes, and a full disk's own error text.

#include <gtest/gtest.h>

#include "base/platform.h"
#include "job/disk_space.h"
#include "job/output_file.h"
#include "support/installer_support.h"

namespace launcher {
namespace {

using namespace installer_test;

// Each test mounts a small volume inside a temporary folder and skips itself when the mount fails,
// since its byte counts hold only there. The measure, the two checks and a real write are then
// compared with the known size, down to one byte over it. The disk is declared after the TempDir,
// so it is destroyed before the folder that holds it.
TEST(FreeSpace, MeasuresTheVolumeOfAFolderOrOfItsNearestExistingParent) {
    TempDir dir;
    fs::path small = dir / "small";
    SmallDisk disk(small);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(platform::free_space(small).value(), MiB);
    EXPECT_EQ(platform::free_space(small / "not" / "yet" / "there").value(), MiB);
    // 256 KiB is a whole number of memory pages, the unit a tmpfs charges in, so the remainder is
    // exactly 768 KiB.
    write_file(small / "quarter", std::string(MiB / 4, 'q'));
    EXPECT_EQ(platform::free_space(small).value(), MiB * 3 / 4);
    // Outside the small volume the measure is the other volume's.
    EXPECT_GT(platform::free_space(dir.path()).value(), MiB);
}

TEST(FreeSpace, CheckPassesWhatFitsAndNamesFolderNeedAndFreeOtherwise) {
    TempDir dir;
    fs::path small = dir / "small";
    SmallDisk disk(small);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::path install = small / "quorvel";  // not created yet
    // A need equal to the free space passes; one byte more is refused below.
    EXPECT_TRUE(check_free_space(install, MiB));
    EXPECT_TRUE(check_free_space(install, 0));
    // 400 KiB is 0.39 of a MiB, so the need reads as 12.4 MB.
    auto refused = check_free_space(install, 12 * MiB + 400 * 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              "not enough disk space in " + install.string() + ": the client needs 12.4 MB, 1.0 MB free");
    EXPECT_TRUE(refused.error().is(ErrorKind::NoSpace));
    EXPECT_FALSE(check_free_space(install, MiB + 1));
    EXPECT_FALSE(fs::exists(install)) << "a check creates nothing";
}

TEST(FreeSpace, GrowingTransferKeepsTheReserve) {
    TempDir dir;
    fs::path small = dir / "small";
    // With 2 MiB beyond the reserve, growing by 2 MiB leaves exactly the reserve and still passes.
    SmallDisk disk(small, SPACE_RESERVE + 2 * MiB);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_TRUE(check_room_to_grow(small, 0, 2 * MiB));
    // One byte too many is enough to refuse. The message adds the 5 MiB to the new bytes, which
    // gives 7.0 MB.
    auto refused = check_room_to_grow(small, 5 * MiB, 2 * MiB + 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(),
              "not enough disk space in " + small.string() + ": the client needs more than 7.0 MB plus 64.0 MB kept free, 66.0 MB free");
}

TEST(FreeSpace, AFullDiskSaysSo) {
    TempDir dir;
    fs::path small = dir / "small";
    SmallDisk disk(small);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto file = OutputFile::create(small / "big.pak");
    ASSERT_TRUE(file);
    std::string chunk(256 * 1024, 'z');
    Result<> written;
    // Eight chunks make 2 MiB, twice the volume, and the loop stops at the first failure so that
    // its error is kept.
    for (int i = 0; i < 8 && written; ++i) written = file->write(chunk);
    // Only when all writes went through may the close supply the error instead.
    if (written) written = file->close();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace launcher
