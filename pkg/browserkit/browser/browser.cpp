/*
 * Finds or creates a page in a running browser, connects to it and evaluates JavaScript there.
 * ConnectToCDP passes the endpoint to connectToPage, which lists the targets over HTTP, picks or
 * creates a page and hands its WebSocket URL to the connector. The Browser then owns that single
 * connection, and eval, IsConnected and Close work on it. A Browser is handed out only after the
 * connection is made, which eval relies on. Since the connector is a parameter, another cdpClient
 * can take the adapter's place.
 */
#include "pkg/browserkit/browser/browser.hpp"

#include <charconv>

#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::browser {
using namespace std::chrono_literals;

namespace {

// Used both as the connect limit and as the limit for the whole request. Listing and creating are
// separate requests, so together they can take up to 4 s.
constexpr auto kTargetRequestTimeout = 2s;

// The real connection behind the Browser's interface.
class ClientAdapter final : public cdpClient {
 public:
  explicit ClientAdapter(std::unique_ptr<cdp::Client> client) : client_(std::move(client)) {}
  Status Close() override { return client_->Close(); }
  cdp::EventQueue& Events() override { return client_->Events(); }
  bool IsConnected() const override { return client_->IsConnected(); }
  Result<cdp::Message> Send(const Context& ctx, std::string_view method,
                            const std::optional<ordered_json>& params) override {
    return client_->Send(ctx, method, params);
  }
  // Lent, not given: the pointer is valid as long as this adapter lives.
  cdp::Client* client() const { return client_.get(); }

 private:
  std::unique_ptr<cdp::Client> client_;
};

Result<std::string> TargetRequest(const Context& ctx, std::string_view method,
                                  const std::string& host, int port, std::string_view path) {
  HttpRequest req;
  req.method = std::string(method);
  bool ipv6 = host.find(':') != std::string::npos;
  req.url = Sprintf(ipv6 ? "http://[%s]:%d%s" : "http://%s:%d%s", host, port, path);
  req.timeouts.connect = kTargetRequestTimeout;
  req.timeouts.total = kTargetRequestTimeout;
  req.follow_redirects = false;
  req.accept_gzip = false;
  auto resp = HttpClient::Default().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  return std::move(resp->body);
}

// A missing member and one of another type both give "", so callers cannot tell them apart and an
// odd member does not fail the decoding.
std::string StringMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<Target> DecodeTarget(const ordered_json& value) {
  if (!value.is_object()) return Fail(Errorf("expected an object, got %s", JSONTypeName(value)));
  Target target;
  target.ID = StringMember(value, "id");
  target.Title = StringMember(value, "title");
  target.URL = StringMember(value, "url");
  target.Type = StringMember(value, "type");
  target.WebBrowserDebuggerURL = StringMember(value, "webSocketDebuggerUrl");
  return target;
}

// All or nothing: one entry that is not an object fails the whole listing.
Result<std::vector<Target>> listTargets(const Context& ctx, const std::string& host, int port) {
  auto body = TargetRequest(ctx, "GET", host, port, "/json/list");
  if (!body) return Fail(Errorf("list targets: %w", body.error()));
  auto doc = ParseJSON(*body);
  if (!doc) return Fail(Errorf("list targets: %w", doc.error()));
  if (!doc->is_array()) {
    return Fail(Errorf("list targets: expected an array, got %s", JSONTypeName(*doc)));
  }
  std::vector<Target> targets;
  for (const auto& entry : *doc) {
    auto target = DecodeTarget(entry);
    if (!target) return Fail(Errorf("list targets: %w", target.error()));
    targets.push_back(std::move(*target));
  }
  return targets;
}

// The browser answers only PUT on this path.
Result<Target> createTarget(const Context& ctx, const std::string& host, int port) {
  auto body = TargetRequest(ctx, "PUT", host, port, "/json/new?about:blank");
  if (!body) return Fail(Errorf("create target: %w", body.error()));
  auto doc = ParseJSON(*body);
  if (!doc) return Fail(Errorf("decode target: %w", doc.error()));
  auto target = DecodeTarget(*doc);
  if (!target) return Fail(Errorf("decode target: %w", target.error()));
  return target;
}

}  // namespace

Result<std::unique_ptr<cdpClient>> ConnectClient(const Context& ctx, std::string_view url) {
  auto client = cdp::Client::Connect(ctx, url);
  if (!client) return Fail(client.error());
  return std::unique_ptr<cdpClient>(std::make_unique<ClientAdapter>(std::move(*client)));
}

std::string resultString(const runtimeEvalResult& result) {
  if (!result.Result || !result.Result->Value) return "";
  const ordered_json& value = *result.Result->Value;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Goes through double, the number type of JavaScript, so 42 gives "42" and 1000000 gives
  // "1e+06".
  if (value.is_number()) return Sprintf("%v", value.get<double>());
  // Without HTML escaping, angle brackets and ampersands stay readable in the text.
  return WriteJSON(value, {.escape_html = false});
}

// Not JavaScript truthiness: the number 1 and the string "true" both give false.
bool resultBool(const runtimeEvalResult& result) {
  if (!result.Result || !result.Result->Value) return false;
  const ordered_json& value = *result.Result->Value;
  return value.is_boolean() && value.get<bool>();
}

Result<std::pair<std::string, int>> extractHostPort(std::string_view endpoint) {
  std::string_view rest = endpoint;
  if (rest.starts_with("ws://")) rest.remove_prefix(5);
  if (rest.starts_with("wss://")) rest.remove_prefix(6);
  rest = rest.substr(0, rest.find('/'));
  size_t colon = rest.find(':');
  std::string host(rest.substr(0, colon));
  int port = 0;
  if (colon != std::string_view::npos) {
    std::string_view digits = rest.substr(colon + 1);
    // The result is not looked at because port stays 0 when there are no digits or the number does
    // not fit an int. The range check below then covers a missing, unreadable and out-of-range
    // port alike.
    std::from_chars(digits.data(), digits.data() + digits.size(), port);
  }
  if (port < 1 || port > 65535) return Fail(Errorf("no port in endpoint %q", endpoint));
  return std::pair{std::move(host), port};
}

// The selector is inserted as a quoted literal in both places, so quotes or backslashes in it
// cannot end the string early. The body goes in as it is: it must be statements, and needs its own
// return to give a value, because the arrow function has braces.
std::string ElementScript(std::string_view selector, std::string_view body) {
  std::string literal = QuoteJSON(selector);
  return Sprintf(
      "(() => { const el = document.querySelector(%s); if (!el) throw new Error(\"Element not "
      "found: \" + %s); %s })()",
      literal, literal, body);
}

Result<std::unique_ptr<Browser>> Browser::ConnectToCDP(const Context& ctx,
                                                       std::string_view endpoint,
                                                       Connector connector) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Browser> browser(new Browser());
  browser->browser_url_ = std::string(endpoint);
  if (auto ok = browser->connectToPage(ctx, connector); !ok) {
    return Fail(Errorf("connect to page: %w", ok.error()));
  }
  return browser;
}

// Does not run process_killer_; call Close to end a launched browser.
Browser::~Browser() = default;

Status Browser::connectToPage(const Context& ctx, const Connector& connector) {
  auto [host, port] = QUARN_TRY(extractHostPort(browser_url_));
  auto targets = QUARN_TRY(listTargets(ctx, host, port));
  std::optional<Target> page;
  // The first "page" in listing order wins, and targets of other types are passed over. Moving it
  // out is fine because the list is not used again.
  for (auto& target : targets) {
    if (target.Type == "page") {
      page = std::move(target);
      break;
    }
  }
  if (!page) {
    auto created = createTarget(ctx, host, port);
    // Adds to the prefix createTarget has already set, so a failed request reads "create target:
    // create target: ..." and a bad reply "create target: decode target: ...".
    if (!created) return Fail(Errorf("create target: %w", created.error()));
    page = std::move(*created);
  }
  page_target_ = std::move(*page);
  auto client = connector(ctx, page_target_.WebBrowserDebuggerURL);
  if (!client) return Fail(Errorf("connect to page target: %w", client.error()));
  page_cdp_ = std::move(*client);
  return Ok();
}

// Both members may be unset; with neither, the result is Ok.
Status Browser::Close() {
  Status result = Ok();
  if (page_cdp_) result = page_cdp_->Close();
  if (process_killer_) process_killer_();
  return result;
}

bool Browser::IsConnected() const { return page_cdp_ && page_cdp_->IsConnected(); }

cdp::Client* Browser::CDPClient() const {
  // The cast of a null pointer is null, so a Browser without a connection gives null here too.
  auto* adapter = dynamic_cast<ClientAdapter*>(page_cdp_.get());
  return adapter ? adapter->client() : nullptr;
}

Result<runtimeEvalResult> Browser::eval(const Context& ctx, std::string_view script) {
  // returnByValue asks for the value itself as JSON instead of a handle to an object in the page;
  // awaitPromise holds the reply until a returned promise settles.
  ordered_json params = {{"expression", script}, {"returnByValue", true}, {"awaitPromise", true}};
  cdp::Message reply = QUARN_TRY(getClient()->Send(ctx, "Runtime.evaluate", params));
  const ordered_json& doc = reply.Result;
  if (!doc.is_object()) {
    return Fail(Errorf("decode evaluation: expected an object, got %s", JSONTypeName(doc)));
  }
  runtimeEvalResult out;
  if (auto it = doc.find("result"); it != doc.end() && it->is_object()) {
    EvalValue value;
    value.Type = StringMember(*it, "type");
    if (auto v = it->find("value"); v != it->end() && !v->is_null()) value.Value = *v;
    out.Result = std::move(value);
  }
  // A reply can hold a result and exceptionDetails together. The exception decides, and the value
  // read above is dropped.
  if (auto it = doc.find("exceptionDetails"); it != doc.end() && it->is_object()) {
    EvalExceptionDetails details;
    details.Text = StringMember(*it, "text");
    if (auto ex = it->find("exception"); ex != it->end() && ex->is_object()) {
      details.Exception = EvalException{StringMember(*ex, "description")};
    }
    // The description usually names the error, while the text is often just "Uncaught". A thrown
    // plain value may come without a description, and then the text is used.
    std::string shown = details.Exception && !details.Exception->Description.empty()
                            ? details.Exception->Description
                            : details.Text;
    return Fail(Errorf("runtime exception: %s", shown));
  }
  return out;
}

}  // namespace quarn::browser
