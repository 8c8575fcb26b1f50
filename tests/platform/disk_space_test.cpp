#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/disk_space.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(DiskSpaceTest, FreeBytesAndPreallocation) {
  test::TempDir dir;
  auto disk = system_disk_space();
  EXPECT_EQ(disk->free_bytes(dir / "missing"), std::nullopt);
  ASSERT_TRUE(disk->free_bytes(dir.path()));
  EXPECT_GT(*disk->free_bytes(dir.path()), 0u);

  int fd = ::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(disk->preallocate(fd, 3 << 20));
  EXPECT_EQ(fs::file_size(dir / "f"), 3u << 20);
  ::close(fd);

  // A file that does not fit, on a small file system of its own (never the
  // shared disk): reported as a full disk.
  fs::path small = dir / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  fd = ::open((small / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  auto ec = disk->preallocate(fd, 3 << 20);
  EXPECT_TRUE(is_disk_full(ec)) << ec.message();
  EXPECT_LE(*disk->free_bytes(small), 1u << 20);
  ::close(fd);
  ::umount2(small.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace brolt
