/*
 * Finds an operator's override class for a factory and keeps it in a process-wide table. A build
 * first looks in the table under the path plus the stock class name. On a miss it checks the file,
 * registers and runs a module for it through module_loader, then picks a class from it. Only a
 * found class is kept, so a missing or failing module is tried again on every build. The log of
 * builds that fall back to the stock class is throttled per path.
 */
#include "tavlen_velmo/factory/swapforge.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/log.hpp"
#include "host/log_throttle.hpp"
#include "tavlen_velmo/factory/module_loader.hpp"

namespace tavlen_velmo::factory {
namespace {

// One throttle per module path uses this interval, so two paths each get their own line a minute.
constexpr std::chrono::seconds kFallbackReportInterval{60};

spdlog::logger& logger() {
  static const auto instance = velmo::get_logger("tavlen_velmo.factory.swapforge");
  return *instance;
}

}  // namespace

// The table is read and written by every factory of the process; the lock
// only keeps the map itself consistent, it does not serialise loads.
class SwapforgeCore::LoadedClasses {
 public:
  std::optional<ModuleClass> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = classes_.find(key);
    if (found == classes_.end()) return std::nullopt;
    return found->second;
  }
  void put(const std::string& key, const ModuleClass& custom_class) {
    std::lock_guard lock(mutex_);
    classes_.insert_or_assign(key, custom_class);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    classes_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ModuleClass> classes_;
};

SwapforgeCore::LoadedClasses SwapforgeCore::_loaded_classes;

std::string override_module_name(std::string_view impl_path) {
  // std::hash gives a size_t; the cast lets the name show a signed value. For
  // ".../custom_grantwell.so" the name is "custom_impl_custom_grantwell_" followed by that value,
  // possibly negative.
  const auto hash = static_cast<std::int64_t>(std::hash<std::string_view>{}(impl_path));
  return fmt::format("custom_impl_{}_{}", std::filesystem::path(impl_path).stem().string(), hash);
}

SwapforgeCore::SwapforgeCore(BaseClass base_class, std::string default_class_name, Accepts accepts)
    : base_class(std::move(base_class)),
      default_class_name(std::move(default_class_name)),
      accepts_(accepts) {}

void SwapforgeCore::check_config(const velmo::Json& config) {
  if (!config.is_null() && !config.is_object()) {
    throw velmo::TypeError(
        fmt::format("config must be a dictionary or None, not {}", config.type_name()));
  }
}

void SwapforgeCore::log_custom_used(std::string_view custom_impl_path,
                                    const ModuleClass& custom_class) {
  logger().info(fmt::format("使用自定义实现: {}-{}", custom_impl_path, custom_class.name()));
}

// Without an override module every build falls back, so a busy login route
// would write this warning thousands of times a second: one line per
// interval and module, counting the builds since the last line. The paths
// come from SCRIPT_DIR and a fixed set of module names, so the table stays
// small.
void SwapforgeCore::log_default_used(std::string_view custom_impl_path) {
  static std::mutex mutex;
  // Entries are never erased, so the throttle pointer stays valid after the lock is released
  // below.
  static std::map<std::string, std::unique_ptr<velmo::LogThrottle>, std::less<>> throttles;
  velmo::LogThrottle* throttle = nullptr;
  {
    std::lock_guard lock(mutex);
    auto found = throttles.find(custom_impl_path);
    if (found == throttles.end()) {
      found = throttles
                  .emplace(std::string(custom_impl_path),
                           std::make_unique<velmo::LogThrottle>(kFallbackReportInterval))
                  .first;
    }
    throttle = found->second.get();
  }
  // A zero count means the line is held back in this interval; a count above one is appended to
  // the line.
  const std::uint64_t builds = throttle->note();
  if (builds == 0) return;
  std::string line = fmt::format("自定义实现加载失败，使用默认实现: {}", custom_impl_path);
  if (builds > 1) line += fmt::format(" ({} builds since the last line)", builds);
  logger().warn(line);
}

std::optional<ModuleClass> SwapforgeCore::_load_custom_implementation(
    const std::string& impl_path) const {
  // Path plus stock class name, e.g. "/s/custom_grantwell.so_Grantwell", so factories of different
  // stock classes can each pick their own class from one file.
  const std::string cache_key = impl_path + "_" + base_class.name;
  // A hit does not look at the file at all, even if it has since changed or gone.
  if (auto cached = _loaded_classes.find(cache_key)) return cached;

  try {
    // A missing file is not kept in the table and is logged only at debug level, so each build
    // checks the path again.
    if (!file_exists(impl_path)) {
      if (logger().should_log(spdlog::level::debug)) {
        logger().debug(fmt::format("自定义实现文件不存在: {}", impl_path));
      }
      return std::nullopt;
    }
    const auto spec = make_module_spec(override_module_name(impl_path), impl_path);
    if (!spec) {
      logger().error(fmt::format("无法加载模块规范: {}", impl_path));
      return std::nullopt;
    }
    const auto module = create_module(*spec);
    // Registration comes before running, so the module stays in the module table even when
    // run_module throws. A later load of the same path replaces it, because the name depends only
    // on the path.
    register_module(module);
    // Load failures throw; the handlers below log them and the build falls back to the stock
    // class.
    run_module(*module);

    if (auto custom_class = _find_custom_class(*module, impl_path)) {
      _loaded_classes.put(cache_key, *custom_class);
      return custom_class;
    }
  } catch (const std::exception& e) {
    logger().error(fmt::format("加载自定义实现失败 {}: {}", impl_path, e.what()));
  } catch (...) {
    logger().error(fmt::format("加载自定义实现失败 {}: {}", impl_path, "unknown exception"));
  }
  return std::nullopt;
}

std::optional<ModuleClass> SwapforgeCore::_find_custom_class(const OverrideModule& module,
                                                             const std::string& impl_path) const {
  // Named candidates come first and, unlike the scan below, may be the stock class itself, e.g. a
  // re-export under "CustomGrantwell".
  const std::string candidates[] = {"Custom" + base_class.name, default_class_name, "CustomImpl",
                                    "Implementation"};
  for (const auto& class_name : candidates) {
    const auto member = module.member(class_name);
    const auto* custom_class = member ? std::get_if<ModuleClass>(&*member) : nullptr;
    if (custom_class != nullptr && accepts_(*custom_class)) {
      logger().debug(fmt::format("找到自定义类: {} in {}", class_name, impl_path));
      return *custom_class;
    }
  }

  for (const auto& attr_name : module.member_names()) {
    const auto member = module.member(attr_name);
    const auto* custom_class = member ? std::get_if<ModuleClass>(&*member) : nullptr;
    // member_names is sorted, so the first accepted class in name order wins; the stock class
    // itself is skipped here.
    if (custom_class != nullptr && std::type_index(custom_class->type()) != base_class.type &&
        accepts_(*custom_class)) {
      logger().debug(fmt::format("找到继承类: {} in {}", attr_name, impl_path));
      return *custom_class;
    }
  }

  logger().error(fmt::format("在 {} 中未找到继承自 {} 的类", impl_path, base_class.name));
  return std::nullopt;
}

// Modules already loaded stay registered and mapped; only the next build reloads a file.
void SwapforgeCore::clear_cache() { _loaded_classes.clear(); }

}  // namespace tavlen_velmo::factory
