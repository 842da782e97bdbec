// Cancellation contexts: see cancel.h.
#include "util/cancel.h"

namespace feed {

CancelContext::Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(o.id_) {
  // Id 0 means no registration, as nextId_ starts at 1; without this the moved-from object would
  // still count as registered.
  o.id_ = 0;
}

CancelContext::Registration& CancelContext::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelContext::Registration::~Registration() { release(); }

void CancelContext::Registration::release() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  id_ = 0;
  ctx_.reset();
}

std::shared_ptr<CancelContext> CancelContext::makeRoot() {
  return std::shared_ptr<CancelContext>(new CancelContext());
}

std::shared_ptr<CancelContext> CancelContext::child() {
  auto c = std::shared_ptr<CancelContext>(new CancelContext());
  std::weak_ptr<CancelContext> weak = c;
  // Held weakly, since the parent's map owns this callback: a strong pointer would keep the child
  // alive as long as it stays registered. Under a parent already cancelled, it runs at once and
  // the child comes back cancelled.
  c->parentLink_ = onCancel([weak] {
    if (auto child = weak.lock()) child->cancel();
  });
  return c;
}

void CancelContext::cancel() {
  if (cancelled_) return;
  // Set before the callbacks run, so a nested cancel() returns at once and an onCancel() made by a
  // callback runs its function immediately.
  cancelled_ = true;
  // One callback at a time, taken out of the map before it runs, so a registration released
  // meanwhile removes its callback before it runs.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    node.mapped()();
  }
}

CancelContext::Registration CancelContext::onCancel(std::function<void()> fn) {
  if (cancelled_) {
    fn();
    return Registration();
  }
  auto id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

void CancelContext::unregister(std::uint64_t id) { callbacks_.erase(id); }

}  // namespace feed
