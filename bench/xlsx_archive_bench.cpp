// Opening an .xlsx archive and reading its one-cell sheet, by what its part
// names are: names that all add up to one djb2 hash against as many ordinary
// names of the same length, the floor, in the same run (the archives of
// tests/support/zip_writer's archive_of_names). Arguments: the number of
// names and the bytes of the start that they share.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host/excel/workbook.hpp"
#include "tests/support/zip_writer.hpp"

namespace {

// The archives' files, each written once per process and removed at its end.
class ArchiveFiles {
 public:
  ~ArchiveFiles() {
    for (const auto& [key, path] : paths_) std::filesystem::remove(path);
  }

  const std::string& path(std::size_t names, std::size_t start_bytes, bool colliding) {
    auto& path = paths_[{names, start_bytes, colliding}];
    if (path.empty()) {
      path = std::filesystem::temp_directory_path().string() + "/velmo-bench-" +
             std::to_string(getpid()) + "-" + std::to_string(names) + "-" +
             std::to_string(start_bytes) + (colliding ? "-colliding" : "-ordinary") + ".xlsx";
      std::ofstream(path, std::ios::binary)
          << velmo::testing::archive_of_names(names, start_bytes, colliding);
    }
    return path;
  }

 private:
  std::map<std::tuple<std::size_t, std::size_t, bool>, std::string> paths_;
};

ArchiveFiles archive_files;

// Seconds that opening the workbook at `path` and reading its sheet take.
double open_and_read(const std::string& path) {
  const auto start = std::chrono::steady_clock::now();
  auto workbook = velmo::excel::Workbook::open(path);
  workbook.read_sheet("S", 1, [](std::size_t, const std::vector<std::string>& cells) {
    benchmark::DoNotOptimize(cells);
    return true;
  });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration opens the archive of ordinary names (the floor) and that of
// colliding names; the time reported is the colliding one's, "ratio" its
// multiple of the floor.
void BM_OpenArchiveOfCollidingNames(benchmark::State& state) {
  const auto names = static_cast<std::size_t>(state.range(0));
  const auto start_bytes = static_cast<std::size_t>(state.range(1));
  const std::string& ordinary = archive_files.path(names, start_bytes, false);
  const std::string& colliding = archive_files.path(names, start_bytes, true);
  double floor_seconds = 0;
  double colliding_seconds = 0;
  for (auto _ : state) {
    floor_seconds += open_and_read(ordinary);
    const double seconds = open_and_read(colliding);
    colliding_seconds += seconds;
    state.SetIterationTime(seconds);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = 1000 * floor_seconds / iterations;
  state.counters["ratio"] = colliding_seconds / floor_seconds;
  state.counters["file_MB"] =
      static_cast<double>(std::filesystem::file_size(colliding)) / (1 << 20);
}
BENCHMARK(BM_OpenArchiveOfCollidingNames)
    ->ArgNames({"names", "start"})
    ->Args({30'000, 0})
    ->Args({65'531, 400})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
