// The end-to-end binaries' entry: each runs on a network that has only loopback.
#include <gtest/gtest.h>

#include "support/netns.hpp"

int main(int argc, char** argv) {
  pelko::test::isolate_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
