// The PEM reader over any text: it ends (each item or error moves it on), and every item it
// returns, written again with encode(), reads back as the same item.
#include <cstdint>
#include <string>

#include "config/pem.h"
#include "fuzz/check.h"

namespace pem = korvan::config::pem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  size_t lines = 1;
  for (char c : in) lines += c == '\n';

  pem::Reader reader(in);
  for (size_t calls = 0;; ++calls) {
    KORVAN_FUZZ_CHECK(calls <= lines + 1);
    auto item = reader.next();
    if (!item) {
      KORVAN_FUZZ_CHECK(!item.error().message().empty());
      continue;
    }
    if (!*item) break;
    std::string again = pem::encode((*item)->label, (*item)->der);
    auto read = pem::read_all(again);
    KORVAN_FUZZ_CHECK(read.has_value());
    KORVAN_FUZZ_CHECK(read->size() == 1 && read->front() == **item);
  }

  auto all = pem::read_all(in);
  if (all) {
    std::string written;
    for (const auto& item : *all) written += pem::encode(item.label, item.der);
    auto back = pem::read_all(written);
    KORVAN_FUZZ_CHECK(back.has_value() && *back == *all);
  }
  return 0;
}
