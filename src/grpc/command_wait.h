// The wait at the heart of each iteration of a command-stream attempt: the next answer from the
// connection's result queue, or the next request from the attempt's request queue.
//
//   std::mt19937_64 rng{std::random_device{}()};
//   auto event = co_await grpc::client::command_stream_wait(results, requests, rng);
//   if (event.index() == 0) { auto& result = std::get<0>(event); ... }  // nullopt: closed
//
// Each call looks at the two queues in a random order with equal odds; when both are ready the
// one looked at first wins and the other keeps its item for a later call. A closed queue counts
// as ready. Nothing is taken and then lost, also when the waiting task is aborted.
#pragma once

#include <optional>
#include <variant>

#include "async/queue.h"
#include "quillmar.pb.h"

namespace korvan::grpc::client {

// Index 0: from the result queue; index 1: from the request queue; an empty optional means
// that queue is closed.
using CommandStreamEvent = async::Picked<quillmar::CommandResult, quillmar::CommandRequest>;

template <class Rng>
async::Task<CommandStreamEvent> command_stream_wait(async::Receiver<quillmar::CommandResult>& results,
                                                    async::Receiver<quillmar::CommandRequest>& requests, Rng& rng) {
  co_return co_await async::pick(results, requests, rng);
}

}  // namespace korvan::grpc::client
