// The output device: the "file" scheme that writes every job as one new file
// in the output folder, first as "<name>.<ext>.tmp", renamed into place on
// close. Which file a job's devices share is job_file.cpp's concern; how a
// file is made and placed, output_file.cpp's.
#include "output_device.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Set once, before the printer is created; only read afterwards.
std::string &g_output_folder = *new std::string;  // never destroyed, as the job tables

// Opens the output folder that path names. Nothing else is a place for a
// job: not a file a device URI of a client's choosing names, and not an
// entry that took the folder's place. A folder removed while the service runs
// is made again, as at start-up. Returns -1 with the device's message.
int open_output_folder(pappl_device_t *device, const char *path)
{
  if (g_output_folder.empty() || g_output_folder != path)
  {
    papplDeviceError(device, "Unable to open '%s': %s", path, strerror(EPERM));
    return -1;
  }

  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int       dir   = open(path, flags);

  if (dir < 0 && errno == ENOENT && (!mkdir(path, 0777) || errno == EEXIST))
    dir = open(path, flags);

  if (dir < 0)
    papplDeviceError(device, "Unable to open '%s': %s", path, strerror(errno));

  return dir;
}

// Creates the file for name in the folder dir of a device; -1 with the
// device's message when it cannot be made.
int create_device_file(pappl_device_t *device, output_file_t *file, int dir, const char *path,
                       const char *name, const char *ext)
{
  if (output_file_create(file, dir, path, name, ext))
    return file->fd;

  if (file->tmp_path[0])
    papplDeviceError(device, "Unable to create '%s': %s", file->tmp_path, strerror(errno));
  else
    papplDeviceError(device, "Unable to create '%s/%s': %s", path, name ? name : "",
                     strerror(errno));
  output_file_init(file);
  return -1;
}

}  // namespace

bool output_uri_encode_path(const char *path, char *buffer, size_t bufsize)
{
  static const char hex[] = "0123456789ABCDEF";
  size_t            len   = 0;

  for (const auto *p = (const unsigned char *)path; *p; p++)
  {
    bool plain = isascii(*p) && (isalnum(*p) || strchr("/-._~!$&'()*+,;=:@", *p));

    if (len + (plain ? 1 : 3) >= bufsize)
      return false;
    if (plain)
      buffer[len++] = (char)*p;
    else
    {
      buffer[len++] = '%';
      buffer[len++] = hex[*p >> 4];
      buffer[len++] = hex[*p & 15];
    }
  }

  if (len >= bufsize)
    return false;
  buffer[len] = '\0';
  return true;
}

namespace {

int hex_value(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes len bytes of src into buffer; false when an escape is not valid or
// the result does not fit.
bool percent_decode(const char *src, size_t len, char *buffer, size_t bufsize)
{
  size_t out = 0;

  for (size_t i = 0; i < len; i++)
  {
    char c = src[i];

    if (c == '%')
    {
      int hi = i + 2 < len ? hex_value(src[i + 1]) : -1;
      int lo = hi >= 0 ? hex_value(src[i + 2]) : -1;

      if (lo < 0 || (hi == 0 && lo == 0))
        return false;
      c  = (char)(hi * 16 + lo);
      i += 2;
    }
    if (out + 1 >= bufsize)
      return false;
    buffer[out++] = c;
  }

  buffer[out] = '\0';
  return true;
}

}  // namespace

bool output_resource_split(const char *resource, char *path, size_t pathsize, char *ext,
                           size_t extsize)
{
  const char *query = strchr(resource, '?');
  size_t      len   = query ? (size_t)(query - resource) : strlen(resource);
  char        decoded[1024];

  if (!percent_decode(resource, len, path, pathsize))
    return false;

  if (!query)
  {
    papplCopyString(ext, "prn", extsize);
    return true;
  }

  if (!percent_decode(query + 1, strlen(query + 1), decoded, sizeof(decoded)))
    return false;

  if (!strncmp(decoded, "ext=", 4) && !strchr(decoded + 4, '/'))
    papplCopyString(ext, decoded + 4, extsize);
  else
    papplCopyString(ext, "prn", extsize);

  return true;
}

void output_device_add_scheme(void)
{
  papplDeviceAddScheme("file", PAPPL_DEVTYPE_FILE, /*list_cb*/nullptr, output_device_open,
                       output_device_close, /*read_cb*/nullptr, output_device_write,
                       /*status_cb*/nullptr, /*id_cb*/nullptr);
}

void output_device_set_folder(const char *folder)
{
  g_output_folder = folder ? folder : "";
}

bool output_device_open(pappl_device_t *device, const char *device_uri, const char *name)
{
  output_file_record_t *record;
  char                 scheme[32], userpass[32], host[256], resource[1024], path[1024],
                       ext[256];
  int                  port, dir;
  bool                 ok, writer;

  if ((record = (output_file_record_t *)calloc(1, sizeof(output_file_record_t))) == nullptr)
  {
    papplDeviceError(device, "Unable to allocate memory for file: %s", strerror(errno));
    return false;
  }

  record->fd = -1;
  output_file_init(&record->file);

  // Decoded here, after the query is cut off: a "?" of the folder's own name
  // stays in the path.
  if (httpSeparateURI(HTTP_URI_CODING_NONE, device_uri, scheme, sizeof(scheme), userpass,
                      sizeof(userpass), host, sizeof(host), &port, resource,
                      sizeof(resource)) < HTTP_URI_STATUS_OK ||
      !output_resource_split(resource, path, sizeof(path), ext, sizeof(ext)))
  {
    papplDeviceError(device, "Unable to open '%s': %s", device_uri, strerror(EINVAL));
    free(record);
    return false;
  }

  if ((dir = open_output_folder(device, path)) < 0)
  {
    free(record);
    return false;
  }

  auto create = [&](const char *file_name, output_file_t *file) {
    return create_device_file(device, file, dir, path, file_name, ext);
  };

  // A job's devices share the job's file; any other device has its own.
  if (output_job_t *job = job_file_opening(name, device_uri, &writer))
  {
    record->writes = writer ? job : nullptr;
    if ((ok = job_file_open(job, name, create, &record->fd)) && record->fd >= 0)
      record->job = job;
  }
  else
    ok = (record->fd = create(name, &record->file)) >= 0;

  close(dir);

  if (!ok)
  {
    free(record);
    return false;
  }

  papplDeviceSetData(device, record);
  return true;
}

void output_device_close(pappl_device_t *device)
{
  output_file_record_t *record = (output_file_record_t *)papplDeviceGetData(device);

  if (!record)
    return;

  papplDeviceSetData(device, nullptr);

  if (record->job)
    job_file_close(record->job);
  else
    output_file_finish(&record->file, /*keep*/!record->failed, /*system*/nullptr);

  free(record);
}

ssize_t output_device_write(pappl_device_t *device, const void *buffer, size_t bytes)
{
  output_file_record_t *record = (output_file_record_t *)papplDeviceGetData(device);
  const char           *ptr    = (const char *)buffer;
  size_t               left    = bytes;

  if (!record || record->fd < 0)
    return -1;

  while (left > 0)
  {
    ssize_t count = write(record->fd, ptr, left);

    if (count < 0)
    {
      if (errno == EINTR || errno == EAGAIN)
        continue;

      // The file misses bytes from here on: it never comes into place.
      if (!record->failed)
        papplDeviceError(device, "Unable to write print data: %s", strerror(errno));
      record->failed = true;
      if (record->job)
        job_file_write_failed(record->job);
      return -1;
    }

    ptr  += count;
    left -= (size_t)count;
  }

  return (ssize_t)bytes;
}

pappl_device_t *output_device_open_job(pappl_job_t *job, pappl_device_t *device, bool *own,
                                       bool *result, int *document)
{
  bool         seen;
  output_job_t *writes = job_file_claim_writer(job, &seen, result, document);

  *own = false;
  if (!seen)
    return device;
  if (!writes)
    return nullptr;

  pappl_device_t *output = job_file_open_writer(writes, papplPrinterGetDeviceURI(papplJobGetPrinter(job)),
                                                papplJobGetName(job));

  if (!output)
  {
    *result = false;
    if (document && *document >= 0)
    {
      close(*document);
      *document = -1;
    }
    return nullptr;
  }

  *own = true;
  return output;
}

bool output_device_close_job(pappl_device_t *output, bool own)
{
  if (!output)
    return true;

  // What the library still buffers is written now, so that a failure shows.
  papplDeviceFlush(output);

  auto         *record = (output_file_record_t *)papplDeviceGetData(output);
  bool         ok      = !(record && record->failed);
  output_job_t *job    = record ? record->writes : nullptr;

  if (!own)
    return ok;

  papplDeviceClose(output);

  return job ? job_file_writer_done(job) && ok : ok;
}
