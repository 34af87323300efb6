// The page-automation object: one DevTools connection to one page target, JavaScript
// evaluation in that page, navigation and waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "pkg/browserkit/cdp/client.hpp"
#include "pkg/browserkit/protocol/options.hpp"

namespace quarn::browser {

/// What the Browser needs of a DevTools connection; cdp::Client is the real one.
class cdpClient {
 public:
  virtual ~cdpClient() = default;
  virtual Status Close() = 0;
  virtual cdp::EventQueue& Events() = 0;
  virtual bool IsConnected() const = 0;
  virtual Result<cdp::Message> Send(const Context& ctx, std::string_view method,
                                    const std::optional<ordered_json>& params) = 0;
};

/// Opens the page connection for a target's WebSocket URL.
using Connector =
    std::function<Result<std::unique_ptr<cdpClient>>(const Context& ctx, std::string_view url)>;

/// The default connector: cdp::Client::Connect.
Result<std::unique_ptr<cdpClient>> ConnectClient(const Context& ctx, std::string_view url);

/// One entry of the browser's target listing.
struct Target {
  std::string ID;
  std::string Title;
  std::string URL;
  std::string Type;
  std::string WebBrowserDebuggerURL;
};

/// The decoded result of Runtime.evaluate.
struct EvalValue {
  std::optional<ordered_json> Value;  // absent for null, undefined or none sent
  std::string Type;
};
struct EvalException {
  std::string Description;
};
struct EvalExceptionDetails {
  std::string Text;
  std::optional<EvalException> Exception;
};
struct runtimeEvalResult {
  std::optional<EvalValue> Result;
  std::optional<EvalExceptionDetails> ExceptionDetails;
};

/// The value as text: "" when absent, strings as they are, booleans, numbers in their
/// shortest form (exponent from 1e+06 and below 1e-04), lists and objects as JSON.
std::string resultString(const runtimeEvalResult& result);
/// The value when it is a boolean, else false.
bool resultBool(const runtimeEvalResult& result);

/// Host and port of a DevTools endpoint ("ws://127.0.0.1:9333/devtools/browser/x"). Error
/// when the endpoint names no port.
Result<std::pair<std::string, int>> extractHostPort(std::string_view endpoint);

/// An immediately invoked script that finds `selector` with document.querySelector (as an
/// escaped string literal), throws "Element not found: <selector>" when nothing matches, and
/// runs `body` with the element as `el`.
std::string ElementScript(std::string_view selector, std::string_view body);

/// Kind of the time-out errors of the polling waits.
inline const ErrorKind kWaitTimeout{"wait timed out"};

/// A connected page. Operations may run on several threads as far as the connection allows,
/// but the load-state waits read the one event queue: callers serialise them.
class Browser {
 public:
  using ProcessKiller = std::function<void()>;

  /// Connects to the first page target of the browser at `endpoint` (a ws:// URL of its
  /// DevTools endpoint), creating one on about:blank when there is none. Listing and
  /// creating take at most 2 s each and `ctx`. Errors: "connect to page: <cause>", the
  /// cause being "list targets: ...", "create target: create target: ...", "create
  /// target: decode target: ..." or "connect to page target: ...".
  [[nodiscard]] static Result<std::unique_ptr<Browser>> ConnectToCDP(
      const Context& ctx, std::string_view endpoint, Connector connector = ConnectClient);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  /// Called last by Close (the launched browser's Kill).
  void SetProcessKiller(ProcessKiller killer) { process_killer_ = std::move(killer); }
  /// Closes the page connection, then runs the process killer whatever happened; returns
  /// the close error.
  Status Close();
  bool IsConnected() const;
  /// The DevTools client behind the page connection; null for another implementation.
  cdp::Client* CDPClient() const;
  const Target& PageTarget() const { return page_target_; }

  /// Runtime.evaluate with returnByValue and awaitPromise. A thrown error or rejected
  /// promise gives "runtime exception: <description or text>".
  [[nodiscard]] Result<runtimeEvalResult> eval(const Context& ctx, std::string_view script);

  /// Navigates; with a WaitUntil, waits for that load state (Timeout ms, 0: 30000) and
  /// returns the wait's context error when it does not come. Errors: "navigate: enable
  /// Page: <cause>", "navigate: <cause>", "navigate: <browser's error text>".
  [[nodiscard]] Status Navigate(const Context& ctx, std::string_view url,
                                const std::optional<protocol::NavigationOptions>& options = {});
  [[nodiscard]] Status Reload(const Context& ctx);
  /// One step in the page's history. At the ends: "back: no earlier page in history",
  /// "forward: no later page in history".
  [[nodiscard]] Status GoBack(const Context& ctx);
  [[nodiscard]] Status GoForward(const Context& ctx);
  [[nodiscard]] Result<std::string> GetURL(const Context& ctx);
  [[nodiscard]] Result<std::string> GetTitle(const Context& ctx);
  /// Waits `ms` milliseconds or until `ctx` ends (its error).
  [[nodiscard]] Status WaitMS(const Context& ctx, std::int64_t ms);
  /// Poll every 100 ms until the check holds; after `timeout_ms` (0: 30000) the errors
  /// "waitForSelector: timeout waiting for <selector>", "waitForText: timeout waiting for
  /// <quoted text>", "waitForURL: timeout waiting for <text>" (kind kWaitTimeout).
  [[nodiscard]] Status WaitForSelector(const Context& ctx, std::string_view selector,
                                       std::int64_t timeout_ms);
  [[nodiscard]] Status WaitForText(const Context& ctx, std::string_view text,
                                   std::int64_t timeout_ms);
  [[nodiscard]] Status WaitForURL(const Context& ctx, std::string_view text,
                                  std::int64_t timeout_ms);

  /// For tests: what a time-out of 0 stands for (30000 ms otherwise).
  void SetDefaultWaitForTest(std::chrono::milliseconds wait) { default_wait_ = wait; }

 private:
  Browser() = default;
  Status connectToPage(const Context& ctx, const Connector& connector);
  cdpClient* getClient() const { return page_cdp_.get(); }
  std::chrono::milliseconds WaitLimit(std::int64_t timeout_ms) const;
  Status waitForLoad(const Context& ctx, std::string_view state, std::int64_t timeout_ms);
  Status waitForNetworkIdle(const Context& ctx);
  Status Poll(const Context& ctx, std::int64_t timeout_ms,
              const std::function<bool(const Context&)>& check,
              const std::function<quarn::Error()>& timeout_error);
  Status GoInHistory(const Context& ctx, int step);
  Status Enable(const Context& ctx, std::string_view method, std::atomic<bool>& done);

  std::string browser_url_;
  std::unique_ptr<cdpClient> page_cdp_;
  Target page_target_;
  ProcessKiller process_killer_;
  std::chrono::milliseconds default_wait_{30000};
  std::atomic<bool> page_enabled_{false};     // Page.enable answered on page_cdp_
  std::atomic<bool> network_enabled_{false};  // Network.enable answered on page_cdp_
};

}  // namespace quarn::browser
