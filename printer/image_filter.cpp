// PNG and JPEG documents decoded with libpng and libjpeg, every error ending
// the decode once, and printed through the library's image printing.
#include "image_filter.h"

#include "output_device.h"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace {

// An open file that closes itself.
struct File
{
  explicit File(const char *filename) : fp(fopen(filename, "rb")) {}
  ~File() { if (fp) fclose(fp); }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  FILE *fp;
};

bool within(const image_limits_t &limits, size_t width, size_t height, size_t depth)
{
  return width >= 1 && height >= 1 && width <= (size_t)limits.max_width &&
         height <= (size_t)limits.max_height && width * height * depth <= limits.max_bytes;
}

// --- PNG ----------------------------------------------------------------

// Everything the decode keeps across libpng's longjmp() lives here, not in
// locals of the function that called setjmp().
struct PngRead
{
  png_structp pp   = nullptr;
  png_infop   info = nullptr;
  png_bytep   *rows = nullptr;
  char        error[256] = "";
};

[[noreturn]] void png_error_cb(png_structp pp, png_const_charp message)
{
  auto *read = static_cast<PngRead *>(png_get_error_ptr(pp));

  // The first error is the one to report; libpng may raise more on the way out.
  if (!read->error[0])
    snprintf(read->error, sizeof(read->error), "%s", message);
  png_longjmp(pp, 1);
}

// Warnings leave the image printable; only errors end the decode.
void png_warning_cb(png_structp, png_const_charp)
{
}

// The decode proper: returns false on any libpng error, with read->error set.
// No object with a destructor lives in this frame, as longjmp() skips them.
bool png_read_pixels(PngRead *read, FILE *fp, const image_limits_t &limits, image_pixels_t *image)
{
  png_color_16 bg;

  if (setjmp(png_jmpbuf(read->pp)))
    return false;

  png_init_io(read->pp, fp);

#if defined(PNG_SKIP_sRGB_CHECK_PROFILE) && defined(PNG_SET_OPTION_SUPPORTED)
  // Images with a common kind of "invalid" sRGB profile still print.
  png_set_option(read->pp, PNG_SKIP_sRGB_CHECK_PROFILE, PNG_OPTION_ON);
#endif

  png_read_info(read->pp, read->info);

  int color_type = png_get_color_type(read->pp, read->info);

  image->width  = (int)png_get_image_width(read->pp, read->info);
  image->height = (int)png_get_image_height(read->pp, read->info);
  image->depth  = (color_type & PNG_COLOR_MASK_COLOR) ? 3 : 1;

  if (!within(limits, png_get_image_width(read->pp, read->info),
              png_get_image_height(read->pp, read->info), (size_t)image->depth))
  {
    snprintf(read->error, sizeof(read->error), "PNG image is too large to print.");
    return false;
  }

  int xdpi = (int)png_get_x_pixels_per_inch(read->pp, read->info);
  int ydpi = (int)png_get_y_pixels_per_inch(read->pp, read->info);

  if (xdpi != ydpi)
  {
    snprintf(read->error, sizeof(read->error),
             "PNG image has non-square aspect ratio - not currently supported.");
    return false;
  }
  image->ppi = xdpi;

  // As the library decodes: 8-bit gray or RGB, transparency composed over the
  // background below; but gray of fewer than 8 bits is scaled to 8 and the
  // gray background is set (library workaround: The library's PNG filter
  // loops on a damaged image).
  if (png_get_valid(read->pp, read->info, PNG_INFO_tRNS))
  {
    png_set_tRNS_to_alpha(read->pp);
    color_type |= PNG_COLOR_MASK_ALPHA;
  }

  if (png_get_bit_depth(read->pp, read->info) > 8)
    png_set_scale_16(read->pp);

  if (png_get_bit_depth(read->pp, read->info) < 8)
  {
    if (image->depth == 1)
      png_set_expand_gray_1_2_4_to_8(read->pp);
    else
      png_set_packing(read->pp);
  }

  if (color_type & PNG_COLOR_MASK_PALETTE)
    png_set_palette_to_rgb(read->pp);

  bg.red = bg.green = bg.blue = 65535;
  bg.gray  = png_get_bit_depth(read->pp, read->info) > 8 ? 65535 : 255;  // White
  bg.index = 0;
  png_set_background(read->pp, &bg, PNG_BACKGROUND_GAMMA_SCREEN, 0, 1);

  const size_t stride = (size_t)image->width * (size_t)image->depth;

  if ((image->pixels = (unsigned char *)calloc((size_t)image->height, stride)) == nullptr ||
      (read->rows = (png_bytep *)calloc((size_t)image->height, sizeof(png_bytep))) == nullptr)
  {
    snprintf(read->error, sizeof(read->error), "Unable to allocate memory for PNG image: %s",
             strerror(errno));
    return false;
  }

  for (int y = 0; y < image->height; y++)
    read->rows[y] = image->pixels + (size_t)y * stride;

  for (int pass = png_set_interlace_handling(read->pp); pass > 0; pass--)
    png_read_rows(read->pp, read->rows, nullptr, (png_uint_32)image->height);

  // An image whose data stops before its end chunk was cut off.
  png_read_end(read->pp, nullptr);
  return true;
}

// --- JPEG ---------------------------------------------------------------

struct JpegError
{
  jpeg_error_mgr mgr;    // First, so that the decoder's pointer is ours
  jmp_buf        retbuf;
  char           message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_error_cb(j_common_ptr info)
{
  auto *err = reinterpret_cast<JpegError *>(info->err);

  (err->mgr.format_message)(info, err->message);
  longjmp(err->retbuf, 1);
}

// Warnings that mean image data is missing or garbled end the decode like
// errors: libjpeg would otherwise fill the rest of the image with gray.
void jpeg_message_cb(j_common_ptr info, int level)
{
  auto *err = reinterpret_cast<JpegError *>(info->err);

  if (level >= 0)
    return;  // Trace messages

  switch (err->mgr.msg_code)
  {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      jpeg_error_cb(info);

    default:
      break;  // The image is whole; the warning is dropped
  }
}

struct JpegRead
{
  jpeg_decompress_struct dinfo;
  JpegError              err;
  bool                   created = false;
};

bool jpeg_read_pixels(JpegRead *read, FILE *fp, const image_limits_t &limits,
                      bool (*color)(bool, void *), void *color_data, image_pixels_t *image)
{
  jpeg_decompress_struct *dinfo = &read->dinfo;

  read->dinfo.err          = jpeg_std_error(&read->err.mgr);
  read->err.mgr.error_exit = jpeg_error_cb;
  read->err.mgr.emit_message = jpeg_message_cb;

  if (setjmp(read->err.retbuf))
    return false;

  jpeg_create_decompress(dinfo);
  read->created = true;
  jpeg_stdio_src(dinfo, fp);
  jpeg_read_header(dinfo, TRUE);

  dinfo->quantize_colors = FALSE;

  if (color(dinfo->num_components > 1, color_data))
  {
    dinfo->out_color_space      = JCS_RGB;
    dinfo->out_color_components = 3;
    dinfo->output_components    = 3;
  }
  else
  {
    dinfo->out_color_space      = JCS_GRAYSCALE;
    dinfo->out_color_components = 1;
    dinfo->output_components    = 1;
  }

  jpeg_calc_output_dimensions(dinfo);

  if (!within(limits, dinfo->output_width, dinfo->output_height, (size_t)dinfo->output_components))
  {
    snprintf(read->err.message, sizeof(read->err.message), "JPEG image is too large to print.");
    return false;
  }

  image->width  = (int)dinfo->output_width;
  image->height = (int)dinfo->output_height;
  image->depth  = dinfo->output_components;

  const size_t stride = (size_t)image->width * (size_t)image->depth;

  if ((image->pixels = (unsigned char *)malloc(stride * (size_t)image->height)) == nullptr)
  {
    snprintf(read->err.message, sizeof(read->err.message),
             "Unable to allocate memory for JPEG image: %s", strerror(errno));
    return false;
  }

  jpeg_start_decompress(dinfo);

  while (dinfo->output_scanline < dinfo->output_height)
  {
    JSAMPROW row = image->pixels + (size_t)dinfo->output_scanline * stride;

    jpeg_read_scanlines(dinfo, &row, 1);
  }

  switch (dinfo->density_unit)
  {
    case 1:  // Dots per inch
      image->ppi = dinfo->X_density;
      break;
    case 2:  // Dots per centimetre
      image->ppi = dinfo->X_density * 254 / 100;
      break;
    default:
      image->ppi = 0;
      break;
  }

  const int ydpi = dinfo->density_unit == 1   ? dinfo->Y_density
                   : dinfo->density_unit == 2 ? dinfo->Y_density * 254 / 100
                                              : 0;

  if (image->ppi != ydpi)
  {
    snprintf(read->err.message, sizeof(read->err.message),
             "JPEG image has non-square aspect ratio - not currently supported.");
    return false;
  }

  jpeg_finish_decompress(dinfo);
  return true;
}

// --- Filters ------------------------------------------------------------

image_limits_t job_limits(pappl_job_t *job)
{
  image_limits_t limits;

  limits.max_bytes = papplSystemGetMaxImageSize(papplPrinterGetSystem(papplJobGetPrinter(job)),
                                                &limits.max_width, &limits.max_height);
  return limits;
}

// A run after another one ended the job and removed its document (library
// workaround: One job runs on several threads) prints nothing and ends with
// the result of the run that printed, as the output device tells it.
bool document_gone(pappl_job_t *job, pappl_device_t *device, bool *result)
{
  const char *filename = papplJobGetFilename(job);
  bool       own;

  if (filename && !access(filename, R_OK))
    return false;

  if (pappl_device_t *output = output_device_open_job(job, device, &own, result, nullptr))
  {
    // No run printed the job, and its document is gone.
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open print file '%s': %s",
                filename ? filename : "", strerror(ENOENT));
    output_device_close_job(output, own);
    *result = false;
  }
  return true;
}

// Ends a job whose image cannot be printed: one log line and the job's message.
bool refuse_image(pappl_job_t *job, const char *kind, const std::string &error)
{
  papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to print %s image '%s': %s", kind,
              papplJobGetFilename(job), error.c_str());
  papplJobSetReasons(job, PAPPL_JREASON_DOCUMENT_FORMAT_ERROR, PAPPL_JREASON_NONE);
  papplJobSetMessage(job, "The %s image cannot be printed: %s", kind, error.c_str());
  return false;
}

bool print_pixels(pappl_job_t *job, pappl_device_t *device, pappl_pr_options_t *options,
                  const image_pixels_t &image, bool smoothing)
{
  if (!options)
  {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to allocate memory for print options.");
    return false;
  }

  bool printed = papplJobFilterImage(job, device, options, image.pixels, image.width, image.height,
                                     image.depth, image.ppi, smoothing);

  papplJobDeletePrintOptions(options);
  return printed;
}

bool png_filter_cb(pappl_job_t *job, pappl_device_t *device, void *)
{
  image_pixels_t image;
  std::string    error;

  if (!image_decode_png(papplJobGetFilename(job), job_limits(job), &image, &error))
  {
    bool result;

    return document_gone(job, device, &result) ? result : refuse_image(job, "PNG", error);
  }

  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "PNG image dimensions are %dx%dx%d", image.width,
              image.height, image.depth);

  bool printed = print_pixels(job, device, papplJobCreatePrintOptions(job, 1, image.depth == 3),
                              image, /*smoothing*/false);

  free(image.pixels);
  return printed;
}

// The JPEG filter decodes in the depth of the job's print options.
struct JpegOptions
{
  pappl_job_t        *job;
  pappl_pr_options_t *options;
};

bool jpeg_wants_rgb(bool color, void *data)
{
  auto *jpeg = static_cast<JpegOptions *>(data);

  if (!jpeg->options)
    jpeg->options = papplJobCreatePrintOptions(jpeg->job, 1, color);
  return !jpeg->options || jpeg->options->header.cupsNumColors != 1;
}

bool jpeg_filter_cb(pappl_job_t *job, pappl_device_t *device, void *)
{
  JpegOptions    jpeg{job, nullptr};
  image_pixels_t image;
  std::string    error;

  if (!image_decode_jpeg(papplJobGetFilename(job), job_limits(job), jpeg_wants_rgb, &jpeg, &image,
                         &error))
  {
    bool result;

    papplJobDeletePrintOptions(jpeg.options);
    return document_gone(job, device, &result) ? result : refuse_image(job, "JPEG", error);
  }

  papplLogJob(job, PAPPL_LOGLEVEL_INFO, "JPEG image dimensions are %dx%dx%d", image.width,
              image.height, image.depth);

  bool printed = print_pixels(job, device, jpeg.options, image, /*smoothing*/true);

  free(image.pixels);
  return printed;
}

}  // namespace

bool image_decode_png(const char *filename, const image_limits_t &limits, image_pixels_t *image,
                      std::string *error)
{
  File    file(filename);
  PngRead read;
  bool    ok = false;

  *image = image_pixels_t{};

  if (!file.fp)
  {
    *error = std::string("Unable to open: ") + strerror(errno);
    return false;
  }

  read.pp = png_create_read_struct(PNG_LIBPNG_VER_STRING, &read, png_error_cb, png_warning_cb);
  if (read.pp)
    read.info = png_create_info_struct(read.pp);

  if (!read.pp || !read.info)
    snprintf(read.error, sizeof(read.error), "Unable to allocate memory for PNG image.");
  else
    ok = png_read_pixels(&read, file.fp, limits, image);

  png_destroy_read_struct(read.pp ? &read.pp : nullptr, read.info ? &read.info : nullptr, nullptr);
  free(read.rows);

  if (!ok)
  {
    free(image->pixels);
    *image = image_pixels_t{};
    *error = read.error[0] ? read.error : "Unable to read PNG image.";
  }

  return ok;
}

bool image_decode_jpeg(const char *filename, const image_limits_t &limits, bool (*color)(bool, void *),
                       void *color_data, image_pixels_t *image, std::string *error)
{
  File     file(filename);
  JpegRead read;
  bool     ok;

  *image = image_pixels_t{};

  if (!file.fp)
  {
    *error = std::string("Unable to open: ") + strerror(errno);
    return false;
  }

  memset(&read.err, 0, sizeof(read.err));
  ok = jpeg_read_pixels(&read, file.fp, limits, color, color_data, image);

  if (read.created)
    jpeg_destroy_decompress(&read.dinfo);

  if (!ok)
  {
    free(image->pixels);
    *image = image_pixels_t{};
    *error = read.err.message[0] ? read.err.message : "Unable to read JPEG image.";
  }

  return ok;
}

void image_filters_add(pappl_system_t *system, const char *printer_format)
{
  papplSystemAddMIMEFilter(system, "image/png", printer_format, png_filter_cb, /*data*/nullptr);
  papplSystemAddMIMEFilter(system, "image/jpeg", printer_format, jpeg_filter_cb, /*data*/nullptr);
}
