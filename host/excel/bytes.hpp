// Little-endian fields of the binary containers that workbooks come in (the
// compound file of .xls, the zip archive of .xlsx), each read only where it
// lies wholly inside the bytes at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmo::excel {

// Throws WorkbookError("The workbook is damaged").
[[noreturn]] void damaged();

// The little-endian integer at `at` of `bytes`; damaged() when it is not
// wholly inside.
std::uint32_t u16_at(std::string_view bytes, std::size_t at);
std::uint32_t u32_at(std::string_view bytes, std::size_t at);
std::uint64_t u64_at(std::string_view bytes, std::size_t at);

}  // namespace velmo::excel
