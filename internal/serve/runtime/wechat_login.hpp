// Logging WeChat in from the web UI: one QR login at a time on a thread of its own, its
// status for the settings page, and the QR code as an image the browser can show. The QR
// content the service hands over may be an image, a data URL, bare Base64 or a link to a page
// or picture upstream; whatever is served is only ever an image, under headers that keep
// upstream markup from running in the web UI's origin.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::runtime {

/// One login started from the web UI. Every field is read and written under `mu`.
struct wechatLoginSession {
  std::mutex mu;
  CancelFunc cancel;
  /// "starting", "pending", "scanned", "expired", "confirmed", "error" or "cancelled".
  std::string state = "starting";
  std::string qrContent;
  std::string errorText;
  std::string userID;
  Time startedAt;
  Time updatedAt;

  /// The state is not "error", "cancelled" or "confirmed" (caller holds `mu`).
  bool activeLocked() const;
  /// Sets the state and the update time.
  void setState(const std::string& next, const std::string& error_text = "",
                const std::string& user_id = "");
  /// Cancels the login's context, then marks it "cancelled".
  void cancelLogin();
};

/// "/api/channels/wechat/login/qr?ts=<updated at in Unix nanoseconds>".
std::string wechatQRRoute(const Time& updated_at);
/// A link the user can open directly: "//" gets "https:", URLs and data URLs stay, bare
/// Base64 becomes a PNG data URL; anything else (or nothing) gives `qr_url`.
std::string qrOpenURL(std::string_view content, const std::string& qr_url);

/// An image and its media type.
struct qrImage {
  std::string bytes;
  std::string contentType;
};

/// A data URL (its media type, "image/png" when empty) or bare Base64 ("image/png"),
/// decoded with padding, else without. Errors: "invalid QR data URL", the decoder's.
[[nodiscard]] Result<qrImage> decodeInlineQR(std::string_view content);
/// Inline content as an image: decoded, else its own bytes typed by sniffing them (or
/// "image/svg+xml" for markup beginning "<svg").
qrImage inlineQRImage(std::string_view content);
/// The type of fetched bytes: the reported one, else the sniffed one; "image/svg+xml" for
/// markup beginning "<svg" either way.
std::string qrContentType(std::string_view reported, std::string_view bytes);
/// The type is an image type ("image/..." before any parameters).
bool isImageContentType(std::string_view type);
/// HTML by its type or by the first bytes of the body.
bool isHTMLResponse(std::string_view type, std::string_view body);
/// The QR picture of an upstream page: the first usable candidate of img and source
/// elements, image links and og:image or twitter:image meta tags, in document order,
/// resolved against `page_url`; "javascript:" candidates are skipped. Error: "no QR image
/// found".
[[nodiscard]] Result<std::string> extractQRCodeImageURL(std::string_view html,
                                                        std::string_view page_url);

/// Fetches the QR image behind an http(s) URL with a fresh client and cookie jar: the URL
/// itself, or the picture its HTML page shows (fetched with the page as referer). The first
/// request's referer is `ilink_base_url` + "/". Errors: the client's, "QR upstream returned
/// %s" (the status line), "extract QR image from ilink page: %w".
[[nodiscard]] Result<qrImage> fetchWechatQRImage(const Context& ctx, const std::string& url,
                                                 const std::string& ilink_base_url);

}  // namespace quarn::serve::runtime
