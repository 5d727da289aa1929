// Which local account sent a connection, and which loopback ports this
// process holds: the kernel's answer, never what a client claims.
#pragma once

#include <sys/types.h>

#include <string>

// The account that runs this process: its uid and login name.
uid_t       owner_uid(void);
std::string owner_login(void);

// The uid of the account whose socket is the other end of fd: the peer's
// credentials for a local (unix) socket; for TCP over loopback the owner of
// the client's socket, as /proc/net/tcp and tcp6 of this network namespace
// list it. (uid_t)-1 when the connection is not found (gone, or not local).
uid_t peer_account(int fd);

// True when a listening TCP socket of this process is bound to address
// (a numeric IPv4 or IPv6 address) at port.
bool holds_tcp_listener(const char *address, int port);
