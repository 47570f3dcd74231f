// The path gate of the file commands over any path text, against the real file system (it only
// reads it): it never throws, and a path it lets through resolves to an absolute path without a
// ".." component, outside the protected locations, with no NUL inside. The component split
// behind it reads its own output back the same way, and a listing depth always parses.
#include <algorithm>
#include <cstdint>
#include <string>

#include "filetransfer/executor.h"
#include "filetransfer/paths.h"
#include "filetransfer/protected.h"
#include "fuzz/check.h"

namespace executor = korvan::filetransfer::executor;
namespace paths = korvan::filetransfer::paths;
namespace protected_ = korvan::filetransfer::protected_;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = korvan::fuzz::bytes_of(data, size);

  const paths::Components parts = paths::components(text);
  KORVAN_FUZZ_CHECK(paths::components(paths::join(parts)) == parts);
  for (const std::string& part : parts) {
    KORVAN_FUZZ_CHECK(!part.empty());
    KORVAN_FUZZ_CHECK(part == "/" || part.find('/') == std::string::npos);
  }
  if (auto parent = paths::parent(parts)) KORVAN_FUZZ_CHECK(paths::starts_with(parts, *parent));

  static const executor::FileTransferExecutor files([] {
    executor::FileTransferConfig config;
    config.protected_paths = {protected_::resolve("/etc/korvan"), protected_::resolve("/var/lib/korvan")};
    return config;
  }());
  auto resolved = files.validate_path(text);
  if (resolved) {
    const std::string& r = resolved->native();
    KORVAN_FUZZ_CHECK(resolved->is_absolute());
    KORVAN_FUZZ_CHECK(r.find('\0') == std::string::npos);
    const paths::Components out = paths::components(r);
    KORVAN_FUZZ_CHECK(std::find(out.begin(), out.end(), "..") == out.end());
    KORVAN_FUZZ_CHECK(!protected_::is_protected(*resolved, files.config().protected_paths));
  } else {
    KORVAN_FUZZ_CHECK(!resolved.error().message().empty());
  }

  (void)executor::parse_depth(text);
  (void)executor::guess_mime_type(text);
  return 0;
}
