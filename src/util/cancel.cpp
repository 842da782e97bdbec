// Cancellation contexts: see cancel.h.
#include "util/cancel.h"

#include <vector>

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
  std::map<std::uint64_t, std::function<void()>> fns;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    fns.swap(callbacks_);
  }
  for (auto& [id, fn] : fns) fn();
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
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace feed
