// Cancellation contexts: see cancel.h.
#include "util/cancel.h"

namespace feed {

CancelContext::Registration::Registration(Registration&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(o.id_) {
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
  c->parentLink_ = onCancel([weak] {
    if (auto child = weak.lock()) child->cancel();
  });
  return c;
}

void CancelContext::cancel() {
  std::unique_lock lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // One callback at a time, taken out of the map under the lock, so a registration released
  // meanwhile either removes its callback before it runs or waits for it to finish.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    runningId_ = node.key();
    runningThread_ = std::this_thread::get_id();
    lock.unlock();
    node.mapped()();
    lock.lock();
    runningId_ = 0;
    done_.notify_all();
  }
}

bool CancelContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

CancelContext::Registration CancelContext::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      auto id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return Registration();
}

void CancelContext::unregister(std::uint64_t id) {
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // A callback that releases its own registration must not wait for itself.
  if (runningThread_ == std::this_thread::get_id()) return;
  done_.wait(lock, [&] { return runningId_ != id; });
}

}  // namespace feed
