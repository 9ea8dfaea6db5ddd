// Keeps a test process away from the real instance-metadata service: its
// look-ups go to a closed loopback port (add the environment once per test
// program, before anything asks the metadata client).
#pragma once

#include <gtest/gtest.h>

#include "common/ecs_meta.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace testing_support {

class NoMetadataServiceEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    WriteFile(dir_ / "zenca_cfg.json", R"({"metadataAddr":"http://127.0.0.1:9"})");
    common::SetZencaStackCfgPathForTest((dir_ / "zenca_cfg.json").string());
    // Loopback stand-ins of the service answer within this even on a loaded
    // machine; the closed port above refuses at once.
    common::SetEcsMetaTimeoutMsForTest(5000);
  }

 private:
  TempDir dir_;
};

}  // namespace testing_support
}  // namespace mirafs
