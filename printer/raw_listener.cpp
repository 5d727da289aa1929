// Raw-socket printing on loopback: one job per connection, sent to the printer over IPP.
#include "raw_listener.h"

#include "peer_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// More clients than this wait in the listen backlog until one is done.
constexpr size_t kMaxConnections = 16;
// How long the printer may take to come up before a received job is dropped.
constexpr auto kPrinterWait = std::chrono::seconds(30);
// The printer's own IPP address: start-up made sure it is ours ("localhost"
// may resolve to an address someone else holds).
constexpr const char *kPrinterAddress = "127.0.0.1";

// One connection's thread and its finish flag. The thread sets done as its very last step, so reap
// can join a thread whose flag is set without waiting on it. The Connection sits behind a
// unique_ptr so its address stays fixed while the list changes; the thread's lambda keeps a raw
// pointer to it.
struct Connection {
  std::thread       thread;
  std::atomic<bool> done{false};
};

// State shared by the acceptor and the connection threads. The fields up to wake are filled in
// before the acceptor starts and are only read after that. stopping is the one flag that every
// loop checks.
struct Listener {
  pappl_system_t  *system = nullptr;
  std::string      resource;
  int              ipp_port     = 0;
  int              idle_seconds = 0;
  std::vector<int> sockets;
  int              wake[2] = {-1, -1};  // written to at stop

  std::atomic<bool>                      stopping{false};
  std::thread                            acceptor;
  std::list<std::unique_ptr<Connection>> connections;  // the acceptor's own
  std::set<uid_t>                        refused;      // accounts told about, the acceptor's own
};

// Set only after the acceptor thread is running, and cleared before stopping begins. While it is
// non-null, raw_listener_start does nothing and ignores its arguments.
Listener *gListener = nullptr;

// Returns a listening socket, or -1 when socket, bind or listen fails. The caller then logs
// strerror(errno). The results of setsockopt and inet_pton are not checked.
int listen_on(const char *address, int family, int port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;

  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_storage addr{};
  socklen_t        length;
  if (family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    auto *sin6       = reinterpret_cast<sockaddr_in6 *>(&addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port   = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &sin6->sin6_addr);
    length = sizeof(*sin6);
  } else {
    auto *sin       = reinterpret_cast<sockaddr_in *>(&addr);
    sin->sin_family = AF_INET;
    sin->sin_port   = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &sin->sin_addr);
    length = sizeof(*sin);
  }

  // While the acceptor stops watching at kMaxConnections, waiting clients are held in this backlog
  // of 16.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), length) || listen(fd, 16)) {
    close(fd);
    return -1;
  }
  return fd;
}

// An anonymous file for one connection's bytes, gone once closed.
int spool_file() {
  const char *dir = papplGetTempDir();
  // O_TMPFILE makes a file with no name. Where the kernel or the filesystem refuses it, mkostemp
  // plus an immediate unlink gives the same result.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0)
    return fd;

  std::string path = std::string(dir) + "/kolvane-raw-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0)
    unlink(path.c_str());
  return fd;
}

bool write_all(int fd, const char *data, size_t bytes) {
  while (bytes > 0) {
    // Loops over partial writes. A zero-byte write counts as failure and may leave errno at 0,
    // which the caller then reports as ENOSPC.
    ssize_t n = write(fd, data, bytes);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the connection into file until the client closes it or stays quiet
// for the idle time. Returns the bytes received, or -1 when the connection
// failed, the listener stops or the bytes cannot be spooled (*spool_error
// then holds the errno).
off_t receive(Listener &l, int sock, int file, int *spool_error) {
  off_t total = 0;
  // The idle time counts from the last bytes received (at first, from the start). With
  // idle_seconds 10, a client that goes quiet ends after 10 to 11 seconds. A client that keeps
  // sending is never cut off.
  auto  last  = std::chrono::steady_clock::now();
  char  buffer[65536];

  while (!l.stopping) {
    pollfd p{sock, POLLIN, 0};
    // The one-second timeout means stopping and the idle limit are checked at least once a second,
    // even with no traffic.
    int    ready = poll(&p, 1, 1000);
    if (ready < 0 && errno != EINTR)
      return -1;
    // An EINTR from poll also lands here and counts as a quiet wait.
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(l.idle_seconds))
        return total;
      continue;
    }

    ssize_t n = recv(sock, buffer, sizeof(buffer), 0);
    // The client closed the connection. total may be 0 here, and then serve makes no job.
    if (n == 0)
      return total;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return -1;
    }
    if (!write_all(file, buffer, static_cast<size_t>(n))) {
      *spool_error = errno ? errno : ENOSPC;
      return -1;
    }
    total += n;
    last = std::chrono::steady_clock::now();
  }
  // Once stopping is set, the bytes received so far are dropped rather than printed.
  return -1;
}

http_t *connect_printer(Listener &l) {
  const auto deadline = std::chrono::steady_clock::now() + kPrinterWait;
  // Each attempt may block for up to 5 s, with 250 ms between attempts, until the 30 s deadline or
  // stop. Returns nullptr when the deadline passes or stop is requested.
  while (!l.stopping && std::chrono::steady_clock::now() < deadline) {
    if (http_t *http = httpConnect2(kPrinterAddress, l.ipp_port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                                    /*blocking*/ 1, /*msec*/ 5000, nullptr))
      return http;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return nullptr;
}

// Sends the spooled bytes as one Print-Job; returns the new job's number or 0.
int print_job(Listener &l, int file) {
  http_t *http = connect_printer(l);
  if (!http)
    return 0;
  httpSetTimeout(http, 60.0, /*cb*/ nullptr, /*user_data*/ nullptr);

  char uri[1024];
  // The host in printer-uri is "localhost", while the connection itself goes to 127.0.0.1.
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", l.ipp_port,
                  l.resource.c_str());
  ipp_t *request = ippNewRequest(IPP_OP_PRINT_JOB);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "guest");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Untitled");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");

  // receive left the offset at the end of the file. cupsDoIORequest sends the document from the
  // current offset, so the file must be rewound first.
  lseek(file, 0, SEEK_SET);
  ipp_t *response = cupsDoIORequest(http, request, l.resource.c_str(), file, /*outfile*/ -1);
  int    job_id   = 0;
  // Any status up to OK_CONFLICTING counts as accepted. A missing job-id gives 0, which the caller
  // reads as failure.
  if (response && ippGetStatusCode(response) <= IPP_STATUS_OK_CONFLICTING)
    job_id = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
  ippDelete(response);
  httpClose(http);
  return job_id;
}

void serve(Listener &l, int sock, std::string peer) {
  int   file        = spool_file();
  // errno is saved straight away, before any other call can overwrite it.
  int   spool_error = file < 0 ? errno : 0;
  off_t bytes       = file < 0 ? -1 : receive(l, sock, file, &spool_error);
  // The client's socket is closed before the possibly slow Print-Job starts.
  close(sock);

  // When receive returns -1 with no spool error (the connection failed or the listener is
  // stopping), nothing is logged and no job is made.
  if (file < 0)
    papplLog(l.system, PAPPL_LOGLEVEL_ERROR, "Unable to create print file for socket print job: %s", strerror(spool_error));
  else if (spool_error)
    papplLog(l.system, PAPPL_LOGLEVEL_ERROR, "Unable to spool socket print job from '%s': %s", peer.c_str(),
             strerror(spool_error));
  else if (bytes > 0) {
    if (int job_id = print_job(l, file))
      papplLog(l.system, PAPPL_LOGLEVEL_INFO, "Socket print job %d from '%s' (%ld bytes).", job_id, peer.c_str(),
               static_cast<long>(bytes));
    else
      papplLog(l.system, PAPPL_LOGLEVEL_ERROR, "Unable to print socket print job from '%s': %s", peer.c_str(),
               cupsLastErrorString());
  }
  if (file >= 0)
    close(file);
}

std::string peer_of(const sockaddr_storage &addr) {
  // Address families other than IPv4 and IPv6 are shown as "?".
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(addr).sin_addr, text, sizeof(text));
  else if (addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(addr).sin6_addr, text, sizeof(text));
  return text;
}

// Runs only on the acceptor thread, so connections needs no lock. With all set, it blocks until
// every serve has returned.
void reap(Listener &l, bool all) {
  for (auto it = l.connections.begin(); it != l.connections.end();) {
    if (all || (*it)->done) {
      (*it)->thread.join();
      it = l.connections.erase(it);
    } else
      ++it;
  }
}

void accept_loop(Listener &l) {
  std::vector<pollfd> fds;
  for (int fd : l.sockets)
    fds.push_back({fd, POLLIN, 0});
  // The wake pipe must stay the last entry: the loops below use i + 1 < size to leave it out.
  fds.push_back({l.wake[0], POLLIN, 0});

  while (!l.stopping) {
    reap(l, /*all*/ false);
    // At the limit only the wake pipe is watched; new clients wait in the backlog.
    const bool full = l.connections.size() >= kMaxConnections;
    for (size_t i = 0; i + 1 < fds.size(); i++)
      fds[i].events = full ? 0 : POLLIN;

    // The one-second timeout makes reap and the stopping check run even when no events arrive.
    if (poll(fds.data(), fds.size(), 1000) <= 0)
      continue;
    for (size_t i = 0; i + 1 < fds.size() && !l.stopping; i++) {
      if (!(fds[i].revents & POLLIN))
        continue;
      sockaddr_storage addr{};
      socklen_t        length = sizeof(addr);
      int sock = accept4(fds[i].fd, reinterpret_cast<sockaddr *>(&addr), &length, SOCK_CLOEXEC);
      if (sock < 0)
        continue;

      // Only this account prints here; another one's bytes are never read.
      const uid_t account = peer_account(sock);
      if (account != owner_uid()) {
        close(sock);
        // The insert succeeds only for an account not seen before, so each refused account is
        // logged once.
        if (l.refused.insert(account).second)
          papplLog(l.system, PAPPL_LOGLEVEL_ERROR,
                   "Socket print connection of another account (uid %ld) refused: this printer belongs to "
                   "another user of this computer.",
                   account == static_cast<uid_t>(-1) ? -1L : static_cast<long>(account));
        continue;
      }

      auto connection = std::make_unique<Connection>();
      Connection *c   = connection.get();
      // Both c and &l stay valid for the whole thread. The Connection leaves the list only after
      // reap joins its thread, and the Listener is deleted only after the acceptor, which joins
      // every connection, has ended.
      c->thread = std::thread([&l, c, sock, peer = peer_of(addr)] {
        serve(l, sock, peer);
        c->done = true;
      });
      l.connections.push_back(std::move(connection));
    }
  }
  // At stop, each receive notices within a second, but a Print-Job already under way may run up to
  // its 60 s timeout first.
  reap(l, /*all*/ true);
}

}  // namespace

bool raw_listener_start(pappl_system_t *system, const char *resource, int ipp_port, int raw_port,
                        int idle_seconds) {
  if (gListener)
    return true;

  auto l          = std::make_unique<Listener>();
  l->system       = system;
  l->resource     = resource;
  l->ipp_port     = ipp_port;
  l->idle_seconds = idle_seconds;

  static const struct {
    const char *address;
    int         family;
  } kAddresses[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}};
  // Each address is bound on its own. A failed one is logged, and the other is enough to go on.
  for (const auto &a : kAddresses) {
    int fd = listen_on(a.address, a.family, raw_port);
    if (fd >= 0)
      l->sockets.push_back(fd);
    else
      papplLog(system, PAPPL_LOGLEVEL_ERROR, "Unable to create socket print listener for '%s:%d': %s", a.address,
               raw_port, strerror(errno));
  }
  // If pipe2 fails, the Listener held by the unique_ptr is freed here along with the closed
  // sockets.
  if (l->sockets.empty() || pipe2(l->wake, O_CLOEXEC)) {
    for (int fd : l->sockets)
      close(fd);
    return false;
  }

  papplLog(system, PAPPL_LOGLEVEL_INFO, "Listening for socket print jobs on loopback port %d.", raw_port);
  // The Listener is released before the thread starts, because accept_loop holds a reference to
  // this heap object until stop deletes it.
  Listener *raw = l.release();
  raw->acceptor = std::thread(accept_loop, std::ref(*raw));
  gListener     = raw;
  return true;
}

void raw_listener_stop(void) {
  Listener *l = gListener;
  if (!l)
    return;
  // gListener is cleared first, so a later start builds a new listener.
  gListener = nullptr;

  l->stopping = true;
  (void)!write(l->wake[1], "x", 1);
  l->acceptor.join();
  // The listening sockets are closed only after the join, so the acceptor never polls a closed
  // descriptor.
  for (int fd : l->sockets)
    close(fd);
  close(l->wake[0]);
  close(l->wake[1]);
  delete l;
}
