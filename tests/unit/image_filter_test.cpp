// The service's own PNG and JPEG decoders: whole images decode, damaged or
// cut-off ones fail at once with a reason.
#include "image_filter.h"

#include "image_samples.h"
#include "road_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using kp::images::CutShort;
using kp::images::MakeJpeg;
using kp::images::MakePng;

// Caps of 4096 pixels on width and height and 64 MiB on decoded bytes; the failure cases copy this
// and lower one field just below what the 200x200 sample needs, for the byte cap 200*200*3-1 =
// 119999, one byte short of its RGB pixels.
constexpr image_limits_t kLimits = {4096, 4096, 64u * 1024 * 1024};

// Answers image_decode_jpeg's colour callback: returning the flag it is given keeps a colour JPEG
// at three channels, while WantGray's constant false yields one channel, as the depth checks below
// show.
bool WantRgb(bool color, void *) { return color; }
bool WantGray(bool, void *) { return false; }

class ImageDecodeTest : public ::testing::Test {
 protected:
  // The decoders read from a path, so each sample is first written to a file in the fixture's
  // temporary folder.
  std::string Write(const std::string &name, const std::string &data) {
    const std::string path = tmp_.path() + "/" + name;
    kp::road::WriteFile(path, data);
    return path;
  }

  kp::road::TempDir tmp_{"kp-image-decode"};
};

TEST_F(ImageDecodeTest, WholeImagesDecodeToTheirPixels) {
  const std::string png = MakePng(120, 80, 7);
  image_pixels_t image;
  std::string error;

  ASSERT_TRUE(image_decode_png(Write("a.png", png).c_str(), kLimits, &image, &error)) << error;
  EXPECT_EQ(image.width, 120);
  EXPECT_EQ(image.height, 80);
  EXPECT_EQ(image.depth, 3);
  EXPECT_EQ(image.ppi, 0);
  // NoisyPixels with the same size and the same last argument as MakePng rebuilds the pixels the
  // PNG was made from, so the decoded buffer must match it byte for byte.
  const auto pixels = kp::images::NoisyPixels(120, 80, 3, 7);
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), image.pixels)) << "PNG pixels differ";
  // The decoded pixels belong to the caller and are released with free before image is filled
  // again.
  free(image.pixels);

  // 11811 pixels per metre are 300 per inch.
  ASSERT_TRUE(image_decode_png(Write("dpi.png", MakePng(10, 10, 1, 11811, 11811)).c_str(), kLimits,
                               &image, &error))
      << error;
  EXPECT_EQ(image.ppi, 300);
  free(image.pixels);

  // One JPEG file serves both decodes; only the callback differs between them.
  const std::string jpeg = Write("a.jpg", MakeJpeg(64, 48));
  ASSERT_TRUE(image_decode_jpeg(jpeg.c_str(), kLimits, WantRgb, nullptr, &image, &error)) << error;
  EXPECT_EQ(image.width, 64);
  EXPECT_EQ(image.height, 48);
  EXPECT_EQ(image.depth, 3);
  free(image.pixels);

  ASSERT_TRUE(image_decode_jpeg(jpeg.c_str(), kLimits, WantGray, nullptr, &image, &error)) << error;
  EXPECT_EQ(image.depth, 1);
  free(image.pixels);
}

TEST_F(ImageDecodeTest, DamagedOrCutOffImagesFailWithAReason) {
  const std::string png = MakePng(200, 200);
  const std::string jpeg = MakeJpeg(200, 200);
  // Both samples exceed 4000 bytes, so a cut at 300 bytes or at half the size always removes part
  // of the image data.
  ASSERT_GT(png.size(), 4000u);
  ASSERT_GT(jpeg.size(), 4000u);

  // An empty reason matches any error text, because find on an empty string returns 0; those cases
  // check only that the decode fails with some message.
  struct Case {
    const char *name;
    bool is_png;
    std::string data;
    image_limits_t limits;
    const char *reason;  // part of the error text
  } cases[] = {
    {"PNG: first 300 bytes, then noise", true, CutShort(png, 300, true), kLimits, ""},
    {"PNG: first 300 bytes only", true, CutShort(png, 300, false), kLimits, ""},
    {"PNG: half of its data", true, CutShort(png, png.size() / 2, false), kLimits, ""},
    {"PNG: without its end chunk", true, CutShort(png, png.size() - 12, false), kLimits, ""},
    {"PNG: header only", true, CutShort(png, 8, false), kLimits, ""},
    {"PNG: empty", true, "", kLimits, ""},
    {"PNG: not a PNG", true, jpeg, kLimits, ""},
    {"PNG: beyond the width limit", true, png, {199, 4096, kLimits.max_bytes}, "too large"},
    {"PNG: beyond the size limit", true, png, {4096, 4096, 200 * 200 * 3 - 1}, "too large"},
    {"PNG: non-square resolution", true, MakePng(10, 10, 1, 11811, 5905), kLimits, "aspect ratio"},
    {"JPEG: first 300 bytes, then noise", false, CutShort(jpeg, 300, true), kLimits, ""},
    {"JPEG: half of its data", false, CutShort(jpeg, jpeg.size() / 2, false), kLimits, ""},
    {"JPEG: half of its data, then noise", false, CutShort(jpeg, jpeg.size() / 2, true), kLimits, ""},
    {"JPEG: without its end marker", false, CutShort(jpeg, jpeg.size() - 2, false), kLimits, ""},
    {"JPEG: empty", false, "", kLimits, ""},
    {"JPEG: not a JPEG", false, png, kLimits, ""},
    {"JPEG: beyond the height limit", false, jpeg, {4096, 199, kLimits.max_bytes}, "too large"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.is_png ? "bad.png" : "bad.jpg", c.data);
    image_pixels_t image;
    image.pixels = reinterpret_cast<unsigned char *>(1);  // must come back cleared
    std::string error;
    const bool ok = c.is_png ? image_decode_png(path.c_str(), c.limits, &image, &error)
                             : image_decode_jpeg(path.c_str(), c.limits, WantRgb, nullptr, &image, &error);
    EXPECT_FALSE(ok);
    // A failed decode writes a null pixel pointer over the sentinel set above, so a failed call
    // leaves nothing for the caller to free.
    EXPECT_EQ(image.pixels, nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }

  image_pixels_t image;
  std::string error;
  // A file that does not exist fails like a damaged one, and the error carries the system's text
  // for a missing file.
  EXPECT_FALSE(image_decode_png((tmp_.path() + "/missing.png").c_str(), kLimits, &image, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

}  // namespace
