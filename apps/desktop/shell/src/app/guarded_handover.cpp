/*
 * Thin wrappers that build a hand-over context from the app handle and await the namesake routine
 * in the handover namespace, passing its result or error through unchanged.
 */
#include "app/guarded_handover.hpp"

#include "handover/app_context.hpp"

namespace zelk::desktop::app {

boost::asio::awaitable<std::expected<AdoptionOutcome, commands::CommandError>> adopt_for_current_workspace(
    const webshell::AppHandle& app) {
  // The context is a local of this coroutine, so it stays alive in the frame until the awaited
  // call has finished.
  const handover::Context ctx = handover::handover_context(app);
  co_return co_await handover::adopt_for_current_workspace(ctx);
}

boost::asio::awaitable<std::expected<void, commands::CommandError>> reconcile_pending_rebind(
    const webshell::AppHandle& app) {
  const handover::Context ctx = handover::handover_context(app);
  co_return co_await handover::reconcile_pending_rebind(ctx);
}

boost::asio::awaitable<std::expected<void, commands::CommandError>> run_boxed_handover_steps(
    const webshell::AppHandle& app) {
  const handover::Context ctx = handover::handover_context(app);
  co_return co_await handover::run_boxed_handover_steps(ctx);
}

}  // namespace zelk::desktop::app
