// Stock client classes for the factory tests, standing in for the pack's
// identity-provider clients, and a probe that fixture modules run.
//
// Header-only on purpose: the tests, the benchmark and every fixture module
// each carry their own copy of these classes' type information, so the type
// tests of the factory are exercised across separately built shared objects.
#pragma once

#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/factory/module_loader.hpp"
#include "tavlen_velmo/factory/override_module.hpp"

namespace swapforge_test {

class StockClient {
 public:
  static std::string_view class_name() { return "StockClient"; }

  // Refuses settings with "fail": true, like a client refusing bad settings.
  explicit StockClient(const velmo::Json& config) : config_(config) {
    if (config.is_object() && config.value("fail", false)) {
      throw velmo::InvalidValueError("refused settings");
    }
  }
  virtual ~StockClient() = default;

  // The name of the class that was built.
  virtual std::string kind() const { return "StockClient"; }
  const velmo::Json& config() const { return config_; }

 private:
  velmo::Json config_;
};

// A second stock class, unrelated to StockClient.
class OtherClient {
 public:
  static std::string_view class_name() { return "OtherClient"; }
  explicit OtherClient(const velmo::Json&) {}
  virtual ~OtherClient() = default;
};

// Adds the value "registered_before_run": whether this very module was in the
// module table when its code started to run.
inline void record_registration(tavlen_velmo::factory::ModuleBuilder& module) {
  const auto registered = tavlen_velmo::factory::loaded_module(module.module().name());
  module.add_value("registered_before_run", registered.get() == &module.module());
}

}  // namespace swapforge_test
