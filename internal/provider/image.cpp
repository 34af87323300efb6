// Mapping positions a model gives on a resized or cropped image back to the original.
#include "internal/provider/message.hpp"

namespace quarn::provider {

// Scales each axis on its own by original size over sent size: with Width 500 and OriginalWidth
// 2000, x 100 lands on 400. Points outside the sent image are not clamped.
MappedPoint ImageContent::MapPointToOriginal(double x, double y) const {
  if (Width <= 0 || Height <= 0 || OriginalWidth <= 0 || OriginalHeight <= 0) return {};
  // A crop shows only part of the original, so the scale comes from the crop size. CropX and CropY
  // are in original pixels and must be added after scaling.
  if (Cropped) {
    if (CropWidth <= 0 || CropHeight <= 0) return {};
    double sx = static_cast<double>(CropWidth) / static_cast<double>(Width);
    double sy = static_cast<double>(CropHeight) / static_cast<double>(Height);
    return {x * sx + static_cast<double>(CropX), y * sy + static_cast<double>(CropY), true};
  }
  double sx = static_cast<double>(OriginalWidth) / static_cast<double>(Width);
  double sy = static_cast<double>(OriginalHeight) / static_cast<double>(Height);
  return {x * sx, y * sy, true};
}

// Maps two opposite corners and subtracts, so the crop offset cancels out of the size: CropWidth
// 400, Width 200, CropX 50, x 10 and width 20 give corners 70 and 110, width 40.
MappedRect ImageContent::MapRectToOriginal(double x, double y, double width, double height) const {
  MappedPoint a = MapPointToOriginal(x, y);
  MappedPoint b = MapPointToOriginal(x + width, y + height);
  if (!a.ok || !b.ok) return {};
  return {a.X, a.Y, b.X - a.X, b.Y - a.Y, true};
}

// Converts to pixels of the sent image first: x 500 on a scale of 1000 with Width 800 is pixel
// 400.
MappedPoint ImageContent::MapNormalizedPointToOriginal(double x, double y, double scale) const {
  if (scale <= 0 || Width <= 0 || Height <= 0) return {};
  return MapPointToOriginal(x / scale * static_cast<double>(Width),
                            y / scale * static_cast<double>(Height));
}

MappedRect ImageContent::MapNormalizedRectToOriginal(double x, double y, double width,
                                                     double height, double scale) const {
  if (scale <= 0 || Width <= 0 || Height <= 0) return {};
  double w = static_cast<double>(Width), h = static_cast<double>(Height);
  return MapRectToOriginal(x / scale * w, y / scale * h, width / scale * w, height / scale * h);
}

}  // namespace quarn::provider
