// Cost of the prompt workbooks with 100 000 prompts: the export against bare
// libxlsxwriter writing the same cells (its floor), and the import's reading
// against the workbook reader alone (its floor); the full import also stores
// the prompts (SQLite). bench/hintbook-excel runs each case in a process of
// its own for its peak memory, next to openpyxl doing the same job.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "host/db/engine.hpp"
#include "host/db/schema.hpp"
#include "host/excel/workbook.hpp"
#include "tavlen_velmo/hintbook/api/prompt_workbook.hpp"
#include "tavlen_velmo/hintbook/curd/hintbook.hpp"

namespace {

using tavlen_velmo::hintbook::api::HintbookInfo;
using tavlen_velmo::hintbook::api::HintbookTypeEnum;

// Also sets the items-processed counts and the success check of the SQLite import.
constexpr std::size_t kPrompts = 100'000;
const velmo::i18n::Trans kTrans(velmo::i18n::Language::kEnglish);

// Even indices get specific_ds true with datasources Sales and HR, and odd ones get false: 0 is
// specific and 1 is not. Each record sets name, prompt and specific_ds.
std::vector<HintbookInfo> prompts() {
  std::vector<HintbookInfo> records;
  records.reserve(kPrompts);
  for (std::size_t i = 0; i < kPrompts; ++i) {
    HintbookInfo info;
    info.name = "Prompt " + std::to_string(i);
    info.prompt =
        "Amounts are in thousands of euros; a quarter starts in January, April, July or "
        "October. Rule " +
        std::to_string(i);
    info.specific_ds = i % 2 == 0;
    if (i % 2 == 0) info.datasource_names = {"Sales", "HR"};
    records.push_back(std::move(info));
  }
  return records;
}

// The process id keeps separate processes apart: pid 4242 gives velmo-bench-4242-prompts.xlsx in
// the temporary directory.
std::string temp_path(const char* name) {
  return std::filesystem::temp_directory_path().string() + "/velmo-bench-" +
         std::to_string(getpid()) + "-" + name;
}

// The workbook that the import cases read: the export of the prompts, made
// here or, when VELMO_BENCH_WORKBOOK names a file that exists, read from there
// (so that a measurement of peak memory does not count its making).
const std::string& workbook_path() {
  // The lambda runs once, on the first call. The export is written only when the file is missing,
  // including a missing file named by the variable.
  static const std::string path = [] {
    const char* given = std::getenv("VELMO_BENCH_WORKBOOK");
    const std::string file = given != nullptr ? given : temp_path("prompts.xlsx");
    if (!std::filesystem::exists(file)) {
      // The temporary stream is flushed and closed at the end of the statement, so the file is
      // complete before any reader opens it.
      std::ofstream(file, std::ios::binary)
          << tavlen_velmo::hintbook::api::export_workbook(prompts(), kTrans);
    }
    return file;
  }();
  return path;
}

void BM_ExportFloorBareLibxlsxwriter(benchmark::State& state) {
  const auto records = prompts();
  const std::string path = temp_path("bare.xlsx");
  for (auto _ : state) {
    lxw_workbook_options options{};
    // In libxlsxwriter's constant-memory mode rows must be written in ascending order, which the
    // loop below keeps.
    options.constant_memory = LXW_TRUE;
    lxw_workbook* workbook = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Sheet1");
    const char* header[] = {"Prompt Name", "Prompt Content", "Effective Datasources",
                            "All Datasources"};
    for (lxw_col_t c = 0; c < 4; ++c) worksheet_write_string(sheet, 0, c, header[c], nullptr);
    lxw_row_t row = 1;
    for (const auto& record : records) {
      // Dereferences the optional fields without checks; prompts() sets each of them on every
      // record.
      const bool specific = *record.specific_ds;
      worksheet_write_string(sheet, row, 0, record.name->c_str(), nullptr);
      worksheet_write_string(sheet, row, 1, record.prompt->c_str(), nullptr);
      // Specific records list their datasources as "Sales, HR" and mark column 3 with N. The
      // others leave column 2 empty and mark it Y.
      worksheet_write_string(sheet, row, 2, specific ? "Sales, HR" : "", nullptr);
      worksheet_write_string(sheet, row, 3, specific ? "N" : "Y", nullptr);
      ++row;
    }
    // Closing writes the file. Reading it back leaves the floor holding the bytes in memory, as
    // the export's result does.
    workbook_close(workbook);
    std::ifstream file(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    benchmark::DoNotOptimize(bytes);
  }
  std::filesystem::remove(path);
  // Items are prompts: 3 iterations count as 300000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPrompts));
}
BENCHMARK(BM_ExportFloorBareLibxlsxwriter)->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& state) {
  for (auto _ : state) {
    // The records are rebuilt on every iteration because the export consumes them by move.
    // Building them is kept out of the timing.
    state.PauseTiming();
    auto records = prompts();  // the export takes them over, as it does from the database
    state.ResumeTiming();
    auto bytes = tavlen_velmo::hintbook::api::export_workbook(std::move(records), kTrans);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPrompts));
}
BENCHMARK(BM_Export)->Unit(benchmark::kMillisecond);

void BM_ImportFloorReaderAlone(benchmark::State& state) {
  const std::string& path = workbook_path();
  for (auto _ : state) {
    std::size_t cells = 0;
    auto workbook = velmo::excel::Workbook::open(path);
    // The callback only counts cells and returns true for each row.
    workbook.read_sheet("Sheet1", 4, [&cells](std::size_t, const std::vector<std::string>& row) {
      cells += row.size();
      return true;
    });
    benchmark::DoNotOptimize(cells);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPrompts));
}
BENCHMARK(BM_ImportFloorReaderAlone)->Unit(benchmark::kMillisecond);

void BM_ImportRead(benchmark::State& state) {
  const std::string& path = workbook_path();
  for (auto _ : state) {
    auto entries = tavlen_velmo::hintbook::api::read_import_entries(
        path, HintbookTypeEnum::GENERATE_SQL, kTrans);
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPrompts));
}
BENCHMARK(BM_ImportRead)->Unit(benchmark::kMillisecond);

// Reading, checking and storing into a fresh SQLite database.
void BM_ImportIntoSqlite(benchmark::State& state) {
  const std::string& path = workbook_path();
  const std::string database = temp_path("import.db");
  auto engine = std::make_shared<velmo::db::Engine>("sqlite:" + database, 1);
  {
    // The setup session is scoped so it is released before the loop opens its own. It inserts
    // Sales and HR, the names the even prompts carry.
    velmo::db::Session session(*engine);
    velmo::db::create_host_tables(session);
    session.sql() << "INSERT INTO core_datasource (name, oid) VALUES ('Sales', 1)";
    session.sql() << "INSERT INTO core_datasource (name, oid) VALUES ('HR', 1)";
  }
  for (auto _ : state) {
    velmo::db::Session session(*engine);
    auto entries = tavlen_velmo::hintbook::api::read_import_entries(
        path, HintbookTypeEnum::GENERATE_SQL, kTrans);
    auto result =
        tavlen_velmo::hintbook::curd::hintbook::batch_create_hintbook(session, entries, 1, kTrans);
    // A short count flags the run as an error, but the loop keeps going.
    if (result.success_count != static_cast<std::int64_t>(kPrompts)) {
      state.SkipWithError("not every prompt was stored");
    }
    // Emptying the table untimed makes each iteration import into an empty hintbook table.
    state.PauseTiming();
    session.sql() << "DELETE FROM hintbook";
    state.ResumeTiming();
  }
  // The engine is released before its database file is removed.
  engine.reset();
  std::filesystem::remove(database);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPrompts));
}
BENCHMARK(BM_ImportIntoSqlite)->Unit(benchmark::kMillisecond);

}  // namespace

// A custom main is used so the default workbook is removed after every benchmark has run. The
// error_code overload keeps a missing file from throwing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove(temp_path("prompts.xlsx"), ignored);
  return 0;
}
