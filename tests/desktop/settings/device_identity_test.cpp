/*
 * Pins how a device is identified: the machine GUID is read from the first of two files with
 * usable text, trimmed and hashed behind a salt, while the device name comes from environment
 * variables before the computer's own name.
 */
#include <gtest/gtest.h>

#include "desktop/core/settings/device_identity.h"
#include "platform/machine_identity.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

TEST(DeviceIdentity, HardwareIdIsTheSaltedDigestOfTheTrimmedGuid) {
  // printf '0123456789abcdefMY-GUID' | sha256sum
  const std::string expected = "7e39e2111aca2d5716b2ca603863b6af95c0cdada1f09b16db68c2230bf9674e";
  std::string plain = compute_hardware_id("0123456789abcdef", std::string("MY-GUID"));
  EXPECT_EQ(plain, expected);
  EXPECT_EQ(compute_hardware_id("0123456789abcdef", std::string("  MY-GUID\n")), plain);
  EXPECT_NE(compute_hardware_id("fedcba9876543210", std::string("MY-GUID")), plain);
  // With no GUID a fixed literal is hashed instead, so the ID then depends on the salt alone.
  EXPECT_EQ(compute_hardware_id("0123456789abcdef", std::nullopt),
            compute_hardware_id("0123456789abcdef", std::string("brolt_default_machine_guid_fallback")));
}

TEST(DeviceIdentity, MachineGuidComesFromTheFirstReadableFile) {
  test::TempDir dir;
  test::write_text(dir / "b", "second-id\n");
  EXPECT_EQ(read_machine_guid_from(dir / "a", dir / "b"), "second-id\n");
  // A file with only white space is passed over like a missing one; the text comes back untrimmed,
  // since compute_hardware_id does the trimming.
  test::write_text(dir / "a", " \n");
  EXPECT_EQ(read_machine_guid_from(dir / "a", dir / "b"), "second-id\n");
  test::write_text(dir / "a", "first-id");
  EXPECT_EQ(read_machine_guid_from(dir / "a", dir / "b"), "first-id");
  EXPECT_EQ(read_machine_guid_from(dir / "x", dir / "y"), std::nullopt);
}

TEST(DeviceIdentity, NameFollowsTheEnvironmentFirst) {
  test::EnvGuard env;
  env.set("COMPUTERNAME", "DESK-1");
  env.set("HOSTNAME", "host-1");
  EXPECT_EQ(device_name(), "DESK-1");
  env.unset("COMPUTERNAME");
  EXPECT_EQ(device_name(), "host-1");
  env.unset("HOSTNAME");
  EXPECT_EQ(device_name(), computer_name().value_or("Windows PC"));
}

}  // namespace
}  // namespace brolt
