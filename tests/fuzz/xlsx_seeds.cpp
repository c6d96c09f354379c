// Writes seeds of fuzz_xlsx into the folder given: one-sheet workbooks in
// the archive shapes that the fixtures lack.
//   fuzz_xlsx_seeds CORPUS_DIR
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/zip_writer.hpp"

// Needs exactly one argument, the corpus folder; any other count prints the usage and exits with
// 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_xlsx_seeds CORPUS_DIR\n";
    return 2;
  }
  using velmo::testing::ZipEntry;
  // Each seed's shape is applied to every part of the workbook, and zip64_end chooses the
  // archive's closing record in write_zip.
  struct Seed {
    std::string name;
    std::function<void(ZipEntry&)> shape;
    bool zip64_end;
  };
  const std::vector<Seed> seeds = {
      {"deflated", [](ZipEntry&) {}, false},
      {"stored", [](ZipEntry& part) { part.deflated = false; }, false},
      {"data-descriptors", [](ZipEntry& part) { part.data_descriptor = true; }, false},
      {"zip64", [](ZipEntry& part) { part.zip64 = true; }, true},
      {"zip64-stored-descriptors",
       [](ZipEntry& part) {
         part.zip64 = part.data_descriptor = true;
         part.deflated = false;
       },
       true},
  };
  for (const auto& seed : seeds) {
    // A fresh workbook for each seed, so one seed's shape never carries into the next.
    auto parts = velmo::testing::one_cell_workbook();
    for (auto& part : parts) seed.shape(part);
    // Writes in binary to CORPUS_DIR/seed-NAME.xlsx, for example seed-zip64.xlsx for the fourth
    // seed.
    std::ofstream(std::string(argv[1]) + "/seed-" + seed.name + ".xlsx", std::ios::binary)
        << velmo::testing::write_zip(parts, seed.zip64_end).bytes;
  }
  return 0;
}
