// PNG and JPEG documents decoded by the service itself and handed to the
// library's image printing; a damaged or cut-off image ends its job.
#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <string>

// Registers the PNG and JPEG filters for a printer whose native format is
// printer_format (library workaround: The library's PNG filter loops on a
// damaged image). The library keeps the first filter added for a pair of
// formats, its own to raster among them, but looks for one to the native
// format first: these are the ones used. Call before the system runs.
void image_filters_add(pappl_system_t *system, const char *printer_format);

// The largest image a job may hold, as the library's limits give it.
struct image_limits_t
{
  int    max_width;
  int    max_height;
  size_t max_bytes;  // Of the decoded pixels
};

// A decoded image: rows of gray (depth 1) or RGB (depth 3) pixels from the
// top-left corner, and its resolution in pixels per inch (0 when unknown).
struct image_pixels_t
{
  unsigned char *pixels = nullptr;  // malloc()ed; the caller frees it
  int           width   = 0;
  int           height  = 0;
  int           depth   = 0;
  int           ppi     = 0;
};

// Pure steps of the filters, exposed for tests: each decodes a whole file or
// fails with the reason in *error and nothing allocated. A file that ends
// early, damaged data, an image beyond the limits or with a non-square
// resolution all fail. The PNG decoder composes transparency over white;
// color picks RGB over gray for the JPEG decoder.
bool image_decode_png(const char *filename, const image_limits_t &limits, image_pixels_t *image,
                      std::string *error);
bool image_decode_jpeg(const char *filename, const image_limits_t &limits, bool (*color)(bool, void *),
                       void *color_data, image_pixels_t *image, std::string *error);
