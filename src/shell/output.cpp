#include "shell/output.h"

#include <chrono>

namespace korvan::shell::session {

bool OutputBudget::acquire(size_t n, const std::atomic<bool>* stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return false;
    if (stop != nullptr && stop->load()) return false;
    if (used_ == 0 || used_ + n <= limit_) {
      used_ += n;
      return true;
    }
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void OutputBudget::add(size_t n) {
  std::lock_guard lock(mu_);
  used_ += n;
}

void OutputBudget::release(size_t n) {
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(used_, n);
  }
  cv_.notify_all();
}

void OutputBudget::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t OutputBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool OutputSender::send(ShellOutput record) {
  const size_t n = record.data.size();
  budget_->add(n);
  if (tx_.send(std::move(record))) return true;
  budget_->release(n);
  return false;
}

bool OutputSender::send_waiting(ShellOutput record, const std::atomic<bool>* stop) {
  const size_t n = record.data.size();
  if (!budget_->acquire(n, stop)) return false;
  if (tx_.send(std::move(record))) return true;
  budget_->release(n);
  return false;
}

async::Task<std::optional<ShellOutput>> OutputReceiver::receive() {
  std::optional<ShellOutput> record = co_await rx_.receive();
  if (record) budget_->release(record->data.size());
  co_return record;
}

std::optional<ShellOutput> OutputReceiver::try_receive() {
  auto r = rx_.try_receive();
  if (!r) return std::nullopt;
  budget_->release(r->data.size());
  return std::move(*r);
}

std::pair<OutputSender, OutputReceiver> output_channel(size_t limit) {
  auto budget = std::make_shared<OutputBudget>(limit);
  auto [tx, rx] = async::unbounded<ShellOutput>();
  return {OutputSender(std::move(tx), budget), OutputReceiver(std::move(rx), budget)};
}

}  // namespace korvan::shell::session
