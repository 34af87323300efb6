/*
 * Measures how fast the configured models stream text. runSpeedtest checks the flags, loads the
 * settings, collects provider/model targets and lets a pool of threads run each target the
 * requested number of times. A run sends one streamed chat request and then times a separate TCP
 * connect to the provider's host. The runs of a target are averaged, and the results travel over a
 * channel to the calling thread, which prints progress, sorts and writes the table. A failed
 * request is carried in the result's Err, so the other targets still run.
 */
#include "cmd/quarn/speedtest.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "internal/config/catalogue.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/text.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Shared by all addresses of a host, not granted to each one.
constexpr std::chrono::seconds kConnectTimeout{10};

// A speed of zero, as for a failed target, is shown as "--".
std::string Speed(double v) { return v > 0 ? Sprintf("%.1f", v) : std::string("--"); }

// Plain comparisons avoid isspace, for which the bytes of UTF-8 text can be out of range where
// char is signed.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One TCP connect with a time limit; true when it connected.
bool ConnectOnce(const std::string& host, const std::string& port) {
  addrinfo hints{};
  // The address family stays unspecified, so both IPv4 and IPv6 addresses may be returned.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  // Set after the name lookup, so the lookup does not use up the limit.
  const auto deadline = Clock::now() + kConnectTimeout;
  for (addrinfo* ai = list; ai != nullptr && !ok; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can enforce the deadline; a blocking
    // connect would wait for the system's own timeout.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLOUT, 0};
      // With less than a millisecond left the count is 0, and the address is given up without
      // polling.
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // A writable socket only means that the attempt has ended; a refused connection wakes poll
        // as well. SO_ERROR tells which it was.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return ok;
}

// Keeps the target in the result so that the error can still be printed beside its provider and
// model.
speedtestResult FailedTarget(const speedtestTarget& target, Error err) {
  speedtestResult r;
  r.Target = target;
  r.Err = std::move(err);
  return r;
}

// Creates the provider once and reuses it for all runs, which follow one another. If creation
// fails, no request is sent and the target yields a single failed result.
speedtestResult RunTarget(const config::Settings& settings, const speedtestTarget& target,
                          const speedtestFlags& flags, const speedtestRequestOptions& options) {
  auto created = provider::factory::CreateWithOptions(settings, target.Provider, target.ModelID,
                                                      std::nullopt, false);
  if (!created) return FailedTarget(target, created.error());
  std::vector<speedtestResult> runs;
  for (std::int64_t i = 0; i < flags.runs; ++i) {
    speedtestResult run;
    {
      // Each run gets a timeout of its own, so a slow run takes no time from the next one.
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), flags.timeout);
      run = runSpeedtestRequest(ctx, *created->provider, &created->model, target, options);
      cancel();
    }
    // Measured after the request and outside its context, so the connect counts neither towards
    // the total duration nor against the timeout.
    run.NetworkLatency = measureSpeedtestNetworkLatency(settings, target.Provider);
    runs.push_back(std::move(run));
  }
  return averageSpeedtestResults(runs);
}

}  // namespace

// Returns the trimmed level, so " high " gives "high". Case matters, and an empty value is
// rejected. The error quotes the value as it was given.
Result<std::string> parseSpeedtestThinkingLevel(std::string_view value) {
  std::string_view t = TrimSpace(value);
  for (std::string_view level : {"off", "minimal", "low", "medium", "high", "xhigh", "max"}) {
    if (t == level) return std::string(t);
  }
  return Fail(Sprintf(
      "invalid --thinking %q (use off, minimal, low, medium, high, xhigh, or max)", value));
}

// A value still wrapped as a whole in "${" and "}" is taken for a reference that was never filled
// in: "${KEY}" is false, "${KEY}-x" is true.
bool resolvedCredentialConfigured(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (v.empty()) return false;
  return !(v.starts_with("${") && v.ends_with("}"));
}

// A provider counts as configured by its key or, failing that, by any header with a usable value,
// since some authenticate through headers. Headers that cannot be resolved count as none.
bool speedtestProviderConfigured(const config::Settings& settings, std::string_view provider) {
  if (resolvedCredentialConfigured(config::ResolveKey(settings, provider))) return true;
  const config::ProviderMap& catalogue = config::BuiltinProviders();
  auto row = catalogue.find(provider);
  // A header the catalogue itself sends (its User-Agent) names the client, not a credential.
  auto catalogueOwn = [&](std::string_view name, std::string_view value) {
    if (row == catalogue.end()) return false;
    for (const auto& [own, own_value] : row->second.headers) {
      // Names are compared without case but values exactly, so a catalogue header whose value was
      // changed in the settings no longer counts as the catalogue's own.
      if (config::EqualFold(own, name) && own_value == value) return true;
    }
    return false;
  };
  if (auto headers = config::ResolveProviderHeaders(settings, provider)) {
    for (const auto& [name, value] : *headers) {
      if (catalogueOwn(name, value)) continue;
      if (resolvedCredentialConfigured(value)) return true;
    }
  }
  return false;
}

// Both filters are exact matches, and an empty one lets everything through. `skipped` is optional
// and is set to 0 even when there are no settings.
std::vector<speedtestTarget> collectSpeedtestTargets(const config::Settings* settings,
                                                     std::string_view provider,
                                                     std::string_view model, std::size_t* skipped) {
  std::vector<speedtestTarget> out;
  if (skipped != nullptr) *skipped = 0;
  if (settings == nullptr) return out;
  std::set<std::pair<std::string, std::string>> seen;
  auto add = [&](const std::string& p, const std::string& id, const std::string& name) {
    // A repeated provider/model pair is dropped, and the first entry's name is kept.
    if (seen.insert({p, id}).second) out.push_back({p, id, name});
  };
  // A set, so that a model listed twice is counted as skipped once.
  std::set<std::pair<std::string, std::string>> unkeyed;
  for (const auto& [key, entry] : settings->providers) {
    if (!provider.empty() && key != provider) continue;
    if (!speedtestProviderConfigured(*settings, key)) {
      for (const auto& m : entry.models) {
        if (TrimSpace(m.id).empty() || (!model.empty() && m.id != model)) continue;
        unkeyed.insert({key, m.id});
      }
      continue;
    }
    // A provider without a model list can still be tested: with the requested model, or with the
    // default model if it is the default provider. Otherwise there is no id to ask for and it is
    // left out.
    if (entry.models.empty()) {
      std::string id;
      if (!model.empty()) {
        id = std::string(model);
      } else if (key == settings->defaultProvider) {
        id = settings->defaultModel;
      }
      if (!id.empty()) add(key, id, "");
      continue;
    }
    for (const auto& m : entry.models) {
      if (TrimSpace(m.id).empty()) continue;
      if (!model.empty() && m.id != model) continue;
      add(key, m.id, m.name);
    }
  }
  // Gives the workers a fixed order by provider and then model.
  std::sort(out.begin(), out.end(), [](const speedtestTarget& a, const speedtestTarget& b) {
    return std::tie(a.Provider, a.ModelID) < std::tie(b.Provider, b.ModelID);
  });
  if (skipped != nullptr) *skipped = unkeyed.size();
  return out;
}

// Takes the larger of the word count and a quarter of the characters, rounded up. "hello world"
// has 2 words and 11 characters, (11 + 3) / 4 = 3, so 3. "a b c d" has 4 words and 7 characters,
// which give 2, so 4.
std::int64_t estimateSpeedtestTokens(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return 0;
  std::int64_t words = 0;
  bool in_word = false;
  for (char c : text) {
    if (IsWhite(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  // Counts characters, not bytes. Text written without spaces is a single word, so there this
  // figure decides.
  auto chars = static_cast<std::int64_t>(RuneCount(text));
  return std::max(words, (chars + 3) / 4);
}

// Sends one prompt and times the answer as it streams in. `model` may be null; the target's id and
// the caller's token limit are then used unchanged. Failures are returned in Err, together with
// the durations measured so far.
speedtestResult runSpeedtestRequest(const Context& ctx, provider::Provider& prov,
                                    const provider::Model* model, const speedtestTarget& target,
                                    const speedtestRequestOptions& options) {
  speedtestResult r;
  r.Target = target;
  std::int64_t limit = options.MaxTokens;
  if (model != nullptr) {
    if (!model->ID.empty()) r.Target.ModelID = model->ID;
    if (r.Target.ModelName.empty()) r.Target.ModelName = model->Name;
    // The model's own maximum can only lower the limit: 4096 requested against a maximum of 1024
    // asks for 1024. A maximum of 0 is ignored.
    if (model->MaxTokens > 0 && model->MaxTokens < limit) limit = model->MaxTokens;
  }
  provider::AbortSignal abort = provider::AbortSignal::Make();
  provider::ChatParams params;
  provider::Message message;
  message.Role = "user";
  message.Content = options.Prompt;
  message.Timestamp = Time::Now();
  params.Messages.push_back(std::move(message));
  params.ThinkingLevel = options.ThinkingLevel;
  params.MaxTokens = limit;
  if (model != nullptr) {
    params.Temperature = model->Temperature;
    params.TopP = model->TopP;
  }
  params.ModelID = r.Target.ModelID;
  params.Abort = abort;

  std::string text;
  std::optional<provider::Usage> usage;
  std::optional<Error> stream_err;
  // Stays unset until text arrives, which also serves below as the sign that none came.
  std::optional<Clock::time_point> first;
  const Clock::time_point start = Clock::now();
  provider::StreamChannel events = prov.Chat(ctx, params);
  // Runs until the channel is closed. Done and error events do not end it, so a usage report that
  // follows them is still picked up.
  while (auto ev = events->Recv()) {
    switch (ev->Type) {
      case provider::StreamEventType::kTextDelta:
        // An empty delta does not stop the clock, as that would make the first token look faster
        // than it was.
        if (!ev->TextDelta.empty() && !first) first = Clock::now();
        text += ev->TextDelta;
        break;
      case provider::StreamEventType::kThinkDelta:
        if (!ev->ThinkDelta.empty() && !first) first = Clock::now();
        // Thinking text counts as output as well, both for the first token and for the estimate.
        text += ev->ThinkDelta;
        break;
      case provider::StreamEventType::kUsage:
        // A later report replaces an earlier one; the counts are not added up.
        if (ev->Usage) usage = ev->Usage;
        break;
      case provider::StreamEventType::kDone:
        r.StopReason = ev->StopReason;
        break;
      case provider::StreamEventType::kError:
        // An error event without details still has to mark the run as failed.
        stream_err = ev->Error ? *ev->Error : Error("stream error");
        if (!ev->StopReason.empty()) r.StopReason = ev->StopReason;
        break;
      default:
        break;
    }
  }
  const Clock::time_point end = Clock::now();
  abort.Close();
  r.TotalDuration = end - start;
  if (first) r.FirstTokenLatency = *first - start;
  // A reported count of 0 is treated like a missing report, and the text is estimated instead.
  if (usage && usage->Output > 0) {
    r.OutputTokens = usage->Output;
    r.EstimatedTokens = false;
  } else {
    r.OutputTokens = estimateSpeedtestTokens(text);
    r.EstimatedTokens = true;
  }
  // A stream error wins even when text has arrived, so a broken stream gets no speed.
  if (stream_err) {
    r.Err = std::move(stream_err);
  } else if (!first) {
    r.Err = Error("no streamed text tokens received");
  } else if (r.OutputTokens > 0) {
    // The wait for the first token is left out: 120 tokens with the first at 0.5 s and the end at
    // 2.5 s give 120 / 2 = 60 token/s.
    nanoseconds gen = end - *first;
    // Prevents a division by zero when the clock shows no time between the first token and the
    // end.
    if (gen <= nanoseconds(0)) gen = std::chrono::milliseconds(1);
    r.TokensPerSecond =
        static_cast<double>(r.OutputTokens) / std::chrono::duration<double>(gen).count();
  } else {
    // Reached when only whitespace was streamed and no usage was reported, since the estimate is
    // then 0.
    r.Err = Error("no output tokens measured");
  }
  return r;
}

// Zero means "not measured": unknown provider, unusable base URL or failed connect. The time
// includes the name lookup but no TLS handshake.
std::chrono::nanoseconds measureSpeedtestNetworkLatency(const config::Settings& settings,
                                                        std::string_view provider) {
  const config::ProviderConfig* entry = settings.GetProviderConfig(provider);
  if (entry == nullptr) return nanoseconds(0);
  auto url = ParseURL(entry->baseUrl);
  if (!url || url->Hostname().empty()) return nanoseconds(0);
  std::string port = url->Port();
  if (port.empty()) port = url->Scheme == "https" ? "443" : "80";
  const Clock::time_point start = Clock::now();
  if (!ConnectOnce(url->Hostname(), port)) return nanoseconds(0);
  return Clock::now() - start;
}

// Averages the successful runs only: 40, 60 and a failure give 50 token/s. If all failed, the
// first run is returned with its error; no runs give a default result.
speedtestResult averageSpeedtestResults(const std::vector<speedtestResult>& runs) {
  if (runs.empty()) return {};
  std::vector<const speedtestResult*> ok;
  for (const auto& r : runs) {
    if (!r.Err) ok.push_back(&r);
  }
  if (ok.empty()) return runs.front();
  speedtestResult out;
  out.Target = runs.front().Target;
  double speed = 0, net = 0, firsttok = 0, total = 0, tokens = 0;
  for (const speedtestResult* r : ok) {
    speed += r->TokensPerSecond;
    net += static_cast<double>(r->NetworkLatency.count());
    firsttok += static_cast<double>(r->FirstTokenLatency.count());
    total += static_cast<double>(r->TotalDuration.count());
    tokens += static_cast<double>(r->OutputTokens);
    // One estimated run is enough to mark the average as estimated.
    if (r->EstimatedTokens) out.EstimatedTokens = true;
  }
  const double n = static_cast<double>(ok.size());
  out.TokensPerSecond = speed / n;
  out.NetworkLatency = nanoseconds(static_cast<std::int64_t>(net / n));
  out.FirstTokenLatency = nanoseconds(static_cast<std::int64_t>(firsttok / n));
  out.TotalDuration = nanoseconds(static_cast<std::int64_t>(total / n));
  // Token counts are rounded to the nearest whole number, while the durations above drop their
  // fraction of a nanosecond.
  out.OutputTokens = static_cast<std::int64_t>(std::round(tokens / n));
  out.StopReason = ok.back()->StopReason;
  return out;
}

// Successful targets come first, the fastest at the top. Equal speeds and failed targets are
// ordered by provider and model, so the order does not depend on which worker finished first.
void sortSpeedtestResults(std::vector<speedtestResult>& results) {
  std::stable_sort(results.begin(), results.end(),
                   [](const speedtestResult& a, const speedtestResult& b) {
                     bool aok = !a.Err, bok = !b.Err;
                     if (aok != bok) return aok;
                     if (aok && a.TokensPerSecond != b.TokensPerSecond) {
                       return a.TokensPerSecond > b.TokensPerSecond;
                     }
                     return std::tie(a.Target.Provider, a.Target.ModelID) <
                            std::tie(b.Target.Provider, b.Target.ModelID);
                   });
}

// 1.5 s gives "1.50s" and 250 ms gives "250ms". The unit is chosen before rounding, so 999.6 ms is
// shown as "1000ms".
std::string formatSpeedtestDuration(nanoseconds d) {
  if (d <= nanoseconds(0)) return "--";
  if (d >= std::chrono::seconds(1)) {
    return Sprintf("%.2fs", std::chrono::duration<double>(d).count());
  }
  auto ms = static_cast<std::int64_t>(std::llround(static_cast<double>(d.count()) / 1e6));
  return Sprintf("%dms", ms);
}

std::string formatSpeedtestOutput(const speedtestResult& r) {
  if (r.OutputTokens <= 0) return "--";
  if (r.EstimatedTokens) return Sprintf("~%d", r.OutputTokens);
  return Sprintf("%d", r.OutputTokens);
}

// Squeezes the message onto one line so that it cannot break a table row. A space is written only
// before a following character, which drops blanks at both ends.
std::string shortSpeedtestError(const std::optional<Error>& err) {
  if (!err) return {};
  std::string out;
  bool space = false;
  for (char c : err->message()) {
    if (IsWhite(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  // 117 bytes plus three dots make exactly 120.
  if (out.size() > 120) out = out.substr(0, 117) + "...";
  return out;
}

std::string printSpeedtestProgress(const speedtestResult& r) {
  std::string label = r.Target.Provider + "/" + r.Target.ModelID;
  if (r.Err) return Sprintf("err %s: %s\n", label, shortSpeedtestError(r.Err));
  return Sprintf("ok  %s: %s token/s, network %s, first token %s\n", label,
                 Speed(r.TokensPerSecond), formatSpeedtestDuration(r.NetworkLatency),
                 formatSpeedtestDuration(r.FirstTokenLatency));
}

std::string printSpeedtestResults(const std::vector<speedtestResult>& results) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Provider", "Model", "Token/s", "Network", "First token", "Total", "Output",
                  "Status"});
  for (const auto& r : results) {
    std::string status = r.Err ? shortSpeedtestError(r.Err)
                               : (r.StopReason.empty() ? std::string("ok") : r.StopReason);
    rows.push_back({r.Target.Provider, r.Target.ModelID, Speed(r.TokensPerSecond),
                    formatSpeedtestDuration(r.NetworkLatency),
                    formatSpeedtestDuration(r.FirstTokenLatency),
                    formatSpeedtestDuration(r.TotalDuration), formatSpeedtestOutput(r), status});
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    // The last column is not measured, because nothing follows it that would need aligning.
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      widths[i] = std::max(widths[i], RuneCount(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // Pads by characters so that multi-byte names line up: in a column 8 wide, "abc" gets 8 + 2
      // - 3 = 7 spaces.
      if (i + 1 < row.size()) out.append(widths[i] + 2 - RuneCount(row[i]), ' ');
    }
    out += "\n";
  }
  return out;
}

Status runSpeedtest(std::ostream& out, std::ostream& err, const speedtestFlags& flags) {
  if (flags.maxTokens <= 0) return Fail("--max-tokens must be greater than 0");
  if (flags.timeout <= nanoseconds(0)) return Fail("--timeout must be greater than 0");
  // Also protects the conversion to size_t below, where a negative value would become a huge one.
  if (flags.concurrency <= 0) return Fail("--concurrency must be greater than 0");
  if (flags.runs <= 0) return Fail("--runs must be greater than 0");
  std::string thinking = QUARN_TRY(parseSpeedtestThinkingLevel(flags.thinking));
  auto loaded = config::LoadSettingsWithMeta();
  if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
  // The workers use this reference, so `loaded` must outlive the pool.
  const config::Settings& settings = loaded->settings;
  std::size_t skipped = 0;
  std::vector<speedtestTarget> targets =
      collectSpeedtestTargets(&settings, flags.provider, flags.model, &skipped);
  // Notices and progress go to `err`, leaving only the table on `out`.
  if (skipped > 0) {
    err << Sprintf("Skipping %d model(s) whose provider has no API key.\n", skipped);
  }
  if (targets.empty()) return Fail("no configured provider/model pairs found");
  err << Sprintf("Running text speedtest for %d model(s), %d run(s) each...\n", targets.size(),
                 flags.runs);
  err.flush();
  const speedtestRequestOptions options{flags.prompt, flags.maxTokens, thinking};

  // Workers take targets in order; results come back in completion order to this thread,
  // which alone writes to the streams.
  Channel<speedtestTarget> queue(0);
  Channel<speedtestResult> results(0);
  // No more threads than targets: 3 targets with a concurrency of 8 start 3.
  const std::size_t workers =
      std::min<std::size_t>(targets.size(), static_cast<std::size_t>(flags.concurrency));
  // Starts at the full count. If the threads counted themselves in, an early one could reach zero
  // and close the results before the others had begun.
  std::atomic<std::size_t> running{workers};
  std::vector<std::jthread> pool;
  for (std::size_t w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      while (auto target = queue.Recv()) {
        results.Send(RunTarget(settings, *target, flags, options));
      }
      // Only the last worker closes the channel; closing it sooner would cut off results still
      // being produced.
      if (--running == 0) results.Close();
    });
  }
  // Has its own thread so that this one can receive results while targets are still being handed
  // out. Closing the queue ends the workers' loops.
  std::jthread feeder([&] {
    for (const auto& t : targets) queue.Send(t);
    queue.Close();
  });
  std::vector<speedtestResult> collected;
  while (auto r = results.Recv()) {
    err << printSpeedtestProgress(*r);
    err.flush();
    collected.push_back(std::move(*r));
  }
  feeder.join();
  // Destroying a jthread joins it, so this waits for the workers, which hold references to the
  // locals here.
  pool.clear();
  sortSpeedtestResults(collected);
  out << printSpeedtestResults(collected);
  out.flush();
  if (!out) return Fail("write speedtest results: output failed");
  // Checked after the table is written, so the errors are shown even when every target failed.
  bool any_ok = std::any_of(collected.begin(), collected.end(),
                            [](const speedtestResult& r) { return !r.Err; });
  if (!any_ok) return Fail("all speedtest requests failed");
  return Ok();
}

}  // namespace quarn::cli
