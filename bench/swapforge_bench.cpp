// Client builds through the custom-implementation factory: the stock class
// without an override path, and an override class kept from an earlier load
// (the path every OAuth 2.0, OpenID Connect and LDAP client build takes once
// an operator has placed a module).
//
// The override module is the test fixture default_name.so from the same build
// tree (target swapforge_fixtures), or the file named by SWAPFORGE_BENCH_MODULE.
// The factory's logger is set to warnings, so that the console is not measured.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/log.hpp"
#include "tavlen_velmo/factory/swapforge.hpp"
#include "tests/tavlen_velmo/factory/stock_client.hpp"

namespace {

namespace fs = std::filesystem;
using swapforge_test::StockClient;
using tavlen_velmo::factory::create_factory;

const velmo::Json kConfig = {{"client_id", "bench"}, {"authorize_url", "https://idp/authorize"}};

fs::path fixture_module() {
  if (const char* path = std::getenv("SWAPFORGE_BENCH_MODULE")) return path;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
         "tests/tavlen_velmo/factory/fixtures/default_name.so";
}

// A script directory holding the fixture as custom_stock.so, removed afterwards.
class ScriptDir {
 public:
  ScriptDir() {
    std::string dir = (fs::temp_directory_path() / "swapforge-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) != nullptr) dir_ = dir;
  }
  ~ScriptDir() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  // The override path, or empty when the module cannot be placed.
  std::string place(const fs::path& module) const {
    std::error_code error;
    if (dir_.empty() || !fs::copy_file(module, dir_ / "custom_stock.so", error)) return {};
    return (dir_ / "custom_stock.so").string();
  }

 private:
  fs::path dir_;
};

void BM_StockClassWithoutPath(benchmark::State& state) {
  const auto factory = create_factory<StockClient>();
  for (auto _ : state) benchmark::DoNotOptimize(factory.create_instance(kConfig));
}
BENCHMARK(BM_StockClassWithoutPath);

void BM_KeptOverrideClass(benchmark::State& state) {
  velmo::get_logger("tavlen_velmo.factory.swapforge")->set_level(spdlog::level::warn);
  const ScriptDir script_dir;
  const std::string path = script_dir.place(fixture_module());
  if (path.empty()) {
    state.SkipWithError("cannot place the fixture module; build target swapforge_fixtures");
    return;
  }
  if (create_factory<StockClient>().create_instance(kConfig, path)->kind() == "StockClient") {
    state.SkipWithError("the fixture module was not loaded");
    return;
  }
  for (auto _ : state) {
    // A new factory per build, as the clients' builders make one.
    benchmark::DoNotOptimize(create_factory<StockClient>().create_instance(kConfig, path));
  }
}
BENCHMARK(BM_KeptOverrideClass);

}  // namespace

BENCHMARK_MAIN();
