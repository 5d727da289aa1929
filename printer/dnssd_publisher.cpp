// The printer's DNS-SD registration on the loopback interface, through avahi-client.
#include "dnssd_publisher.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <net/if.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr const char *kServiceType = "_ipp._tcp";
constexpr const char *kSubtypes[]  = {"_print._sub._ipp._tcp", "_universal._sub._ipp._tcp"};
constexpr const char *kLoopback    = "lo";
constexpr const char *kAddress     = "127.0.0.1";
constexpr unsigned    kRetryMsec   = 5000;  // a new client while there is no system bus
constexpr int         kMaxRenames  = 50;
constexpr const char *kSystemBusSocket = "/run/dbus/system_bus_socket";

struct Publisher {
  pappl_system_t  *system  = nullptr;
  pappl_printer_t *printer = nullptr;
  std::string      resource;
  int              port    = 0;

  AvahiThreadedPoll *poll    = nullptr;
  AvahiClient       *client  = nullptr;
  AvahiEntryGroup   *host    = nullptr;  // the address record of host_name
  AvahiEntryGroup   *service = nullptr;  // the IPP service and its subtypes

  // Owned by the poll thread (or whoever holds its lock).
  std::string     service_name;
  std::string     host_label;  // host_name without ".local"
  AvahiStringList *txt          = nullptr;
  bool             told_absence = false;

  std::thread             reader;  // reads the TXT values over IPP
  std::mutex              stop_mutex;
  std::condition_variable stop_cv;
  bool                    stopping = false;
  enum { kUnchecked, kClear, kNone } library_names = kUnchecked;  // under stop_mutex
};

Publisher *gPublisher = nullptr;

std::string host_name(const Publisher &p) { return p.host_label + ".local"; }

void client_cb(AvahiClient *client, AvahiClientState state, void *data);
void group_cb(AvahiEntryGroup *group, AvahiEntryGroupState state, void *data);

// Joins the values of an attribute with commas; empty when it is missing.
std::string joined(ipp_t *attrs, const char *name, const char *skip = nullptr) {
  std::string out;
  ipp_attribute_t *attr = ippFindAttribute(attrs, name, IPP_TAG_ZERO);
  for (int i = 0, count = ippGetCount(attr); i < count; i++) {
    const char *value = ippGetString(attr, i, nullptr);
    if (!value || (skip && !strcasecmp(value, skip)))
      continue;
    if (!out.empty())
      out += ',';
    out += value;
  }
  return out;
}

// The TXT record a driverless client needs, from the attributes the printer
// itself answers with, so that every value (the UUID above all) is the one a
// client later reads over IPP.
AvahiStringList *txt_from(ipp_t *attrs, const char *resource) {
  AvahiStringList *txt = nullptr;
  txt = avahi_string_list_add_printf(txt, "rp=%s", resource + (*resource == '/'));
  const std::string model = joined(attrs, "printer-make-and-model");
  if (!model.empty())
    txt = avahi_string_list_add_printf(txt, "ty=%s", model.c_str());
  txt = avahi_string_list_add_printf(txt, "pdl=%s",
                                     joined(attrs, "document-format-supported", "application/octet-stream").c_str());
  const std::string urf = joined(attrs, "urf-supported");
  if (!urf.empty())
    txt = avahi_string_list_add_printf(txt, "URF=%s", urf.c_str());
  const std::string kind = joined(attrs, "printer-kind");
  if (!kind.empty())
    txt = avahi_string_list_add_printf(txt, "kind=%s", kind.c_str());
  const std::string uuid = joined(attrs, "printer-uuid");
  if (uuid.rfind("urn:uuid:", 0) == 0)
    txt = avahi_string_list_add_printf(txt, "UUID=%s", uuid.c_str() + 9);
  txt = avahi_string_list_add(txt, "txtvers=1");
  txt = avahi_string_list_add(txt, "qtotal=1");
  return avahi_string_list_reverse(txt);
}

// Asks the running printer for the attributes of the TXT record; nullptr while
// it does not answer yet.
ipp_t *printer_attributes(int port, const char *resource) {
  // The address start-up made sure is ours, never a name that may resolve elsewhere.
  http_t *http = httpConnect2(kAddress, port, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED,
                              /*blocking*/ 1, /*msec*/ 2000, nullptr);
  if (!http)
    return nullptr;
  httpSetTimeout(http, 5.0, /*cb*/ nullptr, /*user_data*/ nullptr);

  static const char *const kWanted[] = {"document-format-supported", "printer-kind",
                                        "printer-make-and-model", "printer-uuid", "urf-supported"};
  char uri[1024];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", port, resource);
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof(kWanted) / sizeof(kWanted[0])), nullptr, kWanted);
  ipp_t *response = cupsDoRequest(http, request, resource);
  httpClose(http);
  if (response && ippGetStatusCode(response) > IPP_STATUS_OK_CONFLICTING) {
    ippDelete(response);
    return nullptr;
  }
  return response;
}

// Library workaround: DNS-SD on every interface. A state file may bring back
// a DNS-SD name that an older version of this program saved. The library's
// loop looks (a read lock only, once it runs, so after the state is
// loaded) and the reader clears a name off that thread: clearing takes the
// system's write lock, which the loop holds while it runs timers.
bool check_library_names(pappl_system_t *system, void *data) {
  Publisher &p = *static_cast<Publisher *>(data);
  char name[256];
  const bool found = papplSystemGetDNSSDName(system, name, sizeof(name)) ||
                     papplPrinterGetDNSSDName(p.printer, name, sizeof(name));
  {
    std::lock_guard<std::mutex> lock(p.stop_mutex);
    p.library_names = found ? Publisher::kClear : Publisher::kNone;
  }
  p.stop_cv.notify_all();
  return false;  // once
}

void clear_library_names(Publisher &p) {
  papplSystemSetDNSSDName(p.system, nullptr);
  papplPrinterSetDNSSDName(p.printer, nullptr);
}

void rename_to(std::string &name, char *(*alternative)(const char *)) {
  char *next = alternative(name.c_str());
  if (next) {
    name = next;
    avahi_free(next);
  }
}

int publish_host(Publisher &p, AvahiIfIndex iface) {
  AvahiAddress address;
  avahi_address_parse(kAddress, AVAHI_PROTO_INET, &address);
  // No reverse record: 127.0.0.1 belongs to every host, and another user's
  // publisher would collide with ours on it.
  int error = avahi_entry_group_add_address(p.host, iface, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                            host_name(p).c_str(), &address);
  return error ? error : avahi_entry_group_commit(p.host);
}

int publish_service(Publisher &p, AvahiIfIndex iface) {
  int error = avahi_entry_group_add_service_strlst(p.service, iface, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                   p.service_name.c_str(), kServiceType, /*domain*/ nullptr,
                                                   host_name(p).c_str(), static_cast<uint16_t>(p.port), p.txt);
  for (const char *subtype : kSubtypes) {
    if (!error)
      error = avahi_entry_group_add_service_subtype(p.service, iface, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                    p.service_name.c_str(), kServiceType, /*domain*/ nullptr,
                                                    subtype);
  }
  return error ? error : avahi_entry_group_commit(p.service);
}

// Publishes an empty group; a name that this daemon already holds for someone
// else is refused at once (not through the group's state), so it is renamed
// and tried again here.
bool publish(Publisher &p, AvahiEntryGroup *&group, int (*add)(Publisher &, AvahiIfIndex), AvahiIfIndex iface,
             std::string &name, char *(*alternative)(const char *), const char *what) {
  if (!group && !(group = avahi_entry_group_new(p.client, group_cb, &p))) {
    papplLog(p.system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: cannot create an entry group: %s",
             avahi_strerror(avahi_client_errno(p.client)));
    return false;
  }
  if (!avahi_entry_group_is_empty(group))
    return true;

  for (int attempt = 0; attempt < kMaxRenames; attempt++) {
    const int error = add(p, iface);
    if (!error)
      return true;
    avahi_entry_group_reset(group);
    if (error != AVAHI_ERR_COLLISION) {
      papplLog(p.system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: cannot publish %s '%s': %s", what, name.c_str(),
               avahi_strerror(error));
      return false;
    }
    rename_to(name, alternative);
    papplLog(p.system, PAPPL_LOGLEVEL_INFO, "DNS-SD: %s name collision, trying '%s'.", what, name.c_str());
  }
  papplLog(p.system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: no free %s name, the printer is not advertised.", what);
  return false;
}

// Adds and commits whatever is not registered yet. Runs on the poll thread or
// under its lock.
void register_entries(Publisher &p) {
  if (!p.client || !p.txt || avahi_client_get_state(p.client) != AVAHI_CLIENT_S_RUNNING)
    return;

  const unsigned lo = if_nametoindex(kLoopback);
  if (!lo) {
    papplLog(p.system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: no loopback interface, the printer is not advertised.");
    return;
  }
  const AvahiIfIndex iface = static_cast<AvahiIfIndex>(lo);
  if (publish(p, p.host, publish_host, iface, p.host_label, avahi_alternative_host_name, "host"))
    publish(p, p.service, publish_service, iface, p.service_name, avahi_alternative_service_name, "service");
}

void group_cb(AvahiEntryGroup *group, AvahiEntryGroupState state, void *data) {
  Publisher &p = *static_cast<Publisher *>(data);

  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      if (group == p.service)
        papplLog(p.system, PAPPL_LOGLEVEL_INFO, "DNS-SD: '%s' advertised on loopback at %s:%d.",
                 p.service_name.c_str(), host_name(p).c_str(), p.port);
      break;

    case AVAHI_ENTRY_GROUP_COLLISION:
      // The service names the host, so a new host name takes both anew.
      if (group == p.host) {
        rename_to(p.host_label, avahi_alternative_host_name);
        papplLog(p.system, PAPPL_LOGLEVEL_INFO, "DNS-SD: host name collision, trying '%s'.", p.host_label.c_str());
        avahi_entry_group_reset(p.host);
        if (p.service)
          avahi_entry_group_reset(p.service);
      } else {
        rename_to(p.service_name, avahi_alternative_service_name);
        papplLog(p.system, PAPPL_LOGLEVEL_INFO, "DNS-SD: service name collision, trying '%s'.", p.service_name.c_str());
        avahi_entry_group_reset(group);
      }
      register_entries(p);
      break;

    case AVAHI_ENTRY_GROUP_FAILURE:
      papplLog(p.system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: registration failed: %s",
               avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
      break;

    default:
      break;
  }
}

void tell_absence(Publisher &p) {
  if (!p.told_absence)
    papplLog(p.system, PAPPL_LOGLEVEL_WARN,
             "DNS-SD: avahi-daemon is not running; the printer is not advertised until it starts.");
  p.told_absence = true;
}

void new_client(Publisher &p);

void retry_cb(AvahiTimeout *timeout, void *data) {
  Publisher &p = *static_cast<Publisher *>(data);
  avahi_threaded_poll_get(p.poll)->timeout_free(timeout);
  new_client(p);
}

// The system bus the daemon is reached through, when it has a socket of its own.
bool system_bus_present() {
  const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (address && *address)
    return true;  // whatever it names, the client finds out
  return access(kSystemBusSocket, F_OK) == 0;
}

void new_client(Publisher &p) {
  int error = 0;
  // AVAHI_CLIENT_NO_FAIL: without a daemon the client waits for one. Without
  // even a system bus it cannot be made (and a client that failed to reach
  // one is not cleanly undone): look again later.
  if (system_bus_present())
    p.client = avahi_client_new(avahi_threaded_poll_get(p.poll), AVAHI_CLIENT_NO_FAIL, client_cb, &p, &error);
  if (!p.client) {
    tell_absence(p);
    timeval when;
    const AvahiPoll *api = avahi_threaded_poll_get(p.poll);
    api->timeout_new(api, avahi_elapse_time(&when, kRetryMsec, 0), retry_cb, &p);
  }
}

void client_cb(AvahiClient *client, AvahiClientState state, void *data) {
  Publisher &p = *static_cast<Publisher *>(data);
  p.client = client;  // the first call comes from inside avahi_client_new()

  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      p.told_absence = false;
      register_entries(p);
      break;

    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
      // The daemon's own host name changes; ours is registered again once it runs.
      if (p.service)
        avahi_entry_group_reset(p.service);
      if (p.host)
        avahi_entry_group_reset(p.host);
      break;

    case AVAHI_CLIENT_CONNECTING:
      tell_absence(p);
      break;

    case AVAHI_CLIENT_FAILURE:
      // The daemon went away (or restarted): start over with a new client,
      // which waits for the daemon and registers everything again.
      p.service = p.host = nullptr;  // freed with the client
      if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
        avahi_client_free(client);
        p.client = nullptr;
        new_client(p);
      } else {
        papplLog(p.system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: Avahi client failed: %s",
                 avahi_strerror(avahi_client_errno(client)));
      }
      break;
  }
}

// Waits for the printer to answer, then hands the TXT record to the poll thread.
// Then clears a library DNS-SD name that the loop found.
void read_txt(Publisher &p) {
  for (;;) {
    if (ipp_t *attrs = printer_attributes(p.port, p.resource.c_str())) {
      AvahiStringList *txt = txt_from(attrs, p.resource.c_str());
      ippDelete(attrs);

      avahi_threaded_poll_lock(p.poll);
      p.txt = txt;
      register_entries(p);
      avahi_threaded_poll_unlock(p.poll);
      break;
    }

    std::unique_lock<std::mutex> lock(p.stop_mutex);
    if (p.stop_cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return p.stopping; }))
      return;
  }

  std::unique_lock<std::mutex> lock(p.stop_mutex);
  p.stop_cv.wait(lock, [&] { return p.stopping || p.library_names != Publisher::kUnchecked; });
  if (!p.stopping && p.library_names == Publisher::kClear) {
    lock.unlock();
    clear_library_names(p);
  }
}

}  // namespace

void dnssd_publisher_start(pappl_system_t *system, pappl_printer_t *printer, const char *resource,
                           int ipp_port) {
  if (gPublisher || !system || !printer)
    return;

  auto *p         = new Publisher;
  p->system       = system;
  p->printer      = printer;
  p->resource     = resource;
  p->port         = ipp_port;
  p->service_name = papplPrinterGetName(printer);
  p->host_label   = "kolvane-print-" + std::to_string(getuid());

  if (!(p->poll = avahi_threaded_poll_new())) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "DNS-SD: cannot start the Avahi thread.");
    delete p;
    return;
  }
  new_client(*p);
  avahi_threaded_poll_start(p->poll);
  papplSystemAddTimerCallback(system, /*start*/ 0, /*interval*/ 0, check_library_names, p);
  p->reader = std::thread(read_txt, std::ref(*p));
  gPublisher = p;
}

void dnssd_publisher_stop(void) {
  Publisher *p = gPublisher;
  if (!p)
    return;
  gPublisher = nullptr;

  {
    std::lock_guard<std::mutex> lock(p->stop_mutex);
    p->stopping = true;
  }
  p->stop_cv.notify_all();
  p->reader.join();

  // Freeing the client withdraws its entry groups.
  avahi_threaded_poll_stop(p->poll);
  if (p->client)
    avahi_client_free(p->client);
  avahi_threaded_poll_free(p->poll);
  avahi_string_list_free(p->txt);
  delete p;
}
