#include "host/excel/code_page.hpp"

#include <array>
#include <cerrno>

#include "host/excel/reader.hpp"
#include "host/excel/xml_stream.hpp"

namespace velmo::excel {
namespace {

// iconv's name of a code page number as workbooks give it. Windows and DOS
// code pages go by "CP" and their number; the Macintosh ones by name.
std::string iconv_name(std::uint32_t number) {
  switch (number) {
    case 367:
      return "ASCII";
    case 10000:
    case 32768:  // Macintosh Roman, as Excel 5.0 for the Macintosh writes it
      return "MACINTOSH";
    case 10007:
      return "MAC-CYRILLIC";
    case 10029:
      return "MAC-CENTRALEUROPE";
    case 10079:
      return "MAC-IS";
    case 32769:  // Windows Latin 1, as older writers give it
      return "CP1252";
    default:
      return "CP" + std::to_string(number);
  }
}

constexpr std::uint32_t kUnicodeCodePage = 1200;  // of 16-bit texts, never of 8-bit ones

}  // namespace

CodePage::CodePage(std::uint32_t number)
    : converter_(number == kUnicodeCodePage ? reinterpret_cast<iconv_t>(-1)
                                            : iconv_open("UTF-8", iconv_name(number).c_str())) {
  if (converter_ == reinterpret_cast<iconv_t>(-1)) {
    throw WorkbookError("The workbook's texts are in code page " + std::to_string(number) +
                        ", which cannot be read");
  }
}

CodePage::~CodePage() { iconv_close(converter_); }

std::string CodePage::decode(std::string_view bytes, Budget& budget) {
  iconv(converter_, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  std::array<char, 4096> chunk{};
  // iconv's interface takes a pointer to non-const input that it never
  // writes through.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  const auto take = [&](char* out_at) {
    const auto made = static_cast<std::size_t>(out_at - chunk.data());
    budget.text(made);
    out.append(chunk.data(), made);
  };
  while (in_left > 0) {
    char* out_at = chunk.data();
    std::size_t out_left = chunk.size();
    const std::size_t done = iconv(converter_, &in, &in_left, &out_at, &out_left);
    const int error = errno;
    take(out_at);
    if (done == static_cast<std::size_t>(-1) && error != E2BIG) {
      // EILSEQ, or EINVAL for the first byte of a pair that the text ends in.
      budget.text(3);
      append_utf8(0xFFFD, out);
      ++in;
      --in_left;
      iconv(converter_, nullptr, nullptr, nullptr, nullptr);
    }
  }
  char* out_at = chunk.data();
  std::size_t out_left = chunk.size();
  iconv(converter_, nullptr, nullptr, &out_at, &out_left);
  take(out_at);
  return out;
}

}  // namespace velmo::excel
