#pragma once
// Small real PNG images for the thumbnails of image files.

#include <cstdint>
#include <string>

namespace orvane::emulator {

// A PNG of `width` × `height` pixels (each clamped to 1..1024), 8-bit RGB,
// filled with a colour derived from `seed`, so that different files get
// different thumbnails.
std::string makeThumbnailPNG(int width, int height, const std::string& seed);

// Whether a file name looks like an image (by its extension, ignoring case).
bool isImageFileName(const std::string& name);

} // namespace orvane::emulator
