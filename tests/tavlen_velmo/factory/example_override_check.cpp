// Loads the sample override module, as built against the installed pack, through the
// factory. Run by example_override.cmake with SWAPFORGE_EXAMPLE_MODULE set to the module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/log.hpp"
#include "tavlen_velmo/authentication/grantwell.hpp"
#include "tavlen_velmo/factory/swapforge.hpp"

namespace tavlen_velmo::factory {
namespace {

TEST(ExampleOverrideTest, FactoryBuildsTheSampleClass) {
  const char* module = std::getenv("SWAPFORGE_EXAMPLE_MODULE");
  ASSERT_NE(module, nullptr);
  velmo::LogCapture capture;

  const auto client =
      create_factory<authentication::Grantwell>().create_instance(velmo::Json::object(), module);

  const auto& built = *client;
  EXPECT_EQ(bare_class_name(typeid(built)), "CustomGrantwell");
  const auto records = capture.records("tavlen_velmo.factory.swapforge");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().text, "使用自定义实现: " + std::string(module) + "-CustomGrantwell");
}

}  // namespace
}  // namespace tavlen_velmo::factory
