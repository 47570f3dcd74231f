#include "async/task.h"

#include <algorithm>

#include <asio/post.hpp>
#include <spdlog/spdlog.h>

namespace korvan::async {

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

Error join_error_to_error(JoinError e) {
  std::string text = e.kind == JoinError::Kind::Cancelled ? "task was cancelled"
                                                          : "task failed: " + e.what;
  return Error::typed(std::move(e), std::move(text));
}

void start(const std::shared_ptr<TaskCore>& st, Task<void> wrapped, const SpawnSite& site) {
  // The task's handlers, and every one they create, stand for the spawn's place.
  SpawnScope scope(site);
  // Posting the co_spawn itself keeps the task from running inline in the caller, which
  // asio would do on an idle strand when the caller runs on the same io_context.
  asio::post(st->strand(), [st, wrapped = std::move(wrapped)]() mutable {
    asio::co_spawn(st->strand(), std::move(wrapped),
                   asio::bind_cancellation_slot(st->slot(), asio::detached));
  });
}

void TaskCore::abort() {
  {
    std::lock_guard lock(mu_);
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] { self->emit(); });
}

void TaskCore::emit() {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
  }
  signal_.emit(asio::cancellation_type::terminal);
  // An abort that arrives while the task is between two awaits (its last operation completed,
  // its resumption queued) is only recorded; the next raw asio operation would not see it.
  // Emitting again until the task has ended reaches that operation too.
  if (!retry_) retry_ = std::make_unique<asio::steady_timer>(strand_);
  retry_->expires_after(retry_delay_);
  retry_delay_ = std::min(retry_delay_ * 2, std::chrono::milliseconds(200));
  retry_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->emit();
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

bool TaskCore::abort_requested() const {
  std::lock_guard lock(mu_);
  return abort_requested_;
}

void TaskCore::detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
}

Task<void> TaskCore::wait_finished() {
  co_await wait_on(mu_, finished_waiters_, [this] { return finished_; });
}

void TaskCore::finish(std::optional<JoinError> error) {
  if (retry_) retry_->cancel();
  bool log = false;
  {
    detail::Wakes wakes;
    std::lock_guard lock(mu_);
    finished_ = true;
    log = detached_ && error && error->kind == JoinError::Kind::Failed;
    error_ = std::move(error);
    finished_waiters_.wake_all_later(wakes);
  }
  if (log) spdlog::error("A detached task ended with an exception: {}", error_->what);
}

void TaskCore::finish_value() { finish(std::nullopt); }
void TaskCore::finish_cancelled() { finish(JoinError{JoinError::Kind::Cancelled, {}}); }
void TaskCore::finish_failed(std::string what) {
  finish(JoinError{JoinError::Kind::Failed, std::move(what)});
}

std::optional<JoinError> TaskCore::take_error() {
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace detail

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(Task<void> task, SpawnSite site) {
  auto st = std::make_shared<detail::TaskState<void>>(new_strand(ex_));
  {
    std::lock_guard lock(mu_);
    std::erase_if(tasks_, [](const auto& t) { return t->finished(); });
    tasks_.push_back(st);
  }
  detail::start(st, detail::run_task<void>(st, std::move(task)), site);
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskState<void>>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = tasks_;
  }
  for (auto& t : tasks) t->abort();
}

Task<void> TaskSet::join_all() {
  for (;;) {
    std::shared_ptr<detail::TaskState<void>> next;
    {
      std::lock_guard lock(mu_);
      std::erase_if(tasks_, [](const auto& t) { return t->finished(); });
      if (tasks_.empty()) co_return;
      next = tasks_.front();
    }
    co_await next->wait_finished();
  }
}

Task<void> TaskSet::shutdown() {
  abort_all();
  co_await join_all();
}

size_t TaskSet::size() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& t) { return !t->finished(); }));
}

}  // namespace korvan::async
