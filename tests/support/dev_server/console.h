// What korvan-dev-server's console shows of the agent's answers, and the console lines it turns
// into commands.
//
// A result is one head line ("Result {id} from {agent}: success={} exit_code={}", with
// ", error: {text}" when the agent gave one) and then its output and error output, each line on
// a log line of its own ("  | " and "  ! "), uncut. A terminal record ("shell-ID" result) is
// shown as the text the shell wrote, escape sequences left out ("Terminal ID | ..."), and its
// closing record as "Terminal ID closed: exit code N" (", ended by WHO" when the computer ended
// it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar.pb.h"

namespace korvan::testing::console {

// The log lines of one result, in order, without the log's own time and level.
std::vector<std::string> result_lines(const quillmar::CommandResult& result);

// Terminal output as text: CSI, OSC and other escape sequences and carriage returns left out.
std::string terminal_text(std::string_view data);

// The commands for a console line: the line itself, or for a ":" line the markers it stands for
// (a click is three events); for a ":" line that cannot be sent, none and `complaint` says why.
//   :open ID [TYPE] | :type ID TEXT | :close ID          terminals
//   :screen ID [control] | :click ID X Y | :keys ID TEXT | :unscreen ID   screen sessions
// X and Y are fractions of the display (0 to 1). `now_ms` is the server's clock in unix
// milliseconds: a screen open is only carried out when it is recent.
std::optional<std::vector<std::string>> commands_for(const std::string& line, long long now_ms,
                                                     std::string& complaint);

}  // namespace korvan::testing::console
