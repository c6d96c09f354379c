// The .xlsx reader: the input is the whole file. Seeds: the .xlsx files of
// tests/host/excel/fixtures.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/workbook_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmo::fuzz::read_workbook({reinterpret_cast<const char*>(data), size});
  return 0;
}
