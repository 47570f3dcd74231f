// File listings on a real tree of 100,000 entries (100 folders of 999 files each): the
// recursive listing itself, which must take under 2 s, and the same listing answered through the
// command executor and the command stream's size guard, which must turn its 20-odd megabytes of
// JSON into a clean failure rather than a message the server would refuse.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "async/runtime.h"
#include "command/executor.h"
#include "filetransfer/executor.h"
#include "grpc/command_stream.h"
#include "policy/host_policy.h"
#include "quillmar.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace korvan;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 999;
constexpr size_t kEntries = kFolders * (kFilesPerFolder + 1);
constexpr std::chrono::seconds kListingBudget{2};

// The tree, made once for every benchmark of the run and removed at exit.
class Tree {
 public:
  static const Tree& get() {
    static Tree tree;
    return tree;
  }
  const std::string& root() const { return root_; }

  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "korvan-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = fmt::format("{}/folder-{:03}", root_, d);
      ::mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string file = fmt::format("{}/document-{:04}.txt", folder, f);
        ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      }
    }
  }
  std::string root_;
};

void BM_RecursiveListingOfAHundredThousandEntries(benchmark::State& state) {
  const Tree& tree = Tree::get();
  filetransfer::executor::FileTransferExecutor files;
  std::chrono::nanoseconds slowest{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = files.list_files_blocking(tree.root(), true, 5);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    if (!r.success || !r.data || r.data->at("files").size() != kEntries) {
      state.SkipWithError(fmt::format("listing failed: {}", r.message).c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
  state.counters["slowest_s"] = std::chrono::duration<double>(slowest).count();
  if (slowest > kListingBudget) state.SkipWithError("a listing took longer than 2 s");
}
BENCHMARK(BM_RecursiveListingOfAHundredThousandEntries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OversizeListingBecomesACleanFailure(benchmark::State& state) {
  const Tree& tree = Tree::get();
  async::Runtime rt;
  auto executor = std::make_shared<command::executor::CommandExecutor>("bench-agent");
  executor->policy = std::make_shared<policy::LockedPolicy>();
  quillmar::CommandRequest request;
  request.set_command_id("list-everything");
  request.set_command("__QUILLMAR_FILE_LIST__|" + tree.root() + "|true|5");
  size_t encoded = 0;
  for (auto _ : state) {
    quillmar::CommandResult listed = rt.block_on(executor->execute(request));
    encoded = listed.ByteSizeLong();
    quillmar::CommandResult sent = korvan::grpc::client::fit_for_the_wire(std::move(listed));
    if (encoded <= korvan::grpc::client::kMaxResultBytes || sent.success() || sent.exit_code() != -1 ||
        !sent.error().starts_with("The result was too large to send") || sent.command_id() != "list-everything") {
      state.SkipWithError("the size guard did not replace the oversize listing");
      return;
    }
  }
  state.counters["listing_bytes"] = static_cast<double>(encoded);
}
BENCHMARK(BM_OversizeListingBecomesACleanFailure)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
