/*
 * Reads little-endian integers out of byte views, each wider read built from two checked narrower
 * ones so that any byte outside the view throws.
 */
#include "host/excel/bytes.hpp"

#include "host/excel/workbook.hpp"

namespace velmo::excel {

void damaged() { throw WorkbookError("The workbook is damaged"); }

std::uint32_t u16_at(std::string_view bytes, std::size_t at) {
  // Comparing at with the size first keeps the subtraction from wrapping.
  if (at > bytes.size() || bytes.size() - at < 2) damaged();
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
  return u16_at(bytes, at) | u16_at(bytes, at + 2) << 16;
}

std::uint64_t u64_at(std::string_view bytes, std::size_t at) {
  return u32_at(bytes, at) | std::uint64_t{u32_at(bytes, at + 4)} << 32;
}

}  // namespace velmo::excel
