// The PWG driver's job callbacks: identify, the native-format copy, the
// raster road with its ink simulation, status and the test page.
#include "pwgdrv.h"
#include "output_device.h"
#include "pwgdrv_job_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

const pappl_supply_t kPwgSupplies[5] = {
  {PAPPL_SUPPLY_COLOR_CYAN, "Cyan Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
  {PAPPL_SUPPLY_COLOR_MAGENTA, "Magenta Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
  {PAPPL_SUPPLY_COLOR_YELLOW, "Yellow Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
  {PAPPL_SUPPLY_COLOR_BLACK, "Black Ink", true, 100, PAPPL_SUPPLY_TYPE_INK},
  {PAPPL_SUPPLY_COLOR_NO_COLOR, "Waste Ink Tank", true, 0, PAPPL_SUPPLY_TYPE_WASTE_INK},
};

namespace {

enum { kCyan, kMagenta, kYellow, kBlack };

// libcups raster stream output: everything goes through the job's device.
ssize_t raster_write_cb(void *ctx, unsigned char *buffer, size_t length)
{
  return papplDeviceWrite(static_cast<pappl_device_t *>(ctx), buffer, length);
}

// The raster record of the run on this thread, not in the job's one data slot
// (library workaround: One job runs on several threads). A run's callbacks
// all come on its own thread.
thread_local pwgdrv_job_t *t_run = nullptr;

// Ends a run's raster stream and its device; true when every byte was written.
bool end_run(pwgdrv_job_t *pjob)
{
  bool written = true;

  cupsRasterClose(pjob->raster);
  if (pjob->device)
    written = output_device_close_job(pjob->device, pjob->own_device);
  free(pjob);
  return written;
}

// Fails a PDF job whose document was cut off in transfer, with a job message
// that says so.
bool refuse_cut_document(pappl_job_t *job)
{
  const char *filename = papplJobGetFilename(job);

  papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
              "Print file '%s' is cut off: it does not end with the %s marker.",
              filename ? filename : "", "%%EOF");
  papplJobSetMessage(job, "The document was cut off in transfer and is not printed.");
  return false;
}

// Reads length bytes at offset; false when they cannot all be read.
bool read_at(int fd, char *buffer, size_t length, off_t offset)
{
  size_t got = 0;

  while (got < length)
  {
    ssize_t bytes = pread(fd, buffer + got, length - got, offset + (off_t)got);

    if (bytes < 0 && errno == EINTR)
      continue;
    if (bytes <= 0)
      return false;
    got += (size_t)bytes;
  }

  return true;
}

}  // namespace

bool pwgdrv_pdf_is_whole(int fd)
{
  constexpr size_t kWindow = 1024;
  char             window[kWindow];
  struct stat      info;
  size_t           length;

  if (fstat(fd, &info) || info.st_size < 1)
    return false;

  length = (size_t)info.st_size < kWindow ? (size_t)info.st_size : kWindow;

  // Bytes that are not a PDF at all (a raw client's own format) go out as
  // sent; a PDF's header lies within its first 1024 bytes.
  if (!read_at(fd, window, length, 0))
    return false;
  if (!memmem(window, length, "%PDF-", 5))
    return true;

  if (!read_at(fd, window, length, info.st_size - (off_t)length))
    return false;

  return memmem(window, length, "%%EOF", 5) != nullptr;
}

void pwgdrv_add_line_ink(const cups_page_header2_t &header, const unsigned char *line,
                         uint64_t colorants[4])
{
  const unsigned char *ptr = line, *end = line + header.cupsBytesPerLine;

  switch (header.cupsColorSpace)
  {
    case CUPS_CSPACE_W:
    case CUPS_CSPACE_SW:
      for (; ptr < end; ptr++)
        colorants[kBlack] += 255u - *ptr;
      break;

    case CUPS_CSPACE_RGB:
    case CUPS_CSPACE_SRGB:
    case CUPS_CSPACE_ADOBERGB:
      // A trailing partial pixel is read only as far as the line goes.
      for (; ptr < end; ptr += 3)
      {
        unsigned r = ptr[0], g = ptr + 1 < end ? ptr[1] : 0, b = ptr + 2 < end ? ptr[2] : 0;
        unsigned m = r > g ? r : g;

        if (b > m)
          m = b;

        colorants[kCyan] += m - r;
        colorants[kMagenta] += m - g;
        colorants[kYellow] += m - b;
        colorants[kBlack] += 255u - m;
      }
      break;

    case CUPS_CSPACE_K:
      if (header.cupsBitsPerPixel == 1)
      {
        for (; ptr < end; ptr++)
          colorants[kBlack] += kBitmapInkAmounts[*ptr];
      }
      else
      {
        for (; ptr < end; ptr++)
          colorants[kBlack] += *ptr;
      }
      break;

    case CUPS_CSPACE_CMYK:
      for (; ptr < end; ptr += 4)
      {
        colorants[kCyan] += ptr[0];
        colorants[kMagenta] += ptr + 1 < end ? ptr[1] : 0;
        colorants[kYellow] += ptr + 2 < end ? ptr[2] : 0;
        colorants[kBlack] += ptr + 3 < end ? ptr[3] : 0;
      }
      break;

    default:
      break;
  }
}

pappl_preason_t pwgdrv_use_ink(pappl_supply_t supplies[5], const uint64_t colorants[4],
                               unsigned width, unsigned height)
{
  uint64_t use[4], waste;
  int      reasons = PAPPL_PREASON_NONE;

  // A header without pixels has no ink to spread; leave the supplies alone.
  if (width == 0 || height == 0)
    return PAPPL_PREASON_NONE;

  use[kCyan]    = colorants[kCyan] / width / height / 5;
  use[kMagenta] = colorants[kMagenta] / width / height / 5;
  use[kYellow]  = colorants[kYellow] / width / height / 5;
  use[kBlack]   = colorants[kBlack] / width / height / 10;
  waste = (colorants[kCyan] + colorants[kMagenta] + colorants[kYellow] + colorants[kBlack]) /
          width / height / 20;

  for (int i = 0; i < 4; i++)
  {
    // An empty cartridge is swapped for a fresh one.
    int32_t level = (int32_t)((uint32_t)supplies[i].level - (uint32_t)use[i]);

    supplies[i].level = level < 0 ? 100 : level;

    if (supplies[i].level == 0)
      reasons |= PAPPL_PREASON_MARKER_SUPPLY_EMPTY;
    else if (supplies[i].level >= 1 && supplies[i].level <= 9)
      reasons |= PAPPL_PREASON_MARKER_SUPPLY_LOW;
  }

  // A full waste tank is emptied.
  int32_t level = (int32_t)((uint32_t)supplies[4].level + (uint32_t)waste);

  supplies[4].level = level > 100 ? 0 : level;

  if (supplies[4].level == 100)
    reasons |= PAPPL_PREASON_MARKER_WASTE_FULL;
  else if (supplies[4].level >= 90 && supplies[4].level <= 99)
    reasons |= PAPPL_PREASON_MARKER_WASTE_ALMOST_FULL;

  return (pappl_preason_t)reasons;
}

void pwgdrv_identify(pappl_printer_t *, pappl_identify_actions_t, const char *message)
{
  // Every identify action gets the bell, and the message when there is one.
  putchar(7);
  if (message)
  {
    fputs(message, stdout);
    putchar('\n');
  }
  fflush(stdout);
}

bool pwgdrv_print_file(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device)
{
  unsigned char buffer[65536];  // The one copy buffer; nothing is allocated
  const char    *filename = papplJobGetFilename(job);
  int           fd;
  ssize_t       bytes;
  bool          own, result, written = true;

  papplJobSetImpressions(job, 1);

  // Another run of this job has printed it, or prints it now (library
  // workaround: One job runs on several threads); a device that cannot be
  // opened fails the job.
  pappl_device_t *output = output_device_open_job(job, device, &own, &result, &fd);

  if (!output)
    return result;

  if (fd < 0 && (fd = open(filename, O_RDONLY | O_CLOEXEC)) < 0)
  {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to open print file '%s': %s", filename,
                strerror(errno));
    output_device_close_job(output, own);
    return false;
  }

  // A document cut off in transfer fails the job, so its file never comes
  // into place (whether it is the spool file or the link taken at job start;
  // library workaround: A cut-off document is taken as whole).
  if (!pwgdrv_pdf_is_whole(fd))
  {
    close(fd);
    output_device_close_job(output, own);
    return refuse_cut_document(job);
  }

  // The native format goes to the device unchanged; a read error ends the
  // copy, a failed write fails the job.
  while (written && (bytes = read(fd, buffer, sizeof(buffer))) != 0)
  {
    if (bytes < 0)
    {
      if (errno == EINTR)
        continue;
      break;
    }

    written = papplDeviceWrite(output, buffer, (size_t)bytes) >= 0;
  }

  close(fd);
  return output_device_close_job(output, own) && written;
}

bool pwgdrv_start_job(pappl_job_t *job, pappl_pr_options_t *, pappl_device_t *device)
{
  auto *pjob = static_cast<pwgdrv_job_t *>(calloc(1, sizeof(pwgdrv_job_t)));
  bool result;

  if (!pjob)
  {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to allocate memory for raster job: %s",
                strerror(errno));
    return false;
  }

  // A run on this thread that never reached its end is ended now.
  if (t_run)
  {
    end_run(t_run);
    t_run = nullptr;
  }

  pjob->device = output_device_open_job(job, device, &pjob->own_device, &result, nullptr);
  if (!pjob->device && !result)
  {
    free(pjob);
    return false;
  }
  pjob->twin = !pjob->device;

  t_run = pjob;

  // A stream that fails to open shows at the first page header.
  if (pjob->device)
    pjob->raster = cupsRasterOpenIO(raster_write_cb, pjob->device, CUPS_RASTER_WRITE_PWG);

  return true;
}

bool pwgdrv_start_page(pappl_job_t *, pappl_pr_options_t *options, pappl_device_t *, unsigned)
{
  pwgdrv_job_t *pjob = t_run;

  if (!pjob)
    return false;

  memset(pjob->colorants, 0, sizeof(pjob->colorants));
  pjob->lines = 0;

  return pjob->twin || (pjob->raster && cupsRasterWriteHeader2(pjob->raster, &options->header) != 0);
}

bool pwgdrv_write_line(pappl_job_t *, pappl_pr_options_t *options, pappl_device_t *, unsigned,
                       const unsigned char *line)
{
  pwgdrv_job_t *pjob = t_run;

  if (pjob && pjob->twin)
    return true;
  if (!pjob || !pjob->raster)
    return false;

  pwgdrv_add_line_ink(options->header, line, pjob->colorants);
  pjob->lines++;

  return cupsRasterWritePixels(pjob->raster, const_cast<unsigned char *>(line),
                               options->header.cupsBytesPerLine) != 0;
}

bool pwgdrv_end_page(pappl_job_t *job, pappl_pr_options_t *options, pappl_device_t *, unsigned page)
{
  pwgdrv_job_t    *pjob    = t_run;
  pappl_printer_t *printer = papplJobGetPrinter(job);
  pappl_supply_t  supplies[5];

  // A short page fails the job (library workaround: A broken raster page
  // completes the job).
  if (pjob && !pjob->twin && pjob->lines < options->header.cupsHeight)
  {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Page %u ended after %u of %u lines.", page,
                pjob->lines, options->header.cupsHeight);
    return false;
  }

  // Printers without the five simulated supplies keep what they have.
  if (!pjob || papplPrinterGetSupplies(printer, 5, supplies) < 5)
    return true;

  papplLogJob(job, PAPPL_LOGLEVEL_DEBUG, "Calculating ink usage (%u,%u,%u,%u)",
              (unsigned)pjob->colorants[kCyan], (unsigned)pjob->colorants[kMagenta],
              (unsigned)pjob->colorants[kYellow], (unsigned)pjob->colorants[kBlack]);

  if (options->header.cupsWidth == 0 || options->header.cupsHeight == 0)
    return true;

  pappl_preason_t reasons =
      pwgdrv_use_ink(supplies, pjob->colorants, options->header.cupsWidth,
                     options->header.cupsHeight);

  papplPrinterSetSupplies(printer, 5, supplies);
  papplPrinterSetReasons(printer, reasons, kPwgInkReasonsMask);

  return true;
}

bool pwgdrv_end_job(pappl_job_t *, pappl_pr_options_t *, pappl_device_t *)
{
  pwgdrv_job_t *pjob = t_run;

  // Only this run's record: a job whose bytes did not all reach its file fails.
  t_run = nullptr;
  return !pjob || end_run(pjob);
}

bool pwgdrv_status(pappl_printer_t *printer)
{
  const char *driver_name = papplPrinterGetDriverName(printer);

  // Levels that exist carry over; only a fresh common-class printer gets supplies.
  if (driver_name && !strncmp(driver_name, "pwg_common-", 11) &&
      papplPrinterGetSupplies(printer, 0, nullptr) == 0)
  {
    pappl_supply_t supplies[5];

    memcpy(supplies, kPwgSupplies, sizeof(supplies));
    papplPrinterSetSupplies(printer, 5, supplies);
  }

  return true;
}

const char *pwgdrv_test_page(pappl_printer_t *printer, char *buffer, size_t bufsize)
{
  // The driver record is large; keep its copy off the client thread's stack.
  auto data = std::make_unique<pappl_pr_driver_data_t>();
  const char *name;

  papplPrinterGetDriverData(printer, data.get());
  name = (data->color_supported & PAPPL_COLOR_MODE_COLOR) ? "portrait-color.png"
                                                         : "portrait-gray.png";

  papplCopyString(buffer, name, bufsize);
  if (access(buffer, R_OK))
    snprintf(buffer, bufsize, "testsuite/%s", name);

  if (!access(buffer, R_OK))
    return buffer;

  *buffer = '\0';
  return nullptr;
}
