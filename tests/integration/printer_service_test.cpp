// Tests of the printer service started for real (kp_printer_runner as a child process)
// on loopback, queried with libcups and ipptool.
//
// Run as root, the test process first moves into its own network and mount
// namespaces with a private /run and /var/lib, where the printer library keeps its
// control socket and state file; elsewhere everything lives in a temporary folder.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "road_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using kp::road::kIppPort;
using kp::road::kPrinterUri;
using kp::road::kRawPort;
using kp::road::kResource;
using kp::road::ReadFile;
using kp::test::WaitFor;

// kPrinterName feeds two things: the expected printer and system names, and the file names that
// state_file and the control-socket checks build from it. Changing it moves those paths as well.
constexpr const char *kPrinterName = "Send as Fax (Kolvane)";
// Upper bound for every WaitFor poll and WaitExit in these tests, not only for start-up. A service
// that never reaches the awaited state costs at most this long per wait.
constexpr auto kStartDeadline      = 30s;

// ---------------------------------------------------------------------------
// Isolation of the whole test process (root only).

bool g_fs_isolated = false;

// A new network namespace starts with its loopback device down. This reads the flags of "lo" and
// writes them back with up and running set. The set ioctl runs only when the get succeeded,
// because ok short-circuits it. The result is false if the socket or either ioctl fails.
bool set_loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return false;
  ifreq ifr{};
  // The ifreq is zero-initialised and at most IFNAMSIZ-1 bytes are copied, so the name always ends
  // in a NUL.
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// Registered as a gtest global environment, so SetUp runs once before the first test and TearDown
// once after the last. unshare changes the calling process itself, so every test and every service
// child forked later inherits these namespaces.
class IsolationEnvironment : public ::testing::Environment {
 public:
  // Each step depends on the one before it. The network namespace comes first, then a private
  // mount namespace, then the mounts. If an early step fails, the later ones are skipped and
  // g_fs_isolated stays false, so tests that need private mounts skip themselves.
  void SetUp() override {
    if (geteuid() != 0)
      return;  // as a user, the library's files follow HOME, XDG_CONFIG_HOME and TMPDIR

    // If unshare fails, the tests run on the host network. In that case other_addresses usually
    // finds the host's real addresses, and the reachability checks run against those.
    if (unshare(CLONE_NEWNET) == 0) {
      if (!set_loopback_up())
        fprintf(stderr, "printer_service_test: cannot bring up loopback in the new namespace\n");
      // An address that is not loopback, to show what a LAN host could reach.
      if (system("ip link add kp-lan type veth peer name kp-lan-peer && ip addr add 192.0.2.7/24 dev kp-lan && "
                 "ip link set kp-lan-peer up && ip link set kp-lan up") != 0)
        fprintf(stderr, "printer_service_test: no non-loopback address in the new namespace\n");
    }

    // Mounts made here must not reach the host: make everything private first.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return;

    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not
    // a string literal.
    char tmpl[] = "/tmp/kp-varlib-XXXXXX";
    if (!mkdtemp(tmpl))
      return;
    // Set before the mounts are tried, so TearDown removes the folder even when a mount fails.
    varlib_ = tmpl;
    // True only if both the tmpfs on /run and the bind of the temporary folder onto /var/lib
    // succeed. The library's control socket and state file then land in throwaway places instead
    // of the host's.
    g_fs_isolated = mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 &&
                    mount(varlib_.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) == 0;
  }

  // MNT_DETACH unmounts lazily, so a mount still in use does not make the unmount fail. Errors
  // from removing the folder are ignored. The /run tmpfs is left alone, since it exists only in
  // this process's private namespace.
  void TearDown() override {
    if (!varlib_.empty()) {
      umount2("/var/lib", MNT_DETACH);
      std::error_code ignored;
      fs::remove_all(varlib_, ignored);
    }
  }

 private:
  // Empty when SetUp stopped before mkdtemp, for example when not running as root. TearDown uses
  // that emptiness to decide whether there is anything to undo.
  fs::path varlib_;
};

// Runs during static initialisation, before gtest starts running tests. gtest takes ownership of
// the environment object. The pointer is kept only so the call has a place to run.
[[maybe_unused]] const auto *const kIsolation = ::testing::AddGlobalTestEnvironment(new IsolationEnvironment);

// Where the library keeps its state file for the given configuration folder.
fs::path state_file(const fs::path &xdg_config_home) {
  // Must match where the library saves its state. As root that is /var/lib, a private bind when
  // g_fs_isolated is true. Otherwise it is the configuration folder passed in, which is the
  // XDG_CONFIG_HOME the fixture gives the service. The name is kPrinterName plus ".state".
  if (geteuid() == 0)
    return fs::path("/var/lib") / (std::string(kPrinterName) + ".state");
  return xdg_config_home / (std::string(kPrinterName) + ".state");
}

// ---------------------------------------------------------------------------
// Small helpers.

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The level letters of the library's log lines ("E [date] text").
std::set<char> log_levels(const std::string &log) {
  // A line counts only if it is longer than 3 characters, has a space then '[' after its first
  // character, and starts with one of D, I, W, E or F. For example "I [t] started" yields 'I',
  // while "Info: x" or a continuation line yields nothing.
  std::set<char> levels;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.size() > 3 && line[1] == ' ' && line[2] == '[' && strchr("DIWEF", line[0]))
      levels.insert(line[0]);
  return levels;
}

bool can_connect(const char *address, int port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (strchr(address, ':')) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sin6->sin6_addr);
    len = sizeof(*sin6);
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, address, &sin->sin_addr);
    len = sizeof(*sin);
  }
  // SOCK_CLOEXEC keeps this descriptor out of programs that forked children exec, such as a
  // service started while the socket is open.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
  close(fd);
  return ok;
}

// A listening socket on a loopback address, to take the IPP port away.
int listen_on(const char *address, int port) {
  // Takes a port away from the service by binding it first. The caller owns the returned
  // descriptor and must close it to free the port. Port 0 asks for any free port, which the IPv6
  // probe uses only to learn whether ::1 can be bound.
  const bool v6 = strchr(address, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  // SO_REUSEADDR lets the bind succeed while earlier connections to the port are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    inet_pton(AF_INET6, address, &sin6.sin6_addr);
    rc = bind(fd, reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6));
  } else {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    rc = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  }
  if (rc != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Listening TCP sockets of a process's network namespace: local address and port.
std::vector<std::pair<std::string, int>> listening_sockets(pid_t pid) {
  // Reads /proc/<pid>/net/tcp and tcp6, which describe the network namespace of that process. The
  // fields are slot, local, remote and state. State "0A" is LISTEN. The local field is
  // "ADDRHEX:PORTHEX", so a port of "21B7" parses to 8631.
  std::vector<std::pair<std::string, int>> found;
  for (const char *table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    // The first line of each table is the column header.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state != "0A")  // LISTEN
        continue;
      const auto colon = local.find(':');
      const std::string hex = local.substr(0, colon);
      const int port = std::stoi(local.substr(colon + 1), nullptr, 16);
      char text[INET6_ADDRSTRLEN] = "";
      // The IPv4 hex is the raw 32-bit value as the kernel prints it. Storing it back in s_addr as
      // a host integer restores the original bytes. On a little-endian machine "0100007F" becomes
      // 0x0100007F, which lies in memory as 7F 00 00 01, so inet_ntop gives 127.0.0.1.
      if (hex.size() == 8) {
        in_addr a;
        a.s_addr = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
        inet_ntop(AF_INET, &a, text, sizeof(text));
      } else {
        in6_addr a;
        // IPv6 addresses are printed as four such 8-digit words, and each is restored the same
        // way, 4 bytes at a time.
        for (int w = 0; w < 4; w++) {
          uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
          memcpy(a.s6_addr + w * 4, &word, 4);
        }
        inet_ntop(AF_INET6, &a, text, sizeof(text));
      }
      found.emplace_back(text, port);
    }
  }
  return found;
}

// Non-loopback addresses of this host (empty inside a private namespace).
std::vector<std::string> other_addresses(pid_t pid) {
  std::vector<std::string> addrs;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/fib_trie");
  std::string line, prev;
  while (std::getline(in, line)) {
    if (contains(line, "/32 host LOCAL")) {
      std::istringstream f(prev);
      std::string dash, addr;
      f >> dash >> addr;
      if (addr.rfind("127.", 0) != 0 && std::find(addrs.begin(), addrs.end(), addr) == addrs.end())
        addrs.push_back(addr);
    }
    prev = line;
  }
  return addrs;
}

// ---------------------------------------------------------------------------
// IPP through libcups.

using Attributes = std::map<std::string, std::string>;

// status starts as an internal error so that an answer that never got a connection reads as a
// failure. attrs keeps one text per attribute name, so with several groups the last group's value
// wins. groups counts how many job or printer groups the response held, which the tests use as a
// job or printer count.
struct IppAnswer {
  ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
  Attributes attrs;  // name -> all values as text
  int groups = 0;    // number of non-operation groups (jobs, printers)
};

// Takes ownership of request. cupsDoRequest frees it, and the no-connection branch deletes it, so
// callers must not touch it afterwards. The connection blocks, waits up to 30000 ms, and encrypts
// only if the server asks. The status comes from cupsLastError, the result of the request just
// made.
IppAnswer ipp_request(ipp_t *request, const char *resource, const char *host = "localhost") {
  IppAnswer answer;
  http_t *http = httpConnect2(host, kIppPort, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                              1, 30000, nullptr);
  if (!http) {
    ippDelete(request);
    return answer;
  }
  ipp_t *response = cupsDoRequest(http, request, resource);
  answer.status = cupsLastError();
  ipp_tag_t group = IPP_TAG_ZERO;
  for (ipp_attribute_t *a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    // Libcups puts an unnamed separator attribute, tagged zero, between consecutive groups with
    // the same tag. Two jobs therefore read as job, separator, job. Counting only changes to a
    // non-zero, non-operation tag gives 2, one per job.
    if (ippGetGroupTag(a) != group) {
      group = ippGetGroupTag(a);
      if (group != IPP_TAG_OPERATION && group != IPP_TAG_ZERO)
        answer.groups++;
    }
    // Separators have no name. They only mark group boundaries, which were counted above.
    if (!ippGetName(a))
      continue;
    // ippAttributeString truncates to the buffer size. 64 KiB keeps long lists such as
    // media-supported whole.
    std::vector<char> text(65536);
    ippAttributeString(a, text.data(), text.size());
    answer.attrs[ippGetName(a)] = text.data();
  }
  ippDelete(response);
  httpClose(http);
  return answer;
}

IppAnswer get_printer_attributes(const char *host = "localhost") {
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kPrinterUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  return ipp_request(request, kResource, host);
}

// The system object has its own URI and resource path, separate from kPrinterUri and kResource.
// Both are hard-coded here, including port 8631.
IppAnswer get_system_attributes() {
  ipp_t *request = ippNewRequest(IPP_OP_GET_SYSTEM_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
               "ipp://localhost:8631/ipp/system");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  return ipp_request(request, "/ipp/system");
}

// Callers pass "completed", "not-completed" or "all". groups in the answer is then the number of
// matching jobs.
IppAnswer get_jobs(const char *which) {
  ipp_t *request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kPrinterUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "tester");
  return ipp_request(request, kResource);
}

// A request from the given user to the printer, or to the system.
ipp_t *new_request(ipp_op_t op, bool to_system, const char *user) {
  ipp_t *request = ippNewRequest(op);
  if (to_system)
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr,
                 "ipp://localhost:8631/ipp/system");
  else
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, kPrinterUri);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
  return request;
}

IppAnswer get_printers() {
  ipp_t *request = new_request(IPP_OP_GET_PRINTERS, true, "tester");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  return ipp_request(request, "/ipp/system");
}

IppAnswer job_request(ipp_op_t op, int job_id, const char *user) {
  ipp_t *request = new_request(op, false, user);
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  return ipp_request(request, kResource);
}

// Print-Job of a PDF file; held until released when hold is set.
IppAnswer print_job(const fs::path &document, const char *user, bool hold = false) {
  IppAnswer answer;
  ipp_t *request = new_request(IPP_OP_PRINT_JOB, false, user);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               "application/pdf");
  if (hold)
    ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
  http_t *http = httpConnect2("localhost", kIppPort, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                              1, 30000, nullptr);
  if (!http) {
    ippDelete(request);
    return answer;
  }
  ipp_t *response = cupsDoFileRequest(http, request, kResource, document.c_str());
  answer.status = cupsLastError();
  if (ipp_attribute_t *id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
    answer.attrs["job-id"] = std::to_string(ippGetInteger(id, 0));
  ippDelete(response);
  httpClose(http);
  return answer;
}

// Runs body in a child process as another local user (nobody) and returns
// what it returned, or -1 when the child could not become that user.
int as_other_user(const std::function<int()> &body) {
  int fds[2];
  if (pipe(fds))
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int result = -1;
    if (setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
        setresuid(65534, 65534, 65534) == 0)
      result = body();
    (void)!write(fds[1], &result, sizeof(result));
    _exit(0);
  }
  close(fds[1]);
  int result = -1;
  // A short read means the child died before writing, which is also reported as -1.
  if (read(fds[0], &result, sizeof(result)) != sizeof(result))
    result = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

// Runs body in a child process as the account uid (with its group gid) and
// returns the text it returned, or nothing when the child could not become it.
std::optional<std::string> as_account(uid_t uid, gid_t gid, const std::function<std::string()> &body) {
  int fds[2];
  if (pipe(fds))
    return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);  // a refused client may be cut off mid-write
    if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0) {
      const std::string text = "+" + body();
      (void)!write(fds[1], text.data(), text.size());
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  if (text.empty())
    return std::nullopt;
  return text.substr(1);
}

// One IPP request to the printer over the given address, with a document
// when one is given: "<status> <status-message>" then every returned value.
std::string exchange(const char *host, ipp_t *request, const std::string &document = "") {
  http_t *http = httpConnect2(host, kIppPort, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 30000,
                              nullptr);
  if (!http) {
    ippDelete(request);
    return "no connection";
  }
  int file = -1;
  if (!document.empty()) {
    // A memfd holds the document in memory, so cupsDoIORequest can stream it from a descriptor
    // without a file on disk. The seek rewinds past what was just written. Without it the request
    // would send nothing.
    file = memfd_create("document", MFD_CLOEXEC);
    if (write(file, document.data(), document.size()) != static_cast<ssize_t>(document.size()))
      ADD_FAILURE() << "cannot hold the document";
    lseek(file, 0, SEEK_SET);
  }
  ipp_t *response = cupsDoIORequest(http, request, kResource, file, /*outfile*/ -1);
  if (file >= 0)
    close(file);
  std::string text = std::to_string(cupsLastError()) + " " + cupsLastErrorString() + "\n";
  for (ipp_attribute_t *a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    std::vector<char> value(65536);
    ippAttributeString(a, value.data(), value.size());
    text += std::string(ippGetName(a) ? ippGetName(a) : "") + "=" + value.data() + "\n";
  }
  ippDelete(response);
  httpClose(http);
  return text;
}

bool is_client_error(int status) {
  // IPP client errors span 0x0400 to 0x04FF. Forbidden (0x401) passes. Success (0x0000) and server
  // errors such as the internal error of a failed connection (0x500) do not, so an unreachable
  // service fails the check.
  return status >= 0x400 && status <= 0x4FF;
}

// Sends a small PDF over raw-socket printing.
bool print_raw(const std::string &document) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(kRawPort);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
            write(fd, document.data(), document.size()) == static_cast<ssize_t>(document.size());
  close(fd);
  return ok;
}

// A raw-socket connection to the printer, or -1.
int connect_raw(const char *address) {
  const bool v6 = strchr(address, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(kRawPort);
    inet_pton(AF_INET6, address, &sin6->sin6_addr);
    len = sizeof(*sin6);
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(kRawPort);
    inet_pton(AF_INET, address, &sin->sin_addr);
    len = sizeof(*sin);
  }
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Finished output files (not the ".tmp" of a job in progress), by name.
std::map<std::string, std::string> printed_files(const fs::path &folder) {
  std::map<std::string, std::string> files;
  std::error_code ignored;
  for (const auto &entry : fs::directory_iterator(folder, ignored))
    if (entry.path().extension() == ".pdf")
      files[entry.path().filename().string()] = ReadFile(entry.path());
  return files;
}

// A one-page PDF whose media box is 612 by 792 points, which is 8.5 by 11 inches, letter size.
const std::string kSmallPdf =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

// ---------------------------------------------------------------------------
// The service as a child process.

using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

using ServiceProcess = kp::road::RunnerProcess;

// True once the printer answers over IPP. The port is bound before the
// printer exists, so an open port alone is not enough.
bool wait_ready(ServiceProcess &service) {
  // The predicate also stops on Exited, so a service that dies at start ends the wait at once
  // instead of after the full deadline. The trailing !Exited then tells "ready" from "died".
  // can_connect runs before the IPP request so that a closed port fails quickly.
  return WaitFor(
             [&] {
               return service.Exited() || (can_connect("127.0.0.1", kIppPort) &&
                                           get_printer_attributes().status == IPP_STATUS_OK);
             },
             kStartDeadline) &&
         !service.Exited();
}

// Each test gets a fresh temporary root with home, config, tmp and work folders. "out" is
// deliberately not made, because tests check that the service creates it. Every service started by
// a test gets a fully built environment pointing into that root.
class PrinterServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kp-printer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char *dir : {"home", "config", "tmp", "work"})
      fs::create_directories(root_ / dir);
    // Runs before any service starts, so a state file left by an earlier test cannot shape this
    // one.
    forget_state();
  }

  void TearDown() override {
    forget_state();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Outside a private mount namespace root's state file is shared: start clean.
  void forget_state() {
    // As a normal user the state lives under root_/config and goes away with root_. So only a root
    // run outside isolation has a shared file to remove.
    if (geteuid() == 0 && !g_fs_isolated) {
      std::error_code ignored;
      fs::remove(state_file(root_ / "config"), ignored);
    }
  }

  // Starts from a fixed set, so nothing from the test's own environment reaches the service. An
  // override with a value replaces or adds that variable, and nullopt removes it: {"HOME",
  // nullopt} yields an environment without HOME. By default the log goes to log_path and output to
  // root_/out.
  std::vector<std::string> environment(const EnvOverrides &overrides) const {
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "en_US.UTF-8"},
        {"HOME", (root_ / "home").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"TMPDIR", (root_ / "tmp").string()},
        {"KOLVANE_OUTPUT_DIR", (root_ / "out").string()},
        {"KOLVANE_LOG_FILE", log_path().string()},
    };
    for (const auto &[name, value] : overrides) {
      if (value)
        env[name] = *value;
      else
        env.erase(name);
    }
    std::vector<std::string> entries;
    for (const auto &[name, value] : env)
      entries.push_back(name + "=" + value);
    return entries;
  }

  // Each call starts a new process. Standard output and error both go to output_path, truncated on
  // every start, so output() shows only the latest run. The working folder defaults to root_/work,
  // which the relative output-folder case relies on. KP_PRINTER_RUNNER names the program to run.
  std::unique_ptr<ServiceProcess> start(const EnvOverrides &overrides = {},
                                        std::optional<fs::path> cwd = std::nullopt) {
    return std::make_unique<ServiceProcess>(KP_PRINTER_RUNNER, environment(overrides), output_path(),
                                            output_path(), cwd.value_or(root_ / "work"), /*truncate=*/true);
  }

  fs::path log_path() const { return root_ / "printer.log"; }
  fs::path output_path() const { return root_ / "service.out"; }  // standard output and error

  std::string log() const { return ReadFile(log_path()); }
  std::string output() const { return ReadFile(output_path()); }

  // Set by SetUp for each test and removed with everything under it by TearDown.
  fs::path root_;
};

// Prints one raw job, waits until the library has finished with it, stops the
// service (which saves the state) and returns the device URI the state file records.
std::optional<std::string> device_uri_after_one_job(ServiceProcess &service, const fs::path &state) {
  if (!print_raw(kSmallPdf)) {
    ADD_FAILURE() << "cannot print to port " << kRawPort;
    return std::nullopt;
  }
  if (!WaitFor([] { return get_jobs("completed").groups > 0; }, kStartDeadline)) {
    ADD_FAILURE() << "the job did not finish";
    return std::nullopt;
  }
  if (auto status = service.Stop(); status != 0) {
    ADD_FAILURE() << "the service did not stop cleanly: " << status.value_or(-1);
    return std::nullopt;
  }

  const std::string text = ReadFile(state);
  const auto start = text.find(" uri=\"");
  if (start == std::string::npos) {
    ADD_FAILURE() << "no device URI in " << state << ":\n" << text;
    return std::nullopt;
  }
  const auto end = text.find('"', start + 6);
  return text.substr(start + 6, end - start - 6);
}

// Splits a "file" URI as the output device does.
std::string folder_of(const std::string &uri) {
  char scheme[32], userpass[256], host[256], resource[1024];
  int port;
  httpSeparateURI(HTTP_URI_CODING_ALL, uri.c_str(), scheme, sizeof(scheme), userpass, sizeof(userpass),
                  host, sizeof(host), &port, resource, sizeof(resource));
  return resource;
}

// ---------------------------------------------------------------------------

TEST_F(PrinterServiceTest, ServesTheConfiguredPrinterOnLoopback) {
  // Checks the advertised attributes, the system object, that the output folder was created, that
  // both ports listen on loopback only, and that a raw print becomes a job.
  auto service = start();
  ASSERT_TRUE(wait_ready(*service)) << output() << log();

  const IppAnswer printer = get_printer_attributes();
  ASSERT_EQ(printer.status, IPP_STATUS_OK) << cupsLastErrorString();

  // Values are compared as the comma-joined text ippAttributeString produces, so a resolution
  // reads "600dpi" and lists keep the library's order.
  const Attributes expected = {
      {"printer-name", "Send as Fax (Kolvane)"},
      {"printer-make-and-model", "Send as Fax (Kolvane)"},
      {"printer-info", "Send as Fax (Kolvane)"},
      {"printer-device-id", "MFG:Kolvane;MDL:Plexward;"},
      {"printer-organization", "Marsolt"},
      {"printer-uri-supported", "ipp://localhost:8631/ipp/print/Send_as_Fax_(Kolvane)"},
      {"printer-is-accepting-jobs", "true"},
      {"printer-resolution-supported", "300dpi,600dpi"},
      {"printer-resolution-default", "600dpi"},
      {"pwg-raster-document-type-supported", "black_1,black_8,sgray_8,srgb_8"},
      {"media-supported",
       "na_index-3x5_3x5in,na_index-4x6_4x6in,na_number-10_4.125x9.5in,na_5x7_5x7in,"
       "na_letter_8.5x11in,na_legal_8.5x14in,iso_a6_105x148mm,iso_dl_110x220mm,iso_a5_148x210mm,"
       "iso_a4_210x297mm,custom_max_8.5x14in,custom_min_3x5in"},
      {"media-default", "na_letter_8.5x11in"},
      {"media-ready", "na_letter_8.5x11in,iso_a4_210x297mm"},
      {"sides-supported", "one-sided,two-sided-long-edge,two-sided-short-edge"},
      {"sides-default", "two-sided-long-edge"},
      // The library adds "auto" after the driver's four sources.
      {"media-source-supported", "main,alternate,manual,by-pass-tray,auto"},
      {"media-type-supported",
       "stationery,stationery-letterhead,labels,photographic,photographic-glossy,"
       "photographic-matte,transparency,envelope"},
      {"output-bin-supported", "center,rear"},
      {"print-color-mode-supported", "auto,auto-monochrome,color,monochrome"},
      {"print-color-mode-default", "auto"},
      {"printer-kind", "document,photo,postcard"},
      {"finishings-supported", "none,punch,staple"},
      {"identify-actions-supported", "display,sound"},
      {"identify-actions-default", "sound"},
      {"pages-per-minute", "5"},
      {"pages-per-minute-color", "2"},
  };
  for (const auto &[name, value] : expected) {
    auto it = printer.attrs.find(name);
    // ASSERT rather than EXPECT, because it->second would be invalid for a missing name.
    ASSERT_NE(it, printer.attrs.end()) << "missing " << name;
    EXPECT_EQ(it->second, value) << name;
  }
  // The library publishes nothing itself: the printer has no DNS-SD name
  // (the library answers with an empty one).
  EXPECT_EQ(printer.attrs.count("printer-dns-sd-name") ? printer.attrs.at("printer-dns-sd-name") : "", "");

  // PDF is the native format, so the library accepts it as is.
  EXPECT_TRUE(contains("," + printer.attrs.at("document-format-supported") + ",", ",application/pdf,"))
      << printer.attrs.at("document-format-supported");

  IppAnswer system = get_system_attributes();
  ASSERT_EQ(system.status, IPP_STATUS_OK) << cupsLastErrorString();
  EXPECT_EQ(system.attrs["system-name"], "Send as Fax (Kolvane)");
  // rfind(text, 0) == 0 is a starts-with check, so only the front of the firmware name and version
  // is fixed.
  EXPECT_EQ(system.attrs["system-firmware-name"].rfind("Send as Fax (Kolvane),", 0), 0u)
      << system.attrs["system-firmware-name"];
  EXPECT_TRUE(contains(system.attrs["system-contact-col"], "contact-name=Kolvane"))
      << system.attrs["system-contact-col"];
  EXPECT_EQ(system.attrs["system-firmware-string-version"].rfind("1.0,", 0), 0u)
      << system.attrs["system-firmware-string-version"];
  EXPECT_EQ(system.attrs["system-dns-sd-name"], "");

  // The output folder was created.
  EXPECT_TRUE(fs::is_directory(root_ / "out"));

  // IPP and raw-socket printing listen on loopback only.
  const auto sockets = listening_sockets(service->pid());
  // Every listener on either port must have a loopback address, and there must be at least one
  // listener per port. This proves the service is actually serving while not listening anywhere
  // else.
  int ipp_listeners = 0, raw_listeners = 0;
  for (const auto &[address, port] : sockets) {
    if (port == kIppPort || port == kRawPort) {
      (port == kIppPort ? ipp_listeners : raw_listeners)++;
      EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address << ":" << port;
    }
  }
  EXPECT_GE(ipp_listeners, 1);
  EXPECT_GE(raw_listeners, 1);
  // Only meaningful where a non-loopback address exists, such as the veth address the isolation
  // adds. If there is none, the loop does nothing.
  for (const auto &address : other_addresses(service->pid())) {
    EXPECT_FALSE(can_connect(address.c_str(), kIppPort)) << "IPP reachable on " << address;
    EXPECT_FALSE(can_connect(address.c_str(), kRawPort)) << "raw socket reachable on " << address;
  }

  // Raw-socket printing really takes a job.
  ASSERT_TRUE(print_raw(kSmallPdf));
  // "all" includes completed jobs, so a job that has already finished still counts.
  EXPECT_TRUE(WaitFor([] { return get_jobs("all").groups > 0; }, kStartDeadline))
      << "no job from port 9100";

  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(PrinterServiceTest, RawSocketPrintsEachConnectionAsOneJob) {
  // One job per connection that carried bytes, written exactly as received, with a silent
  // connection left open beside the others.
  auto service = start();
  ASSERT_TRUE(wait_ready(*service)) << output() << log();
  const fs::path out = root_ / "out";

  // A client that connects and says nothing, for the whole test: it must not
  // hold up anyone else.
  const int idle = connect_raw("127.0.0.1");
  ASSERT_GE(idle, 0) << strerror(errno);

  // A connection that sends nothing makes no job.
  const int empty = connect_raw("127.0.0.1");
  ASSERT_GE(empty, 0);
  close(empty);

  // The service listens on ::1 only where IPv6 loopback exists, so an IPP connection there shows
  // whether the IPv6 case can run.
  const bool have_v6 = can_connect("::1", kIppPort);
  // The explicit length takes all 40 written bytes plus the literal's closing NUL. That includes
  // the embedded zero byte and what follows it, which a plain C-string constructor would cut off.
  const std::string pjl("\x1b%-12345X@PJL\r\nplain text, not a PDF\n\0\xff\x80", 41);
  const struct Case {
    const char *name;
    const char *address;
    std::string bytes;
  } cases[] = {
      {"a PDF is kept", "127.0.0.1", kSmallPdf},
      {"over IPv6 loopback", "::1", kSmallPdf + "%ipv6\n"},
      {"other bytes as sent", "127.0.0.1", pjl},
      {"a document larger than one read", "127.0.0.1",
       kSmallPdf + "%" + std::string(300000, 'x') + "\n%%EOF\n"},
  };

  // Counts connections that sent bytes. Each case then waits until exactly that many files exist,
  // so a second file from a single connection would show up.
  size_t expected = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!strcmp(c.address, "::1") && !have_v6)
      continue;  // no IPv6 loopback here
    // Listing taken before sending, so only the new name is checked against this case's bytes.
    const auto before = printed_files(out);

    const int fd = connect_raw(c.address);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    close(fd);
    expected++;

    std::map<std::string, std::string> after;
    // after is assigned inside the predicate, so the loop below sees the listing that met the
    // count.
    ASSERT_TRUE(WaitFor([&] { return (after = printed_files(out)).size() == expected; }, kStartDeadline))
        << "no file for the job\n" << log();
    for (const auto &[name, content] : after) {
      if (before.count(name))
        continue;
      EXPECT_EQ(name.rfind("Untitled_", 0), 0u) << name;
      // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch prints two sizes instead of 300 KB of
      // content.
      EXPECT_TRUE(content == c.bytes) << name << ": " << content.size() << " bytes of " << c.bytes.size();
    }
  }
  EXPECT_EQ(get_jobs("all").groups, static_cast<int>(expected)) << "one job per connection with bytes";

  // The idle client is still connected (the service has not given up on it
  // yet), and the others were served beside it.
  char byte;
  // On an open connection with nothing to read, a non-blocking recv fails with EAGAIN. A return of
  // 0 would mean the service had closed it.
  EXPECT_EQ(recv(idle, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(idle);
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(PrinterServiceTest, DnsSdNameFromAnOlderStateFileIsCleared) {
  // The first run writes a real state file. The test then prepends a saved DNS-SD name and checks
  // that a second run clears it and does not save it again.
  const fs::path state = state_file(root_ / "config");
  {
    auto first = start();
    ASSERT_TRUE(wait_ready(*first)) << output() << log();
    ASSERT_TRUE(device_uri_after_one_job(*first, state).has_value()) << log();  // saves the state
  }
  const std::string saved = ReadFile(state);
  ASSERT_FALSE(saved.empty()) << state;
  EXPECT_FALSE(contains(saved, "DNSSDName")) << saved;

  // An older version of the program saved the names; the library loads them back.
  std::ofstream(state, std::ios::trunc) << "DNSSDName Send as Fax (Kolvane)\n" << saved;
  auto second = start();
  ASSERT_TRUE(wait_ready(*second)) << output() << log();
  // Polled because the name may be cleared only some time after the printer answers.
  EXPECT_TRUE(WaitFor([] {
    IppAnswer system = get_system_attributes();
    return system.status == IPP_STATUS_OK && system.attrs["system-dns-sd-name"].empty();
  }, kStartDeadline)) << get_system_attributes().attrs["system-dns-sd-name"];
  EXPECT_EQ(get_printer_attributes().attrs["printer-dns-sd-name"], "");
  EXPECT_EQ(second->Stop(), 0);
  // Read after Stop, which saved the state again.
  EXPECT_FALSE(contains(ReadFile(state), "DNSSDName")) << ReadFile(state);
}

TEST_F(PrinterServiceTest, StockIppClientSeesThePrinter) {
  // Runs ipptool's stock get-printer-attributes.test against kPrinterUri. timeout ends it after 60
  // s, -T 30 limits each request, and -t and -v ask for a test report with values. 2>&1 puts
  // errors into the text. An exit status of 0 means every test in the file passed.
  auto service = start();
  ASSERT_TRUE(wait_ready(*service)) << output() << log();

  const std::string command = std::string("timeout 60 ipptool -T 30 -tv '") + kPrinterUri +
                              "' get-printer-attributes.test 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
    text.append(buffer, n);
  const int status = pclose(pipe);

  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_TRUE(contains(text, "printer-make-and-model (textWithoutLanguage) = Send as Fax (Kolvane)"))
      << text;
  EXPECT_TRUE(contains(text, "sides-default (keyword) = two-sided-long-edge")) << text;
}

TEST_F(PrinterServiceTest, LogLevelTakesOnlyTheExactWords) {
  struct Case {
    const char *name;
    std::optional<std::string> value;
    std::set<char> present;  // levels that must appear
    std::set<char> absent;   // levels that must not
  } cases[] = {
      {"debug", "debug", {'D', 'I', 'W'}, {}},
      {"info", "info", {'I', 'W'}, {'D'}},
      {"error", "error", {}, {'D', 'I', 'W'}},
      {"warn is the default word", "warn", {'W'}, {'D', 'I'}},
      {"fatal means warn", "fatal", {'W'}, {'D', 'I'}},
      {"capitalised word means warn", "Debug", {'W'}, {'D', 'I'}},
      {"empty means warn", "", {'W'}, {'D', 'I'}},
      {"unset means warn", std::nullopt, {'W'}, {'D', 'I'}},
  };

  // Each case removes the log first, so the levels found come from that run alone. The default
  // KOLVANE_LOG_FILE sends the log to log_path.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(log_path(), ignored);

    // A nullopt value removes the variable altogether, which is the "unset" case.
    auto service = start({{"KOLVANE_LOG_LEVEL", c.value}});
    ASSERT_TRUE(wait_ready(*service)) << output();
    // A request during the run gives debug and info levels something to write.
    EXPECT_EQ(get_printer_attributes().status, IPP_STATUS_OK);  // something to log
    EXPECT_EQ(service->Stop(), 0) << output();

    const auto levels = log_levels(log());
    for (char level : c.present)
      EXPECT_TRUE(levels.count(level)) << "no '" << level << "' line in\n" << log();
    for (char level : c.absent)
      EXPECT_FALSE(levels.count(level)) << "a '" << level << "' line in\n" << log();
  }
}

TEST_F(PrinterServiceTest, LogFileChoosesTheDestination) {
  struct Case {
    const char *name;
    std::optional<std::string> value;  // "@" stands for the log file path
    bool in_file;
    bool on_stderr;
  } cases[] = {
      {"unset is standard error", std::nullopt, false, true},
      {"dash is standard error", "-", false, true},
      {"a file", "@", true, false},
      {"empty cannot be opened and falls back to standard error", "", false, true},
      {"syslog is neither", "syslog", false, false},
  };

  // "@" becomes log_path. The info level guarantees at least one 'I' line, so the destination can
  // be seen. The log is removed first, so its existence shows where this run wrote.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(log_path(), ignored);

    std::optional<std::string> value = c.value;
    if (value == "@")
      value = log_path().string();
    auto service = start({{"KOLVANE_LOG_FILE", value}, {"KOLVANE_LOG_LEVEL", "info"}});
    ASSERT_TRUE(wait_ready(*service)) << output();
    EXPECT_EQ(service->Stop(), 0);

    EXPECT_EQ(fs::exists(log_path()), c.in_file);
    if (c.in_file) {
      EXPECT_TRUE(log_levels(log()).count('I')) << log();
    }
    // output() holds the service's standard error. An 'I' line there means the log went to
    // standard error.
    EXPECT_EQ(log_levels(output()).count('I') > 0, c.on_stderr) << output();
  }
}

TEST_F(PrinterServiceTest, OutputFolderRuleAndDeviceUri) {
  // Each case starts a service with its own output-folder setting, checks the folder exists, then
  // reads the device URI from the saved state. A leading "@" in a value stands for root_, and the
  // folder field is the expected resolved path under the canonical root.
  struct Case {
    const char *name;
    EnvOverrides env;
    std::function<void(const fs::path &root)> prepare;
    std::string folder;  // relative to the temporary root; what the URI must name
  } cases[] = {
      {"a missing folder whose parent exists is created", {{"KOLVANE_OUTPUT_DIR", "@/new"}}, nullptr,
       "new"},
      {"blanks and a percent sign round-trip", {{"KOLVANE_OUTPUT_DIR", "@/Out dir 100% (fax)"}},
       nullptr, "Out dir 100% (fax)"},
      {"a question mark and a hash stay in the path", {{"KOLVANE_OUTPUT_DIR", "@/faxes?2024#1"}},
       nullptr, "faxes?2024#1"},
      {"empty counts as unset: the home folder's default", {{"KOLVANE_OUTPUT_DIR", ""}}, nullptr,
       "home/Library/Application Support/KolvanePrint"},
      {"unset: the home folder's default", {{"KOLVANE_OUTPUT_DIR", std::nullopt}}, nullptr,
       "home/Library/Application Support/KolvanePrint"},
      {"a relative folder is taken from the current folder", {{"KOLVANE_OUTPUT_DIR", "rel out"}},
       nullptr, "work/rel out"},
      {"a symbolic link is resolved", {{"KOLVANE_OUTPUT_DIR", "@/link"}},
       [](const fs::path &root) {
         fs::create_directory(root / "target");
         fs::create_directory_symlink(root / "target", root / "link");
       },
       "target"},
      {"dot-dot components are resolved", {{"KOLVANE_OUTPUT_DIR", "@/work/../dots"}}, nullptr,
       "dots"},
  };

  // Canonical, because the service resolves links and dot-dot, and root_ itself may lie under a
  // linked /tmp.
  const fs::path root = fs::canonical(root_);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Removing the state first means the URI read later was written by this run, not restored from
    // an earlier one.
    fs::remove(state_file(root_ / "config"), ignored);
    if (c.prepare)
      c.prepare(root_);

    EnvOverrides env = c.env;
    // Rewrites only values starting with "@", so "rel out" stays relative and is resolved against
    // root_/work.
    for (auto &[name, value] : env)
      if (value && value->rfind("@", 0) == 0)
        value = root_.string() + value->substr(1);

    auto service = start(env);
    ASSERT_TRUE(wait_ready(*service)) << output() << log();
    const fs::path folder = root / c.folder;
    EXPECT_TRUE(fs::is_directory(folder)) << folder;

    // Also stops the service, so each case starts its own.
    const auto uri = device_uri_after_one_job(*service, state_file(root_ / "config"));
    ASSERT_TRUE(uri.has_value()) << log();
    EXPECT_EQ(uri->rfind("file:///", 0), 0u) << *uri;
    EXPECT_EQ(folder_of(*uri), folder.string() + "?ext=pdf") << *uri;
    if (contains(c.folder, " ")) {
      EXPECT_TRUE(contains(*uri, "%20")) << "blanks are percent-encoded: " << *uri;
    }
    // Inside the path, "?" must be encoded as %3F and "#" as %23. Otherwise they would start a
    // query or fragment, and the folder name would be cut before the appended "?ext=pdf".
    if (contains(c.folder, "?")) {
      EXPECT_TRUE(contains(*uri, "faxes%3F2024%231?ext=pdf")) << "encoded in the path: " << *uri;
    }
  }
}

// HOME unset or empty: the home folder of the user database, as the window
// takes it (a folder of the test's stands in for it, in the test's own mounts).
TEST_F(PrinterServiceTest, HomeUnsetOrEmptyTakesTheUserDatabaseHome) {
  // Bind-mounts a test folder over the home folder the user database names. That is only possible
  // with root in a private mount namespace, which keeps the real home untouched. Both unset and
  // empty HOME must create the default folder there, and nothing relative to the working folder.
  const struct passwd *user = getpwuid(getuid());
  if (!g_fs_isolated || !user || !user->pw_dir || !fs::is_directory(user->pw_dir))
    GTEST_SKIP() << "needs root in a private mount namespace";
  const fs::path home = root_ / "database home";
  fs::create_directories(home);
  ASSERT_EQ(mount(home.c_str(), user->pw_dir, nullptr, MS_BIND, nullptr), 0) << strerror(errno);

  const std::pair<const char *, std::optional<std::string>> cases[] = {{"unset", std::nullopt},
                                                                        {"empty", ""}};
  for (const auto &[name, value] : cases) {
    SCOPED_TRACE(std::string("HOME ") + name);
    auto service = start({{"KOLVANE_OUTPUT_DIR", std::nullopt}, {"HOME", value}});
    EXPECT_TRUE(wait_ready(*service)) << output() << log();
    EXPECT_TRUE(fs::is_directory(home / "Library/Application Support/KolvanePrint"));
    EXPECT_FALSE(fs::exists(root_ / "work" / "KolvanePrint"));
    EXPECT_EQ(service->Stop(), 0);
    // Removed between cases, so the second case proves it created the folder itself.
    fs::remove_all(home / "Library");
  }
  umount2(user->pw_dir, MNT_DETACH);
}

// A raw job that cannot be spooled (the temporary folder is full) says why.
TEST_F(PrinterServiceTest, RawJobThatCannotBeSpooledIsLoggedWithTheReason) {
  // Gives the service a 256 KiB tmpfs as its temporary folder, then sends up to 16 chunks of 64
  // KiB (1 MiB), four times the space. The loop stops at the first failed send. MSG_NOSIGNAL turns
  // a closed peer into an error return instead of a SIGPIPE that would kill the test.
  if (!g_fs_isolated)
    GTEST_SKIP() << "needs root in a private mount namespace";
  const fs::path small = root_ / "small tmp";
  fs::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k"), 0) << strerror(errno);

  auto service = start({{"TMPDIR", small.string()}});
  ASSERT_TRUE(wait_ready(*service)) << output() << log();
  const int fd = connect_raw("127.0.0.1");
  ASSERT_GE(fd, 0);
  const std::string chunk(65536, 'x');
  for (int i = 0; i < 16 && send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0; i++) {
  }
  close(fd);

  EXPECT_TRUE(WaitFor([&] {
    return contains(log(), "] Unable to spool socket print job from '127.0.0.1': No space left on device\n");
  }, kStartDeadline)) << log();
  // The failed spool must leave no job behind, not even a failed one.
  EXPECT_EQ(get_jobs("all").groups, 0);
  EXPECT_EQ(service->Stop(), 0);
  umount2(small.c_str(), MNT_DETACH);
}

TEST_F(PrinterServiceTest, TakenIppPortEndsAtOnceWithStatusOne) {
  // Both loopback addresses are taken before the start, so the service cannot bind either one.
  const int v4 = listen_on("127.0.0.1", kIppPort);
  ASSERT_GE(v4, 0) << "cannot take 127.0.0.1:" << kIppPort << ": " << strerror(errno);
  const int v6 = listen_on("::1", kIppPort);  // where IPv6 loopback exists

  auto service = start({{"KOLVANE_OUTPUT_DIR", (root_ / "never").string()}});
  // WaitExit gives the exit status, and 1 is the status for a failed start. The ports are freed
  // only after the service has ended.
  EXPECT_EQ(service->WaitExit(kStartDeadline), 1);
  close(v4);
  if (v6 >= 0)
    close(v6);

  EXPECT_TRUE(contains(log(), "] Failed to add TCP listeners on port 8631.\n")) << log();
  EXPECT_TRUE(contains(output(), "Send as Fax (Kolvane): Failed to create a system.")) << output();
  // The output folder must not exist, because the listeners fail first.
  EXPECT_FALSE(fs::exists(root_ / "never")) << "the folder comes after the listeners";
}

TEST_F(PrinterServiceTest, OutputFolderWithoutParentEndsWithStatusOne) {
  const fs::path folder = root_ / "missing" / "out";
  // The parent of the folder does not exist, and the service must not create parents.
  auto service = start({{"KOLVANE_OUTPUT_DIR", folder.string()}});
  EXPECT_EQ(service->WaitExit(kStartDeadline), 1);

  EXPECT_TRUE(contains(log(), "] Cannot create output directory '" + folder.string() +
                                  "': No such file or directory\n"))
      << log();
  EXPECT_TRUE(contains(output(), "Send as Fax (Kolvane): Failed to create a system.")) << output();
  EXPECT_FALSE(fs::exists(root_ / "missing")) << "parents are never created";
  // Nothing listens after the exit, so the listeners opened before the folder check were closed.
  EXPECT_FALSE(can_connect("127.0.0.1", kIppPort)) << "the listeners were closed";
}

TEST_F(PrinterServiceTest, SecondStartKeepsThePrinterAsConfigured) {
  const fs::path state = state_file(root_ / "config");
  // A file of the user's that an edited state points at. Its content must never change.
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep me\n";
  {
    // Runs at info level and prints one job, so the saved state has a job, a printer with a device
    // URI, and a color-mode default to edit.
    auto first = start({{"KOLVANE_LOG_LEVEL", "info"}});
    ASSERT_TRUE(wait_ready(*first)) << output() << log();
    ASSERT_TRUE(device_uri_after_one_job(*first, state).has_value()) << log();
  }
  std::string saved = ReadFile(state);
  ASSERT_TRUE(contains(saved, "Job ")) << "a job in the saved history\n" << saved;

  // What a changed or planted state file could hold: another setting, another
  // device for the printer, and a second printer on a file of the user's.
  const std::string victim_uri = "file://" + victim.string();
  const std::string setting = "print-color-mode-default auto";
  const auto at = saved.find(setting), uri_at = saved.find(" uri=\"");
  ASSERT_TRUE(at != std::string::npos && uri_at != std::string::npos) << saved;
  // "print-color-mode-default auto" becomes "monochrome". The second start must ignore that and
  // answer "auto".
  saved.replace(at, setting.size(), "print-color-mode-default monochrome");
  // Only the value between the quotes after ` uri="` is replaced with the victim's file URI.
  // uri_at + 6 is the first character of the value.
  saved.replace(uri_at + 6, saved.find('"', uri_at + 6) - uri_at - 6, victim_uri);
  // A second printer element pointing at the victim. The service must refuse it and not start it
  // beside its own printer.
  saved += "<Printer did=\"MFG:Kolvane;MDL:Plexward;\" driver=\"pwg_common-300dpi-600dpi-srgb_8\" id=\"7\" "
           "name=\"Planted\" uri=\"" + victim_uri + "\">\n</Printer>\n";
  std::ofstream(state, std::ios::trunc) << saved;

  std::error_code ignored;
  // Removed so the refusal and "already exists" checks read only the second run's log.
  fs::remove(log_path(), ignored);
  auto second = start({{"KOLVANE_LOG_LEVEL", "info"}});
  ASSERT_TRUE(wait_ready(*second)) << output() << log();

  IppAnswer printer = get_printer_attributes();
  ASSERT_EQ(printer.status, IPP_STATUS_OK);
  EXPECT_EQ(printer.attrs["print-color-mode-default"], "auto");
  EXPECT_EQ(printer.attrs["printer-organization"], "Marsolt");
  EXPECT_EQ(printer.attrs["sides-default"], "two-sided-long-edge");
  // The saved job must not be restored either.
  EXPECT_EQ(get_jobs("all").groups, 0) << "job history is dropped";
  EXPECT_EQ(get_printers().groups, 1) << "the planted printer is not brought back";

  // The printer still prints into the output folder, and nothing into the victim.
  const auto uri = device_uri_after_one_job(*second, state);
  ASSERT_TRUE(uri.has_value()) << log();
  EXPECT_EQ(folder_of(*uri), fs::canonical(root_ / "out").string() + "?ext=pdf") << *uri;
  EXPECT_EQ(ReadFile(victim), "keep me\n");

  // The saved printer on the user's file is refused, not kept beside a new one.
  const std::string text = log();
  EXPECT_TRUE(contains(text, "] Refusing a printer on device '" + victim_uri + "'.\n")) << text;
  EXPECT_FALSE(contains(text, "already exists")) << text;
}

TEST_F(PrinterServiceTest, RestartBringsThePrinterBackAndJobNumbersGoOn) {
  // Three runs with two Print-Job requests each. The job ids must go on from 1 to 6 across
  // restarts, and the six output files must all survive under distinct numbers.
  const fs::path state = state_file(root_ / "config");
  const fs::path pdf = root_ / "small.pdf";
  std::ofstream(pdf) << kSmallPdf;
  std::error_code ignored;
  fs::remove(state, ignored);  // what earlier tests left

  int last = 0;
  for (int run = 1; run <= 3; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    fs::remove(log_path(), ignored);
    auto service = start({{"KOLVANE_LOG_LEVEL", "info"}});
    ASSERT_TRUE(wait_ready(*service)) << output() << log();

    for (int i = 0; i < 2; i++) {
      const IppAnswer job = print_job(pdf, "alice");
      ASSERT_EQ(job.status, IPP_STATUS_OK) << cupsLastErrorString();
      // last is incremented before the comparison, so the first job of run 2 must be 3.
      EXPECT_EQ(std::stoi(job.attrs.at("job-id")), ++last);
    }
    // Waiting until no job is still pending makes the following Stop save a state with every job
    // finished.
    ASSERT_TRUE(WaitFor([&] { return get_jobs("not-completed").groups == 0; }, kStartDeadline));
    EXPECT_EQ(service->Stop(), 0);

    // Nothing about its own printer goes wrong on a later start.
    const std::string text = log();
    // The first run has no state file to load, since it was removed above. Later runs must load
    // the one just saved.
    if (run > 1) {
      EXPECT_TRUE(contains(text, "] Loading system state from '" + state.string() + "'.\n")) << text;
    }
    for (const char *error : {"already exists", "Refusing a printer", "Dropping printer"})
      EXPECT_FALSE(contains(text, error)) << text;
  }

  // One file per job, none replaced: every number once.
  std::set<int> numbers;
  for (const auto &[name, content] : printed_files(root_ / "out"))
    numbers.insert(std::stoi(name.substr(name.find('_') + 1)));
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(PrinterServiceTest, ClientsCanPrintButChangeNothingElse) {
  // Every case below is sent as a claimed user name from this account, and as root also from
  // another account. Each must get a client error, and afterwards nothing about the printer, the
  // system or the held job may have changed.
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "keep me\n";
  const fs::path pdf = root_ / "small.pdf";
  std::ofstream(pdf) << kSmallPdf;
  // The other user prints it too.
  fs::permissions(root_, fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(pdf, fs::perms::others_read, fs::perm_options::add);

  auto service = start();
  ASSERT_TRUE(wait_ready(*service)) << output() << log();

  // alice's job stays held, with its document spooled, for the rows to aim at.
  const IppAnswer held = print_job(pdf, "alice", /*hold*/ true);
  ASSERT_EQ(held.status, IPP_STATUS_OK) << cupsLastErrorString();
  const int held_id = std::stoi(held.attrs.at("job-id"));

  const std::string victim_uri = "file://" + victim.string();
  struct Case {
    const char *name;
    ipp_op_t op;
    bool to_system;
    std::function<void(ipp_t *)> add;
  } cases[] = {
      {"Create-Printer on a file of the user's", IPP_OP_CREATE_PRINTER, true,
       [&](ipp_t *r) {
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_NAME, "printer-name", nullptr, "Planted");
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "printer-service-type", nullptr, "print");
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_URI, "smi55357-device-uri", nullptr, victim_uri.c_str());
         ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "smi55357-driver", nullptr,
                      "pwg_common-300dpi-600dpi-srgb_8");
       }},
      {"Delete-Printer", IPP_OP_DELETE_PRINTER, true,
       [](ipp_t *r) { ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", 1); }},
      {"Set-System-Attributes", IPP_OP_SET_SYSTEM_ATTRIBUTES, true,
       [](ipp_t *r) { ippAddString(r, IPP_TAG_SYSTEM, IPP_TAG_TEXT, "system-location", nullptr, "elsewhere"); }},
      {"Shutdown-All-Printers", IPP_OP_SHUTDOWN_ALL_PRINTERS, true, nullptr},
      {"Pause-All-Printers", IPP_OP_PAUSE_ALL_PRINTERS, true, nullptr},
      {"Disable-All-Printers", IPP_OP_DISABLE_ALL_PRINTERS, true, nullptr},
      {"Set-Printer-Attributes", IPP_OP_SET_PRINTER_ATTRIBUTES, false,
       [](ipp_t *r) {
         ippAddString(r, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-color-mode-default", nullptr, "monochrome");
       }},
      {"Pause-Printer", IPP_OP_PAUSE_PRINTER, false, nullptr},
      {"Pause-Printer-After-Current-Job", IPP_OP_PAUSE_PRINTER_AFTER_CURRENT_JOB, false, nullptr},
      {"Disable-Printer", IPP_OP_DISABLE_PRINTER, false, nullptr},
      {"Hold-New-Jobs", IPP_OP_HOLD_NEW_JOBS, false, nullptr},
      {"Cancel-Jobs", IPP_OP_CANCEL_JOBS, false, nullptr},
      {"Cancel-My-Jobs", IPP_OP_CANCEL_MY_JOBS, false, nullptr},
      {"Cancel-Job of alice's job", IPP_OP_CANCEL_JOB, false,
       [&](ipp_t *r) { ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", held_id); }},
      {"Release-Job of alice's job", IPP_OP_RELEASE_JOB, false,
       [&](ipp_t *r) { ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", held_id); }},
  };

  const IppAnswer printer_before = get_printer_attributes();
  const IppAnswer system_before = get_system_attributes();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new request on every call, because ipp_request frees the one it sends.
    auto send = [&] {
      ipp_t *request = new_request(c.op, c.to_system, "mallory");
      if (c.add)
        c.add(request);
      return static_cast<int>(ipp_request(request, c.to_system ? "/ipp/system" : kResource).status);
    };
    const int same_user = send();
    EXPECT_TRUE(is_client_error(same_user)) << "this user: " << ippErrorString(static_cast<ipp_status_t>(same_user));
    if (geteuid() == 0) {
      // as_other_user returns -1 if the child cannot switch accounts. -1 is not a client error, so
      // a failed switch fails the check rather than passing silently.
      const int other_user = as_other_user(send);
      EXPECT_TRUE(is_client_error(other_user)) << "another user: " << other_user;
    }
  }

  // Nothing changed: one printer, as it was, with alice's job still held.
  EXPECT_EQ(get_printers().groups, 1);
  const IppAnswer printer_after = get_printer_attributes();
  // A missing attribute is compared as "", so one vanishing or appearing between before and after
  // also shows.
  for (const char *name : {"printer-state", "printer-state-reasons", "printer-is-accepting-jobs",
                           "print-color-mode-default", "printer-location"})
    EXPECT_EQ(printer_after.attrs.count(name) ? printer_after.attrs.at(name) : "",
              printer_before.attrs.count(name) ? printer_before.attrs.at(name) : "")
        << name;
  EXPECT_EQ(get_system_attributes().attrs["system-location"], system_before.attrs.at("system-location"));
  EXPECT_EQ(job_request(IPP_OP_GET_JOB_ATTRIBUTES, held_id, "alice").attrs["job-state"], "pending-held");

  // The control socket answers everything unasked, so no other user may
  // reach it: a private folder holds its place.
  const fs::path socket_path = geteuid() == 0
                                   ? fs::path("/run") / (std::string(kPrinterName) + ".sock")
                                   : root_ / "tmp" / (std::string(kPrinterName) + std::to_string(getuid()) + ".sock");
  ASSERT_TRUE(WaitFor([&] { return (fs::status(socket_path).permissions() & fs::perms::others_all) == fs::perms::none; }, 5s))
      << socket_path;
  if (geteuid() == 0) {
    // Runs as the other account and returns 1 only if it can connect to the control socket. The
    // permission check above should make that impossible.
    EXPECT_EQ(as_other_user([&] {
                sockaddr_un sun{};
                sun.sun_family = AF_UNIX;
                strncpy(sun.sun_path, socket_path.c_str(), sizeof(sun.sun_path) - 1);
                const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == 0;
                close(fd);
                return ok ? 1 : 0;
              }),
              0);
  }

  // What a print client of this account does still works (another
  // account's is refused), and a job's owner cancels it.
  const int printed = 1;
  EXPECT_EQ(print_job(pdf, "carol").status, IPP_STATUS_OK) << cupsLastErrorString();
  if (geteuid() == 0) {
    EXPECT_TRUE(is_client_error(as_other_user([&] { return static_cast<int>(print_job(pdf, "bob").status); })));
  }
  EXPECT_TRUE(WaitFor([&] {
    int files = 0;
    for (const auto &entry : fs::directory_iterator(root_ / "out"))
      files += entry.path().extension() == ".pdf";
    return files == printed;
  }, kStartDeadline)) << log();
  // The held job's owner name cancels it, which shows that the operations refused above still work
  // for the job's owner.
  EXPECT_EQ(job_request(IPP_OP_CANCEL_JOB, held_id, "alice").status, IPP_STATUS_OK) << cupsLastErrorString();
  EXPECT_EQ(ReadFile(victim), "keep me\n");
  EXPECT_EQ(service->Stop(), 0);
}

// Something new waiting on a squatter's listening socket, within a moment.
bool reached(int squatter) {
  // On a listening socket, POLLIN means a connection is waiting to be accepted. 500 ms gives any
  // stray connection time to arrive.
  pollfd waiting{squatter, POLLIN, 0};
  return poll(&waiting, 1, 500) == 1;
}

TEST_F(PrinterServiceTest, BothLoopbackAddressesAreThePrintersOrNoneIs) {
  // Binding ::1 on port 0 shows whether IPv6 loopback exists here, without touching the IPP port.
  const bool have_v6 = [] {
    const int fd = listen_on("::1", 0);
    if (fd >= 0)
      close(fd);
    return fd >= 0;
  }();
  struct Case {
    const char *name;
    const char *taken;  // held by another program before the start
  } cases[] = {
      {"both free", nullptr},
      {"127.0.0.1 taken", "127.0.0.1"},
      {"::1 taken", "::1"},
  };

  // With one loopback address taken, the start must fail and release the other address. With both
  // free, both must serve the printer, and a second copy with its own files must fail to start.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.taken && !strcmp(c.taken, "::1") && !have_v6)
      continue;  // no IPv6 loopback here
    std::error_code ignored;
    fs::remove(log_path(), ignored);
    // Taken before the start and kept until the service has exited.
    const int squatter = c.taken ? listen_on(c.taken, kIppPort) : -1;
    ASSERT_TRUE(!c.taken || squatter >= 0) << strerror(errno);

    auto service = start();
    if (c.taken) {
      // The start ends on the failure road, naming the address, and nothing
      // (the raw listener, the DNS-SD reader) ever reaches the squatter.
      EXPECT_EQ(service->WaitExit(kStartDeadline), 1);
      // IPv6 addresses are expected in brackets in the log, as "[::1]".
      const std::string address = strchr(c.taken, ':') ? std::string("[") + c.taken + "]" : c.taken;
      EXPECT_TRUE(contains(log(), "] Address " + address + " port 8631 is in use by another program or user.\n"))
          << log();
      EXPECT_TRUE(contains(log(), "] Failed to add TCP listeners on port 8631.\n")) << log();
      EXPECT_FALSE(reached(squatter)) << "a connection reached the squatter";
      // The address that was free must not stay bound after the failed start, so a connection to
      // it must fail.
      EXPECT_FALSE(can_connect(strchr(c.taken, ':') ? "127.0.0.1" : "::1", kIppPort))
          << "the other address was let go";
      close(squatter);
      continue;
    }

    ASSERT_TRUE(wait_ready(*service)) << output() << log();
    for (const char *address : {"127.0.0.1", "::1"}) {
      if (!strcmp(address, "::1") && !have_v6)
        continue;
      IppAnswer printer = get_printer_attributes(address);
      EXPECT_EQ(printer.status, IPP_STATUS_OK) << address;
      EXPECT_EQ(printer.attrs["printer-uri-supported"], kPrinterUri) << address;
    }

    // Another copy of the program, with its own files, gets neither address.
    auto second = start({{"TMPDIR", (root_ / "home").string()},
                         {"XDG_CONFIG_HOME", (root_ / "home").string()},
                         {"KOLVANE_OUTPUT_DIR", (root_ / "second").string()}});
    EXPECT_EQ(second->WaitExit(kStartDeadline), 1);
    EXPECT_TRUE(contains(log(), "] Failed to add TCP listeners on port 8631.\n")) << log();
    // The first copy must still answer after the second has failed.
    EXPECT_EQ(get_printer_attributes("127.0.0.1").status, IPP_STATUS_OK);
    EXPECT_EQ(service->Stop(), 0);
  }
}

TEST_F(PrinterServiceTest, OutputPathThatCannotServeEndsAtOnceWithStatusOne) {
  // A folder path of about 1000 bytes: its device URI does not fit.
  fs::path long_parent = root_;
  while (long_parent.string().size() < 800)
    long_parent /= std::string(200, 'd');
  const fs::path long_path = long_parent / std::string(1010 - long_parent.string().size() - 1, 'e');

  struct Case {
    const char *name;
    fs::path path;
    std::function<void()> prepare;
    const char *reason;
    std::function<void()> check;
  } cases[] = {
      {"an existing regular file", root_ / "notes.txt",
       [&] { std::ofstream(root_ / "notes.txt") << "my notes\n"; }, "Not a directory",
       [&] { EXPECT_EQ(ReadFile(root_ / "notes.txt"), "my notes\n"); }},
      {"a missing folder of 1010 bytes", long_path, [&] { fs::create_directories(long_parent); },
       "File name too long", [&] { EXPECT_FALSE(fs::exists(long_path)) << "created and left behind"; }},
      {"an existing folder of 1010 bytes", long_path, [&] { fs::create_directories(long_path); },
       "File name too long", [&] { EXPECT_TRUE(fs::is_empty(long_path)); }},
  };

  // Each case removes the log, runs its preparation, and expects exit status 1 with the reason
  // logged, the start's failure message on output, no listener, and its own check of what was left
  // on disk.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove(log_path(), ignored);
    c.prepare();

    auto service = start({{"KOLVANE_OUTPUT_DIR", c.path.string()}});
    EXPECT_EQ(service->WaitExit(kStartDeadline), 1);
    EXPECT_TRUE(contains(log(), "] Cannot create output directory '" + c.path.string() + "': " + c.reason + "\n"))
        << log();
    EXPECT_TRUE(contains(output(), "Send as Fax (Kolvane): Failed to create a system.")) << output();
    EXPECT_FALSE(can_connect("127.0.0.1", kIppPort)) << "the listeners were closed";
    c.check();
  }
}

// Spool folders of this program in a temporary folder, by name.
std::set<std::string> spool_folders(const fs::path &tmp) {
  std::set<std::string> names;
  for (const auto &entry : fs::directory_iterator(tmp))
    names.insert(entry.path().filename().string());
  return names;
}

// The spool folder name is the prefix, the service's pid, a dash and a suffix. One run is killed
// with a held job so its folder stays. Planted folders then check which leftovers the next start
// removes.
TEST_F(PrinterServiceTest, SpoolFolderIsPrivateAndLeavesNothingBehind) {
  const fs::path tmp = root_ / "tmp";
  const fs::path pdf = root_ / "small.pdf";
  std::ofstream(pdf) << kSmallPdf;
  const std::string ours = "kolvane-print-";

  // A run killed while a job waits leaves its document behind.
  std::string killed;
  {
    auto service = start();
    ASSERT_TRUE(wait_ready(*service)) << output() << log();
    ASSERT_EQ(print_job(pdf, "alice", /*hold*/ true).status, IPP_STATUS_OK);
    killed = ours + std::to_string(service->pid()) + "-";
    // Kill gives the service no chance to clean up, unlike Stop.
    service->Kill();
  }
  std::string killed_folder;
  for (const auto &name : spool_folders(tmp))
    if (name.rfind(killed, 0) == 0)
      killed_folder = name;
  ASSERT_FALSE(killed_folder.empty()) << "the killed run left no spool folder";
  ASSERT_FALSE(fs::is_empty(tmp / killed_folder)) << "the held document was not spooled";

  // A process that surely ended: a child reaped at once.
  const pid_t ended = fork();
  if (ended == 0)
    _exit(0);
  waitpid(ended, nullptr, 0);

  // The names the next start must remove are a killed or ended run's folder of this user, in the
  // exact name form. A live pid (this test's own), another owner, another prefix, and a
  // 3-character suffix in place of 6 must all stay.
  struct Leftover {
    const char *name;
    std::string folder;
    bool other_user;
    bool removed;
  } leftovers[] = {
      {"a killed run's folder", killed_folder, false, true},
      {"an ended run's folder", ours + std::to_string(ended) + "-abcdef", false, true},
      {"a folder of a copy still running", ours + std::to_string(getpid()) + "-abcdef", false, false},
      {"another user's folder of an ended run", ours + std::to_string(ended) + "-ghijkl", true, false},
      {"another program's spool", "pappl" + std::to_string(ended) + ".d", false, false},
      {"a name that only looks alike", ours + std::to_string(ended) + "-abc", false, false},
  };
  for (const auto &l : leftovers) {
    if (l.other_user && geteuid() != 0)
      continue;
    fs::create_directories(tmp / l.folder);
    std::ofstream(tmp / l.folder / "document.pdf") << kSmallPdf;
    if (l.other_user) {
      // Owned by uid and gid 65534, another account, which only root can set.
      ASSERT_EQ(chown((tmp / l.folder).c_str(), 65534, 65534), 0);
    }
  }

  // The next start removes what ended runs of this user left, and only that.
  auto service = start();
  ASSERT_TRUE(wait_ready(*service)) << output() << log();
  const auto present = spool_folders(tmp);
  for (const auto &l : leftovers) {
    if (l.other_user && geteuid() != 0)
      continue;
    SCOPED_TRACE(l.name);
    EXPECT_EQ(present.count(l.folder) == 0, l.removed) << l.folder;
  }

  // This run's folder is private and holds a waiting job's document.
  const std::string mine = ours + std::to_string(service->pid()) + "-";
  std::string my_folder;
  for (const auto &name : present)
    if (name.rfind(mine, 0) == 0)
      my_folder = name;
  ASSERT_FALSE(my_folder.empty()) << "no spool folder " << mine << "*";
  // Exactly owner read, write and execute (0700), with no other bits.
  EXPECT_EQ(fs::status(tmp / my_folder).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_EQ(print_job(pdf, "alice", /*hold*/ true).status, IPP_STATUS_OK);
  EXPECT_FALSE(fs::is_empty(tmp / my_folder));

  // A normal stop takes the folder and the waiting document with it.
  EXPECT_EQ(service->Stop(), 0);
  // A normal stop removes the folder even while a job is still held.
  EXPECT_FALSE(fs::exists(tmp / my_folder));
}

// The accounts a request can come from, as the kernel knows them.
struct Account {
  uid_t uid;
  gid_t gid;
};

// nullopt when the name is unknown. The lp cases are then skipped.
std::optional<Account> account_named(const char *name) {
  const passwd *entry = getpwnam(name);
  if (!entry)
    return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

// The name of the effective user, or "" when the database has none.
std::string login_name() {
  const passwd *entry = getpwuid(geteuid());
  return entry ? entry->pw_name : "";
}

TEST_F(PrinterServiceTest, OnlyThisAccountPrintsOrSeesItsJobs) {
  // Only requests sent from this account may print or see jobs, whatever user name they claim.
  // Another account may only discover the printer. Denials must be Forbidden with the service's
  // message, and the owner's job name must never reach another account.
  const Account nobody{65534, 65534};
  const auto lp = account_named("lp");
  const std::string me = login_name();

  auto service = start();
  ASSERT_TRUE(wait_ready(*service)) << output() << log();
  const bool v6 = can_connect("::1", kIppPort);

  // The owner's job that the other rows aim at: created, still without its document.
  ipp_t *create = new_request(IPP_OP_CREATE_JOB, false, me.c_str());
  ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Payslip December");
  const IppAnswer created = ipp_request(create, kResource);
  ASSERT_EQ(created.status, IPP_STATUS_OK) << cupsLastErrorString();
  const int job_id = std::stoi(created.attrs.at("job-id"));
  const std::string job_state = job_request(IPP_OP_GET_JOB_ATTRIBUTES, job_id, me.c_str()).attrs["job-state"];

  // Each helper returns a function that builds a new request per call, because exchange frees what
  // it sends. The user is captured by value so the function outlives this scope.
  auto print = [](const std::string &user) {
    return [user] {
      ipp_t *r = new_request(IPP_OP_PRINT_JOB, false, user.c_str());
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
      return r;
    };
  };
  auto on_job = [job_id](ipp_op_t op, const std::string &user) {
    return [=] {
      ipp_t *r = new_request(op, false, user.c_str());
      ippAddInteger(r, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
      // last-document true closes the job's document list with this one document.
      if (op == IPP_OP_SEND_DOCUMENT) {
        ippAddBoolean(r, IPP_TAG_OPERATION, "last-document", 1);
        ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "application/pdf");
      }
      return r;
    };
  };
  auto jobs = [](const std::string &user) {
    return [user] {
      ipp_t *r = new_request(IPP_OP_GET_JOBS, false, user.c_str());
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
      ippAddString(r, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
      return r;
    };
  };
  // Claims an arbitrary name, since discovery must work for any account.
  auto printer = [] { return new_request(IPP_OP_GET_PRINTER_ATTRIBUTES, false, "anyone"); };

  enum class From { kOwner, kOther, kPrintSystem };
  struct Case {
    const char *name;
    From from;
    const char *host;
    std::function<ipp_t *()> request;
    bool document;
    bool allowed;
  } cases[] = {
      {"owner: Print-Job over 127.0.0.1", From::kOwner, "127.0.0.1", print(me), true, true},
      {"owner: Print-Job over ::1", From::kOwner, "::1", print(me), true, true},
      {"owner: Get-Jobs", From::kOwner, "127.0.0.1", jobs(me), false, true},
      {"other: Print-Job over 127.0.0.1", From::kOther, "127.0.0.1", print(me), true, false},
      {"other: Print-Job over ::1", From::kOther, "::1", print(me), true, false},
      {"other: Create-Job", From::kOther, "127.0.0.1", [&] { return new_request(IPP_OP_CREATE_JOB, false, me.c_str()); },
       false, false},
      {"other: Send-Document into the owner's job, claiming the owner", From::kOther, "127.0.0.1",
       on_job(IPP_OP_SEND_DOCUMENT, me), true, false},
      {"other: Get-Jobs", From::kOther, "127.0.0.1", jobs(me), false, false},
      {"other: Get-Job-Attributes of the owner's job", From::kOther, "127.0.0.1",
       on_job(IPP_OP_GET_JOB_ATTRIBUTES, me), false, false},
      {"other: Cancel-Job of the owner's job, claiming the owner", From::kOther, "127.0.0.1",
       on_job(IPP_OP_CANCEL_JOB, me), false, false},
      {"other: Get-Printer-Attributes (discovery)", From::kOther, "127.0.0.1", printer, false, true},
      {"lp: Print-Job forwarded for the owner", From::kPrintSystem, "127.0.0.1", print(me), true, true},
      {"lp: Print-Job forwarded for another name", From::kPrintSystem, "127.0.0.1", print("mallory"), true, false},
      {"lp: Get-Jobs for another name", From::kPrintSystem, "127.0.0.1", jobs("mallory"), false, false},
  };

  int printed = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    if (!strcmp(c.host, "::1") && !v6)
      continue;  // no IPv6 loopback here
    const std::string document = c.document ? kSmallPdf : "";
    std::optional<std::string> answer;
    if (c.from == From::kOwner)
      answer = exchange(c.host, c.request(), document);
    else if (geteuid() != 0 || (c.from == From::kPrintSystem && !lp))
      continue;  // only root becomes another account
    else {
      const Account who = c.from == From::kOther ? nobody : *lp;
      answer = as_account(who.uid, who.gid, [&] { return exchange(c.host, c.request(), document); });
    }
    ASSERT_TRUE(answer.has_value()) << "could not become the account";

    // stoi reads the leading decimal status from exchange's text and stops at the space.
    const int status = std::stoi(*answer);
    if (c.allowed) {
      EXPECT_LT(status, 0x400) << *answer;
      // Adds 1 only for allowed cases that carried a document, which are the ones that become
      // output files.
      printed += c.document;
    } else {
      EXPECT_EQ(status, IPP_STATUS_ERROR_FORBIDDEN) << *answer;
      EXPECT_TRUE(contains(*answer, "This printer belongs to another user of this computer.")) << *answer;
    }
    // The owner's job names reach the owner alone.
    EXPECT_EQ(contains(*answer, "Payslip December"), c.from == From::kOwner && c.allowed && !c.document)
        << *answer;
  }

  // Only the allowed prints became jobs and files; the owner's job waits as it was.
  EXPECT_TRUE(WaitFor([&] { return static_cast<int>(printed_files(root_ / "out").size()) == printed; }, kStartDeadline))
      << printed_files(root_ / "out").size() << " files, " << printed << " expected\n" << log();
  // The Create-Job job is counted on top of the printed ones.
  EXPECT_EQ(get_jobs("all").groups, printed + 1);
  IppAnswer waiting = job_request(IPP_OP_GET_JOB_ATTRIBUTES, job_id, me.c_str());
  EXPECT_EQ(waiting.attrs["job-state"], job_state) << "the other account's document or cancel reached it";
  EXPECT_EQ(waiting.attrs["job-name"], "Payslip December");
  // Cancelled so it does not wait through the rest of the test. A cancelled job still counts under
  // "all".
  EXPECT_EQ(job_request(IPP_OP_CANCEL_JOB, job_id, me.c_str()).status, IPP_STATUS_OK);

  // Raw-socket printing: another account's connections end without a job,
  // logged once; the owner's print.
  if (geteuid() == 0) {
    // Two connections from the other account. Both must be refused, with one log line between
    // them.
    for (int i = 0; i < 2; i++) {
      // The text only lets as_account tell a finished child from one that could not switch.
      // Whether the bytes were accepted before the refusal is not checked here.
      const auto sent = as_account(nobody.uid, nobody.gid, [] { return print_raw(kSmallPdf) ? "sent" : "refused"; });
      ASSERT_TRUE(sent.has_value());
    }
    const std::string refused = "Socket print connection of another account (uid 65534) refused: this printer "
                                "belongs to another user of this computer.\n";
    EXPECT_TRUE(WaitFor([&] { return contains(log(), refused); }, kStartDeadline)) << log();
    ASSERT_TRUE(print_raw(kSmallPdf));
    printed++;
    EXPECT_TRUE(WaitFor([&] { return static_cast<int>(printed_files(root_ / "out").size()) == printed; }, kStartDeadline))
        << log();
    // The Create-Job job is still among "all", so the count is one more than the printed files.
    EXPECT_EQ(get_jobs("all").groups, printed + 1) << "another account's bytes became a job";
    const std::string text = log();
    // Equal first and last positions mean the refusal line appears exactly once.
    EXPECT_EQ(text.find(refused), text.rfind(refused)) << "logged more than once\n" << text;
  }
  EXPECT_EQ(service->Stop(), 0);
}

TEST_F(PrinterServiceTest, LibraryFilesArePrivateToTheAccount) {
  // A state file that an older version left readable is made private: every
  // save puts a private file in its place.
  const fs::path state = state_file(root_ / "config");
  // An empty state file with mode 0644, group and others readable. The service must replace it
  // with a file of mode 0600 when it saves.
  std::ofstream(state) << "";
  fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  const fs::path pdf = root_ / "small.pdf";
  std::ofstream(pdf) << kSmallPdf;

  auto service = start();
  ASSERT_TRUE(wait_ready(*service)) << output() << log();
  // Gives the state a completed job to hold, so the save can be seen in the file.
  ASSERT_EQ(print_job(pdf, "alice").status, IPP_STATUS_OK);  // something for the state to hold
  ASSERT_TRUE(WaitFor([] { return get_jobs("completed").groups > 0; }, kStartDeadline));

  // The control socket's place is this account's alone, from the start.
  const fs::path control = geteuid() == 0
                               ? fs::path("/run") / (std::string(kPrinterName) + ".sock")
                               : root_ / "tmp" / (std::string(kPrinterName) + std::to_string(getuid()) + ".sock");
  // symlink_status reads the entry itself without following a link. No group or other permission
  // bits may be set.
  EXPECT_EQ(fs::symlink_status(control).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none)
      << control;
  EXPECT_EQ(service->Stop(), 0);

  EXPECT_TRUE(contains(ReadFile(state), "Job ")) << "the state was saved\n" << ReadFile(state);
  // The saved file must have exactly owner read and write.
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // After a normal stop the control socket entry must be gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(control))) << "left behind";
}

}  // namespace
