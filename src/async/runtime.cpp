#include "async/runtime.h"

#include <algorithm>

#include <asio/executor_work_guard.hpp>
#include <asio/query.hpp>

namespace korvan::async {

namespace {

// Lets blocking(fn) find the pool of the runtime that owns an io_context.
class RuntimeService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RuntimeService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  BlockingPool* pool = nullptr;

 private:
  void shutdown() override {}
};

}  // namespace

Executor new_strand(const Executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* s = ex.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* s = ex.target<asio::strand<Executor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

BlockingPool* blocking_pool_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RuntimeService>(ctx)) return nullptr;
  return asio::use_service<RuntimeService>(ctx).pool;
}

BlockingPool::BlockingPool(size_t max_threads) : max_threads_(std::max<size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(detail::Job job) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  queue_.push_back(std::move(job));
  if (idle_ == 0 && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { worker(); });
  } else {
    cv_.notify_one();
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    detail::Job job = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    job();
    job = detail::Job();
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<detail::Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped = std::move(queue_);
    queue_.clear();
    threads = std::move(threads_);
    threads_.clear();
  }
  cv_.notify_all();
  dropped.clear();
  for (auto& t : threads) t.join();
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(std::make_unique<asio::io_context>()),
      work_(asio::make_work_guard(*io_)),
      pool_(options.max_blocking_threads) {
  asio::use_service<RuntimeService>(*io_).pool = &pool_;
  size_t n = options.threads;
  if (n == 0) n = std::max<size_t>(2, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.shutdown();
  // Destroys the handlers still queued and the tasks suspended on timers, sockets and the kit's
  // waits, so their frames unwind now, while everything they refer to still exists.
  io_.reset();
}

}  // namespace korvan::async
