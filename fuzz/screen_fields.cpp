// The screen command field readers over any bytes: the OPEN fields, the PRIVACY fields, the
// owes-an-answer test of INPUT and the input event reader, whose quick path for the browser's
// plain form must read exactly what the JSON tree reader reads. None may fail other than with its
// documented refusal, and what they accept must hold together.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "base/json.h"
#include "screen/input.h"
#include "screen/manager.h"
#include "screen/opening.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  using namespace korvan::screen;

  auto open = opening::OpenRequest::parse(in);
  KORVAN_FUZZ_CHECK(open.has_value() == !(in.empty() || in.starts_with('|')));
  if (open) {
    KORVAN_FUZZ_CHECK(!open->session_id.empty());
    KORVAN_FUZZ_CHECK(in.starts_with(open->session_id));
    KORVAN_FUZZ_CHECK(open->session_id.find('|') == std::string::npos);
    if (open->requester) KORVAN_FUZZ_CHECK(open->requester->size() <= 4 * 64);
  }

  auto privacy = session::parse_privacy(in);
  if (privacy) KORVAN_FUZZ_CHECK(in == privacy->session_id + (privacy->blank ? "|1" : "|0") + (privacy->lock ? "|1" : "|0"));

  const std::string command = "__QUILLMAR_SCREEN_INPUT__|" + std::string(in);
  const bool owes = session::input_event_owes_an_answer(command);
  if (owes) KORVAN_FUZZ_CHECK(in.find("secure_attention") != std::string_view::npos);
  KORVAN_FUZZ_CHECK(!session::input_event_owes_an_answer(in) || in.starts_with("__QUILLMAR_SCREEN_INPUT__|"));

  auto event = input::read_input_event(in);
  auto doc = korvan::json::parse(in);
  auto by_tree = doc ? input::read_input_event(*doc, doc->root()) : korvan::Result<input::InputEvent>(std::unexpected(doc.error()));
  KORVAN_FUZZ_CHECK(event.has_value() == by_tree.has_value());
  if (event && by_tree) KORVAN_FUZZ_CHECK(*event == *by_tree);
  return 0;
}
