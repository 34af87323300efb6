/*
 * Maps coordinates a model gave on a resized or cropped image back to source pixels, and turns
 * token counts into a prompt size and a cost. The image mappings all end in MapPointToOriginal:
 * normalized input is first scaled to pixels of the sent image, and a rectangle goes through as
 * two corners. Missing sizes surface as a zeroed result with `ok` false. CalculateCost overwrites
 * Cost on each call and leaves the token counts alone.
 */
#include "agent/types.hpp"

namespace quarn::sdk {

bool TaskStatus::IsTerminal() const {
  return value_ == "error" || value_ == "success" || value_ == "canceled" ||
         value_ == "incomplete";
}

bool TaskStatus::IsSuccessful() const { return value_ == "success"; }

// ---------------------------------------------------------------------------------------
// Image coordinates

MappedPoint ImageContent::MapPointToOriginal(double x, double y) const {
  if (Width <= 0 || Height <= 0 || OriginalWidth <= 0 || OriginalHeight <= 0) return {};
  // A crop replaces the original size as the base, so it needs a size of its own; the original
  // sizes stay required even then.
  if (Cropped && (CropWidth <= 0 || CropHeight <= 0)) return {};
  // A 400x200 crop at (300, 200) sent as 200x100 has ratio 2, so (10, 10) lands on (320, 220).
  // Points outside the image are not clamped.
  const double base_w = static_cast<double>(Cropped ? CropWidth : OriginalWidth);
  const double base_h = static_cast<double>(Cropped ? CropHeight : OriginalHeight);
  const double off_x = Cropped ? static_cast<double>(CropX) : 0;
  const double off_y = Cropped ? static_cast<double>(CropY) : 0;
  // The ratio first, then the product: the order the results are documented in.
  const double sx = base_w / static_cast<double>(Width);
  const double sy = base_h / static_cast<double>(Height);
  return {x * sx + off_x, y * sy + off_y, true};
}

MappedRect ImageContent::MapRectToOriginal(double x, double y, double width,
                                           double height) const {
  MappedPoint a = MapPointToOriginal(x, y);
  // Mapping the far corner too lets the crop offset cancel in the subtraction below, leaving a
  // size that is only scaled.
  MappedPoint b = MapPointToOriginal(x + width, y + height);
  if (!a.ok || !b.ok) return {};
  return {a.X, a.Y, b.X - a.X, b.Y - a.Y, true};
}

MappedPoint ImageContent::MapNormalizedPointToOriginal(double x, double y, double range) const {
  // `range` is a divisor here, so it is checked before use; the original and crop sizes are left
  // to the call below.
  if (range <= 0 || Width <= 0 || Height <= 0) return {};
  return MapPointToOriginal(x / range * static_cast<double>(Width),
                            y / range * static_cast<double>(Height));
}

MappedRect ImageContent::MapNormalizedRectToOriginal(double x, double y, double width,
                                                     double height, double range) const {
  if (range <= 0 || Width <= 0 || Height <= 0) return {};
  const double w = static_cast<double>(Width), h = static_cast<double>(Height);
  return MapRectToOriginal(x / range * w, y / range * h, width / range * w, height / range * h);
}

// ---------------------------------------------------------------------------------------
// Usage

int64_t Usage::TotalInputTokens() const {
  if (TotalTokens > 0 && TotalTokens - OutputTokens > 0) return TotalTokens - OutputTokens;
  return InputTokens + CacheRead + CacheWrite;
}

int64_t TotalInputTokens(const Usage* usage) { return usage ? usage->TotalInputTokens() : 0; }

void Usage::CalculateCost(double input_price, double output_price, double cache_read_price,
                          double cache_write_price) {
  int64_t billable = InputTokens;
  // A provider that counts cached tokens inside the input reports a prompt (total minus
  // output) equal to the input; those tokens are billed at the cache prices only.
  const int64_t prompt = TotalTokens - OutputTokens;
  // With input 1000, output 200, total 1200 and 300 cached, the prompt equals the input and 700
  // tokens remain billable. A missing total makes the difference zero or negative, so nothing is
  // deducted.
  if (prompt > 0 && prompt == InputTokens) billable -= CacheRead + CacheWrite;
  // More cached tokens than input, such as 300 against 100, would otherwise yield a negative
  // charge.
  if (billable < 0) billable = 0;
  Cost.Input = static_cast<double>(billable) * input_price / 1000000;
  Cost.Output = static_cast<double>(OutputTokens) * output_price / 1000000;
  Cost.CacheRead = static_cast<double>(CacheRead) * cache_read_price / 1000000;
  Cost.CacheWrite = static_cast<double>(CacheWrite) * cache_write_price / 1000000;
  Cost.Total = Cost.Input + Cost.Output + Cost.CacheRead + Cost.CacheWrite;
}

}  // namespace quarn::sdk
