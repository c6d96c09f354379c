/*
 * Builds and reads .xlsx bytes by running Python scripts from the source tree through the shell,
 * passing data to and from them through files in a temporary folder. make_xlsx writes the layout
 * as JSON, has make_xlsx.py write the workbook to a file, and reads that file back as bytes;
 * read_xlsx writes the bytes to a file and parses read_xlsx.py's standard output as JSON.
 * sheet_texts then flattens one sheet of that JSON into rows of cell texts.
 */
#include "tests/support/workbooks.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/temp_folder.hpp"

namespace velmo::testing {
namespace {

// Collects the command's whole standard output; a shell that cannot start, or any non-zero status
// from pclose, throws std::runtime_error, so callers never see output of a failed script.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  // fread returns 0 at end of stream or on error, which ends the loop.
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  const int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("failed: " + command);
  return out;
}

std::string script(const char* name) {
  return std::string("/usr/bin/python3 ") + VELMO_SOURCE_DIR + "/tests/support/" + name;
}

}  // namespace

std::string make_xlsx(const nlohmann::json& layout) {
  TempFolder folder;
  // The unnamed ofstream is flushed and closed at the end of this statement, so the script sees
  // the whole layout.
  std::ofstream(folder.file("layout.json")) << layout.dump();
  run(script("make_xlsx.py") + " " + folder.file("out.xlsx") + " < " + folder.file("layout.json"));
  std::ifstream file(folder.file("out.xlsx"), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

nlohmann::json read_xlsx(const std::string& bytes) {
  TempFolder folder;
  // As above, the bytes are on disk before the script runs.
  std::ofstream(folder.file("in.xlsx"), std::ios::binary) << bytes;
  return nlohmann::json::parse(run(script("read_xlsx.py") + " " + folder.file("in.xlsx")));
}

std::vector<std::vector<std::string>> sheet_texts(const nlohmann::json& workbook,
                                                  std::size_t index) {
  std::vector<std::vector<std::string>> rows;
  // at() throws if "sheets", the sheet at `index` or its "rows" is missing.
  for (const auto& row : workbook.at("sheets").at(index).at("rows")) {
    auto& texts = rows.emplace_back();
    for (const auto& cell : row) texts.push_back(cell.at("text").get<std::string>());
  }
  return rows;
}

}  // namespace velmo::testing
