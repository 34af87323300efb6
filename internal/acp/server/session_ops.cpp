// How session work reaches its lane: queued, run at once when the lane is idle, or, for a
// prompt, queued with a cancellable context recorded in the in-flight table.
#include "internal/acp/server/server.hpp"
#include "internal/util/context.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

bool RequestHasID(const rpc::rpcRequest& req) {
  return req.hasID && !TrimASCIISpace(req.ID).empty();
}

}  // namespace

void server::dispatchSessionOp(const std::string& key, rpc::sessionOpLanes::Job job,
                               const rpc::rpcRequest& req) {
  if (ops.dispatch(key, std::move(job))) return;
  if (RequestHasID(req)) (void)writeError(req.ID, rpc::kServerError, "server is shutting down");
}

void server::runSessionOp(const std::string& key, rpc::sessionOpLanes::Job job,
                          const rpc::rpcRequest& req) {
  // Inline only while the lane is idle, so a quick change never overtakes queued work.
  if (ops.busy(key)) return dispatchSessionOp(key, std::move(job), req);
  if (job) job();
}

void server::dispatchPrompt(const rpc::rpcRequest& req) {
  const std::string request_key = rpc::requestKey(TrimASCIISpace(req.ID));
  const std::string lane_key = rpc::sessionOpKey(req.Params);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto handle = inflight.trackPromptInflight(request_key, lane_key, cancel);
  auto job = [this, req, ctx, cancel, handle, request_key] {
    handlePromptContext(ctx, req);
    cancel();
    inflight.clearPromptInflight(request_key, handle);
  };
  if (ops.dispatch(lane_key, job)) return;
  cancel();
  inflight.clearPromptInflight(request_key, handle);
  if (RequestHasID(req)) (void)writeError(req.ID, rpc::kServerError, "server is shutting down");
}

void server::runOnThread(std::function<void()> fn) { threads_.run(std::move(fn)); }

void server::runOffReader(std::function<void()> fn) {
  if (readerJob != nullptr) {
    *readerJob = std::move(fn);
    return;
  }
  runOnThread(std::move(fn));
}

void server::joinThreads() { threads_.join(); }

}  // namespace quarn::acp::server
