#include "screen/ipc.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "base/text.h"
#include "layout/layout.h"

namespace korvan::screen::ipc {

namespace {

constexpr std::array<std::string_view, 8> kAgentTags = {"describe_session", "describe_displays", "start_capture",
                                                        "input",            "request_keyframe",  "set_display",
                                                        "stop_capture",     "shutdown"};
constexpr std::array<std::string_view, 6> kHelperTags = {"session_info",  "displays",      "frame",
                                                         "desktop_state", "picture_state", "error"};

// ---- Writing ----

json::Value tagged(std::string_view tag) {
  json::Value v = json::Value::object();
  v["type"] = tag;
  return v;
}

json::Value to_json(const DisplayDescriptor& d) {
  json::Value v = json::Value::object();
  v["displayId"] = d.display_id;
  v["name"] = d.name;
  v["width"] = d.width;
  v["height"] = d.height;
  v["x"] = d.x;
  v["y"] = d.y;
  v["isPrimary"] = d.is_primary;
  // The writer puts null for a value that is not finite; the reader then refuses it.
  v["scaleFactor"] = d.scale_factor;
  return v;
}

json::Value to_json(const AgentToHelper& message) {
  json::Value v = tagged(kAgentTags[message.index()]);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, to_helper::StartCapture>) {
          v["session_id"] = m.session_id;
          v["display_id"] = m.display_id;
        } else if constexpr (std::is_same_v<M, to_helper::Input>) {
          v["event"] = input::to_json(m.event);
          v["display"] = input::to_json(m.display);
        } else if constexpr (std::is_same_v<M, to_helper::SetDisplay>) {
          v["display_id"] = m.display_id;
        } else if constexpr (std::is_same_v<M, to_helper::StopCapture>) {
          v["session_id"] = m.session_id;
        }
      },
      message);
  return v;
}

json::Value to_json(const HelperToAgent& message) {
  json::Value v = tagged(kHelperTags[message.index()]);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, to_agent::SessionInfo>) {
          v["session_id"] = m.session_id;
          v["interactive"] = m.interactive;
          v["agent_version"] = m.agent_version;
        } else if constexpr (std::is_same_v<M, to_agent::Displays>) {
          json::Value list = json::Value::array();
          for (const auto& d : m.displays) list.push_back(to_json(d));
          v["displays"] = std::move(list);
          v["secure_desktop_active"] = m.secure_desktop_active;
        } else if constexpr (std::is_same_v<M, to_agent::Frame>) {
          v["session_id"] = m.session_id;
          v["display_id"] = m.display_id;
          v["sequence"] = m.sequence;
          v["width"] = m.width;
          v["height"] = m.height;
          v["codec"] = m.codec;
          v["keyframe"] = m.keyframe;
          json::Value damage = json::Value::array();
          for (const auto& r : m.damage) damage.push_back(json::Value::array({r[0], r[1], r[2], r[3]}));
          v["damage"] = std::move(damage);
          v["cursor"] = m.cursor ? json::Value::array({m.cursor->first, m.cursor->second}) : json::Value();
          v["payload_len"] = m.payload_len;
        } else if constexpr (std::is_same_v<M, to_agent::DesktopState>) {
          v["desktop"] = m.desktop;
          v["has_input"] = m.has_input;
        } else if constexpr (std::is_same_v<M, to_agent::PictureState>) {
          v["live"] = m.live;
        } else if constexpr (std::is_same_v<M, to_agent::Error>) {
          v["message"] = m.message;
        }
      },
      message);
  return v;
}

Result<std::string> dump(const json::Value& v) {
  try {
    return v.dump(-1, ' ', false, json::Value::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("failed to serialise IPC message"));
  }
}

Result<std::string> with_prefix(Result<std::string> body) {
  if (!body) return body;
  if (body->size() > kMaxMessageBytes) {
    return failf("IPC message of {} bytes exceeds the {} byte limit", body->size(), kMaxMessageBytes);
  }
  const auto n = static_cast<uint32_t>(body->size());
  std::string out;
  out.reserve(body->size() + 4);
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(*body);
  return out;
}

// ---- Reading ----

// The fields of one message or display record, from an object (keys by name) or from the array
// form (values by position after the tag).
class Fields {
 public:
  // Object form.
  Fields(const json::Document& doc, const json::Value& object) : doc_(doc), value_(object), array_(false) {}
  // Array form: `value` holds `first` items before the fields (the tag), then `count` fields.
  Fields(const json::Document& doc, const json::Value& array, size_t first, size_t count)
      : doc_(doc), value_(array), array_(true), next_(first) {
    if (array.size() != first + count) {
      record(Error(fmt::format("invalid length {}, expected {} elements in sequence", array.size(), first + count)));
    }
  }

  // The field's value; nullptr (an error recorded) when missing or repeated. With
  // `may_be_absent`, a missing key is nullptr without an error.
  const json::Value* raw(std::string_view key, bool may_be_absent = false) {
    if (error_) return nullptr;
    if (array_) {
      if (next_ >= value_.size()) return nullptr;
      return &value_[next_++];
    }
    if (const auto* dups = doc_.duplicates_of(value_); dups && dups->count(std::string(key))) {
      record(Error(fmt::format("duplicate field `{}`", key)));
      return nullptr;
    }
    auto it = value_.find(std::string(key));
    if (it == value_.end()) {
      if (!may_be_absent) record(Error(fmt::format("missing field `{}`", key)));
      return nullptr;
    }
    return &*it;
  }

  template <class T>
  T get(std::string_view key) {
    const json::Value* v = raw(key);
    if (v == nullptr) return T{};
    auto r = json::convert<T>(*v);
    if (!r) {
      record(std::move(r.error()));
      return T{};
    }
    return std::move(*r);
  }

  template <size_t N>
  std::array<int32_t, N> tuple(const json::Value& v) {
    std::array<int32_t, N> out{};
    auto r = json::convert<std::vector<int32_t>>(v);
    if (!r) {
      record(std::move(r.error()));
    } else if (r->size() != N) {
      record(Error(fmt::format("invalid length {}, expected a tuple of size {}", r->size(), N)));
    } else {
      std::copy(r->begin(), r->end(), out.begin());
    }
    return out;
  }

  void record(Error e) {
    if (!error_) error_ = std::move(e);
  }
  bool ok() const { return !error_; }
  Status finish() {
    if (error_) return std::unexpected(*error_);
    return {};
  }
  const json::Document& doc() const { return doc_; }

 private:
  const json::Document& doc_;
  const json::Value& value_;
  bool array_;
  size_t next_ = 0;
  std::optional<Error> error_;
};

Result<DisplayDescriptor> read_display(const json::Document& doc, const json::Value& v) {
  std::optional<Fields> f;
  if (v.is_object()) {
    f.emplace(doc, v);
  } else if (v.is_array()) {
    f.emplace(doc, v, 0, 8);
  } else {
    return fail(json::invalid_type(v, "struct DisplayDescriptor"));
  }
  DisplayDescriptor d;
  d.display_id = f->get<std::string>("displayId");
  d.name = f->get<std::string>("name");
  d.width = f->get<int32_t>("width");
  d.height = f->get<int32_t>("height");
  d.x = f->get<int32_t>("x");
  d.y = f->get<int32_t>("y");
  d.is_primary = f->get<bool>("isPrimary");
  d.scale_factor = f->get<double>("scaleFactor");
  KORVAN_TRY_STATUS(f->finish());
  return d;
}

template <class Out>
void read_nested(Fields& f, const json::Value* v, Result<Out> (*reader)(const json::Document&, const json::Value&),
                 Out& into) {
  if (v == nullptr) return;
  auto r = reader(f.doc(), *v);
  if (!r) {
    f.record(std::move(r.error()));
  } else {
    into = std::move(*r);
  }
}

Result<AgentToHelper> read_agent(size_t tag, Fields& f) {
  AgentToHelper out;
  switch (tag) {
    case 0: out = to_helper::DescribeSession{}; break;
    case 1: out = to_helper::DescribeDisplays{}; break;
    case 2: {
      to_helper::StartCapture m;
      m.session_id = f.get<std::string>("session_id");
      m.display_id = f.get<std::string>("display_id");
      out = std::move(m);
      break;
    }
    case 3: {
      to_helper::Input m;
      const json::Value* event = f.raw("event");
      read_nested<input::InputEvent>(f, event, &input::read_input_event, m.event);
      const json::Value* display = f.raw("display");
      read_nested<input::DisplayGeometry>(f, display, &input::read_display_geometry, m.display);
      out = std::move(m);
      break;
    }
    case 4: out = to_helper::RequestKeyframe{}; break;
    case 5: out = to_helper::SetDisplay{f.get<std::string>("display_id")}; break;
    case 6: out = to_helper::StopCapture{f.get<std::string>("session_id")}; break;
    default: out = to_helper::Shutdown{}; break;
  }
  KORVAN_TRY_STATUS(f.finish());
  return out;
}

Result<HelperToAgent> read_helper(size_t tag, Fields& f) {
  HelperToAgent out;
  switch (tag) {
    case 0: {
      to_agent::SessionInfo m;
      m.session_id = f.get<uint32_t>("session_id");
      m.interactive = f.get<bool>("interactive");
      m.agent_version = f.get<std::string>("agent_version");
      out = std::move(m);
      break;
    }
    case 1: {
      to_agent::Displays m;
      if (const json::Value* list = f.raw("displays")) {
        if (!list->is_array()) {
          f.record(json::invalid_type(*list, "a sequence"));
        } else {
          for (const auto& item : *list) {
            auto d = read_display(f.doc(), item);
            if (!d) {
              f.record(std::move(d.error()));
              break;
            }
            m.displays.push_back(std::move(*d));
          }
        }
      }
      m.secure_desktop_active = f.get<bool>("secure_desktop_active");
      out = std::move(m);
      break;
    }
    case 2: {
      to_agent::Frame m;
      m.session_id = f.get<std::string>("session_id");
      m.display_id = f.get<std::string>("display_id");
      m.sequence = f.get<uint64_t>("sequence");
      m.width = f.get<int32_t>("width");
      m.height = f.get<int32_t>("height");
      m.codec = f.get<int32_t>("codec");
      m.keyframe = f.get<bool>("keyframe");
      if (const json::Value* damage = f.raw("damage")) {
        if (!damage->is_array()) {
          f.record(json::invalid_type(*damage, "a sequence"));
        } else {
          for (const auto& r : *damage) {
            if (!f.ok()) break;
            m.damage.push_back(f.tuple<4>(r));
          }
        }
      }
      const json::Value* cursor = f.raw("cursor", /*may_be_absent=*/true);
      if (cursor != nullptr && !cursor->is_null()) {
        auto c = f.tuple<2>(*cursor);
        m.cursor = std::make_pair(c[0], c[1]);
      }
      m.payload_len = f.get<uint64_t>("payload_len");
      out = std::move(m);
      break;
    }
    case 3: {
      to_agent::DesktopState m;
      m.desktop = f.get<std::string>("desktop");
      m.has_input = f.get<bool>("has_input");
      out = std::move(m);
      break;
    }
    case 4: out = to_agent::PictureState{f.get<bool>("live")}; break;
    default: out = to_agent::Error{f.get<std::string>("message")}; break;
  }
  KORVAN_TRY_STATUS(f.finish());
  return out;
}

// The number of fields of each message, for the array form.
constexpr std::array<size_t, 8> kAgentFieldCounts = {0, 0, 2, 2, 0, 1, 1, 0};
constexpr std::array<size_t, 6> kHelperFieldCounts = {3, 2, 10, 2, 1, 1};

template <class T, size_t N>
Result<T> decode_set(std::string_view body, const std::array<std::string_view, N>& tags,
                     const std::array<size_t, N>& counts, Result<T> (*read)(size_t, Fields&)) {
  auto parsed = [&]() -> Result<T> {
    KORVAN_TRY(json::Document doc, json::parse(body));
    const json::Value& root = doc.root();
    if (root.is_object()) {
      if (const auto* dups = doc.duplicates_of(root); dups && dups->count("type")) {
        return fail("duplicate field `type`");
      }
      auto it = root.find("type");
      if (it == root.end()) return fail("missing field `type`");
      KORVAN_TRY(size_t tag, json::variant_index(*it, tags));
      // A message without fields ignores every other key.
      if (counts[tag] == 0) {
        json::Value empty = json::Value::object();
        Fields f(doc, empty);
        return read(tag, f);
      }
      Fields f(doc, root);
      return read(tag, f);
    }
    if (root.is_array()) {
      if (root.empty()) return fail("invalid length 0, expected a tagged sequence");
      KORVAN_TRY(size_t tag, json::variant_index(root[0], tags));
      Fields f(doc, root, 1, counts[tag]);
      return read(tag, f);
    }
    return fail(json::invalid_type(root, "internally tagged enum"));
  }();
  if (!parsed) return fail(std::move(parsed.error()).context("failed to parse IPC message"));
  return parsed;
}

// ---- Debug form ----

std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == std::trunc(v) && std::fabs(v) < 1e16) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string debug_bool(bool b) { return b ? "true" : "false"; }

// ---- Socket I/O ----

Error io_error(const asio::system_error& e) {
  if (e.code() == asio::error::eof) return Error("end of stream");
  return Error(e.code().message());
}

// Bodies and payloads up to this size are read, written and allocated where they arrive; larger
// ones on the blocking pool. A message of megabytes holds the JSON reader and writer (and the
// allocator, which maps memory for it) long enough to stall every other task on the io thread;
// the small ones, nearly all, are not worth the hop.
constexpr size_t kInlineBytes = 64 * 1024;

// The bytes of text a message carries: near enough what writing it costs.
size_t text_bytes(const AgentToHelper& message) {
  return std::visit(
      [](const auto& m) -> size_t {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, to_helper::StartCapture>) {
          return m.session_id.size() + m.display_id.size();
        } else if constexpr (std::is_same_v<M, to_helper::Input>) {
          return m.event.event_type.size() + m.event.button.size() + m.event.key_code.size() + m.event.text.size();
        } else if constexpr (std::is_same_v<M, to_helper::SetDisplay>) {
          return m.display_id.size();
        } else if constexpr (std::is_same_v<M, to_helper::StopCapture>) {
          return m.session_id.size();
        } else {
          return 0;
        }
      },
      message);
}

Result<std::string> encode_all(std::span<const AgentToHelper> messages) {
  std::string bytes;
  for (const AgentToHelper& message : messages) {
    KORVAN_TRY(std::string one, encode(message));
    bytes += one;
  }
  return bytes;
}

size_t text_bytes(std::span<const AgentToHelper> messages) {
  size_t n = 0;
  for (const AgentToHelper& message : messages) n += text_bytes(message);
  return n;
}

// The messages' bytes, written on the blocking pool when they carry much text. The job owns the
// messages: a cancelled send leaves it running.
async::Task<Result<std::string>> encode_where_fit(std::vector<AgentToHelper> messages) {
  if (text_bytes(messages) <= kInlineBytes) co_return encode_all(messages);
  auto write = [own = std::move(messages)] { return encode_all(own); };
  co_return co_await async::blocking(std::move(write));
}

// `n` bytes to read into, made on the blocking pool when they are many.
async::Task<std::string> room_for(size_t n) {
  if (n <= kInlineBytes) co_return std::string(n, '\0');
  auto make = [n] { return std::string(n, '\0'); };
  co_return co_await async::blocking(std::move(make));
}

// One body into a message, parsed on the blocking pool when it is large.
template <class T>
async::Task<Result<T>> decode_where_fit(std::string body) {
  if (body.size() <= kInlineBytes) co_return decode<T>(body);
  auto parse = [body = std::move(body)] { return decode<T>(body); };
  co_return co_await async::blocking(std::move(parse));
}

}  // namespace

std::filesystem::path socket_path() {
  if (const char* dir = std::getenv("QUILLMAR_RUNTIME_DIR")) return std::filesystem::path(dir) / kSocketName;
  return layout::Layout::current().runtime_dir() / kSocketName;
}

DisplayDescriptor DisplayDescriptor::from(const capture::DisplayInfo& info) {
  return DisplayDescriptor{info.display_id, info.name, info.width, info.height,
                           info.x,          info.y,    info.is_primary, info.scale_factor};
}

capture::DisplayInfo DisplayDescriptor::info() const {
  capture::DisplayInfo d;
  d.display_id = display_id;
  d.name = name;
  d.width = width;
  d.height = height;
  d.x = x;
  d.y = y;
  d.is_primary = is_primary;
  d.scale_factor = scale_factor;
  return d;
}

Result<std::string> body(const AgentToHelper& message) { return dump(to_json(message)); }
Result<std::string> body(const HelperToAgent& message) { return dump(to_json(message)); }
Result<std::string> encode(const AgentToHelper& message) { return with_prefix(body(message)); }
Result<std::string> encode(const HelperToAgent& message) { return with_prefix(body(message)); }

Result<uint32_t> decode_length(std::span<const uint8_t, 4> p) {
  const uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  if (n == 0) return fail("IPC message length is zero");
  if (n > kMaxMessageBytes) return failf("IPC message length {} exceeds the {} byte limit", n, kMaxMessageBytes);
  return n;
}

template <>
Result<AgentToHelper> decode<AgentToHelper>(std::string_view body) {
  return decode_set<AgentToHelper>(body, kAgentTags, kAgentFieldCounts, &read_agent);
}

template <>
Result<HelperToAgent> decode<HelperToAgent>(std::string_view body) {
  return decode_set<HelperToAgent>(body, kHelperTags, kHelperFieldCounts, &read_helper);
}

std::string debug(const DisplayDescriptor& d) {
  return fmt::format(
      "DisplayDescriptor {{ display_id: {}, name: {}, width: {}, height: {}, x: {}, y: {}, is_primary: {}, "
      "scale_factor: {} }}",
      text::debug_quoted(d.display_id), text::debug_quoted(d.name), d.width, d.height, d.x, d.y,
      debug_bool(d.is_primary), debug_float(d.scale_factor));
}

std::string debug(const HelperToAgent& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, to_agent::SessionInfo>) {
          return fmt::format("SessionInfo {{ session_id: {}, interactive: {}, agent_version: {} }}", m.session_id,
                             debug_bool(m.interactive), text::debug_quoted(m.agent_version));
        } else if constexpr (std::is_same_v<M, to_agent::Displays>) {
          std::vector<std::string> items;
          for (const auto& d : m.displays) items.push_back(debug(d));
          return fmt::format("Displays {{ displays: [{}], secure_desktop_active: {} }}", fmt::join(items, ", "),
                             debug_bool(m.secure_desktop_active));
        } else if constexpr (std::is_same_v<M, to_agent::Frame>) {
          std::vector<std::string> damage;
          for (const auto& r : m.damage) damage.push_back(fmt::format("({}, {}, {}, {})", r[0], r[1], r[2], r[3]));
          const std::string cursor =
              m.cursor ? fmt::format("Some(({}, {}))", m.cursor->first, m.cursor->second) : std::string("None");
          return fmt::format(
              "Frame {{ session_id: {}, display_id: {}, sequence: {}, width: {}, height: {}, codec: {}, keyframe: {}, "
              "damage: [{}], cursor: {}, payload_len: {} }}",
              text::debug_quoted(m.session_id), text::debug_quoted(m.display_id), m.sequence, m.width, m.height,
              m.codec, debug_bool(m.keyframe), fmt::join(damage, ", "), cursor, m.payload_len);
        } else if constexpr (std::is_same_v<M, to_agent::DesktopState>) {
          return fmt::format("DesktopState {{ desktop: {}, has_input: {} }}", text::debug_quoted(m.desktop),
                             debug_bool(m.has_input));
        } else if constexpr (std::is_same_v<M, to_agent::PictureState>) {
          return fmt::format("PictureState {{ live: {} }}", debug_bool(m.live));
        } else {
          return fmt::format("Error {{ message: {} }}", text::debug_quoted(m.message));
        }
      },
      message);
}

to_agent::Frame frame_message(const capture::CapturedFrame& frame, std::string session_id, std::string display_id,
                              uint64_t sequence, int32_t codec) {
  auto clamp = [](uint32_t v) {
    return static_cast<int32_t>(std::min<uint32_t>(v, std::numeric_limits<int32_t>::max()));
  };
  to_agent::Frame m;
  m.session_id = std::move(session_id);
  m.display_id = std::move(display_id);
  m.sequence = sequence;
  m.width = clamp(frame.width);
  m.height = clamp(frame.height);
  m.codec = codec;
  m.keyframe = frame.keyframe;
  for (const auto& r : frame.damage) m.damage.push_back({clamp(r.x), clamp(r.y), clamp(r.width), clamp(r.height)});
  m.cursor = frame.cursor;
  m.payload_len = frame.payload.size();
  return m;
}

capture::CapturedFrame captured_frame(const to_agent::Frame& m, std::string payload) {
  auto clamp = [](int32_t v) { return static_cast<uint32_t>(std::max<int32_t>(v, 0)); };
  capture::CapturedFrame f;
  for (const auto& r : m.damage) f.damage.push_back({clamp(r[0]), clamp(r[1]), clamp(r[2]), clamp(r[3])});
  f.payload = std::move(payload);
  f.cursor = m.cursor;
  f.width = clamp(m.width);
  f.height = clamp(m.height);
  f.keyframe = m.keyframe;
  return f;
}

// ---- Channel ----

async::Task<Status> Channel::write_all(std::string_view bytes, std::string_view failure) {
  try {
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(io_error(e).context(std::string(failure)));
  }
  co_return Status{};
}

async::Task<Status> Channel::send(const AgentToHelper& message) {
  if (text_bytes(message) <= kInlineBytes) {
    KORVAN_CO_TRY(std::string bytes, encode(message));
    co_return co_await write_all(bytes, "failed to send to the other end of the helper channel");
  }
  std::vector<AgentToHelper> one{message};
  co_return co_await send(std::move(one));
}

async::Task<Status> Channel::send(std::vector<AgentToHelper> messages) {
  KORVAN_CO_TRY(std::string bytes, co_await encode_where_fit(std::move(messages)));
  co_return co_await write_all(bytes, "failed to send to the other end of the helper channel");
}

async::Task<Status> Channel::send(const HelperToAgent& message) {
  KORVAN_CO_TRY(std::string bytes, encode(message));
  co_return co_await write_all(bytes, "failed to send to the other end of the helper channel");
}

async::Task<Status> Channel::send_with_payload(const HelperToAgent& message, std::string_view payload) {
  KORVAN_CO_TRY(std::string bytes, encode(message));
  KORVAN_CO_TRY_STATUS(co_await write_all(bytes, "failed to send a frame header"));
  if (payload.empty()) co_return Status{};
  co_return co_await write_all(payload, "failed to send a frame payload");
}

async::Task<Result<std::string>> Channel::read_body() {
  std::array<uint8_t, 4> prefix{};
  try {
    co_await asio::async_read(socket_, asio::buffer(prefix), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(io_error(e).context("the helper channel closed"));
  }
  KORVAN_CO_TRY(uint32_t n, decode_length(std::span<const uint8_t, 4>(prefix)));
  std::string body = co_await room_for(n);
  try {
    co_await asio::async_read(socket_, asio::buffer(body.data(), body.size()), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(io_error(e).context("the helper channel closed mid-message"));
  }
  co_return body;
}

async::Task<Result<std::string>> Channel::read_payload(uint64_t length) {
  if (length > kMaxMessageBytes) {
    co_return failf("announced a {} byte payload, beyond the {} byte limit", length, kMaxMessageBytes);
  }
  if (length == 0) co_return std::string();
  std::string payload = co_await room_for(static_cast<size_t>(length));
  try {
    co_await asio::async_read(socket_, asio::buffer(payload.data(), payload.size()), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(io_error(e).context("the helper channel closed mid-payload"));
  }
  co_return payload;
}

template <>
async::Task<Result<Incoming<AgentToHelper>>> Channel::next_message<AgentToHelper>() {
  KORVAN_CO_TRY(std::string text, co_await read_body());
  KORVAN_CO_TRY(AgentToHelper message, co_await decode_where_fit<AgentToHelper>(std::move(text)));
  co_return Incoming<AgentToHelper>{std::move(message), std::nullopt};
}

template <>
async::Task<Result<Incoming<HelperToAgent>>> Channel::next_message<HelperToAgent>() {
  KORVAN_CO_TRY(std::string text, co_await read_body());
  KORVAN_CO_TRY(HelperToAgent message, co_await decode_where_fit<HelperToAgent>(std::move(text)));
  std::optional<std::string> payload;
  if (const auto* frame = std::get_if<to_agent::Frame>(&message)) {
    KORVAN_CO_TRY(std::string bytes, co_await read_payload(frame->payload_len));
    payload = std::move(bytes);
  }
  co_return Incoming<HelperToAgent>{std::move(message), std::move(payload)};
}

Result<std::pair<Channel, Channel>> Channel::split(Channel whole) {
  const int fd = ::dup(whole.socket_.native_handle());
  if (fd < 0) return fail(errno_error("could not split the helper connection"));
  Socket writer(whole.socket_.get_executor());
  asio::error_code ec;
  writer.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(Error(ec.message()).context("could not split the helper connection"));
  }
  return std::make_pair(std::move(whole), Channel(std::move(writer)));
}

}  // namespace korvan::screen::ipc
