// The development management server: scripted answers, recorded calls, TLS with the test
// certificates, and the standalone program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "build_config.h"
#include "dev_server/console.h"
#include "dev_server/dev_server.h"
#include "shell/session.h"
#include "quillmar.grpc.pb.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;

::grpc::Status register_on(const std::shared_ptr<::grpc::Channel>& channel, const quillmar::RegisterRequest& request,
                           quillmar::RegisterResponse& response) {
  quillmar::AgentService::Stub stub(channel);
  ::grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return stub.Register(&context, request, &response);
}

TEST(DevServerTest, RegistrationAnswersAreScripted) {
  auto server = DevServer::start().value();
  EXPECT_TRUE(server->url().starts_with("http://127.0.0.1:"));
  quillmar::RegisterRequest request;
  request.mutable_agent_info()->set_agent_id("agent-1");
  quillmar::RegisterResponse response;
  ASSERT_TRUE(register_on(server->channel(), request, response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_EQ(response.heartbeat_interval_seconds(), 30);
  EXPECT_EQ(response.agent_secret(), "dev-secret");

  server->refuse_registrations("Agent not found");
  ASSERT_TRUE(register_on(server->channel(), request, response).ok());
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.message(), "Agent not found");

  server->on_register([](const Received<quillmar::RegisterRequest>&) {
    return Reply<quillmar::RegisterResponse>{::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, "no"), {}};
  });
  auto status = register_on(server->channel(), request, response);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAUTHENTICATED);

  auto recorded = server->registrations();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].message.agent_info().agent_id(), "agent-1");
}

TEST(DevServerTest, HeartbeatAnswersCarryIntervalTimeAndRoots) {
  auto server = DevServer::start().value();
  quillmar::AgentService::Stub stub(server->channel());
  auto beat = [&](quillmar::HeartbeatResponse& response) {
    ::grpc::ClientContext context;
    quillmar::HeartbeatRequest request;
    request.set_agent_id("agent-1");
    return stub.Heartbeat(&context, request, &response);
  };
  quillmar::HeartbeatResponse response;
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(beat(response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_GE(response.server_time_ms(), before);

  quillmar::HeartbeatResponse scripted;
  scripted.set_success(true);
  scripted.set_heartbeat_interval_seconds(5);
  scripted.set_server_time_ms(1234);
  scripted.set_server_roots("PEM");
  scripted.set_server_roots_version("v2");
  server->set_heartbeat_answer(scripted);
  ASSERT_TRUE(beat(response).ok());
  EXPECT_EQ(response.SerializeAsString(), scripted.SerializeAsString());

  server->on_heartbeat([](const Received<quillmar::HeartbeatRequest>&) {
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, {}};
  });
  ASSERT_TRUE(beat(response).ok());
  EXPECT_EQ(response.server_time_ms(), 0);
  EXPECT_EQ(server->heartbeats().size(), 3u);
}

TEST(DevServerTest, CommandsGoDownTheStreamAndResultsAreRecorded) {
  auto server = DevServer::start().value();
  server->push_command(command("before"));  // kept until a stream opens
  quillmar::AgentService::Stub stub(server->channel());
  ::grpc::ClientContext context;
  context.AddMetadata("x-quillmar-agent-id", "agent-1");
  auto stream = stub.CommandStream(&context);
  quillmar::CommandRequest received;
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.command(), "before");
  ASSERT_TRUE(server->wait_until([&] { return server->open_command_streams() == 1; }));

  server->push_command(command("one"));
  server->push_command(command("two"));
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.command(), "one");
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.command(), "two");

  quillmar::CommandResult result;
  result.set_command_id(received.command_id());
  result.set_output("done");
  ASSERT_TRUE(stream->Write(result));
  ASSERT_TRUE(server->wait_until([&] { return server->results().size() == 1; }));
  auto results = server->results();
  EXPECT_EQ(results[0].message.output(), "done");
  EXPECT_EQ(results[0].call.header("x-quillmar-agent-id"), "agent-1");

  server->end_command_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "going away"));
  EXPECT_FALSE(stream->Read(&received));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "going away");
  // An ended call stops counting as open at once; its record says closed once the call is done.
  EXPECT_EQ(server->open_command_streams(), 0u);
  EXPECT_TRUE(server->wait_until([&] { return !server->command_streams()[0].open; }));
}

TEST(DevServerTest, RelaysFramesAndDisplayListsAreRecorded) {
  auto server = DevServer::start().value();
  quillmar::AgentService::Stub agent(server->channel());
  {
    ::grpc::ClientContext context;
    quillmar::FileUploadResult answer;
    auto upload = agent.UploadFile(&context, &answer);
    quillmar::FileRelayChunk chunk;
    chunk.set_transfer_id("t1");
    chunk.set_data("abc");
    ASSERT_TRUE(upload->Write(chunk));
    chunk.set_data("de");
    chunk.set_is_final(true);
    ASSERT_TRUE(upload->Write(chunk));
    upload->WritesDone();
    ASSERT_TRUE(upload->Finish().ok());
    EXPECT_TRUE(answer.success());
    EXPECT_EQ(answer.bytes_received(), 5);
    auto uploads = server->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].finished);
    EXPECT_EQ(uploads[0].chunks.size(), 2u);
  }
  {
    server->serve_download("t2", {"xy", "z"});
    ::grpc::ClientContext context;
    quillmar::FileDownloadRequest request;
    request.set_transfer_id("t2");
    auto download = agent.DownloadFile(&context, request);
    std::string data;
    quillmar::FileRelayChunk chunk;
    bool final_seen = false;
    while (download->Read(&chunk)) {
      data += chunk.data();
      final_seen = chunk.is_final();
    }
    EXPECT_TRUE(download->Finish().ok());
    EXPECT_EQ(data, "xyz");
    EXPECT_TRUE(final_seen);

    ::grpc::ClientContext unknown_context;
    request.set_transfer_id("nope");
    auto unknown = agent.DownloadFile(&unknown_context, request);
    EXPECT_FALSE(unknown->Read(&chunk));
    EXPECT_EQ(unknown->Finish().error_code(), ::grpc::StatusCode::NOT_FOUND);
  }
  quillmar::ScreenService::Stub screen(server->channel());
  {
    ::grpc::ClientContext context;
    google::protobuf::Empty empty;
    auto frames = screen.ScreenStream(&context, &empty);
    quillmar::ScreenFrame frame;
    frame.set_session_id("s1");
    frame.set_sequence(1);
    ASSERT_TRUE(frames->Write(frame));
    frames->WritesDone();
    EXPECT_TRUE(frames->Finish().ok());
    ASSERT_EQ(server->frames().size(), 1u);
    EXPECT_EQ(server->frames()[0].message.session_id(), "s1");
  }
  {
    ::grpc::ClientContext context;
    google::protobuf::Empty empty;
    quillmar::DisplayList list;
    list.set_session_id("s1");
    list.add_displays()->set_display_id("d1");
    EXPECT_TRUE(screen.ReportDisplays(&context, list, &empty).ok());
    ASSERT_EQ(server->display_lists().size(), 1u);
    EXPECT_EQ(server->display_lists()[0].message.displays(0).display_id(), "d1");
  }
}

// A P-256 key: its PEM and its DER SubjectPublicKeyInfo.
std::pair<std::string, std::string> p256_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::string spki(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return {pem, spki};
}

TEST(DevServerTest, TlsServerNamesTheClientCertificatePresented) {
  auto server = DevServer::start({.tls = true}).value();
  EXPECT_TRUE(server->url().starts_with("https://127.0.0.1:"));
  const TestPki& pki = *server->pki();
  quillmar::RegisterResponse response;

  ASSERT_TRUE(register_on(server->channel(), {}, response).ok());
  ASSERT_TRUE(register_on(server->channel({{pki.client_cert_pem, pki.client_key_pem}}), {}, response).ok());
  auto recorded = server->registrations();
  EXPECT_EQ(recorded[0].call.client_common_name, "");
  EXPECT_EQ(recorded[1].call.client_common_name, "korvan-shared-client");

  // The default answer issues a certificate for the computer's own key.
  auto [key_pem, spki] = p256_key();
  quillmar::RegisterRequest request;
  request.mutable_agent_info()->set_agent_id("agent-7");
  request.set_public_key(spki);
  ASSERT_TRUE(register_on(server->channel(), request, response).ok());
  ASSERT_FALSE(response.agent_certificate().empty());
  ASSERT_TRUE(register_on(server->channel({{response.agent_certificate(), key_pem}}), {}, response).ok());
  EXPECT_EQ(server->registrations().back().call.client_common_name, "agent-7");

  // A client that does not trust the CA gets nowhere.
  auto stranger = TestPki::generate(build::kTlsServerName).value();
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = stranger.ca_pem;
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(std::string(build::kTlsServerName));
  auto untrusting = ::grpc::CreateCustomChannel(server->address(), ::grpc::SslCredentials(ssl), args);
  EXPECT_EQ(register_on(untrusting, {}, response).error_code(), ::grpc::StatusCode::UNAVAILABLE);
}

TEST(DevServerTest, RequiredClientCertificateRefusesAConnectionWithout) {
  auto server = DevServer::start({.tls = true, .require_client_certificate = true}).value();
  const TestPki& pki = *server->pki();
  quillmar::RegisterResponse response;
  EXPECT_EQ(register_on(server->channel(), {}, response).error_code(), ::grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(register_on(server->channel({{pki.client_cert_pem, pki.client_key_pem}}), {}, response).ok());
}

// The standalone program, driven through its standard input and output.
class DevServerProgram {
 public:
  explicit DevServerProgram(std::vector<std::string> args) {
    auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "korvan-dev-server";
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<char*> argv;
    std::string path = program.string();
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~DevServerProgram() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdin_);
    close(stdout_);
  }

  // Reads output until a line matches `pattern`; the first capture group, or nullopt on time-out.
  std::optional<std::string> wait_for(const std::string& pattern, std::chrono::milliseconds timeout = 10s) {
    std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      size_t nl;
      while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        output_ += line + "\n";
        std::smatch m;
        if (std::regex_search(line, m, re)) return m.size() > 1 ? m[1].str() : line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  void type(const std::string& line) { ASSERT_EQ(write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }

  int stop() {
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string output_;
};

TEST(DevServerProgramTest, LogsCallsAndSendsTypedLinesAsCommands) {
  DevServerProgram program({"--heartbeat-interval", "7"});
  auto port = program.wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port) << program.output();
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + *port, ::grpc::InsecureChannelCredentials());

  quillmar::RegisterRequest request;
  request.mutable_agent_info()->set_agent_id("agent-9");
  request.mutable_agent_info()->set_hostname("mac-1");
  quillmar::RegisterResponse response;
  ASSERT_TRUE(register_on(channel, request, response).ok());
  EXPECT_EQ(response.heartbeat_interval_seconds(), 7);
  ASSERT_TRUE(program.wait_for("Registration from agent agent-9: host mac-1")) << program.output();

  quillmar::AgentService::Stub stub(channel);
  ::grpc::ClientContext context;
  context.AddMetadata("x-quillmar-agent-id", "agent-9");
  auto stream = stub.CommandStream(&context);
  ASSERT_TRUE(program.wait_for("Command stream opened by agent-9")) << program.output();
  program.type("echo hello\n");
  quillmar::CommandRequest command;
  ASSERT_TRUE(stream->Read(&command));
  EXPECT_EQ(command.command(), "echo hello");
  quillmar::CommandResult result;
  result.set_command_id(command.command_id());
  result.set_agent_id("agent-9");
  result.set_success(true);
  result.set_output("hello\n");
  ASSERT_TRUE(stream->Write(result));
  ASSERT_TRUE(program.wait_for("Result " + command.command_id() + " from agent-9: success=true exit_code=0"))
      << program.output();
  ASSERT_TRUE(program.wait_for("  \\| hello")) << program.output();
  context.TryCancel();
  stream->Finish();

  int status = program.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << program.output();
}

TEST(DevServerProgramTest, TlsProgramWritesItsCertificates) {
  char dir_template[] = "/tmp/korvan-dev-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::path dir = dir_template;
  DevServerProgram program({"--tls", "--cert-dir", dir.string()});
  auto port = program.wait_for(R"(listening on https://127\.0\.0\.1:(\d+))");
  ASSERT_TRUE(port) << program.output();
  for (const char* name : {"ca.pem", "server.pem", "server-key.pem", "client.pem", "client-key.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  EXPECT_EQ(std::filesystem::status(dir / "client-key.pem").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  program.stop();
  std::filesystem::remove_all(dir);
}

quillmar::CommandResult result_of(std::string output, bool success = true, std::string error = "") {
  quillmar::CommandResult r;
  r.set_command_id("cmd-1");
  r.set_agent_id("agent-9");
  r.set_success(success);
  r.set_exit_code(success ? 0 : 1);
  r.set_output(std::move(output));
  r.set_error(std::move(error));
  return r;
}

TEST(DevServerConsole, AResultShowsItsErrorAndEveryLineWhole) {
  using ::testing::ElementsAre;
  EXPECT_THAT(console::result_lines(result_of("", false, "Shell session t2 is already open")),
              ElementsAre("Result cmd-1 from agent-9: success=false exit_code=1, error: Shell session t2 is already open"));
  const std::string long_line(5000, 'x');
  auto r = result_of("one\r\ntwo\n" + long_line + "\n... [output truncated at 1 MiB]\n");
  r.set_error_output("warning\n");
  EXPECT_THAT(console::result_lines(r),
              ElementsAre("Result cmd-1 from agent-9: success=true exit_code=0", "  | one", "  | two", "  | " + long_line,
                          "  | ... [output truncated at 1 MiB]", "  ! warning"));
}

TEST(DevServerConsole, TerminalOutputIsShownAsText) {
  using ::testing::ElementsAre;
  shell::session::ShellOutput out{.session_id = "t1", .data = "\x1b[1;32mhi\x1b[0m there\r\n\x1b]0;title\x07$ "};
  EXPECT_THAT(console::result_lines(result_of("__QUILLMAR_SHELL_OUTPUT__|" + out.to_json())),
              ElementsAre("Terminal t1 | hi there", "Terminal t1 | $ "));
  shell::session::ShellOutput closed{.session_id = "t1", .closed = true, .exit_code = -1, .ended_by = "computer"};
  EXPECT_THAT(console::result_lines(result_of("__QUILLMAR_SHELL_OUTPUT__|" + closed.to_json())),
              ElementsAre("Terminal t1 closed: exit code -1, ended by computer"));
}

TEST(DevServerConsole, ConsoleLinesBecomeMarkers) {
  struct Case {
    std::string line;
    std::optional<std::vector<std::string>> commands;
  };
  const std::vector<Case> cases = {
      {"ls -l", std::vector<std::string>{"ls -l"}},
      {":open t1", std::vector<std::string>{"__QUILLMAR_SHELL_OPEN__|t1|bash|80|24"}},
      {":type t1 echo a b", std::vector<std::string>{"__QUILLMAR_SHELL_INPUT__|t1|echo a b\n"}},
      {":close t1", std::vector<std::string>{"__QUILLMAR_SHELL_CLOSE__|t1"}},
      {":screen s1", std::vector<std::string>{"__QUILLMAR_SCREEN_OPEN__|s1|0||1765000000123|Developer console"}},
      {":screen s1 control", std::vector<std::string>{"__QUILLMAR_SCREEN_OPEN__|s1|1||1765000000123|Developer console"}},
      {":keys s1 hi there", std::vector<std::string>{R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"text","text":"hi there"})"}},
      {":click s1 0.5 0.25",
       std::vector<std::string>{
           R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"pointer_move","pointerX":0.5,"pointerY":0.25,"button":"left"})",
           R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"pointer_down","pointerX":0.5,"pointerY":0.25,"button":"left"})",
           R"(__QUILLMAR_SCREEN_INPUT__|s1|{"type":"pointer_up","pointerX":0.5,"pointerY":0.25,"button":"left"})"}},
      {":unscreen s1", std::vector<std::string>{"__QUILLMAR_SCREEN_CLOSE__|s1"}},
      {":open", std::nullopt},
      {":screen s1 view", std::nullopt},
      {":click s1 2 0", std::nullopt},
      {":click s1 0.5", std::nullopt},
      {":nope x", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string complaint;
    EXPECT_EQ(console::commands_for(c.line, 1765000000123, complaint), c.commands) << c.line;
    EXPECT_EQ(complaint.empty(), c.commands.has_value()) << c.line;
  }
}

}  // namespace
}  // namespace korvan::testing
