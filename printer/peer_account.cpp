// The account behind a connection, from the kernel's own tables.
#include "peer_account.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char *kListenState   = "0A";
constexpr const char *kTimeWaitState = "06";  // listed without its account

// An endpoint as /proc/net/tcp and tcp6 print it: the address as 32-bit words
// in the machine's byte order, then the port, all in upper-case hex.
std::string endpoint_text(const void *words, size_t count, int port) {
  std::string text;
  char word[16];
  for (size_t i = 0; i < count; i++) {
    uint32_t value;
    memcpy(&value, static_cast<const char *>(words) + 4 * i, 4);
    snprintf(word, sizeof(word), "%08X", value);
    text += word;
  }
  snprintf(word, sizeof(word), ":%04X", port);
  return text + word;
}

// The texts an endpoint can have: an IPv4 one also appears as IPv4-mapped
// IPv6 in tcp6, when the other side used an IPv6 socket.
std::vector<std::string> endpoint_texts(const sockaddr_storage &addr) {
  if (addr.ss_family == AF_INET) {
    const auto &sin = reinterpret_cast<const sockaddr_in &>(addr);
    in6_addr mapped{};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xff;
    memcpy(mapped.s6_addr + 12, &sin.sin_addr, 4);
    return {endpoint_text(&sin.sin_addr, 1, ntohs(sin.sin_port)),
            endpoint_text(&mapped, 4, ntohs(sin.sin_port))};
  }
  if (addr.ss_family == AF_INET6) {
    const auto &sin6 = reinterpret_cast<const sockaddr_in6 &>(addr);
    return {endpoint_text(&sin6.sin6_addr, 4, ntohs(sin6.sin6_port))};
  }
  return {};
}

struct TcpEntry {
  std::string local, remote, state;
  long        uid = -1;
  std::string inode;
};

// Calls found(entry) for each socket of this network namespace until it
// returns true; true when it did.
template <class Found>
bool find_tcp_entry(Found found) {
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, queues, timer, retransmits, timeout;
      TcpEntry entry;
      fields >> slot >> entry.local >> entry.remote >> entry.state >> queues >> timer >> retransmits >> entry.uid >>
          timeout >> entry.inode;
      if (fields && found(entry))
        return true;
    }
  }
  return false;
}

// The descriptors open in this process now.
std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (!dir)
    return fds;
  const int own = dirfd(dir);
  while (const dirent *entry = readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && atoi(entry->d_name) != own)
      fds.push_back(atoi(entry->d_name));
  }
  closedir(dir);
  return fds;
}

bool open_by_this_process(const std::string &inode) {
  const std::string wanted = "socket:[" + inode + "]";
  char link[PATH_MAX];
  for (int fd : open_descriptors()) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof(link));
    if (n > 0 && wanted.compare(0, std::string::npos, link, static_cast<size_t>(n)) == 0)
      return true;
  }
  return false;
}

}  // namespace

uid_t owner_uid(void) {
  return getuid();
}

std::string owner_login(void) {
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) || !found)
    return "";
  return found->pw_name;
}

uid_t peer_account(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length))
    return static_cast<uid_t>(-1);

  if (local.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length))
      return static_cast<uid_t>(-1);
    return credentials.uid;
  }

  // The client's socket is the one whose local end is our peer and whose
  // remote end is us.
  const auto client = endpoint_texts(peer), server = endpoint_texts(local);
  long uid = -1;
  find_tcp_entry([&](const TcpEntry &entry) {
    if (entry.state == kTimeWaitState || entry.state == kListenState)
      return false;
    for (size_t i = 0; i < client.size() && i < server.size(); i++) {
      if (entry.local == client[i] && entry.remote == server[i]) {
        uid = entry.uid;
        return true;
      }
    }
    return false;
  });
  return uid < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(uid);
}

bool holds_tcp_listener(const char *address, int port) {
  sockaddr_storage addr{};
  if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in &>(addr).sin_addr) == 1) {
    addr.ss_family = AF_INET;
    reinterpret_cast<sockaddr_in &>(addr).sin_port = htons(static_cast<uint16_t>(port));
  } else if (inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6 &>(addr).sin6_addr) == 1) {
    addr.ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6 &>(addr).sin6_port = htons(static_cast<uint16_t>(port));
  } else
    return false;

  const std::string wanted = endpoint_texts(addr).front();
  return find_tcp_entry([&](const TcpEntry &entry) {
    return entry.state == kListenState && entry.local == wanted && open_by_this_process(entry.inode);
  });
}
