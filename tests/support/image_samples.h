// Sample PNG and JPEG documents made in memory for the image tests: noisy
// pixels, so that the compressed data is long enough to be cut anywhere.
#pragma once

#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kp::images {

inline std::vector<unsigned char> NoisyPixels(int width, int height, int depth, unsigned seed) {
  std::vector<unsigned char> pixels((size_t)width * height * depth);
  for (auto &p : pixels) {
    seed = seed * 1103515245 + 12345;
    p = (unsigned char)(seed >> 16);
  }
  return pixels;
}

// A PNG of width x height RGB pixels; `ppm` pixels per metre in x and y
// (0: no resolution chunk).
inline std::string MakePng(int width, int height, unsigned seed = 1, unsigned ppm_x = 0,
                           unsigned ppm_y = 0) {
  std::string out;
  png_structp pp = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(pp);
  if (setjmp(png_jmpbuf(pp))) {
    png_destroy_write_struct(&pp, &info);
    return "";
  }
  png_set_write_fn(
      pp, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<char *>(data), length);
      },
      nullptr);
  png_set_IHDR(pp, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (ppm_x || ppm_y)
    png_set_pHYs(pp, info, ppm_x, ppm_y, PNG_RESOLUTION_METER);
  png_write_info(pp, info);
  std::vector<unsigned char> pixels = NoisyPixels(width, height, 3, seed);
  for (int y = 0; y < height; y++)
    png_write_row(pp, pixels.data() + (size_t)y * width * 3);
  png_write_end(pp, info);
  png_destroy_write_struct(&pp, &info);
  return out;
}

// A baseline JPEG of width x height RGB pixels.
inline std::string MakeJpeg(int width, int height, unsigned seed = 1) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = (JDIMENSION)width;
  cinfo.image_height = (JDIMENSION)height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> pixels = NoisyPixels(width, height, 3, seed);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = pixels.data() + (size_t)cinfo.next_scanline * width * 3;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<char *>(buffer), size);
  free(buffer);
  return out;
}

// The first `keep` bytes of `data`, then noise up to its whole length when
// `noise` is set: a document cut off in transfer, or cut and overwritten.
inline std::string CutShort(const std::string &data, size_t keep, bool noise) {
  std::string out = data.substr(0, keep);
  unsigned seed = 99;
  while (noise && out.size() < data.size()) {
    seed = seed * 1103515245 + 12345;
    out += (char)(seed >> 16);
  }
  return out;
}

}  // namespace kp::images
