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
#include <vector>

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

/// A value of the accessibility tree.
struct AXValue {
  std::string Type;
  std::optional<ordered_json> Value;
};
struct AXProperty {
  std::string Name;
  AXValue Value;
};
/// One node of Accessibility.getFullAXTree; the unused members are kept as sent.
struct AXNode {
  std::string NodeID;
  bool Ignored = false;
  std::vector<ordered_json> IgnoredReasons;
  std::optional<AXValue> Role;
  std::optional<AXValue> Name;
  std::optional<AXValue> Description;
  std::optional<AXValue> Value;
  std::vector<AXProperty> Properties;
  std::vector<std::string> ChildIDs;
  std::int64_t BackendDOMNodeID = 0;
};

/// The "nodes" of an Accessibility.getFullAXTree reply.
Result<std::vector<AXNode>> decodeAXNodes(const ordered_json& result);
/// "editable" for a true editable property, the browser's kind ("plaintext", "richtext")
/// for a string other than "false", else "".
std::string editableState(const std::vector<AXProperty>& properties);
bool isInteractiveNode(std::string_view role, const std::vector<AXProperty>& properties);
/// The outline of the tree, one node a line, interactive nodes numbered depth first. Walks
/// with its own stack and skips a child that is already an ancestor on the current path, so
/// neither a cyclic list nor a very deep page can hang it or exhaust the thread's stack. A
/// node listed under several parents is written under each, its children under the first
/// only. Lines below the options' depth (100 when they name none) and past 256 KiB are left
/// out, and a last line says where the outline was cut.
std::string formatAXTree(const std::vector<AXNode>& nodes,
                         const std::optional<protocol::SnapshotOptions>& options);

/// The HTML cut to the options' budgets (51200 bytes by default) with a marker telling the
/// whole size; with a byte budget the result never exceeds it.
std::string truncateHTML(std::string_view text,
                         const std::optional<protocol::HTMLOptions>& options);
/// The longest prefix of at most `n` bytes ending on a character boundary (an invalid byte is
/// a character of its own); a negative `n` counts as 0.
std::string runeAlignedPrefix(std::string_view text, std::int64_t n);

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

  // Input. Element actions fail with the element script's error wrapped by their prefix
  // ("click: ...") and send nothing after it. Click, DoubleClick and Hover scroll the
  // element into the middle of the viewport first and act at its centre there.
  [[nodiscard]] Status Click(const Context& ctx, std::string_view selector,
                             const std::optional<protocol::ClickOptions>& options = {});
  [[nodiscard]] Status ClickAt(const Context& ctx, double x, double y,
                               const std::optional<protocol::ClickOptions>& options = {});
  [[nodiscard]] Status DoubleClick(const Context& ctx, std::string_view selector);
  [[nodiscard]] Status DoubleClickAt(const Context& ctx, double x, double y);
  [[nodiscard]] Status Hover(const Context& ctx, std::string_view selector);
  [[nodiscard]] Status MoveMouse(const Context& ctx, double x, double y);
  /// Press at the start, `steps` moves ending on the end point, release there.
  [[nodiscard]] Status Drag(const Context& ctx, std::int64_t steps, double from_x, double from_y,
                            double to_x, double to_y);
  [[nodiscard]] Status Scroll(const Context& ctx, double dx, double dy);
  [[nodiscard]] Status ScrollAt(const Context& ctx, double x, double y, double dx, double dy);
  [[nodiscard]] Status Focus(const Context& ctx, std::string_view selector);
  /// Replaces the field's text: select all, then insert.
  [[nodiscard]] Status Fill(const Context& ctx, std::string_view selector, std::string_view text);
  /// A key down and up per character, each followed by `delay_ms` (0: 50 ms, negative: none).
  [[nodiscard]] Status Type(const Context& ctx, std::string_view selector, std::string_view text,
                            std::int64_t delay_ms);
  /// A named key (Enter, Tab, arrows, ...) with its code and key code, a single printable
  /// character as text; other names go to the browser as they are.
  [[nodiscard]] Status Press(const Context& ctx, std::string_view key);
  [[nodiscard]] Status Check(const Context& ctx, std::string_view selector);
  [[nodiscard]] Status Uncheck(const Context& ctx, std::string_view selector);
  /// Sets the value and fires a bubbling "change".
  [[nodiscard]] Status Select(const Context& ctx, std::string_view selector,
                              std::string_view value);

  // Content.
  /// The script's value; absent for undefined and null. Error: "eval: <cause>".
  [[nodiscard]] Result<std::optional<ordered_json>> Eval(const Context& ctx,
                                                         std::string_view script);
  [[nodiscard]] Result<std::string> GetText(const Context& ctx, std::string_view selector);
  [[nodiscard]] Result<std::string> GetHTML(const Context& ctx, std::string_view selector);
  /// An empty selector reads the whole document.
  [[nodiscard]] Result<std::string> GetHTMLWithOptions(
      const Context& ctx, std::string_view selector,
      const std::optional<protocol::HTMLOptions>& options);
  [[nodiscard]] Result<std::string> GetValue(const Context& ctx, std::string_view selector);
  [[nodiscard]] Result<std::string> GetAttr(const Context& ctx, std::string_view selector,
                                            std::string_view name);
  /// False without an element.
  [[nodiscard]] Result<bool> IsVisible(const Context& ctx, std::string_view selector);
  [[nodiscard]] Result<bool> IsEnabled(const Context& ctx, std::string_view selector);
  [[nodiscard]] Result<bool> IsChecked(const Context& ctx, std::string_view selector);

  /// The page's accessibility outline (formatAXTree).
  [[nodiscard]] Result<std::string> Snapshot(
      const Context& ctx, const std::optional<protocol::SnapshotOptions>& options = {});
  /// The encoded image's bytes.
  [[nodiscard]] Result<std::string> Screenshot(
      const Context& ctx, const std::optional<protocol::ScreenshotOptions>& options = {});

  // Emulation, cookies and tabs; values go to the browser as given.
  [[nodiscard]] Status SetViewport(const Context& ctx, std::int64_t width, std::int64_t height,
                                   double scale);
  [[nodiscard]] Status SetGeolocation(const Context& ctx, double latitude, double longitude,
                                      double accuracy);
  [[nodiscard]] Status SetOffline(const Context& ctx, bool offline);
  [[nodiscard]] Status SetHeaders(const Context& ctx,
                                  const std::vector<std::pair<std::string, std::string>>& headers);
  [[nodiscard]] Result<std::vector<protocol::Cookie>> GetCookies(const Context& ctx);
  [[nodiscard]] Status SetCookie(const Context& ctx, const protocol::Cookie& cookie);
  [[nodiscard]] Status ClearCookies(const Context& ctx);
  /// Opens a tab and returns its target id; this Browser stays on its own page.
  [[nodiscard]] Result<std::string> NewTab(const Context& ctx, std::string_view url);
  /// Closes any target, this Browser's own page included.
  [[nodiscard]] Status CloseTab(const Context& ctx, std::string_view target_id);

  /// Element box in document coordinates: x, y, width, height.
  struct Box {
    double X = 0, Y = 0, Width = 0, Height = 0;
  };
  [[nodiscard]] Result<Box> resolveElementBox(const Context& ctx, std::string_view selector);
  [[nodiscard]] Result<std::pair<double, double>> resolveElementCenter(const Context& ctx,
                                                                       std::string_view selector);

  /// For tests: what a time-out of 0 stands for (30000 ms otherwise).
  void SetDefaultWaitForTest(std::chrono::milliseconds wait) { default_wait_ = wait; }

 private:
  Browser() = default;
  Status connectToPage(const Context& ctx, const Connector& connector);
  cdpClient* getClient() const { return page_cdp_.get(); }
  std::chrono::milliseconds WaitLimit(std::int64_t timeout_ms) const;
  Status waitForLoad(const Context& ctx, std::string_view state, std::int64_t timeout_ms,
                     std::string_view loader);
  Status waitForNetworkIdle(const Context& ctx);
  Status Poll(const Context& ctx, std::int64_t timeout_ms,
              const std::function<bool(const Context&)>& check,
              const std::function<quarn::Error()>& timeout_error);
  Status GoInHistory(const Context& ctx, int step);
  Status Enable(const Context& ctx, std::string_view method, std::atomic<bool>& done);
  Result<Box> ReadBox(const Context& ctx, std::string_view selector, std::string_view body);
  Result<std::pair<double, double>> ViewportCenter(const Context& ctx, std::string_view selector);
  Status MouseEvent(const Context& ctx, ordered_json params);
  Status KeyEvent(const Context& ctx, ordered_json params);
  Result<std::string> ReadString(const Context& ctx, std::string script);
  Result<bool> ReadBool(const Context& ctx, std::string_view selector, std::string_view test);

  std::string browser_url_;
  std::unique_ptr<cdpClient> page_cdp_;
  Target page_target_;
  ProcessKiller process_killer_;
  std::chrono::milliseconds default_wait_{30000};
  std::atomic<bool> page_enabled_{false};     // Page.enable answered on page_cdp_
  std::atomic<bool> network_enabled_{false};  // Network.enable answered on page_cdp_
};

}  // namespace quarn::browser
