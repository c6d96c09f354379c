/*
 * Tests how the factory picks the class it builds: the stock class, or a class from an override
 * shared module found at a given path. It also covers what the factory logs on each outcome, which
 * classes and modules it keeps between builds, and how modules get into the module table.
 * SwapforgeTest gives every test a fresh temporary script directory and an empty class table. It
 * copies prebuilt fixture modules into that directory and drains the factory logger's lines
 * through logged(). SetUp and TearDown both call SwapforgeCore::clear_cache, because the kept
 * classes live in shared static state that would otherwise carry over from one test into the next.
 */
#include "tavlen_velmo/factory/swapforge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "host/errors.hpp"
#include "host/log.hpp"
#include "tavlen_velmo/factory/module_loader.hpp"
#include "tests/tavlen_velmo/factory/stock_client.hpp"

namespace tavlen_velmo::factory {
namespace {

namespace fs = std::filesystem;
using swapforge_test::OtherClient;
using swapforge_test::StockClient;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::ThrowsMessage;

// Only records from this logger are collected by logged(), so lines written by other loggers never
// disturb the ElementsAre checks.
constexpr std::string_view kLogger = "tavlen_velmo.factory.swapforge";

// One record of the factory's logger.
struct Line {
  spdlog::level::level_enum level;
  std::string text;
  // The defaulted comparison checks both level and text, so a line with the right text at the
  // wrong level fails a test.
  bool operator==(const Line&) const = default;
};

// Lets gmock print a Line in failure messages as the spdlog level name followed by the quoted
// text, for example: warning "text".
std::ostream& operator<<(std::ostream& out, const Line& line) {
  const auto level = spdlog::level::to_string_view(line.level);
  return out << std::string_view(level.data(), level.size()) << " \"" << line.text << '"';
}

// Builders for expected lines, one per spdlog level; at_warning maps to spdlog's warn and at_error
// to err.
Line at_debug(std::string text) { return {spdlog::level::debug, std::move(text)}; }
Line at_info(std::string text) { return {spdlog::level::info, std::move(text)}; }
Line at_warning(std::string text) { return {spdlog::level::warn, std::move(text)}; }
Line at_error(std::string text) { return {spdlog::level::err, std::move(text)}; }

// The warning written when an override path yields no usable class and the stock class is built
// instead; the tests below show it is limited per path and interval.
Line fallback(const std::string& path) {
  return at_warning("自定义实现加载失败，使用默认实现: " + path);
}

// VELMO_BUILD_DIR is fixed at compile time, so fixtures are taken from the build tree rather than
// the source tree.
fs::path fixture_dir() { return fs::path(VELMO_BUILD_DIR) / "tests/tavlen_velmo/factory/fixtures"; }

// Every test gets its own script directory, an empty class table and a log
// capture; fixture modules are copied in as an operator would place them.
class SwapforgeTest : public ::testing::Test {
 protected:
  // The cache is cleared before anything else so that no class kept by an earlier test answers for
  // this one. mkdtemp rewrites the XXXXXX in place, which is why it gets the string's mutable
  // buffer.
  void SetUp() override {
    SwapforgeCore::clear_cache();
    std::string dir = (fs::temp_directory_path() / "swapforge-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    script_dir_ = dir;
  }
  // Clears the kept classes again and removes every file or directory the test put into its script
  // directory.
  void TearDown() override {
    SwapforgeCore::clear_cache();
    fs::remove_all(script_dir_);
  }

  // Only joins the name to the directory and never checks that the file exists; the missing-file
  // tests rely on that.
  std::string path_of(std::string_view file) const { return (script_dir_ / file).string(); }

  // Copies the fixture module `fixture` into the script directory as `file`.
  std::string install(std::string_view fixture, std::string_view file = "custom_stock.so") const {
    // A fixture named "throwing" is read from fixtures/throwing.so; the destination name defaults
    // to custom_stock.so.
    const fs::path source = fixture_dir() / (std::string(fixture) + ".so");
    EXPECT_TRUE(fs::exists(source)) << source << " is missing: build target swapforge_fixtures";
    // Overwriting lets a test replace the module at the same path, as
    // ClearCacheLoadsTheChangedFile does. The factory loads this copy, not the build-tree file.
    fs::copy_file(source, path_of(file), fs::copy_options::overwrite_existing);
    return path_of(file);
  }

  // What the factory logged since the last call.
  std::vector<Line> logged() {
    // Texts are moved out and the capture is then cleared, so each call returns only the lines
    // logged since the previous call. A bare logged() call just discards lines.
    std::vector<Line> lines;
    for (auto& record : capture_.records(kLogger)) {
      lines.push_back({record.level, std::move(record.text)});
    }
    capture_.clear();
    return lines;
  }

  velmo::LogCapture capture_;
  fs::path script_dir_;
  // Every build in these tests passes this object, and the built client's config() must compare
  // equal to it.
  const velmo::Json config_ = {{"client_id", "abc"}};
};

TEST_F(SwapforgeTest, NoPathBuildsTheStockClassSilently) {
  // Covers both an absent path and an empty path; neither may log anything or touch a module.
  for (const auto& path :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    const auto client = create_factory<StockClient>().create_instance(config_, path);
    EXPECT_EQ(client->kind(), "StockClient");
    EXPECT_EQ(client->config(), config_);
  }
  // With no arguments at all, the client is built from a null config.
  EXPECT_TRUE(create_factory<StockClient>().create_instance()->config().is_null());
  EXPECT_THAT(logged(), IsEmpty());
}

// Without an override module every login falls back: the warning is written
// once per interval and module, not once per build.
TEST_F(SwapforgeTest, MissingFileFallsBackOnEveryBuildAndWarnsOncePerInterval) {
  // The first build logs the debug line and the fallback warning. The next three log only the
  // debug line, because the warning waits for its interval. other_path still gets its own warning,
  // so the limit is kept per path.
  const std::string path = path_of("custom_stock.so");
  const std::string other_path = path_of("custom_other.so");
  EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(), "StockClient");
  EXPECT_THAT(logged(), ElementsAre(at_debug("自定义实现文件不存在: " + path), fallback(path)));
  for (int build = 0; build < 3; ++build) {
    EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(), "StockClient");
    EXPECT_THAT(logged(), ElementsAre(at_debug("自定义实现文件不存在: " + path)));
  }
  create_factory<StockClient>().create_instance(config_, other_path);
  EXPECT_THAT(logged(),
              ElementsAre(at_debug("自定义实现文件不存在: " + other_path), fallback(other_path)));
  // A path that never existed leaves nothing in the module table.
  EXPECT_EQ(loaded_module(override_module_name(path)), nullptr);
}

// Decides what prepare() puts at the override path: a copied fixture, a file that is not a shared
// object, or a directory.
enum class Source { kFixture, kGarbage, kDirectory };

struct SelectionCase {
  std::string name;
  Source source;
  std::string fixture;
  std::string file;
  std::string built;         // kind() of the client that comes back
  std::vector<Line> logged;  // "{path}" stands for the override path
};

// gtest prints a case by its name alone.
std::ostream& operator<<(std::ostream& out, const SelectionCase& c) { return out << c.name; }

class SelectionTest : public SwapforgeTest, public ::testing::WithParamInterface<SelectionCase> {
 protected:
  // kGarbage writes 200 '#' characters, so the file exists but has no ELF header. kDirectory
  // leaves a directory where the loader expects a file.
  std::string prepare(const SelectionCase& c) const {
    switch (c.source) {
      case Source::kFixture:
        return install(c.fixture, c.file);
      case Source::kGarbage:
        std::ofstream(path_of(c.file)) << std::string(200, '#');
        return path_of(c.file);
      case Source::kDirectory:
        fs::create_directory(path_of(c.file));
        return path_of(c.file);
    }
    // Only reached for a value outside the three enumerators handled above.
    return {};
  }
};

// Each pass searches the whole text again after replacing one "{path}" (6 characters). For path
// /tmp/d/custom_stock.so, the text "{path}-Zeta" becomes "/tmp/d/custom_stock.so-Zeta".
std::vector<Line> with_path(std::vector<Line> lines, const std::string& path) {
  for (auto& line : lines) {
    for (std::size_t at; (at = line.text.find("{path}")) != std::string::npos;) {
      line.text.replace(at, 6, path);
    }
  }
  return lines;
}

TEST_P(SelectionTest, BuildsThePickedClassAndLogsWhy) {
  const SelectionCase& c = GetParam();
  const std::string path = prepare(c);
  const auto expected = with_path(c.logged, path);

  // The first build: it must return the expected class, with the settings passed through
  // unchanged.
  const auto client = create_factory<StockClient>().create_instance(config_, path);
  EXPECT_EQ(client->kind(), c.built);
  EXPECT_EQ(client->config(), config_);
  EXPECT_THAT(logged(), ElementsAreArray(expected));

  // A found class is kept, so the next build logs only that it is used; a
  // failure keeps nothing and is tried, and logged, again, but the fallback
  // warning waits for its interval.
  const bool found = expected.back().level == spdlog::level::info;
  EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(), c.built);
  EXPECT_THAT(logged(),
              ElementsAreArray(found ? std::vector{expected.back()}
                                     : std::vector(expected.begin(), expected.end() - 1)));
}

// The fallback warning with a {path} placeholder, filled in per case by with_path.
const std::string kFallback = "自定义实现加载失败，使用默认实现: {path}";

// The name generator turns each case name into the test name. In NotAnOverrideModuleFile, the same
// default_name fixture that loads as a .so is refused under a .py name, so the refusal depends on
// the file name alone. In ScanTakesCodePointOrder, neither candidate name matches, so derived
// classes are scanned.
INSTANTIATE_TEST_SUITE_P(
    Modules, SelectionTest,
    ::testing::Values(
        SelectionCase{"CustomStockClientBeatsDefaultName",
                      Source::kFixture,
                      "custom_and_default",
                      "custom_stock.so",
                      "CustomStockClient",
                      {at_debug("找到自定义类: CustomStockClient in {path}"),
                       at_info("使用自定义实现: {path}-CustomStockClient")}},
        SelectionCase{"DefaultNameIsACandidate",
                      Source::kFixture,
                      "default_name",
                      "custom_stock.so",
                      "CustomImplementation",
                      {at_debug("找到自定义类: CustomImplementation in {path}"),
                       at_info("使用自定义实现: {path}-CustomImplementation")}},
        SelectionCase{
            "UnsuitableCandidatesArePassedOver",
            Source::kFixture,
            "passed_over",
            "custom_stock.so",
            "Zeta",
            {at_debug("找到继承类: Zeta in {path}"), at_info("使用自定义实现: {path}-Zeta")}},
        SelectionCase{
            "ScanTakesCodePointOrder",
            Source::kFixture,
            "scan_order",
            "custom_stock.so",
            "Alpha",
            {at_debug("找到继承类: Alpha in {path}"), at_info("使用自定义实现: {path}-Alpha")}},
        SelectionCase{"StockClassUnderACandidateName",
                      Source::kFixture,
                      "stock_as_default",
                      "custom_stock.so",
                      "StockClient",
                      {at_debug("找到自定义类: CustomImplementation in {path}"),
                       at_info("使用自定义实现: {path}-StockClient")}},
        SelectionCase{
            "StockClassAloneIsNoOverride",
            Source::kFixture,
            "stock_only",
            "custom_stock.so",
            "StockClient",
            {at_error("在 {path} 中未找到继承自 StockClient 的类"), at_warning(kFallback)}},
        SelectionCase{"ModuleCodeFails",
                      Source::kFixture,
                      "throwing",
                      "custom_stock.so",
                      "StockClient",
                      {at_error("加载自定义实现失败 {path}: override module refused to start"),
                       at_warning(kFallback)}},
        SelectionCase{"NoEntryFunction",
                      Source::kFixture,
                      "no_entry",
                      "custom_stock.so",
                      "StockClient",
                      {at_error("加载自定义实现失败 {path}: undefined symbol: "
                                "tavlen_velmo_override_module"),
                       at_warning(kFallback)}},
        SelectionCase{"UnresolvedSymbol",
                      Source::kFixture,
                      "unresolved",
                      "custom_stock.so",
                      "StockClient",
                      {at_error("加载自定义实现失败 {path}: undefined symbol: "
                                "swapforge_fixture_missing_symbol"),
                       at_warning(kFallback)}},
        SelectionCase{
            "NotASharedObject",
            Source::kGarbage,
            "",
            "custom_stock.so",
            "StockClient",
            {at_error("加载自定义实现失败 {path}: invalid ELF header"), at_warning(kFallback)}},
        SelectionCase{
            "DirectoryInsteadOfFile",
            Source::kDirectory,
            "",
            "custom_stock.so",
            "StockClient",
            {at_error("加载自定义实现失败 {path}: cannot read the module: Is a directory"),
             at_warning(kFallback)}},
        SelectionCase{"NotAnOverrideModuleFile",
                      Source::kFixture,
                      "default_name",
                      "custom_stock.py",
                      "StockClient",
                      {at_error("无法加载模块规范: {path}"), at_warning(kFallback)}}),
    [](const auto& test) { return test.param.name; });

// Once a class is kept, the next build neither reads the file nor runs the module again: it still
// works after the file is deleted.
TEST_F(SwapforgeTest, KeptClassIsUsedWithoutTouchingTheFile) {
  const std::string path = install("default_name");
  const std::string used = "使用自定义实现: " + path + "-CustomImplementation";
  EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(),
            "CustomImplementation");
  EXPECT_THAT(logged(), ElementsAre(at_debug("找到自定义类: CustomImplementation in " + path),
                                    at_info(used)));
  // The module entry is kept so the test can show later that no new entry replaced it.
  const auto module = loaded_module(override_module_name(path));

  fs::remove(path);
  EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(),
            "CustomImplementation");
  EXPECT_THAT(logged(), ElementsAre(at_info(used)));
  EXPECT_EQ(loaded_module(override_module_name(path)), module) << "the module ran again";
}

// The fixture records whether loaded_module already returned its own module object while its entry
// code was running.
TEST_F(SwapforgeTest, ModuleIsRegisteredBeforeItsCodeRuns) {
  const std::string path = install("default_name");
  create_factory<StockClient>().create_instance(config_, path);

  const auto module = loaded_module(override_module_name(path));
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->name(), override_module_name(path));
  EXPECT_EQ(module->file(), path);
  EXPECT_THAT(module->member_names(), ElementsAre("CustomImplementation", "registered_before_run"));
  const auto registered = module->member("registered_before_run");
  ASSERT_TRUE(registered && std::holds_alternative<ModuleValue>(*registered));
  EXPECT_EQ(std::get<ModuleValue>(*registered).value, true);
  // Asking for a name the module did not declare gives an empty result.
  EXPECT_FALSE(module->member("Missing"));
}

// A module whose code threw stays in the table together with what it declared. The next build runs
// it again under a new module object.
TEST_F(SwapforgeTest, FailedModuleStaysRegisteredAndIsRunAgain) {
  const std::string path = install("throwing");
  const std::string name = override_module_name(path);

  create_factory<StockClient>().create_instance(config_, path);
  const auto first = loaded_module(name);
  ASSERT_NE(first, nullptr);
  // The failed module's code stays loaded, and so do the classes it declared.
  EXPECT_THAT(first->member_names(), ElementsAre("CustomImplementation", "registered_before_run"));
  EXPECT_EQ(std::get<ModuleValue>(*first->member("registered_before_run")).value, true);

  create_factory<StockClient>().create_instance(config_, path);
  const auto second = loaded_module(name);
  ASSERT_NE(second, nullptr);
  // The retry registered a fresh entry instead of reusing the failed one.
  EXPECT_NE(second, first);
  EXPECT_EQ(std::get<ModuleValue>(*second->member("registered_before_run")).value, true);
}

// Mapped images of private module copies, as the dynamic loader lists them.
std::size_t mapped_module_copies() {
  // Linux lists every mapping of the process here. One image usually spans several lines, so the
  // set collapses them to one entry per distinct file text after the marker.
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> images;
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find("tavlen_velmo-override-");
    if (at != std::string::npos) images.insert(line.substr(at));
  }
  return images.size();
}

// For both a module that throws and a module with no suitable class, five builds of an unchanged
// file add exactly one mapped image. Retries reuse the mapping already there.
TEST_F(SwapforgeTest, RepeatedLoadsOfAnUnchangedFileMapItOnce) {
  for (const char* fixture : {"throwing", "stock_only"}) {
    SCOPED_TRACE(fixture);
    const std::string path = install(fixture);
    const std::size_t before = mapped_module_copies();
    for (int build = 0; build < 5; ++build) {
      EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(),
                "StockClient");
    }
    EXPECT_EQ(mapped_module_copies(), before + 1);
  }
}

// The starts_thread module starts a thread. After three builds and a pause, the single mapping is
// still there, so the code that thread runs is still mapped.
TEST_F(SwapforgeTest, CodeThatRanIsNeverUnloaded) {
  const std::string path = install("starts_thread");
  const std::size_t before = mapped_module_copies();
  for (int build = 0; build < 3; ++build) {
    EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(), "StockClient");
  }
  // The module's thread goes on running its code; unloaded, it would crash.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(mapped_module_copies(), before + 1);
}

TEST_F(SwapforgeTest, AModuleBuiltForAnotherInterfaceIsRefused) {
  const std::string path = install("other_interface");
  EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(), "StockClient");
  // The refusal reason quotes the stamp the module was built with, then this pack's
  // kOverrideStamp, so the two can be compared.
  const std::string reason = fmt::format(
      "the module was built for \"tavlen_velmo override interface 0; C++ ABI 1017; libstdc++ "
      "C++11 ABI 1\", this pack is \"{}\"; rebuild it against this pack's headers",
      kOverrideStamp);
  // The module is still entered in the table, but with no members, because it was refused before
  // its entry function ran.
  EXPECT_THAT(logged(), ElementsAre(at_error("加载自定义实现失败 " + path + ": " + reason),
                                    at_warning("自定义实现加载失败，使用默认实现: " + path)));
  // Refused before its entry ran: it declared nothing.
  EXPECT_THAT(loaded_module(override_module_name(path))->member_names(), IsEmpty());
}

// Replacing the file alone changes nothing while the class is kept. clear_cache forces the next
// build to load the file again as a new module.
TEST_F(SwapforgeTest, ClearCacheLoadsTheChangedFile) {
  const std::string path = install("default_name");
  const auto factory = create_factory<StockClient>();
  const auto earlier = factory.create_instance(config_, path);
  const auto earlier_module = loaded_module(override_module_name(path));

  install("custom_and_default");
  // Still the class kept from the first load, although custom_and_default now sits at the path.
  EXPECT_EQ(factory.create_instance(config_, path)->kind(), "CustomImplementation");

  SwapforgeCore::clear_cache();
  EXPECT_EQ(factory.create_instance(config_, path)->kind(), "CustomStockClient");
  EXPECT_NE(loaded_module(override_module_name(path)), earlier_module);
  // The client built from the earlier load keeps working after the cache is cleared.
  EXPECT_EQ(earlier->kind(), "CustomImplementation") << "objects of an earlier load live on";

  install("default_name");
  SwapforgeCore::clear_cache();
  EXPECT_EQ(factory.create_instance(config_, path)->kind(), "CustomImplementation");
}

// Kept classes are looked up by the path text and the stock class together. Another stock class,
// or another spelling of the same file, starts a fresh search.
TEST_F(SwapforgeTest, KeptClassesAreKeyedByPathTextAndStockClass) {
  const std::string path = install("default_name");
  create_factory<StockClient>().create_instance(config_, path);
  // Discards the lines from the first build, so the checks below see only later builds.
  logged();

  EXPECT_NE(create_factory<OtherClient>().create_instance(config_, path), nullptr);
  EXPECT_THAT(logged(), ElementsAre(at_error("在 " + path + " 中未找到继承自 OtherClient 的类"),
                                    fallback(path)));

  // Names the same file with an extra "." component; its different text makes the factory load and
  // log it as a new path.
  const std::string same_file = (script_dir_ / "." / "custom_stock.so").string();
  EXPECT_EQ(create_factory<StockClient>().create_instance(config_, same_file)->kind(),
            "CustomImplementation");
  EXPECT_THAT(logged(),
              ElementsAre(at_debug("找到自定义类: CustomImplementation in " + same_file),
                          at_info("使用自定义实现: " + same_file + "-CustomImplementation")));

  // The original spelling still hits its kept class and logs only the info line.
  create_factory<StockClient>().create_instance(config_, path);
  EXPECT_THAT(logged(), ElementsAre(at_info("使用自定义实现: " + path + "-CustomImplementation")));
}

TEST_F(SwapforgeTest, DefaultClassNameIsTheSecondCandidate) {
  EXPECT_EQ(create_factory<StockClient>().default_class_name, "CustomImplementation");
  const std::string path = install("scan_order");
  // scan_order holds both Alpha and Beta. With "Beta" as the candidate name it is found by name,
  // while a scan picks Alpha as in ScanTakesCodePointOrder.
  const auto factory = create_factory<StockClient>("Beta");
  EXPECT_EQ(factory.base_class.name, "StockClient");
  EXPECT_EQ(factory.default_class_name, "Beta");
  // A null config is accepted, like an absent one.
  EXPECT_EQ(factory.create_instance(nullptr, path)->kind(), "Beta");
  EXPECT_THAT(logged(), ElementsAre(at_debug("找到自定义类: Beta in " + path),
                                    at_info("使用自定义实现: " + path + "-Beta")));
}

// Arrays, strings, numbers and booleans are rejected with TypeError before the path is looked at,
// so nothing is logged and no module gets registered.
TEST_F(SwapforgeTest, RefusesConfigThatIsNotADictionary) {
  const std::string path = install("default_name");
  const std::vector<velmo::Json> configs = {velmo::Json::array({1}), velmo::Json("text"),
                                            velmo::Json(3), velmo::Json(true)};
  for (const auto& config : configs) {
    EXPECT_THROW(create_factory<StockClient>().create_instance(config, path), velmo::TypeError)
        << config.dump();
  }
  // The message names the JSON type of the rejected value, here "array".
  EXPECT_THAT([&] { create_factory<StockClient>().create_instance(configs[0], path); },
              ThrowsMessage<velmo::TypeError>("config must be a dictionary or None, not array"));
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(loaded_module(override_module_name(path)), nullptr);
}

// An exception thrown while constructing the client reaches the caller instead of triggering the
// fallback, with or without an override path.
TEST_F(SwapforgeTest, ConstructorErrorsReachTheCaller) {
  const velmo::Json refused = {{"fail", true}};
  EXPECT_THROW(create_factory<StockClient>().create_instance(refused), velmo::InvalidValueError);

  const std::string path = install("default_name");
  EXPECT_THROW(create_factory<StockClient>().create_instance(refused, path),
               velmo::InvalidValueError);
  logged();
  // The class found during the build that threw is still kept, so this build logs only the info
  // line.
  EXPECT_EQ(create_factory<StockClient>().create_instance(config_, path)->kind(),
            "CustomImplementation");
  EXPECT_THAT(logged(), ElementsAre(at_info("使用自定义实现: " + path + "-CustomImplementation")));
}

TEST(OverrideModuleNameTest, JoinsStemAndSignedHashOfThePathText) {
  const std::string path = "/srv/scripts/custom_grantwell.so";
  // The name is "custom_impl_", the file stem, "_", then std::hash of the full path text cast to
  // signed 64 bits. The hash can therefore be negative, and two spellings of one file get
  // different names.
  const auto hash = static_cast<std::int64_t>(std::hash<std::string_view>{}(path));
  EXPECT_EQ(override_module_name(path), "custom_impl_custom_grantwell_" + std::to_string(hash));
}

// Can be built from settings but is not a StockClient, so create<StockClient> must refuse it by
// type.
class Unrelated {
 public:
  explicit Unrelated(const velmo::Json&) {}
};
// Has no constructor that takes settings.
struct NotBuildable {};
// Private inheritance does not count: is_or_derives_from reports false.
class PrivatelyDerived : private StockClient {
 public:
  using StockClient::StockClient;
};

TEST(ModuleClassTest, TellsClassesApartAndBuildsOnlyWhatItCan) {
  const auto stock = ModuleClass::of<StockClient>();
  EXPECT_EQ(stock.name(), "StockClient");
  EXPECT_TRUE(stock.is_or_derives_from<StockClient>());
  EXPECT_FALSE(stock.is_or_derives_from<OtherClient>());
  EXPECT_FALSE(ModuleClass::of<PrivatelyDerived>().is_or_derives_from<StockClient>());

  EXPECT_THAT([] { ModuleClass::of<Unrelated>().create<StockClient>(nullptr); },
              ThrowsMessage<velmo::TypeError>("Unrelated is not a StockClient"));
  EXPECT_THAT([] { ModuleClass::of<NotBuildable>().create<StockClient>(nullptr); },
              ThrowsMessage<velmo::TypeError>("NotBuildable cannot be built from a settings "
                                              "dictionary"));
}

// Namespaces and template arguments are dropped, so std::vector<std::pair<int, int>> gives
// "vector"; a function-local class gives just its own name.
TEST(ModuleClassTest, OwnNameIsTheBareClassName) {
  struct Local {};
  EXPECT_EQ(bare_class_name(typeid(StockClient)), "StockClient");
  EXPECT_EQ(bare_class_name(typeid(std::vector<std::pair<int, int>>)), "vector");
  EXPECT_EQ(bare_class_name(typeid(Local)), "Local");
}

}  // namespace
}  // namespace tavlen_velmo::factory
