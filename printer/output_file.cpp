// The output file: one printed file written under a temporary name in its
// folder and brought into place under a name that nothing else holds.
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kNameBytes  = 100;    // Bytes of the job name in a file name
constexpr int    kPlaceTries = 10000;  // Names tried for a file: "<name>", then "-2" ...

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
        // Library workaround: The log formatter knows no "%.*s".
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

