// A multipart body on any bytes, parsed as a form is: anything but a form or
// a refusal (422 for a malformed body, 413 for too many parts) is a fault. A
// refused body stays as sent; in a form, every part holds bytes of the body as
// sent, no more parts than a form may hold, and the body is empty exactly
// when a file took it over.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/errors.hpp"
#include "host/http/forms.hpp"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sent(reinterpret_cast<const char*>(data), size);
  std::string body(sent);
  velmo::http::Form form;
  try {
    form = velmo::http::forms::parse_multipart(body, "XyZ--b0und");
  } catch (const velmo::HttpError& refusal) {
    check(refusal.status() == 422 || refusal.status() == 413);
    check(body == sent);
    return 0;
  }
  check(form.fields.size() <= velmo::http::forms::kMaxFormFields);
  check(form.files.size() <= velmo::http::forms::kMaxFormFiles);
  for (const auto& [name, value] : form.fields) check(sent.find(value) != std::string_view::npos);
  for (const auto& [name, file] : form.files) {
    check(sent.find(file.content) != std::string_view::npos);
  }
  check(form.files.empty() ? body == sent : body.empty());
  return 0;
}
