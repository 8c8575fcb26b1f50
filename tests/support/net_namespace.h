// Moves the test into fresh network and mount namespaces (with their own
// /sys) so it can build interfaces and routes, and moves it back at the end.
// Threads started meanwhile stay in the new namespace with the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brolt::test {

class NetNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `ip` with these arguments and asserts success.
  static void run_ip(const std::vector<std::string>& args);

 private:
  int old_net_ = -1, old_mnt_ = -1;
  bool entered_ = false;
};

}  // namespace brolt::test
