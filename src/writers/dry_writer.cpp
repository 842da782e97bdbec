// Dry-run output: see dry_writer.h.
#include "writers/dry_writer.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "async/background_writer.h"
#include "config/timing.h"
#include "json/write.h"
#include "publish/envelope_encode.h"
#include "util/log.h"
#include "writers/envelope_queue.h"

namespace feed {
std::string_view DryPrinter::text(const Envelope& env) {
  if (writeError_) {
    report(*writeError_);
    return {};
  }
  compact_.clear();
  text_.clear();
  Status st = encodeEnvelope(env, compact_);
  if (st) st = indentJson(compact_, text_);
  if (!st) {
    report(st.error());
    return {};
  }
  text_.push_back('\n');
  return text_;
}

void DryPrinter::written(const Status& st) {
  if (st) return;
  writeError_ = st.error();
  report(*writeError_);
}

void DryPrinter::report(const Error& e) { log::unstamped("feed: dry_run encode error: " + e.text); }

boost::asio::awaitable<Status> runDryWriter(CancelContext& ctx, EnvelopeQueue& queue, int fd) {
  DryPrinter printer;
  BackgroundWriter out(fd);
  auto stop = ctx.onCancel([&queue] { queue.close(); });
  std::string batch;
  while (!ctx.cancelled()) {
    std::optional<EnvelopePtr> first = co_await queue.receive();
    // Once stopped, a waiting envelope is dropped rather than printed.
    if (!first || ctx.cancelled()) break;
    batch.clear();
    std::size_t taken = 0;
    for (std::optional<EnvelopePtr> env = std::move(first); env; env = queue.tryPop()) {
      if (*env) batch.append(printer.text(**env));
      if (++taken == kDryBatchEnvelopes || batch.size() >= kDryBatchBytes) break;
    }
    if (batch.empty()) continue;
    std::optional<Status> st = co_await out.write(ctx, batch);
    if (!st) break;  // stopped while fd was not taking it
    printer.written(*st);
    if (!*st && st->error().kind == ErrorKind::peerGone) co_return st->error();
  }
  // A reader that keeps reading never sees half an envelope; one that does not read holds up the
  // exit no longer than this.
  co_await out.finish(kTiming.dryFinishLimit);
  co_return Status{};
}

}  // namespace feed
