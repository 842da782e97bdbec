// The process-wide stop signal: a tree of cancellation contexts. Cancelling one cancels its
// children and runs the callbacks registered with it (closing sockets, cancelling timers).
// Like everything the service's tasks share, it lives on the one io_context thread: a context is
// created, cancelled and registered with from that thread only (another thread posts to it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace feed {

class CancelContext : public std::enable_shared_from_this<CancelContext> {
 public:
  // Unregisters its callback when destroyed, so short-lived tasks leave nothing behind.
  class [[nodiscard]] Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept;
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void release();  // unregister now

   private:
    friend class CancelContext;
    Registration(std::weak_ptr<CancelContext> ctx, std::uint64_t id)
        : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<CancelContext> ctx_;
    std::uint64_t id_ = 0;
  };

  static std::shared_ptr<CancelContext> makeRoot();

  // A context that is cancelled with this one, or on its own.
  std::shared_ptr<CancelContext> child();

  // Idempotent. Runs every callback once, in registration order; a callback may release any
  // registration, its own included, and one released before its turn does not run.
  void cancel();
  bool cancelled() const { return cancelled_; }

  // Runs fn when the context is cancelled; at once if it already is.
  Registration onCancel(std::function<void()> fn);

  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;
  ~CancelContext() = default;

 private:
  CancelContext() = default;
  void unregister(std::uint64_t id);

  bool cancelled_ = false;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  Registration parentLink_;  // this child's registration with its parent
};

using CancelPtr = std::shared_ptr<CancelContext>;

// Cancels a context when the scope ends, however it ends: a connection lifetime's resources
// (sockets closed by the context's callbacks) never outlive the task that used them.
class CancelOnExit {
 public:
  explicit CancelOnExit(CancelContext& ctx) : ctx_(ctx) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { ctx_.cancel(); }

 private:
  CancelContext& ctx_;
};

}  // namespace feed
