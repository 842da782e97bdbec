// The process-wide stop signal: a tree of cancellation contexts. Cancelling one cancels its
// children and runs the callbacks registered with it (closing sockets, cancelling timers).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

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

  // Idempotent. Callbacks run on the calling thread, once each, outside the lock.
  void cancel();
  bool cancelled() const;

  // Runs fn when the context is cancelled; at once if it already is. Releasing the registration
  // while fn runs on another thread waits until fn has returned, so fn may use whatever the
  // registration's owner destroys after releasing it.
  Registration onCancel(std::function<void()> fn);

  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;
  ~CancelContext() = default;

 private:
  CancelContext() = default;
  void unregister(std::uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable done_;  // signalled after each callback run by cancel()
  bool cancelled_ = false;
  std::uint64_t runningId_ = 0;  // the callback cancel() is running now, 0 for none
  std::thread::id runningThread_;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  Registration parentLink_;  // this child's registration with its parent
};

using CancelPtr = std::shared_ptr<CancelContext>;

}  // namespace feed
