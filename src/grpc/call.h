// gRPC calls as tasks of the async kit: unary, client-streaming, server-streaming and
// bidirectional calls over the generated stubs' asynchronous interface, on the agent's one
// completion queue (grpc/call_queue.h).
//
// Every await here is cancellable like the kit's own waits: when the awaiting task is aborted
// (or loses a race / time-out) the call gets TryCancel and the await throws
// asio::system_error(operation_aborted). The call's buffers live in a shared state that gRPC
// keeps until the call's last reaction, so an abort never waits for the network. Dropping a
// stream handle before the call has ended cancels the call the same way.
//
//   auto answer = co_await call::heartbeat(*client.service(), client.authenticated(request));
//   if (!answer) spdlog::warn("Heartbeat failed: {}", answer.error());
//
//   auto stream = call::command_stream(*client.service(), client.credentials());
//   co_await stream.write(init);                             // one task writes...
//   while (auto request = co_await stream.read()) ...         // ...another may read
//
// Every message sent passes grpc::make_wire_text first (grpc/wire.h): its strings go out as valid
// UTF-8, whatever the caller put in them.
//
// Errors carry the call's grpc::CallStatus (found with err.find<grpc::CallStatus>()). An
// incoming message that does not parse (a string field that is not UTF-8, say), or whose known
// fields arrived with the wrong wire type (grpc/wire.h), ends the call as malformed: the read
// fails and the call is cancelled, so no reader waits for a status the server never sends.
//
// Include this header only where calls are made: it pulls in gRPC, the generated code and asio.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "async/detail/wait.h"
#include "async/runtime.h"
#include "base/error.h"
#include "grpc/call_queue.h"
#include "grpc/client.h"
#include "grpc/call_status.h"
#include "grpc/stubs.h"
#include "grpc/wire.h"

namespace korvan::grpc::call {

// The error of a call that ended with a status other than OK: a grpc::CallStatus (status.h)
// with the code, message and binary details.
Error status_error(const ::grpc::Status& status);

struct Options {
  // The call's deadline; none by default.
  std::optional<std::chrono::system_clock::time_point> deadline;
  // Wait for the channel to be ready instead of failing at once when it is not.
  bool wait_for_ready = false;
  // Streams that read: how many messages the call may read ahead of its reader, as they arrive,
  // on the completion queue's thread. 0 reads one message when the reader asks for it; with
  // more, a reader that keeps up finds the next message waiting and takes a burst of them
  // without a hand-off between threads for each. Each message waits unparsed; reading ahead
  // also stops while those waiting hold `read_ahead_bytes`, so the memory is at most that and
  // one message more.
  size_t read_ahead = 0;
  size_t read_ahead_bytes = size_t{1} << 20;
};

namespace detail {

// Fills a call's context: metadata (credentials) and options.
void prepare(::grpc::ClientContext& context, const client::CallMetadata& metadata, const Options& options);

// The lock and wake-up list of one call's state. Reactions (the queue's thread) change the
// state under `mu` and wake `changed` once they have let go of it; tasks wait on it.
struct Signal {
  std::mutex mu;
  async::detail::WaitList changed;

  // Under mu; the waiters are woken once `wakes` goes, after the lock (declare it first).
  void wake(async::detail::Wakes& wakes) { changed.wake_all_later(wakes); }
};

// Waits until `ready()` holds (evaluated under signal.mu). On cancellation of the awaiting
// task the call is cancelled (TryCancel) and the cancellation is rethrown.
template <class Ready>
async::Task<void> wait(Signal& signal, ::grpc::ClientContext& context, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(signal.mu);
      if (ready()) co_return;
    }
    bool cancelled = false;
    try {
      co_await async::detail::wait_on(signal.mu, signal.changed, ready);
    } catch (const asio::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      cancelled = true;
    }
    if (cancelled) {
      context.TryCancel();
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
}

// A completion that calls `fn(owner, ok)`.
struct Tag final : Completion {
  Tag(void* o, void (*f)(void*, bool)) : owner(o), fn(f) {}
  void done(bool ok) override { fn(owner, ok); }
  void* owner;
  void (*fn)(void*, bool);
};

template <class Req, class Resp>
struct UnaryState {
  ::grpc::ClientContext context;  // outlives the reader, which lives in the call's arena
  Req request;
  Resp response;
  Signal signal;
  bool done = false;
  ::grpc::Status status;
  std::unique_ptr<::grpc::ClientAsyncResponseReader<Resp>> reader;
  std::shared_ptr<UnaryState> self;  // kept until the call has ended
  Tag finish_tag{this, [](void* st, bool ok) { static_cast<UnaryState*>(st)->finished(ok); }};

  void finished(bool) {
    std::shared_ptr<UnaryState> keep;
    {
      async::detail::Wakes wakes;
      std::lock_guard lock(signal.mu);
      done = true;
      keep = std::move(self);
      signal.wake(wakes);
    }
  }  // `keep` goes last: it may hold the state's last reference
};

}  // namespace detail

// A unary call. `prepare(context, request, queue)` prepares it on the stub's asynchronous
// interface, for example
//   [&](auto* c, auto& q, auto* cq) { return stub->PrepareAsyncHeartbeat(c, q, cq); }
template <class Resp, class Req, class Prepare>
async::Task<Result<Resp>> unary(client::Request<Req> request, Prepare prepare, Options options = {}) {
  auto st = std::make_shared<detail::UnaryState<Req, Resp>>();
  st->request = std::move(request.message);
  make_wire_text(st->request);
  detail::prepare(st->context, request.metadata, options);
  st->reader = prepare(&st->context, st->request, &call_queue());
  st->self = st;
  st->reader->StartCall();
  st->reader->Finish(&st->response, &st->status, &st->finish_tag);
  co_await detail::wait(st->signal, st->context, [s = st.get()] { return s->done; });
  if (!st->status.ok()) co_return std::unexpected(status_error(st->status));
  KORVAN_CO_TRY_STATUS(check_known_fields(st->response));
  co_return std::move(st->response);
}

namespace detail {

// Messages of this size or more are handed to gRPC from the blocking pool (write_step).
inline constexpr size_t kWriteOffIoThreadBytes = size_t{256} << 10;

// Writing behind (Stream::write_behind): how many messages may wait in the call for the write
// under way to complete.
inline constexpr size_t kWriteBehind = 16;

// The type of message a gRPC stream `S` writes (std::monostate for one that only reads).
template <class S>
struct WriteOf {
  using type = std::monostate;
};
template <class W, class R>
struct WriteOf<::grpc::ClientAsyncReaderWriter<W, R>> {
  using type = W;
};
template <class W>
struct WriteOf<::grpc::ClientAsyncWriter<W>> {
  using type = W;
};

// The state every streaming call shares, kept alive by itself until the call has ended.
//
// The call holds itself open while our tasks may start operations on it; once that hold is
// removed no new operation may start, and the call ends when its final status has arrived and
// no operation is outstanding. `ops_mu` makes "check the hold, start the operation" one step
// against "remove the hold". Reactions never take `ops_mu`, and nothing calls into gRPC while
// holding `signal.mu`.
struct StreamCore {
  ::grpc::ClientContext context;
  Signal signal;
  std::mutex ops_mu;
  bool write_busy = false;
  bool write_ok = true;
  bool writes_done = false;
  bool read_busy = false;
  bool read_ok = true;
  bool done = false;
  bool hold_released = false;
  bool headers_done = false;  // the server's initial metadata arrived, or never will
  bool headers_ok = false;
  ::grpc::Status status;

  // Runs `start_op` unless the hold is gone; false when it is.
  template <class F>
  bool start(F start_op) {
    std::lock_guard ops(ops_mu);
    {
      std::lock_guard lock(signal.mu);
      if (hold_released) return false;
    }
    start_op();
    return true;
  }

  template <class F>
  void release_hold(F remove_hold) {
    std::lock_guard ops(ops_mu);
    {
      std::lock_guard lock(signal.mu);
      if (hold_released) return;
      hold_released = true;
    }
    remove_hold();
  }

  bool ended() {
    std::lock_guard lock(signal.mu);
    return done;
  }

  // Reactions.
  void read_done(bool ok) {
    async::detail::Wakes wakes;
    std::lock_guard lock(signal.mu);
    read_busy = false;
    if (!ok) read_ok = false;
    signal.wake(wakes);
  }
  void headers_read(bool ok) {
    async::detail::Wakes wakes;
    std::lock_guard lock(signal.mu);
    headers_done = true;
    headers_ok = ok;
    signal.wake(wakes);
  }
};

// A streaming call on the agent's completion queue: gRPC's asynchronous stream `S`
// (ClientAsyncWriter, ClientAsyncReader or ClientAsyncReaderWriter) behind the operations the
// shared steps below use. Its final status is asked for as the call starts, the way gRPC's own
// reactors do, so a call the server ends is seen without a read. Members that `S` lacks are
// never instantiated.
template <class S>
struct AsyncStream : StreamCore {
  std::unique_ptr<S> stream;   // lives in the call's arena: goes before `context`
  std::shared_ptr<void> self;  // kept until the call has ended
  ::grpc::Status final_status;
  int outstanding = 0;         // operations handed to gRPC, not yet completed (under signal.mu)
  bool finished = false;       // the final status arrived (under signal.mu)
  // Reading: the message of the read under way, the messages read and not yet taken (under
  // signal.mu), oldest first, and how many of those and how many of their bytes may pile up
  // (Options::read_ahead, read_ahead_bytes).
  ::grpc::ByteBuffer reading;
  std::deque<::grpc::ByteBuffer> arrived;
  size_t arrived_bytes = 0;
  size_t read_ahead = 0;
  size_t read_ahead_bytes = 0;
  // Writing behind: messages handed over while a write was under way, oldest first (under
  // signal.mu). Each is started on the completion queue's thread by the completion of the write
  // before it, so a run of messages costs no hand-off between threads per message. Not empty
  // only while a write is under way (write_busy).
  using Outgoing = typename WriteOf<S>::type;
  std::deque<Outgoing> behind;
  uint64_t writes_completed = 0;  // messages whose write completed well (under signal.mu)

  // Starts the call: sends its start, asks for the server's initial metadata (when `headers`)
  // and for its final status. gRPC sends the start with the operations of a write, so it counts
  // as the write in flight until it has gone.
  void start_call(bool headers) {
    {
      std::lock_guard lock(signal.mu);
      outstanding += headers ? 3 : 2;
      write_busy = true;
    }
    stream->StartCall(&start_tag);
    if (headers) stream->ReadInitialMetadata(&headers_tag);
    stream->Finish(&final_status, &finish_tag);
  }
  template <class Msg>
  void StartWrite(const Msg* message, bool more_follow) {
    began();
    write_message(message, more_follow);
  }
  template <class Msg>
  void write_message(const Msg* message, bool more_follow) {
    if (more_follow) {
      stream->Write(*message, ::grpc::WriteOptions().set_buffer_hint(), &write_tag);
    } else {
      stream->Write(*message, &write_tag);
    }
  }
  void StartWritesDone() {
    began();
    stream->WritesDone(&writes_done_tag);
  }
  template <class Msg>
  void StartRead(Msg* message) {
    began();
    stream->Read(message, &read_tag);
  }
  // The hold is release_hold()'s flag; removing it may end the call.
  void RemoveHold() { completed(); }

 private:
  void began() {
    std::lock_guard lock(signal.mu);
    ++outstanding;
  }
  void on_start(bool ok) {
    write_finished(ok, /*message=*/false);
    completed(1);
  }
  void on_headers(bool ok) {
    headers_read(ok);
    completed(1);
  }
  void on_write(bool ok) {
    write_finished(ok, /*message=*/true);
    completed(1);
  }
  // The write under way (or the call's start, which gRPC sends with the first write) completed:
  // the next message written behind it starts here, on this thread. It is counted as
  // outstanding under the same lock that saw the hold, so the call cannot end before it.
  void write_finished(bool ok, bool message) {
    std::optional<Outgoing> next;
    bool more = false;
    {
      async::detail::Wakes wakes;
      std::lock_guard lock(signal.mu);
      if (ok && message) ++writes_completed;
      if (!ok) write_ok = false;
      if (write_ok && !behind.empty() && !hold_released && !done) {
        next.emplace(std::move(behind.front()));
        behind.pop_front();
        more = !behind.empty();
        ++outstanding;  // write_busy stays set
        // A writer waiting for room is woken once half of the places are free, not for each.
        if (behind.size() == kWriteBehind / 2) signal.wake(wakes);
      } else {
        // Messages still behind a failed write, or behind the end of the call, are not sent.
        if (!behind.empty()) write_ok = false;
        behind.clear();
        write_busy = false;
        signal.wake(wakes);
      }
    }
    if constexpr (!std::is_same_v<Outgoing, std::monostate>) {
      if (next) write_message(&*next, more);
    }
  }
  void on_writes_done(bool) { completed(1); }
  void on_read(bool ok) {
    bool again = false;
    {
      async::detail::Wakes wakes;
      std::lock_guard lock(signal.mu);
      read_busy = false;
      if (ok) {
        arrived.emplace_back().Swap(&reading);  // `reading` is empty again
        arrived_bytes += arrived.back().Length();
        // The next read starts here, on this thread, while the reader works: counted as
        // outstanding under the same lock that saw the hold, so the call cannot end before it.
        again = arrived.size() < read_ahead && arrived_bytes < read_ahead_bytes && !hold_released && !done;
        if (again) {
          read_busy = true;
          ++outstanding;
        }
      } else {
        read_ok = false;
      }
      signal.wake(wakes);
    }
    if constexpr (requires { stream->Read(&reading, &read_tag); }) {
      if (again) stream->Read(&reading, &read_tag);
    }
    completed(1);
  }
  void on_finish(bool) {
    {
      std::lock_guard lock(signal.mu);
      finished = true;
    }
    completed(1);
  }
  // Counts `n` operations as completed; the call ends once its status is in, nothing is
  // outstanding and the hold is gone.
  void completed(int n = 0) {
    std::shared_ptr<void> keep;
    {
      async::detail::Wakes wakes;
      std::lock_guard lock(signal.mu);
      outstanding -= n;
      if (done || !finished || outstanding > 0 || !hold_released) return;
      status = final_status;
      done = true;
      keep = std::move(self);
      signal.wake(wakes);
    }
  }  // `keep` goes last: it may hold the call's last reference

  Tag start_tag{this, [](void* c, bool ok) { static_cast<AsyncStream*>(c)->on_start(ok); }};
  Tag headers_tag{this, [](void* c, bool ok) { static_cast<AsyncStream*>(c)->on_headers(ok); }};
  Tag write_tag{this, [](void* c, bool ok) { static_cast<AsyncStream*>(c)->on_write(ok); }};
  Tag writes_done_tag{this, [](void* c, bool ok) { static_cast<AsyncStream*>(c)->on_writes_done(ok); }};
  Tag read_tag{this, [](void* c, bool ok) { static_cast<AsyncStream*>(c)->on_read(ok); }};
  Tag finish_tag{this, [](void* c, bool ok) { static_cast<AsyncStream*>(c)->on_finish(ok); }};
};

// The shared steps of the streaming calls, on a call `R` that derives from AsyncStream.
template <class R, class Msg>
async::Task<bool> write_step(std::shared_ptr<R> r, Msg message, bool more_follow = false) {
  make_wire_text(message);
  for (;;) {
    co_await wait(r->signal, r->context, [c = r.get()] { return !c->write_busy; });
    std::lock_guard lock(r->signal.mu);
    if (r->done || !r->write_ok || r->writes_done) co_return false;
    if (r->write_busy) continue;  // another handle's write got in first
    r->write_busy = true;
    break;
  }
  // gRPC's Write serializes the message into a buffer of its own before it returns, so the
  // message need not outlive StartWrite; its storage goes at once rather than with the write's
  // completion (a relay's chunk is a MiB).
  bool started = false;
  if (message.ByteSizeLong() >= kWriteOffIoThreadBytes) {
    // gRPC frames, encrypts and sends what it can of a write on the thread that starts it: for a
    // MiB that is work the io thread does not wait for. The job owns what it uses, since a task
    // aborted meanwhile does not wait for it; named, as a temporary with these captures would
    // be destroyed twice by g++ 12.
    auto start_write = [r, m = std::move(message), more_follow]() mutable {
      return r->start([&] { r->StartWrite(&m, more_follow); });
    };
    started = co_await async::blocking(std::move(start_write));
  } else {
    started = r->start([&] { r->StartWrite(&message, more_follow); });
  }
  if (!started) {
    std::lock_guard lock(r->signal.mu);
    r->write_busy = false;
    co_return false;
  }
  message = Msg();
  co_await wait(r->signal, r->context, [c = r.get()] { return !c->write_busy; });
  std::lock_guard lock(r->signal.mu);
  co_return r->write_ok;
}

// Hands `message` to the call without waiting for its write: it is written at once when no write
// is under way, or else behind the writes already handed over, from the completion of the one
// before it. Waits only while kWriteBehind messages wait behind the write under way. False when
// the call has ended or its writing side has failed (messages handed over earlier may then not
// have gone out: flushed_step says whether all did).
template <class R, class Msg>
async::Task<bool> write_behind_step(std::shared_ptr<R> r, Msg message, bool more_follow) {
  make_wire_text(message);
  for (;;) {
    {
      std::lock_guard lock(r->signal.mu);
      if (r->done || !r->write_ok || r->writes_done) co_return false;
      if (!r->write_busy) {
        r->write_busy = true;
        break;
      }
      if (r->behind.size() < kWriteBehind) {
        r->behind.push_back(std::move(message));
        co_return true;
      }
    }
    co_await wait(r->signal, r->context, [c = r.get()] {
      return !c->write_busy || c->behind.size() <= kWriteBehind / 2 || c->done || !c->write_ok;
    });
  }
  if (!r->start([&] { r->StartWrite(&message, more_follow); })) {
    async::detail::Wakes wakes;
    std::lock_guard lock(r->signal.mu);
    r->write_busy = false;
    r->signal.wake(wakes);
    co_return false;
  }
  co_return true;
}

// Waits until no message handed over waits any more: true when all were written, false when the
// call ended or its writing side failed with some of them not written.
template <class R>
async::Task<bool> flushed_step(std::shared_ptr<R> r) {
  co_await wait(r->signal, r->context, [c = r.get()] { return !c->write_busy || c->done || !c->write_ok; });
  std::lock_guard lock(r->signal.mu);
  co_return r->write_ok && !r->write_busy;
}

template <class R>
async::Task<void> writes_done_step(std::shared_ptr<R> r) {
  co_await wait(r->signal, r->context, [c = r.get()] { return !c->write_busy; });
  bool start = false;
  {
    std::lock_guard lock(r->signal.mu);
    start = !r->writes_done && !r->done;
    r->writes_done = true;
  }
  if (start) r->start([&] { r->StartWritesDone(); });
}

template <class R>
async::Task<Status> end_step(std::shared_ptr<R> r) {
  r->release_hold([&] { r->RemoveHold(); });
  co_await wait(r->signal, r->context, [c = r.get()] { return c->done; });
  if (!r->status.ok()) co_return std::unexpected(status_error(r->status));
  co_return Status{};
}

// Parses one incoming message from the bytes of a read. Errors: "malformed {type}: it does not
// parse (a text field that is not UTF-8, or broken framing)".
template <class Msg>
Status parse_message(::grpc::ByteBuffer& bytes, Msg& message) {
  if (::grpc::SerializationTraits<Msg>::Deserialize(&bytes, &message).ok()) return {};
  return failf("malformed {}: it does not parse (a text field that is not UTF-8, or broken framing)",
               message.GetDescriptor()->full_name());
}

// Starts a read into `reading` when none is under way, the server's side has not ended and at
// most `waiting` messages, holding at most half of the call's read_ahead_bytes, wait already.
template <class R>
void start_reading(R& r, size_t waiting) {
  {
    std::lock_guard lock(r.signal.mu);
    if (!r.read_ok || r.read_busy || r.arrived.size() > waiting || r.arrived_bytes > r.read_ahead_bytes / 2) return;
    r.read_busy = true;
  }
  if (!r.start([&] { r.StartRead(&r.reading); })) {
    async::detail::Wakes wakes;
    std::lock_guard lock(r.signal.mu);
    r.read_busy = false;
    r.signal.wake(wakes);
  }
}

// Reads the next message into `message` (parsed afresh; the storage its fields already hold is
// used again): true; false once the server has ended the call with OK.
template <class R, class Msg>
async::Task<Result<bool>> read_into_step(std::shared_ptr<R> r, Msg& message) {
  start_reading(*r, /*waiting=*/0);
  co_await wait(r->signal, r->context, [c = r.get()] { return !c->arrived.empty() || !c->read_busy; });
  std::optional<::grpc::ByteBuffer> bytes;
  {
    std::lock_guard lock(r->signal.mu);
    if (!r->arrived.empty()) {
      bytes.emplace().Swap(&r->arrived.front());
      r->arrived.pop_front();
      r->arrived_bytes -= bytes->Length();
    }
  }
  if (bytes) {
    // Reading ahead stops when the messages read fill its places or its bytes. It goes on once
    // half of them are free again, so that the completion queue's thread reads a run of messages on its own
    // rather than one each time the reader takes one.
    if (r->read_ahead > 0) start_reading(*r, /*waiting=*/r->read_ahead / 2);
    // The message arrives as bytes and is parsed here: a message gRPC failed to parse would
    // look like the end of the server's side, and the reader would then wait for a final
    // status that a server which has not ended the call never sends. A message that does not
    // parse ends the call from our side instead.
    Status parsed = parse_message(*bytes, message);
    if (parsed) parsed = check_known_fields(message);
    if (!parsed) {
      r->context.TryCancel();
      co_return std::unexpected(std::move(parsed.error()));
    }
    co_return true;
  }
  // The server has ended the call; its status comes once our side is quiet and the hold gone.
  co_await wait(r->signal, r->context, [c = r.get()] { return !c->write_busy; });
  KORVAN_CO_TRY_STATUS(co_await end_step(r));
  co_return false;
}

template <class R, class Msg>
async::Task<Result<std::optional<Msg>>> read_step(std::shared_ptr<R> r) {
  Msg message;
  auto got = co_await read_into_step(std::move(r), message);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (!*got) co_return std::optional<Msg>();
  co_return std::optional<Msg>(std::move(message));
}

// Cancels a call whose last handle goes before it has ended, and lets go of it.
template <class R>
struct Owner {
  explicit Owner(std::shared_ptr<R> reactor) : r(std::move(reactor)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() {
    if (!r->ended()) r->context.TryCancel();
    r->release_hold([this] { r->RemoveHold(); });
  }
  std::shared_ptr<R> r;
};

// Starts a call `R` whose state is kept alive by itself until the call has ended. `begin(r)`
// creates its stream, not yet started; `headers` asks for the server's initial metadata.
template <class R, class Begin>
std::shared_ptr<Owner<R>> launch(const client::CallMetadata& metadata, const Options& options, bool headers,
                                 Begin begin) {
  auto r = std::make_shared<R>();
  r->self = r;
  r->read_ahead = options.read_ahead;
  r->read_ahead_bytes = options.read_ahead_bytes;
  prepare(r->context, metadata, options);
  begin(*r);
  r->start_call(headers);
  return std::make_shared<Owner<R>>(std::move(r));
}

}  // namespace detail

// A client-streaming call: messages written one at a time, then one answer. Handles may be
// copied; the call is cancelled when the last one goes before the call has ended.
template <class Req, class Resp>
class Writer {
 public:
  // `prepare(context, response, queue)` prepares the call on the stub's asynchronous
  // interface (PrepareAsync...).
  template <class Prepare>
  Writer(const client::CallMetadata& metadata, const Options& options, Prepare prepare)
      : owner_(detail::launch<Reactor>(metadata, options, false, [&](Reactor& r) {
          r.stream = prepare(&r.context, &r.response, &call_queue());
        })) {}

  // Writes `message`; true once it went out, false when the call has ended (finish() tells
  // how).
  async::Task<bool> write(Req message) {
    auto owner = owner_;
    co_return co_await detail::write_step(owner->r, std::move(message));
  }

  // Ends the messages and waits for the answer, or the status the call ended with.
  async::Task<Result<Resp>> finish() {
    auto owner = owner_;
    auto r = owner->r;
    co_await detail::writes_done_step(r);
    KORVAN_CO_TRY_STATUS(co_await detail::end_step(r));
    KORVAN_CO_TRY_STATUS(check_known_fields(r->response));
    co_return std::move(r->response);
  }

  // Cancels the call (any thread).
  void cancel() { owner_->r->context.TryCancel(); }

 private:
  struct Reactor : detail::AsyncStream<::grpc::ClientAsyncWriter<Req>> {
    Resp response;
  };
  std::shared_ptr<detail::Owner<Reactor>> owner_;
};

// A server-streaming call: one request, then messages until the server ends the call.
template <class Resp>
class Reader {
 public:
  // `prepare(context, request, queue)` prepares the call, reading raw messages
  // (ClientAsyncReader<grpc::ByteBuffer>; read() parses them). The request is sent as the
  // call starts.
  template <class Req, class Prepare>
  Reader(client::Request<Req> request, const Options& options, Prepare prepare)
      : owner_(detail::launch<Reactor>(request.metadata, options, false, [&](Reactor& r) {
          auto owned = std::make_shared<Req>(std::move(request.message));
          make_wire_text(*owned);
          r.request = owned;
          r.stream = prepare(&r.context, static_cast<const Req&>(*owned), &call_queue());
        })) {}

  // The next message; nullopt when the server ended the call with OK; an error with the status
  // otherwise (or when the message was malformed, which cancels the call).
  async::Task<Result<std::optional<Resp>>> read() {
    auto owner = owner_;
    co_return co_await detail::read_step<Reactor, Resp>(owner->r);
  }

  // The same into `message`, which must outlive the await: true for a message; false when the
  // server ended the call with OK. The storage its fields hold is used again, so a reader that
  // takes many large messages into one need not allocate (and touch fresh memory) for each.
  async::Task<Result<bool>> read_into(Resp& message) {
    auto owner = owner_;
    co_return co_await detail::read_into_step(owner->r, message);
  }

  void cancel() { owner_->r->context.TryCancel(); }

 private:
  struct Reactor : detail::AsyncStream<::grpc::ClientAsyncReader<::grpc::ByteBuffer>> {
    std::shared_ptr<const void> request;
  };
  std::shared_ptr<detail::Owner<Reactor>> owner_;
};

// A bidirectional call. Copies are handles on the same call, so one task may write while
// another reads; at most one write and one read are outstanding at a time. The call is
// cancelled when the last handle goes before it has ended.
template <class Req, class Resp>
class Stream {
 public:
  // `prepare(context, queue)` prepares the call, reading raw messages
  // (ClientAsyncReaderWriter<Req, grpc::ByteBuffer>; read() parses them).
  template <class Prepare>
  Stream(const client::CallMetadata& metadata, const Options& options, Prepare prepare)
      : owner_(detail::launch<Reactor>(metadata, options, true, [&](Reactor& r) {
          r.stream = prepare(&r.context, &call_queue());
        })) {}

  // Writes `message`; false when the call has ended or its writing side has failed. With
  // `more_follow` gRPC may hold the message back to send it with the next write, which must
  // then come without delay (the writer knows one is queued); the next write without it, or
  // writes_done(), sends what was held.
  async::Task<bool> write(Req message, bool more_follow = false) {
    auto owner = owner_;
    co_return co_await detail::write_step(owner->r, std::move(message), more_follow);
  }

  // Hands `message` over to be written after those handed over before it, without waiting for
  // its write (detail::write_behind_step); `more_follow` as for write(). The count of messages
  // written so far (writes_completed) says which have gone out; flushed() waits for all of them.
  async::Task<bool> write_behind(Req message, bool more_follow = false) {
    auto owner = owner_;
    co_return co_await detail::write_behind_step(owner->r, std::move(message), more_follow);
  }

  // True once every message handed over has been written (the call may have ended since); false
  // when the call ended or its writing side failed with some of them not written.
  async::Task<bool> flushed() {
    auto owner = owner_;
    co_return co_await detail::flushed_step(owner->r);
  }

  // How many messages of this call have been written so far, in the order written.
  uint64_t writes_completed() const {
    std::lock_guard lock(owner_->r->signal.mu);
    return owner_->r->writes_completed;
  }

  // Tells the server that no more messages follow (after the write in flight).
  async::Task<void> writes_done() {
    auto owner = owner_;
    co_await detail::writes_done_step(owner->r);
  }

  // The next message; nullopt when the server ended the call with OK; an error with the status
  // otherwise (or when the message was malformed, which cancels the call).
  async::Task<Result<std::optional<Resp>>> read() {
    auto owner = owner_;
    co_return co_await detail::read_step<Reactor, Resp>(owner->r);
  }

  // Half-closes and waits for the call's end: success, or an error with its status.
  async::Task<Status> finish() {
    auto owner = owner_;
    co_await detail::writes_done_step(owner->r);
    co_return co_await detail::end_step(owner->r);
  }

  // Waits until the server has accepted the call (its initial metadata arrived): success; or,
  // when the call ended before that, an error with its status (success for a server that ended
  // it at once with OK). Once it failed, the call is over: no message is read or written.
  async::Task<Status> accepted() {
    auto owner = owner_;
    auto r = owner->r;
    co_await detail::wait(r->signal, r->context, [c = r.get()] { return c->headers_done || c->done; });
    {
      std::lock_guard lock(r->signal.mu);
      if (r->headers_ok) co_return Status{};
    }
    co_await detail::wait(r->signal, r->context, [c = r.get()] { return !c->write_busy; });
    co_return co_await detail::end_step(r);
  }

  void cancel() { owner_->r->context.TryCancel(); }

 private:
  struct Reactor : detail::AsyncStream<::grpc::ClientAsyncReaderWriter<Req, ::grpc::ByteBuffer>> {};
  std::shared_ptr<detail::Owner<Reactor>> owner_;
};

// --- The protocol's calls ---

async::Task<Result<quillmar::RegisterResponse>> register_agent(client::AgentServiceClient& client,
                                                               client::Request<quillmar::RegisterRequest> request,
                                                               Options options = {});
async::Task<Result<quillmar::HeartbeatResponse>> heartbeat(client::AgentServiceClient& client,
                                                           client::Request<quillmar::HeartbeatRequest> request,
                                                           Options options = {});
Writer<quillmar::FileRelayChunk, quillmar::FileUploadResult> upload_file(client::AgentServiceClient& client,
                                                                         const client::CallMetadata& metadata,
                                                                         Options options = {});
Reader<quillmar::FileRelayChunk> download_file(client::AgentServiceClient& client,
                                               client::Request<quillmar::FileDownloadRequest> request,
                                               Options options = {});
Stream<quillmar::CommandResult, quillmar::CommandRequest> command_stream(client::AgentServiceClient& client,
                                                                         const client::CallMetadata& metadata,
                                                                         Options options = {});
Writer<quillmar::ScreenFrame, google::protobuf::Empty> screen_stream(client::ScreenServiceClient& client,
                                                                     const client::CallMetadata& metadata,
                                                                     Options options = {});
// The same ScreenStream call opened as a two-way stream, so that its caller can tell an answer
// from a server that ended the call with OK but sent none (the server sees no difference).
Stream<quillmar::ScreenFrame, google::protobuf::Empty> screen_stream_answered(client::ScreenServiceClient& client,
                                                                              const client::CallMetadata& metadata,
                                                                              Options options = {});
async::Task<Result<google::protobuf::Empty>> report_displays(client::ScreenServiceClient& client,
                                                             client::Request<quillmar::DisplayList> request,
                                                             Options options = {});

}  // namespace korvan::grpc::call
