// A join from start to end: the command at a terminal, the join with a code, the restart of the
// service and the reports that close a run.
//
//   return join::run(args, join::Streams{0, std::cout, std::cerr}, phone_claim);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "async/runtime.h"
#include "async/task.h"
#include "join/error.h"
#include "join/prepare.h"

namespace korvan::join {

// Where the command reads the code and writes its lines (0, 1 and 2 on a command line).
// `output` is the descriptor `out` writes to: whether it is a terminal decides how a phone
// claim's QR code is drawn, and the code is written to it directly, in one piece.
struct Streams {
  int input = 0;
  std::ostream& out;
  std::ostream& err;
  int output = 1;
};

// What Return alone at the command's prompt starts: a phone claim on the same streams, with the
// command's --server text; gives the process's exit status.
using PhoneClaim = std::function<int(const std::optional<std::string>& server, const Streams& streams)>;

// The join command: the arguments after "join"; gives the process's exit status.
int run(std::span<const std::string> args, const Streams& streams, const PhoneClaim& phone_claim);

// What a join presents to the server.
struct Code {
  std::string text;  // as entered; checked and trimmed before use
};
// An approved phone claim, named by its poll secret (checked already).
struct ClaimSecret {
  std::string poll_secret;
};
using Credential = std::variant<Code, ClaimSecret>;

// prepare, the exchange, finish. `restart` of the result is empty.
async::Task<JoinResult<Joined>> join_installation_with(Installation installation, Credential credential,
                                                       std::optional<std::string> server);

// Completes an approved phone claim; gives the server's answer without storing any of it.
async::Task<JoinResult<JoinAnswer>> complete_claim(const Ready& ready, std::string poll_secret);

// As root only: the join on a runtime of its own, then the restart of the service.
JoinResult<Joined> join(std::string code, const std::optional<std::string>& server);

// As `join`, with `notify` called after the runtime is gone and before the restart.
JoinResult<Joined> join_then(Credential credential, const std::optional<std::string>& server,
                             const std::function<void()>& notify);

// The runtime of one join.
JoinResult<std::unique_ptr<async::Runtime>> runtime();

// Restarts the service with systemctl; gives the failure when it could not.
std::optional<RestartFailure> restart_service();

template <class Restart>
Joined restart_after(Joined joined, Restart&& restart) {
  joined.restart = restart();
  return joined;
}

// The joined sentence, and the restart lines when the restart failed: 0, or 1 after a failed
// restart.
int report_joined(const Joined& joined, const Streams& streams);
// The failure's sentence and, unless something may have been stored, "Nothing was changed".
void report_failure(const JoinError& error, const Streams& streams);

namespace testing {
// While alive, restart_service runs `program` in place of /bin/systemctl. Not nestable.
class ScopedRestartProgram {
 public:
  explicit ScopedRestartProgram(std::string program);
  ~ScopedRestartProgram();
  ScopedRestartProgram(const ScopedRestartProgram&) = delete;
  ScopedRestartProgram& operator=(const ScopedRestartProgram&) = delete;
};
}  // namespace testing

}  // namespace korvan::join
