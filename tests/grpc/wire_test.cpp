// The protocol's bytes on the wire: what the server reads depends on them exactly.
#include <gtest/gtest.h>

#include <string>

#include "grpc/wire.h"
#include "quillmar.pb.h"

namespace korvan::grpc {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(WireTest, NegativeExitCodeIsATenByteVarint) {
  quillmar::CommandResult refusal;
  refusal.set_exit_code(-1);
  EXPECT_EQ(refusal.SerializeAsString(),
            bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(WireTest, DefaultValuedFieldsAreNotWritten) {
  quillmar::CommandResult ok;
  ok.set_command_id("c");
  ok.set_success(true);
  ok.set_exit_code(0);
  EXPECT_EQ(ok.SerializeAsString(), bytes({0x0A, 0x01, 'c', 0x18, 0x01}));

  quillmar::CommandResult refused;
  refused.set_success(false);
  refused.set_exit_code(-1);
  refused.set_started_at(7);
  refused.set_completed_at(7);
  std::string wire = refused.SerializeAsString();
  EXPECT_EQ(wire.find(static_cast<char>(0x18)), std::string::npos) << "no field 3 when false";
  EXPECT_EQ(wire.substr(11), bytes({0x38, 0x07, 0x40, 0x07}));
}

TEST(WireTest, OptionalStringIsWrittenWhenSetEvenIfEmpty) {
  quillmar::RegisterRequest request;
  EXPECT_EQ(request.SerializeAsString(), "");
  request.set_server_roots_version("");
  EXPECT_EQ(request.SerializeAsString(), bytes({0x32, 0x00}));

  quillmar::HeartbeatRequest heartbeat;
  heartbeat.set_server_roots_version("");
  EXPECT_EQ(heartbeat.SerializeAsString(), bytes({0x22, 0x00}));
  heartbeat.clear_server_roots_version();
  EXPECT_EQ(heartbeat.SerializeAsString(), "");
}

TEST(WireTest, RegisterResponseSkipsRetiredAndUnknownFields) {
  // success (1) = true, field 8 varint, field 9 text, field 10 fixed64, field 99 text,
  // agent_secret (6) = "s", server_roots_version (12) = "v".
  std::string wire = bytes({0x08, 0x01, 0x40, 0x05, 0x4A, 0x02, 'h', 'i', 0x51, 1, 2, 3, 4, 5, 6, 7, 8,
                            0x9A, 0x06, 0x01, 'x', 0x32, 0x01, 's', 0x62, 0x01, 'v'});
  quillmar::RegisterResponse response;
  ASSERT_TRUE(response.ParseFromString(wire));
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.agent_secret(), "s");
  EXPECT_EQ(response.server_roots_version(), "v");
  EXPECT_EQ(response.message(), "");
  EXPECT_EQ(response.heartbeat_interval_seconds(), 0);
}

TEST(WireTest, CommandRequestTimeLimitReadsSigned) {
  quillmar::CommandRequest absent;
  ASSERT_TRUE(absent.ParseFromString(bytes({0x0A, 0x01, 'a'})));
  EXPECT_EQ(absent.timeout_seconds(), 0);

  quillmar::CommandRequest negative;
  ASSERT_TRUE(negative.ParseFromString(
      bytes({0x18, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
  EXPECT_EQ(negative.timeout_seconds(), -5);
}

TEST(WireTest, MalformedIncomingMessagesFailToDecode) {
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"text that is not UTF-8", bytes({0x0A, 0x02, 0xC3, 0x28})},
      {"field number 0", bytes({0x00, 0x01})},
      {"length past the end", bytes({0x12, 0x05, 'a'})},
  };
  for (const auto& c : cases) {
    quillmar::CommandRequest request;
    EXPECT_FALSE(request.ParseFromString(c.wire)) << c.name;
  }
}

TEST(WireTest, KnownFieldWithTheWrongWireTypeIsMalformed) {
  // command_id (1) as a fixed32: protobuf itself keeps it as an unknown field.
  quillmar::CommandRequest request;
  ASSERT_TRUE(request.ParseFromString(bytes({0x0D, 0x01, 0x02, 0x03, 0x04})));
  auto checked = check_known_fields(request);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "malformed quillmar.CommandRequest: field command_id has the wrong wire type");

  // Nested: HeartbeatResponse has no nested messages, so use a RegisterRequest's AgentInfo.
  quillmar::RegisterRequest nested;
  ASSERT_TRUE(nested.ParseFromString(bytes({0x0A, 0x02, 0x10, 0x01})));  // hostname (2) as varint
  checked = check_known_fields(nested);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "malformed quillmar.AgentInfo: field hostname has the wrong wire type");

  // Unknown numbers are fine.
  quillmar::RegisterResponse response;
  ASSERT_TRUE(response.ParseFromString(bytes({0x40, 0x05, 0x08, 0x01})));
  EXPECT_TRUE(check_known_fields(response));
}

TEST(WireTest, AgentInfoAndFramesCarryTheirFixedValues) {
  quillmar::AgentInfo info;
  info.set_info_revision(1);
  info.set_spare_7("");
  info.set_spare_9("");
  EXPECT_EQ(info.SerializeAsString(), bytes({0x40, 0x01}));

  quillmar::ScreenFrame frame;
  frame.set_frame_format(1);
  frame.set_has_cursor(false);
  frame.set_cursor_x(0);
  frame.set_cursor_y(0);
  EXPECT_EQ(frame.SerializeAsString(), bytes({0x38, 0x01}));
}

TEST(WireTest, ScaleFactorZeroIsOmittedAndOneIsWritten) {
  quillmar::DisplayInfo display;
  display.set_scale_factor(0.0);
  EXPECT_EQ(display.SerializeAsString(), "");
  display.set_scale_factor(1.0);
  EXPECT_EQ(display.SerializeAsString(), bytes({0x41, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
}

TEST(WireTest, PerCoreUsageIsPacked) {
  quillmar::CpuMetrics cpu;
  cpu.add_per_core_usage(1.0f);
  cpu.add_per_core_usage(2.0f);
  EXPECT_EQ(cpu.SerializeAsString(), bytes({0x1A, 0x08, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}));
}

TEST(WireTest, WireTextMakesAnyBytesReadableByTheServer) {
  quillmar::CommandResult result;
  result.set_output(wire_text(bytes({'o', 'k', 0xFF, 0xC3, '!'})));
  quillmar::CommandResult read;
  ASSERT_TRUE(read.ParseFromString(result.SerializeAsString()));
  EXPECT_EQ(read.output(), "ok\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(wire_text("plain \xC3\xA9"), "plain \xC3\xA9");
}

}  // namespace
}  // namespace korvan::grpc
