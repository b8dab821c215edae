// Fuzzes the request line of velna-cli's script mode: any bytes give either a
// command and payload or an error text of the documented form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/request_line.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = velna::cli::parse_request_line(line);
  if (!request) {
    FUZZ_CHECK(request.error().starts_with("invalid request: "), "a refused line says why");
    return 0;
  }
  FUZZ_CHECK(request->second.raw || !request->second.value.is_discarded(), "an accepted line carries a payload");
  return 0;
}
