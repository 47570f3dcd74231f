// "--check-capture": which capture source this host selects and whether it produces pixels.
//
// Writes to `out`: the source's displays; then either the five lines saying that the screen
// cannot be read now, or "Requesting a keyframe...", the attempts before the first picture
// (asking for a keyframe every 50 ms for up to 45 s) and the picture's size, encoded size and
// time, or the line saying that none arrived. Runs on the calling thread; the pauses are sleeps
// of `rt` on `clock`. A source that cannot be built, or that fails while being asked, is the
// returned failure; everything else is success.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "screen/capture.h"
#include "screen/opening.h"

namespace korvan {

namespace async {
class Runtime;
}  // namespace async

using CaptureFactory = std::function<Result<std::unique_ptr<screen::capture::Capture>>(
    std::optional<uint32_t>, const screen::opening::OpenCancel&)>;

Status check_capture(async::Runtime& rt, Clock& clock, std::ostream& out, const CaptureFactory& create);

}  // namespace korvan
