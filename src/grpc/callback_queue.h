// Keeps gRPC's shared completion queue of the callback API alive for the whole process.
//
// gRPC 1.51 serves callback calls on this platform from one process-wide completion queue that
// it creates with the first channel or server making such a call and destroys when the last one
// lets go of it. When that last release happens inside a call's own completion callback (a
// call that outlived the client which started it finishes, and its reactor drops the last
// handle on the channel), the queue's polling thread joins itself, the queue is freed under its
// feet and the process crashes with a double free. An ended per-connection runtime leaves
// exactly such calls behind. Holding one reference from the start means the count never
// reaches zero.
#pragma once

namespace korvan::grpc {

// Takes the process's lasting reference on the callback completion queue, once; later calls do
// nothing. Call before the first channel of the process can be released. Never blocks and
// never fails.
void hold_callback_queue();

}  // namespace korvan::grpc
