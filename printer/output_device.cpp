// The output device: the "file" scheme that writes every job as one new file
// in the output folder, first as "<name>.<ext>.tmp", renamed into place on
// close. Which file a job's devices share is job_file.cpp's concern.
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

constexpr size_t kNameBytes = 100;  // Bytes of the job name in a file name
constexpr int    kPlaceTries = 10000;  // Names tried for a file: "<name>", then "-2" ...

// Set once, before the printer is created; only read afterwards.
std::string &g_output_folder = *new std::string;  // never destroyed, as the job tables

bool is_replaced_byte(unsigned char c)
{
  return (c >= 0x01 && c <= 0x1f) || c == '/' || c == 0x7f;
}

// Length of the valid UTF-8 character that starts at p (at most left bytes),
// or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_char_length(const unsigned char *p, size_t left)
{
  unsigned char lo = 0x80, hi = 0xbf;
  size_t        n;

  if (p[0] < 0x80)
    return 1;
  else if (p[0] >= 0xc2 && p[0] <= 0xdf)
    n = 2;
  else if (p[0] >= 0xe0 && p[0] <= 0xef)
  {
    n  = 3;
    lo = p[0] == 0xe0 ? 0xa0 : 0x80;
    hi = p[0] == 0xed ? 0x9f : 0xbf;
  }
  else if (p[0] >= 0xf0 && p[0] <= 0xf4)
  {
    n  = 4;
    lo = p[0] == 0xf0 ? 0x90 : 0x80;
    hi = p[0] == 0xf4 ? 0x8f : 0xbf;
  }
  else
    return 0;

  if (left < n || p[1] < lo || p[1] > hi)
    return 0;
  for (size_t i = 2; i < n; i++)
  {
    if ((p[i] & 0xc0) != 0x80)
      return 0;
  }

  return n;
}

// Bytes of name that fit max without cutting a UTF-8 character; a byte that
// is not part of one counts alone (it becomes "_" in the file name).
int utf8_prefix(const char *name, size_t max)
{
  const auto *p   = (const unsigned char *)name;
  size_t     left = strlen(name), len = 0;

  while (len < left)
  {
    size_t n = utf8_char_length(p + len, left - len);

    if (n == 0)
      n = 1;
    if (len + n > max)
      break;
    len += n;
  }

  return (int)len;
}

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

char *job_output_name(char *buffer, size_t bufsize, const char *job_name, int job_id,
                      const struct tm *local_time)
{
  if (!job_name || !*job_name)
    job_name = "untitled";

  int len = utf8_prefix(job_name, kNameBytes);

  if (local_time)
    snprintf(buffer, bufsize, "%.*s_%d_%04d%02d%02d_%02d%02d%02d", len, job_name, job_id,
             local_time->tm_year + 1900, local_time->tm_mon + 1, local_time->tm_mday,
             local_time->tm_hour, local_time->tm_min, local_time->tm_sec);
  else
    snprintf(buffer, bufsize, "%.*s_%d", len, job_name, job_id);

  return buffer;
}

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

bool output_temp_path(char *buffer, size_t bufsize, const char *dir, const char *name,
                      const char *ext)
{
  char   stem[1024];  // Name without a trailing ".ext"
  size_t stemlen, extlen = strlen(ext);

  papplCopyString(stem, name ? name : "", sizeof(stem));
  stemlen = strlen(stem);

  if (stemlen > extlen + 1 && stem[stemlen - extlen - 1] == '.' &&
      !strcasecmp(stem + stemlen - extlen, ext))
    stem[stemlen - extlen - 1] = '\0';

  int len = snprintf(buffer, bufsize, "%s/%s.%s.tmp", dir, stem, ext);

  if (len < 0 || (size_t)len >= bufsize)
    return false;

  // The folder itself stays as given; only the file name is made safe, and
  // valid UTF-8, so that the shell can report it.
  auto *p   = (unsigned char *)buffer + strlen(dir) + 1;
  auto *end = (unsigned char *)buffer + len;

  while (p < end)
  {
    size_t n = utf8_char_length(p, (size_t)(end - p));

    if (n == 0 || (n == 1 && is_replaced_byte(*p)))
    {
      *p = '_';
      n  = 1;
    }
    p += n;
  }

  return true;
}

void output_file_init(output_file_t *file)
{
  file->fd          = -1;
  file->dir         = -1;
  file->tmp_path[0] = '\0';
  file->leaf        = 0;
  file->ext_len     = 0;
}

bool output_file_create(output_file_t *file, int dir, const char *folder, const char *name,
                        const char *ext)
{
  output_file_init(file);

  if (!output_temp_path(file->tmp_path, sizeof(file->tmp_path), folder, name, ext))
  {
    file->tmp_path[0] = '\0';
    errno             = ENAMETOOLONG;
    return false;
  }

  const char *leaf  = file->tmp_path + strlen(folder) + 1;
  const int  flags  = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int        fd     = openat(dir, leaf, flags, 0666);

  if (fd < 0 && errno == EEXIST && !unlinkat(dir, leaf, 0))
    fd = openat(dir, leaf, flags, 0666);

  // The file keeps its folder's descriptor of its own.
  if (fd >= 0 && (file->dir = fcntl(dir, F_DUPFD_CLOEXEC, 0)) < 0)
  {
    int error = errno;

    unlinkat(dir, leaf, 0);
    close(fd);
    errno = error;
    fd    = -1;
  }

  if (fd < 0)
    return false;

  file->fd      = fd;
  file->leaf    = (size_t)(leaf - file->tmp_path);
  file->ext_len = strlen(ext);
  return true;
}

void output_file_discard(output_file_t *file)
{
  if (file->tmp_path[0] && file->dir >= 0)
    unlinkat(file->dir, file->tmp_path + file->leaf, 0);
  file->tmp_path[0] = '\0';
}

void output_final_path(const output_file_t *file, char *buffer, size_t bufsize)
{
  papplCopyString(buffer, file->tmp_path, bufsize);
  size_t len = strlen(buffer);

  if (len >= 4)
    buffer[len - 4] = '\0';
}

bool output_file_place(int dir, const char *tmp, const char *final, size_t ext_len, char *placed,
                       size_t placedsize)
{
  size_t len = strlen(final), stem = len > ext_len ? len - ext_len - 1 : 0;

  for (int n = 1; n <= kPlaceTries; n++)
  {
    if (n == 1)
      papplCopyString(placed, final, placedsize);
    else if (snprintf(placed, placedsize, "%.*s-%d%s", (int)stem, final, n, final + stem) >=
             (int)placedsize)
    {
      errno = ENAMETOOLONG;
      return false;
    }

    // One rename that fails when the name is taken; where the file system
    // cannot do that, a new link does the same, and the old name goes after.
    if (!renameat2(dir, tmp, dir, placed, RENAME_NOREPLACE))
      return true;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
    {
      if (!linkat(dir, tmp, dir, placed, 0))
      {
        unlinkat(dir, tmp, 0);
        return true;
      }
    }
    if (errno != EEXIST)
      return false;
  }

  errno = EEXIST;
  return false;
}

namespace {

// Tells when the file's folder no longer stands at the path it was created
// at: the file came into place in the moved folder, wherever that is now.
void log_if_moved(const output_file_t *file, const char *placed, pappl_system_t *system)
{
  std::string folder(file->tmp_path, file->leaf - 1);
  struct stat now, created;

  if (!stat(folder.c_str(), &now) && !fstat(file->dir, &created) && now.st_dev == created.st_dev &&
      now.st_ino == created.st_ino)
    return;

  char    link[64], moved[1024];
  ssize_t len;

  snprintf(link, sizeof(link), "/proc/self/fd/%d", file->dir);
  if ((len = readlink(link, moved, sizeof(moved) - 1)) > 0)
  {
    moved[len] = '\0';
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "Output folder \"%s\" was moved or renamed while \"%s\" was written; saved print job to \"%s/%s\".",
             folder.c_str(), placed, moved, placed);
  }
  else
    papplLog(system, PAPPL_LOGLEVEL_WARN,
             "Output folder \"%s\" was moved or renamed while \"%s\" was written; saved print job in the moved folder.",
             folder.c_str(), placed);
}

}  // namespace

void output_file_finish(output_file_t *file, bool keep, pappl_system_t *system)
{
  if (file->fd >= 0)
    close(file->fd);

  if (file->tmp_path[0] && file->dir >= 0)
  {
    const char *tmp = file->tmp_path + file->leaf;
    char       final[1024], placed[1024];

    output_final_path(file, final, sizeof(final));

    if (!keep)
      unlinkat(file->dir, tmp, 0);
    else if (!output_file_place(file->dir, tmp, final + file->leaf, file->ext_len, placed,
                                sizeof(placed)))
    {
      if (system)
        papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to save print job to \"%s\": %s", final,
                 strerror(errno));
    }
    else if (system)
    {
      if (strcmp(placed, final + file->leaf))
      {
        // The library's log formatter knows no "%.*s".
        char placed_path[2048];

        snprintf(placed_path, sizeof(placed_path), "%.*s%s", (int)file->leaf, final, placed);
        papplLog(system, PAPPL_LOGLEVEL_INFO, "Saved print job to \"%s\": \"%s\" exists.",
                 placed_path, final);
      }
      log_if_moved(file, placed, system);
    }
  }

  if (file->dir >= 0)
    close(file->dir);
  output_file_init(file);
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
