// Host-window messages from outside: whatever a local process sends the service, and whatever a
// client reads back. A request or response that reads writes back, as one compact line, to a
// message that reads the same and writes the same bytes; reading never crashes, whatever the
// bytes.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "host_ui/protocol.h"

namespace {

namespace protocol = korvan::host_ui::protocol;

// `message` read from outside writes one line that reads back to the same message and the same
// bytes.
template <class Message, class Read, class Write>
void round_trip(const Message& message, Read read, Write write) {
  std::string line = write(message);
  KORVAN_FUZZ_CHECK(!line.empty() && line.back() == '\n');
  KORVAN_FUZZ_CHECK(line.find('\n') == line.size() - 1);
  auto again = read(line);
  KORVAN_FUZZ_CHECK(again.has_value());
  KORVAN_FUZZ_CHECK(*again == message);
  KORVAN_FUZZ_CHECK(write(*again) == line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  if (auto request = protocol::read_request(in)) {
    round_trip(*request, protocol::read_request, protocol::write_request);
  }
  if (auto response = protocol::read_response(in)) {
    round_trip(*response, protocol::read_response, protocol::write_response);
  }
  auto share = protocol::ShareInfo::from_text(in);
  if (share) {
    auto back = protocol::ShareInfo::from_text(share->pretty());
    KORVAN_FUZZ_CHECK(back.has_value() && *back == *share);
  }
  return 0;
}
