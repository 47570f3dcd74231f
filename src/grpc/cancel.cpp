#include "grpc/cancel.h"

#include <grpcpp/client_context.h>

namespace korvan::grpc::client {

void CallCancel::cancel() const {
  std::lock_guard lock(state_->mu);
  state_->cancelled = true;
  // Under the lock, so the context cannot be detached and destroyed meanwhile.
  if (state_->context != nullptr) state_->context->TryCancel();
}

bool CallCancel::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

bool CallCancel::attach(::grpc::ClientContext& context) const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) return false;
  state_->context = &context;
  return true;
}

void CallCancel::detach() const {
  std::lock_guard lock(state_->mu);
  state_->context = nullptr;
}

}  // namespace korvan::grpc::client
