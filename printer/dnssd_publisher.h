// The printer's DNS-SD registration on this host only, through avahi-client.
#pragma once

#include <pappl/pappl.h>

// Publishes the printer as an "_ipp._tcp" service (subtypes "_print" and
// "_universal") on the loopback interface only, at a host name of our own
// ("kolvane-print-<uid>.local") whose one address, 127.0.0.1, is published on
// loopback too; nothing is ever published on another interface. The printer
// library's own DNS-SD stays off (library workaround: DNS-SD on every
// interface): the publisher clears a DNS-SD name of the system or the printer
// that a state file brings back.
//
// Threads: every Avahi call runs on the publisher's own poll thread (or under
// its lock); the TXT record is read over IPP (at resource, the printer's IPP
// path) from the running printer on a
// worker thread of the publisher. Nothing runs on the library's threads, so no
// library lock is held while Avahi is called.
//
// Name collisions rename the service (or the host name); a restarted
// avahi-daemon gets everything again; without a daemon the publisher logs
// once and waits for one. Call once, after the printer is created.
void dnssd_publisher_start(pappl_system_t *system, pappl_printer_t *printer, const char *resource,
                           int ipp_port);

// Withdraws the registration and ends the publisher's threads. Safe to call
// when it never started.
void dnssd_publisher_stop(void);
