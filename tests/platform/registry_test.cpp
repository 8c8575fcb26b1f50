#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/memory_registry.h"
#include "tests/support/test_env.h"

namespace brolt {
namespace {

void exercise(Registry& r) {
  const std::string key = "SOFTWARE\\Microsoft\\WindowsUpdate\\UX\\Settings";
  EXPECT_FALSE(r.key_exists(Hive::LocalMachine, key));
  ASSERT_TRUE(r.set_value(Hive::LocalMachine, key, "PauseFeatureUpdatesEndTime", std::string("2026-12-31T00:00:00Z")));
  ASSERT_TRUE(r.set_value(Hive::LocalMachine, key, "Flag", uint32_t{7}));
  EXPECT_TRUE(r.key_exists(Hive::LocalMachine, "software\\microsoft\\windowsupdate"));
  EXPECT_FALSE(r.key_exists(Hive::CurrentUser, key));
  EXPECT_EQ(r.get_string(Hive::LocalMachine, key, "pausefeatureupdatesendtime"), "2026-12-31T00:00:00Z");
  EXPECT_EQ(r.get_dword(Hive::LocalMachine, key, "Flag"), 7u);
  EXPECT_EQ(r.get_dword(Hive::LocalMachine, key, "PauseFeatureUpdatesEndTime"), std::nullopt);  // wrong type
  ASSERT_TRUE(r.delete_value(Hive::LocalMachine, key, "FLAG"));
  EXPECT_FALSE(r.delete_value(Hive::LocalMachine, key, "Flag"));
  EXPECT_EQ(r.get_dword(Hive::LocalMachine, key, "Flag"), std::nullopt);

  ASSERT_TRUE(r.create_key(Hive::LocalMachine, "A\\B\\C"));
  ASSERT_TRUE(r.create_key(Hive::LocalMachine, "A\\D"));
  auto subs = r.subkeys(Hive::LocalMachine, "A");
  ASSERT_TRUE(subs);
  EXPECT_EQ(*subs, (std::vector<std::string>{"B", "D"}));
  ASSERT_TRUE(r.delete_tree(Hive::LocalMachine, "a\\b"));
  EXPECT_FALSE(r.key_exists(Hive::LocalMachine, "A\\B\\C"));
  EXPECT_FALSE(r.subkeys(Hive::LocalMachine, "Nope"));
}

TEST(Registry, MemoryBackend) {
  MemoryRegistry r;
  exercise(r);
}

TEST(Registry, FileBackendPersistsAndSharesBetweenOpeners) {
  test::TempDir dir;
  auto a = make_file_registry(dir / "registry.json");
  exercise(*a);
  auto b = make_file_registry(dir / "registry.json");
  ASSERT_TRUE(a->set_value(Hive::CurrentUser, "Software\\X", "v", uint64_t{1} << 40));
  EXPECT_EQ(b->get_value(Hive::CurrentUser, "Software\\X", "v"), RegValue{uint64_t{1} << 40});
}

TEST(Registry, FileBackendConcurrentWritersLoseNothing) {
  test::TempDir dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      auto r = make_file_registry(dir / "registry.json");
      for (int i = 0; i < 25; i++)
        (void)r->set_value(Hive::LocalMachine, "K", "v" + std::to_string(t * 100 + i), uint32_t(i));
    });
  }
  for (auto& th : threads) th.join();
  auto r = make_file_registry(dir / "registry.json");
  for (int t = 0; t < 4; t++)
    for (int i = 0; i < 25; i++)
      EXPECT_EQ(r->get_dword(Hive::LocalMachine, "K", "v" + std::to_string(t * 100 + i)), uint32_t(i));
}

}  // namespace
}  // namespace brolt
