// Navigation, history steps and the waits of a Browser.
#include <set>

#include "internal/util/sprintf.hpp"
#include "pkg/browserkit/browser/browser.hpp"

namespace quarn::browser {
using namespace std::chrono_literals;

namespace {

// Poll sleeps one interval before its first check, so even a condition that already holds takes
// about 100 ms.
constexpr auto kPollInterval = 100ms;
// The quiet time that waitForNetworkIdle asks for; it starts again with a new request and when the
// last open one ends.
constexpr auto kNetworkIdleWindow = 500ms;

// Page.navigate can answer without a protocol error although the load failed, for example when the
// host is not found; the reason is then in errorText. An empty string means that no such text was
// given.
std::string ErrorTextOf(const cdp::Message& reply) {
  if (!reply.Result.is_object()) return {};
  auto it = reply.Result.find("errorText");
  return it != reply.Result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The loader of the document a Page.frameNavigated event commits.
std::string LoaderOf(const ordered_json& params) {
  // A missing or oddly typed part gives an empty string, which cannot match in waitForLoad: it
  // compares loaders just when the awaited one is not empty.
  if (!params.is_object()) return {};
  auto frame = params.find("frame");
  if (frame == params.end() || !frame->is_object()) return {};
  auto loader = frame->find("loaderId");
  return loader != frame->end() && loader->is_string() ? loader->get<std::string>() : std::string();
}

}  // namespace

// A domain stays enabled for the connection's life, and enabling it again costs the page a
// round of work each time.
Status Browser::Enable(const Context& ctx, std::string_view method, std::atomic<bool>& done) {
  // The flag is set after the browser has accepted the command, so a failed enable is tried again
  // by the next caller.
  if (done) return Ok();
  QUARN_TRY(getClient()->Send(ctx, method, std::nullopt));
  done = true;
  return Ok();
}

// A timeout of 0 or less selects the browser's default wait.
std::chrono::milliseconds Browser::WaitLimit(std::int64_t timeout_ms) const {
  return timeout_ms > 0 ? std::chrono::milliseconds(timeout_ms) : default_wait_;
}

// Without WaitUntil this returns as soon as the browser has answered Page.navigate. With it, the
// domains are enabled and old events dropped before the command is sent, and waitForLoad then
// reads the events that follow.
Status Browser::Navigate(const Context& ctx, std::string_view url,
                         const std::optional<protocol::NavigationOptions>& options) {
  cdpClient* client = getClient();
  // Page events have to be on before the navigation starts, or a fast page could fire its load
  // event unseen.
  if (auto ok = Enable(ctx, "Page.enable", page_enabled_); !ok) {
    return Fail(Errorf("navigate: enable Page: %w", ok.error()));
  }
  bool waits = options && !options->WaitUntil.empty();
  if (waits) {
    // Requests of the new page must be seen from its first one on.
    if (options->WaitUntil == "networkidle") {
      QUARN_TRY(Enable(ctx, "Network.enable", network_enabled_));
    }
    // An event left from an earlier page must not end this wait.
    client->Events().Discard();
  }
  ordered_json params = {{"url", url}};
  if (options) {
    if (!options->WaitUntil.empty()) params["waitUntil"] = options->WaitUntil;
    if (options->Timeout > 0) params["timeout"] = options->Timeout;
  }
  auto reply = client->Send(ctx, "Page.navigate", params);
  if (!reply) return Fail(Errorf("navigate: %w", reply.error()));
  if (std::string text = ErrorTextOf(*reply); !text.empty()) {
    return Fail(Errorf("navigate: %s", text));
  }
  if (!waits) return Ok();
  // Stays empty when the reply names no loader; waitForLoad then accepts the first matching event
  // without waiting for a commit.
  std::string loader;
  if (auto it = reply->Result.find("loaderId"); it != reply->Result.end() && it->is_string()) {
    loader = it->get<std::string>();
  }
  return waitForLoad(ctx, options->WaitUntil, options->Timeout, loader);
}

// Waits for one lifecycle event, or hands over to waitForNetworkIdle. A state other than the three
// known names counts as reached at once. The timeout covers the whole wait, and release is called
// on each way out.
Status Browser::waitForLoad(const Context& ctx, std::string_view state, std::int64_t timeout_ms,
                            std::string_view loader) {
  auto [wait_ctx, release] = Context::WithTimeout(ctx, WaitLimit(timeout_ms));
  std::string_view event;
  if (state == "networkidle") {
    Status idle = waitForNetworkIdle(wait_ctx);
    release();
    return idle;
  }
  if (state == "domcontentloaded") {
    event = "Page.domContentEventFired";
  } else if (state == "load") {
    event = "Page.loadEventFired";
  } else {
    release();
    return Ok();
  }
  cdpClient* client = getClient();
  // Costs nothing after Navigate, which has set the flag already; it serves callers that wait
  // without navigating first.
  if (auto ok = Enable(wait_ctx, "Page.enable", page_enabled_); !ok) {
    release();
    return Fail(ok.error());
  }
  // A new tab's first blank page can still send its load event after the navigation began: only
  // events after the commit of this navigation's document count.
  bool committed = loader.empty();
  while (!wait_ctx.IsDone()) {
    auto next = client->Events().Recv(wait_ctx);
    if (!next) break;
    // Events are dropped up to and including the frameNavigated of the awaited loader. In the
    // sequence old load, frameNavigated, new load, it is the third event that ends the wait.
    if (!committed) {
      committed = next->Method == "Page.frameNavigated" && LoaderOf(next->Params) == loader;
      continue;
    }
    if (next->Method == event) {
      release();
      return Ok();
    }
  }
  // The context's error tells a timeout from a cancel. If the event queue ended while the context
  // was still live there is no such error, and kCanceled is reported.
  quarn::Error err = wait_ctx.Err().value_or(quarn::Error(kCanceled));
  release();
  return Fail(std::move(err));
}

// Succeeds once 500 ms pass with no new request and none in flight. It sets no time limit of its
// own; the context has to bring one.
Status Browser::waitForNetworkIdle(const Context& ctx) {
  cdpClient* client = getClient();
  QUARN_TRY(Enable(ctx, "Network.enable", network_enabled_));
  // Request ids in flight: a redirect keeps its id, and an end of a request that started
  // before the enable is not counted.
  std::set<std::string> in_flight;
  using Clock = std::chrono::steady_clock;
  // Armed from the start, so a page that is already quiet is idle after one window.
  std::optional<Clock::time_point> timer = Clock::now() + kNetworkIdleWindow;
  while (true) {
    if (ctx.IsDone()) return Fail(*ctx.Err());
    // With the timer set, the wait ends at an event or at the end of the window. Without it, an
    // event or the end of the context is needed.
    std::optional<cdp::Event> event =
        timer ? client->Events().RecvUntil(ctx, *timer) : client->Events().Recv(ctx);
    // An empty result can also mean that the context ended, so this is ruled out before the
    // silence is taken as idle.
    if (ctx.IsDone()) return Fail(*ctx.Err());
    if (!event) {
      // The window passed without a new request.
      if (in_flight.empty()) return Ok();
      // Requests are still open, so silence proves nothing yet. If one request starts at 0 ms and
      // ends at 900 ms, the timer is dropped at 500, set again at 900, and the wait succeeds at
      // 1400.
      timer.reset();
      continue;
    }
    auto request_id = [&] {
      auto it = event->Params.is_object() ? event->Params.find("requestId") : event->Params.end();
      return it != event->Params.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (event->Method == "Network.requestWillBeSent") {
      in_flight.insert(request_id());
      timer = Clock::now() + kNetworkIdleWindow;
    } else if (event->Method == "Network.loadingFinished" ||
               event->Method == "Network.loadingFailed") {
      // An unknown id erases nothing and leaves the timer alone. The window restarts when the last
      // known request ends, not while others are still open.
      if (in_flight.erase(request_id()) > 0 && in_flight.empty()) {
        timer = Clock::now() + kNetworkIdleWindow;
      }
    }
  }
}

// Returns when the command is answered, without waiting for the page to load again.
Status Browser::Reload(const Context& ctx) {
  QUARN_TRY(getClient()->Send(ctx, "Page.reload", std::nullopt));
  return Ok();
}

// Reads the history list and jumps to the entry at the current index plus step. With three entries
// and the current index at 2, -1 leads to entry 1, while +1 gives 3 and fails as past the end.
Status Browser::GoInHistory(const Context& ctx, int step) {
  cdpClient* client = getClient();
  cdp::Message history = QUARN_TRY(client->Send(ctx, "Page.getNavigationHistory", std::nullopt));
  const ordered_json& doc = history.Result;
  // The value -1 marks a missing index, which is reported below as an unexpected answer.
  std::int64_t current = -1;
  // Points into the reply held by history, so it must not be used beyond that variable's life.
  const ordered_json* entries = nullptr;
  if (doc.is_object()) {
    if (auto it = doc.find("currentIndex"); it != doc.end() && it->is_number_integer()) {
      current = it->get<std::int64_t>();
    }
    if (auto it = doc.find("entries"); it != doc.end() && it->is_array()) entries = &*it;
  }
  if (!entries || current < 0) return Fail("history: unexpected answer of the browser");
  std::int64_t target = current + step;
  if (target < 0) return Fail("back: no earlier page in history");
  if (target >= static_cast<std::int64_t>(entries->size())) {
    return Fail("forward: no later page in history");
  }
  const ordered_json& entry = (*entries)[static_cast<size_t>(target)];
  if (!entry.is_object() || !entry.contains("id")) {
    return Fail("history: unexpected answer of the browser");
  }
  // The command takes the entry's own id, not its position in the list.
  QUARN_TRY(
      client->Send(ctx, "Page.navigateToHistoryEntry", ordered_json{{"entryId", entry["id"]}}));
  return Ok();
}

Status Browser::GoBack(const Context& ctx) { return GoInHistory(ctx, -1); }
Status Browser::GoForward(const Context& ctx) { return GoInHistory(ctx, +1); }

Result<std::string> Browser::GetURL(const Context& ctx) {
  runtimeEvalResult result = QUARN_TRY(eval(ctx, "window.location.href"));
  return resultString(result);
}

Result<std::string> Browser::GetTitle(const Context& ctx) {
  runtimeEvalResult result = QUARN_TRY(eval(ctx, "document.title"));
  return resultString(result);
}

// WaitFor returns true when the context ends first, and the wait then fails with the context's
// error. A time of 0 or less returns at once.
Status Browser::WaitMS(const Context& ctx, std::int64_t ms) {
  if (ms <= 0) return Ok();
  if (ctx.WaitFor(std::chrono::milliseconds(ms))) return Fail(*ctx.Err());
  return Ok();
}

// Runs check every 100 ms until it returns true, the caller's context ends, or the time is up. A
// check returns false for its own errors too, so a failing command means "not yet" and is tried
// again.
Status Browser::Poll(const Context& ctx, std::int64_t timeout_ms,
                     const std::function<bool(const Context&)>& check,
                     const std::function<quarn::Error()>& timeout_error) {
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + WaitLimit(timeout_ms);
  // A check that hangs must not hold the wait past its deadline.
  auto [check_ctx, release] = Context::WithDeadline(ctx, deadline);
  // Ticks are counted from the start, not from the end of the last check. A check that runs from
  // 100 to 350 ms makes the ticks at 200 and 300 due at once.
  for (auto tick = start + kPollInterval;; tick += kPollInterval) {
    // Waits on the caller's context, not on check_ctx: a cancel gives the context's error, while
    // the deadline leads to timeout_error below.
    if (ctx.WaitUntil(std::min(tick, deadline))) {
      release();
      return Fail(*ctx.Err());
    }
    // Looked at before the check, so none starts at or after the deadline. A limit of 250 ms gives
    // checks at 100 and 200 and the timeout at 250.
    if (std::chrono::steady_clock::now() >= deadline) {
      release();
      return Fail(timeout_error());
    }
    if (check(check_ctx)) {
      release();
      return Ok();
    }
  }
}

// Asks for presence in the document, not visibility, so a hidden element ends the wait as well.
Status Browser::WaitForSelector(const Context& ctx, std::string_view selector,
                                std::int64_t timeout_ms) {
  std::string script = Sprintf("(() => !!document.querySelector(%s))()", QuoteJSON(selector));
  return Poll(
      ctx, timeout_ms,
      [&](const Context& check_ctx) {
        auto reply =
            getClient()->Send(check_ctx, "Runtime.evaluate",
                              ordered_json{{"expression", script}, {"returnByValue", true}});
        // A failed call may just mean that the page is between two documents, so it counts as not
        // found yet. A selector the page rejects gives no boolean and runs into the timeout.
        if (!reply || !reply->Result.is_object()) return false;
        auto it = reply->Result.find("result");
        if (it == reply->Result.end() || !it->is_object()) return false;
        auto value = it->find("value");
        return value != it->end() && value->is_boolean() && value->get<bool>();
      },
      [&] {
        return quarn::Error(kWaitTimeout,
                            Sprintf("waitForSelector: timeout waiting for %s", selector));
      });
}

Status Browser::WaitForText(const Context& ctx, std::string_view text, std::int64_t timeout_ms) {
  return Poll(
      ctx, timeout_ms,
      [&](const Context& check_ctx) {
        auto reply = getClient()->Send(
            check_ctx, "Runtime.evaluate",
            ordered_json{{"expression", "document.body.innerText"}, {"returnByValue", true}});
        if (!reply || !reply->Result.is_object()) return false;
        auto it = reply->Result.find("result");
        if (it == reply->Result.end() || !it->is_object()) return false;
        // A missing or null value is read as empty text, for instance while the document has no
        // body yet; other non-string values mean not yet.
        std::string body;
        if (auto value = it->find("value"); value != it->end()) {
          if (value->is_string()) {
            body = value->get<std::string>();
          } else if (!value->is_null()) {
            return false;
          }
        }
        // A plain substring match on the rendered text, so case and spacing count.
        return body.find(text) != std::string::npos;
      },
      [&] {
        return quarn::Error(kWaitTimeout, Sprintf("waitForText: timeout waiting for %q", text));
      });
}

// The text may stand anywhere in the address: "/submitted" matches a URL that goes on with a
// query. A failed read of the URL counts as no match.
Status Browser::WaitForURL(const Context& ctx, std::string_view text, std::int64_t timeout_ms) {
  return Poll(
      ctx, timeout_ms,
      [&](const Context& check_ctx) {
        auto url = GetURL(check_ctx);
        return url && url->find(text) != std::string::npos;
      },
      [&] {
        return quarn::Error(kWaitTimeout, Sprintf("waitForURL: timeout waiting for %s", text));
      });
}

}  // namespace quarn::browser
