#include "pass/relays.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "presence/presence.h"

namespace korvan::pass {

namespace {

class FileRelays final : public Relays {
 public:
  FileRelays(async::Executor ex, grpc::client::RelayOptions options, std::shared_ptr<presence::Presence> registry)
      : ex_(std::move(ex)), options_(std::move(options)), registry_(std::move(registry)) {}

  void start(RelayStart start) override {
    async::spawn(ex_, run(std::move(start), options_, registry_ ? registry_ : presence::global()));
  }

 private:
  static async::Task<void> run(RelayStart start, grpc::client::RelayOptions options,
                               std::shared_ptr<presence::Presence> registry) {
    const presence::Activity activity =
        start.kind == RelayKind::Download ? presence::Activity::copying_to : presence::Activity::copying_from;
    presence::Held held = registry->begin(activity, std::nullopt);
    grpc::client::RelayCall call{start.channel, start.agent_id, start.agent_secret};
    quillmar::CommandResult result;
    std::string_view failure_line;
    switch (start.kind) {
      case RelayKind::Upload:
        result = co_await grpc::client::relay_upload_file(std::move(call), options, start.command_id,
                                                          std::move(start.argument));
        failure_line = "Failed to send relay-upload result: {}";
        break;
      case RelayKind::Download: {
        auto written = co_await grpc::client::relay_download_file(std::move(call), options, std::move(start.argument));
        result = written ? grpc::client::relay_success(start.agent_id, start.command_id,
                                                       fmt::format("Wrote {} bytes", *written))
                         : grpc::client::relay_failure(start.agent_id, start.command_id, std::move(written.error()));
        failure_line = "Failed to send relay-download result: {}";
        break;
      }
      case RelayKind::VaultBackup:
        result = co_await grpc::client::relay_backup_file(std::move(call), options, start.command_id,
                                                          std::move(start.argument));
        failure_line = "Failed to send vault-backup result: {}";
        break;
    }
    if (!co_await start.results.send(std::move(result))) spdlog::error(fmt::runtime(failure_line), "channel closed");
    held.release();  // after the result was queued or dropped
  }

  async::Executor ex_;
  grpc::client::RelayOptions options_;
  std::shared_ptr<presence::Presence> registry_;
};

}  // namespace

std::shared_ptr<Relays> file_relays(async::Executor ex, grpc::client::RelayOptions options,
                                    std::shared_ptr<presence::Presence> registry) {
  return std::make_shared<FileRelays>(std::move(ex), std::move(options), std::move(registry));
}

}  // namespace korvan::pass
