/*
 * Keeps the login credentials in a JSON file and runs the QR login that fills it. Login requests a
 * code, polls its status until the service confirms, checks the returned values and hands them to
 * SaveCredentials. Saving and deleting take a mutex chosen by path; LoadCredentials takes none and
 * depends on the file being replaced whole. A cancelled context ends the login between polls as
 * well as during one.
 */
#include "internal/messaging/wechat/login.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <regex>

#include "internal/messaging/wechat/wire.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"
#include "internal/util/url.hpp"

namespace quarn::messaging::wechat {

namespace {

// Counts codes, not polls: only an "expired" status uses one up.
constexpr int kMaxQRAttempts = 3;

// The bot's cursor writes and every login of one file take turns.
std::mutex& credentialsMutex(const std::filesystem::path& path) {
  // This mutex guards the map alone and is released on return, so a slow write to one file does
  // not hold up another. Entries are not erased, which keeps the returned reference valid.
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  // Spellings of one path must meet at one mutex: "a/../c.json" and "c.json" both become the same
  // absolute key. The normalising is purely textual.
  std::string key = std::filesystem::absolute(path).lexically_normal().string();
  std::lock_guard lock(registry_mu);
  auto& slot = registry[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool bareHostWithPort(std::string_view host) {
  static const std::regex kHost(R"(^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]{1,5})?$)");
  return std::regex_match(std::string(host), kHost);
}

}  // namespace

Result<std::optional<Credentials>> LoadCredentials(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) {
    // A missing file is a normal state and yields an empty optional; other read errors stay
    // errors, so callers can tell "not logged in" from "cannot read".
    if (IsError(text.error(), kNotExist)) return std::optional<Credentials>();
    return Fail(text.error());
  }
  auto doc = ParseJSON(*text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail("invalid JSON: expected an object");
  Credentials c;
  const std::pair<const char*, std::string*> keys[] = {{"token", &c.Token},
                                                       {"baseUrl", &c.BaseURL},
                                                       {"accountId", &c.AccountID},
                                                       {"userId", &c.UserID},
                                                       {"getUpdatesBuf", &c.GetUpdatesBuf},
                                                       {"savedAt", &c.SavedAt}};
  for (auto& [key, field] : keys) {
    auto v = wire::String(*doc, key);
    // One rejected field fails the whole load, so callers do not receive half-filled credentials.
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  return std::optional<Credentials>(std::move(c));
}

Status SaveCredentials(const Credentials& c, const std::filesystem::path& path) {
  ordered_json doc = ordered_json::object();
  doc["token"] = c.Token;
  doc["baseUrl"] = c.BaseURL;
  doc["accountId"] = c.AccountID;
  doc["userId"] = c.UserID;
  // The cursor and the time are left out when empty, whereas the four keys above are written even
  // then.
  SetUnlessEmpty(doc, "getUpdatesBuf", c.GetUpdatesBuf);
  SetUnlessEmpty(doc, "savedAt", c.SavedAt);
  JSONWriteOptions opts;
  opts.indent = 2;
  std::string text = WriteJSON(doc, opts) + "\n";
  std::lock_guard lock(credentialsMutex(path));
  return WritePrivateFile(path, text);
}

Status DeleteCredentials(const std::filesystem::path& path) {
  std::lock_guard lock(credentialsMutex(path));
  std::error_code ec;
  // With an error code argument, removing a file that is not there returns false and leaves `ec`
  // clear, so it ends in Ok.
  std::filesystem::remove(path, ec);
  if (ec) return Fail(ErrnoError("remove", path.string(), ec.value()));
  return Ok();
}

bool SleepOrDone(const Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); }

Result<Credentials> Login(const Context& ctx, const Client& client, const LoginOptions& o) {
  auto print = [&](const std::string& line) {
    if (o.Print) {
      o.Print(line);
    } else {
      std::fputs(line.c_str(), stderr);
    }
  };
  Waiter wait = o.Wait ? o.Wait : Waiter(SleepOrDone);
  std::string base(TrimSpace(o.BaseURL));
  if (base.empty()) base = client.ILinkBaseURL;
  if (!IsAllowedBaseURL(base)) return Fail(kILinkNotConfigured);
  auto base_parts = ParseURL(base);
  if (!base_parts) return Fail(kILinkNotConfigured);

  // Only a successful load that holds credentials ends the login here. A missing file and an
  // unreadable one both fall through to a new QR code.
  if (!o.Force) {
    auto stored = LoadCredentials(o.CredPath);
    if (stored && *stored) return **stored;
  }

  auto cancelled = [&]() -> Error { return ctx.Err().value_or(Error(kCanceled)); };

  for (int attempt = 1;; ++attempt) {
    // Checked before a code is requested, so the fourth pass fails without contacting the service.
    if (attempt > kMaxQRAttempts) {
      return Fail(Errorf("QR code expired %d times — login aborted", kMaxQRAttempts));
    }
    auto qr = client.GetQRCode(ctx, base);
    if (!qr) return Fail(Errorf("get QR code: %w", qr.error()));
    if (o.OnQRCode) {
      o.OnQRCode(qr->QRCodeImgContent);
    } else {
      print(Sprintf("Scan this URL in WeChat: %s\n", qr->QRCodeImgContent));
    }
    // Both are reset for each code: a redirect applies only to the code it was given for, and a
    // second expiry is announced again.
    std::string poll_url = base;
    std::string last_status;
    bool next_attempt = false;
    while (!next_attempt) {
      auto st = client.PollQRStatus(ctx, poll_url, qr->QRCode);
      if (!st) {
        // Cancelling also makes the running poll fail, so the context is asked first and the
        // caller sees the cancellation instead of a poll error.
        if (ctx.IsDone()) return Fail(cancelled());
        return Fail(Errorf("poll QR status: %w", st.error()));
      }
      // The service repeats a status on successive polls; comparing with the last one announces
      // "scaned" once, however long the user takes to confirm.
      if (st->Status != last_status) {
        last_status = st->Status;
        if (st->Status == "expired") {
          if (o.OnExpired) {
            o.OnExpired();
          } else {
            print("QR expired — requesting new one\n");
          }
        } else if (st->Status == "confirmed") {
          print("Login confirmed\n");
        } else if (st->Status == "scaned") {
          if (o.OnScanned) {
            o.OnScanned();
          } else {
            print("QR scanned — confirm in WeChat\n");
          }
        }
      }
      if (st->Status == "confirmed") {
        if (st->BotToken.empty() || st->ILinkBotID.empty() || st->ILinkUserID.empty()) {
          return Fail("login confirmed but missing credentials");
        }
        // Starts from `base`, not `poll_url`, so a redirect during polling does not change the
        // address that later calls use.
        std::string stored_base = base;
        if (!st->BaseURL.empty()) {
          // The token may only go to the configured service or to an https origin.
          auto given = ParseURL(st->BaseURL);
          bool ok = given && !given->Host.empty() &&
                    (given->Scheme == "https" ||
                     (given->Scheme == base_parts->Scheme && given->Host == base_parts->Host));
          if (!ok) return Fail("login confirmed with an invalid base URL");
          stored_base = st->BaseURL;
        }
        Credentials creds;
        creds.Token = st->BotToken;
        creds.BaseURL = stored_base;
        creds.AccountID = st->ILinkBotID;
        creds.UserID = st->ILinkUserID;
        // Going through Unix seconds drops the fraction, which keeps the stored time at whole
        // seconds.
        creds.SavedAt = FormatRFC3339(Time::FromUnix(Time::Now().Unix()));
        // A failed save only warns: the login itself succeeded, and the caller can still use the
        // returned credentials.
        if (auto saved = SaveCredentials(creds, o.CredPath); !saved) {
          print(Sprintf("Warning: could not save credentials: %v\n", saved.error()));
        }
        return creds;
      }
      // Leaves before the wait below, so the replacement code is requested at once.
      if (st->Status == "expired") {
        next_attempt = true;
        continue;
      }
      if (st->Status == "scaned_but_redirect" && !st->RedirectHost.empty()) {
        if (bareHostWithPort(st->RedirectHost)) {
          poll_url = base_parts->Scheme + "://" + st->RedirectHost;
          print(Sprintf("IDC redirect → %s\n", st->RedirectHost));
        } else {
          log::Warn("wechat", Sprintf("ignoring redirect host %q", st->RedirectHost));
        }
      }
      // Reached after an accepted or an ignored redirect too, so the next poll is always spaced by
      // the interval.
      if (!wait(ctx, o.PollInterval)) return Fail(cancelled());
    }
  }
}

}  // namespace quarn::messaging::wechat
