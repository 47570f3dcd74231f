// The file relays of the server link: the upload relay (a local file streamed to UploadFile),
// the download relay (DownloadFile written to a local path) and the sealed vault backup (a file
// sealed for an RSA public key, then streamed to UploadFile like an upload).
//
//   RelayCall call{channel, agent_id, agent_secret};
//   CommandResult r = co_await relay_upload_file(call, options, command_id, "t1|/srv/report.pdf");
//
// Each relay runs once and never retries; every failure comes back as a failure result (exit
// code 1, the text in error_output and error). Before a relay starts, the command stream's gate
// has refused paths with ".." and paths touching the agent's own files; the relays look again
// at what they actually opened (its /proc/self/fd name), so that a path swapped for a link
// after the gate cannot reach those files.
//
// A download opens the destination's folder once, checks that handle's real name, and does all
// the rest relative to it (openat, unlinkat, renameat): a folder swapped for a link while the
// download runs changes nothing it touches. It writes "{destination}.korvan-part", created
// afresh (O_EXCL, O_NOFOLLOW, mode 0600 while it is written; a regular file left at that name by
// an earlier download is replaced, a link there is refused), and renames it over the destination
// only once the whole stream was written and synced, with the mode of a new file (0666 under the
// umask). A failed download leaves nothing at the destination and removes its temporary file
// (except when the final rename fails, which leaves it for inspection). A second download to a
// destination that one is writing now is refused.
//
// The server gets `silence` to take or send each chunk; a server that falls silent for longer
// ends the relay with a failure, so a stalled call does not hold its task and its entry in the
// presence registry forever.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/task.h"
#include "base/clock.h"
#include "quillmar.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace korvan::grpc::call {
template <class Resp>
class Reader;
}  // namespace korvan::grpc::call

namespace korvan::grpc::client {

inline constexpr size_t kUploadChunkBytes = 1024 * 1024;
inline constexpr size_t kRelayChunkQueue = 4;
inline constexpr std::string_view kTemporarySuffix = ".korvan-part";
inline constexpr uint32_t kVaultSegmentBytes = 1024 * 1024;
inline constexpr std::chrono::seconds kRelaySilence{300};
// Chunks of a download read ahead while earlier ones are written (each at most 4 MiB, the
// largest message the client takes).
inline constexpr size_t kDownloadQueue = 2;
// Messages the download's call receives ahead of the relay (call::Options::read_ahead), and the
// bytes they may hold (read_ahead_bytes): room for that many chunks of a MiB, so that the
// completion queue's thread goes on taking chunks off the connection while the relay parses and
// hands on earlier ones, instead of stopping after each until the relay has taken it.
inline constexpr size_t kDownloadReadAhead = 4;
inline constexpr size_t kDownloadReadAheadBytes = 4 * 1024 * 1024;
// How long a writer job waits on its pool thread for the next chunk before it gives the thread
// back: chunks that arrive at network speed then cost no hand-off between threads each, and a
// stalled network holds a pool thread no longer than this.
inline constexpr std::chrono::milliseconds kDownloadWriterLinger{20};
// A download asks the disk to make its file lasting after every this many bytes written, besides
// the sync at its end, so that the disk works off its cache while the network goes on.
inline constexpr size_t kDownloadFlushBytes = 64 * 1024 * 1024;

// The connection a relay calls the server on.
struct RelayCall {
  std::shared_ptr<::grpc::Channel> channel;
  std::string agent_id;
  std::optional<std::string> agent_secret;
};

struct RelayOptions {
  // The agent's own files and folders, checked again against the file a relay opened.
  std::vector<std::filesystem::path> protected_paths;
  // Measures the server's silence.
  Clock* clock = &real_clock();
  std::chrono::nanoseconds silence = kRelaySilence;
};

// The relays' results: success with `output`, or failure with `error`.
quillmar::CommandResult relay_success(std::string_view agent_id, std::string_view command_id, std::string output);
quillmar::CommandResult relay_failure(std::string_view agent_id, std::string_view command_id, std::string error);

// The upload relay for the argument text "{transfer id}|{path}" (the path is everything after
// the first "|"). Success: "Uploaded {} bytes" with the server's count.
async::Task<quillmar::CommandResult> relay_upload_file(RelayCall call, RelayOptions options, std::string command_id,
                                                       std::string argument);

// The download relay for "{transfer id}|{destination}": the number of bytes written, or the
// failure text.
async::Task<std::expected<uint64_t, std::string>> relay_download_file(RelayCall call, RelayOptions options,
                                                                      std::string argument);

// Writes the answer stream of an open DownloadFile call to `destination` through its temporary
// file: the number of bytes written, or the failure text.
async::Task<std::expected<uint64_t, std::string>> do_relay_download(call::Reader<quillmar::FileRelayChunk>& stream,
                                                                    std::string destination,
                                                                    const RelayOptions& options);

// The vault backup for "{transfer id}|{path}|{public key}". Success: "Backed up {} encrypted
// bytes" with the server's count.
async::Task<quillmar::CommandResult> relay_backup_file(RelayCall call, RelayOptions options, std::string command_id,
                                                       std::string argument);

}  // namespace korvan::grpc::client
