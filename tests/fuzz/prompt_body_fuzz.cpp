// The JSON body of the prompt route, read as its handler reads it, and every
// value in it as a whole number: anything but a model or a refusal
// (ValidationError, or the reader's UnreadableJsonError) is a fault. A model
// read is written again, as the answer does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "tavlen_velmo/codec/number.hpp"
#include "tavlen_velmo/hintbook/models/hintrow.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  velmo::Json body;
  try {
    body = velmo::parse_json_text(text, 256);
  } catch (const velmo::UnreadableJsonError&) {
    return 0;
  }
  try {
    (void)tavlen_velmo::hintbook::models::hintrow::HintbookInfo::from_json(body).to_json().dump();
  } catch (const velmo::ValidationError&) {
  }
  if (body.is_structured()) {
    for (const auto& item : body) (void)tavlen_velmo::codec::whole_number(item);
  }
  (void)tavlen_velmo::codec::whole_number(body);
  return 0;
}
