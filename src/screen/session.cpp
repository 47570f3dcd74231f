#include "screen/session.h"

namespace korvan::screen::session {

DisplayReport DisplayReport::with_attention(const sas::SecureAttention& support) && {
  auto [text, can] = secure_attention_report(support);
  attention = std::move(text);
  can_enable_attention = can;
  return std::move(*this);
}

std::pair<std::optional<std::string>, bool> secure_attention_report(const sas::SecureAttention& support) {
  std::optional<std::string> text = support.availability();
  if (!text) return {std::nullopt, false};
  const bool can = support.can_enable();
  return {std::move(text), can};
}

void detail::FrameBudget::taken(const ScreenFrameOut& frame) {
  std::lock_guard lock(mu);
  if (frames > 0) --frames;
  bytes -= std::min(bytes, frame.payload.size());
}

Put FrameSender::send(ScreenFrameOut frame) {
  const size_t size = frame.payload.size();
  {
    std::lock_guard lock(budget_->mu);
    if (budget_->frames >= budget_->max_frames) return Put::Full;
    if (budget_->frames > 0 && budget_->bytes + size > budget_->max_bytes) return Put::Full;
    ++budget_->frames;
    budget_->bytes += size;
  }
  if (tx_.send(std::move(frame))) return Put::Sent;
  std::lock_guard lock(budget_->mu);
  --budget_->frames;
  budget_->bytes -= size;
  return Put::Closed;
}

async::Task<std::optional<ScreenFrameOut>> FrameReceiver::receive() {
  std::optional<ScreenFrameOut> frame = co_await rx_.receive();
  if (frame) budget_->taken(*frame);
  co_return frame;
}

std::expected<ScreenFrameOut, async::ReceiveError> FrameReceiver::try_receive() {
  auto frame = rx_.try_receive();
  if (frame) budget_->taken(*frame);
  return frame;
}

std::pair<FrameSender, FrameReceiver> frame_queue(size_t max_frames, size_t max_bytes) {
  auto budget = std::make_shared<detail::FrameBudget>(max_frames, max_bytes);
  auto [tx, rx] = async::unbounded<ScreenFrameOut>();
  return {FrameSender(std::move(tx), budget), FrameReceiver(std::move(rx), budget)};
}

}  // namespace korvan::screen::session
