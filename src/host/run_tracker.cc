#include "host/run_tracker.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "config/config.h"
#include "config/defaults.h"
#include "config/process_settings.h"
#include "db/mysql.h"
#include "host/notify.h"
#include "host/tracker_link.h"
#include "http/server.h"
#include "metrics/metrics_server.h"
#include "tracker/tracker.h"
#include "udp/udp_server.h"
#include "util/globals.h"
#include "util/log.h"
#include "web/pages.h"

namespace {

// The HTTP server, which owns the tracker; published for the signal handler (and later the
// service control and the link thread), which only ever call Kill and IsDying on it.
std::atomic<CServer*> gpServer{nullptr};

// Set by the hang-up signal; the main loop reloads after its pass.
std::atomic<bool> gReloadRequested{false};

DatabaseSettings ReadDatabaseSettings() {
  DatabaseSettings settings;
  settings.host = ConfigGetString("mysql_host");
  settings.database = ConfigGetString("mysql_database");
  settings.user = ConfigGetString("mysql_user");
  settings.password = ConfigGetString("mysql_password");
  settings.port = static_cast<unsigned>(std::max(0, ConfigGetInt("mysql_port")));
  return settings;
}

HttpSettings ReadHttpSettings() {
  HttpSettings settings;
  settings.bindAddress = ConfigGetString("bind");
  settings.ipv6 = ConfigGetInt("vorb_ipv6") != 0;
  settings.port = ConfigGetInt("port");
  settings.socketTimeout = ConfigGetInt("socket_timeout");
  settings.compressionLevel = ConfigGetInt("vorb_compression_level");
  settings.maxConns = giMaxConns;
  settings.maxRecvSize = giMaxRecvSize;
  settings.sendBuffer = giSendBuffer;
  settings.recvBuffer = giRecvBuffer;
  settings.realm = gstrRealm;
  return settings;
}

// The metrics listener when metrics_port asks for one; false (logged) when it cannot start,
// which fails the start like the tracker's own port.
bool StartMetrics(std::unique_ptr<CMetricsServer>& metrics) {
  const int port = ConfigGetInt("metrics_port");
  if (port == 0) return true;
  if (port < 0 || port > 65535) {
    LogMessage("metrics error - invalid port %d\n", port);
    return false;
  }
  metrics = CMetricsServer::Start(
      {ConfigGetString("metrics_bind"), port, ConfigGetInt("socket_timeout")});
  return metrics != nullptr;
}

void Reload(CTracker& tracker) {
  NotifyServiceManager(ReloadingState());
  tracker.Reload();
  NotifyServiceManager("READY=1");
}

}  // namespace

void RequestReload() { gReloadRequested.store(true); }

bool RequestShutdown() {
  CServer* server = gpServer.load();
  if (!server || server->IsDying()) return false;
  server->Kill();
  return true;
}

int RunTracker() {
  gRandom.seed(static_cast<uint32_t>(std::time(nullptr)));
  StartUptimeClock();

  ConfigRead("vorb.cfg");
  ConfigSetDefaults();
  ConfigWrite("vorb.cfg");
  ReadProcessSettings();

  if (!DatabaseConnect(ReadDatabaseSettings())) {
    LogClose();
    return 1;
  }

  std::unique_ptr<CMetricsServer> metrics;
  if (!StartMetrics(metrics)) {
    DatabaseClose();
    LogClose();
    return 1;
  }

  std::unique_ptr<CServer> server = CServer::Create(ReadHttpSettings(), [](CServerControl& owner) {
    auto tracker = std::make_unique<CTracker>(&owner);
    InstallPages(*tracker);
    return tracker;
  });
  if (!server) {
    // The listening socket could not be set up (logged): the start fails.
    DatabaseClose();
    LogClose();
    return 1;
  }
  gpServer = server.get();

  // A primary's link server or a secondary's link thread, hooked into the tracker before the
  // first pass serves a request.
  std::unique_ptr<CTrackerLink> link =
      CTrackerLink::Start(static_cast<CTracker&>(*server->GetTracker()), ReadLinkSettings(),
                          ConfigGetInt("vorb_tlink_server", 0) != 0);

  // The UDP tracker protocol, when asked for: its requests are answered in the server's passes.
  std::unique_ptr<CUdpServer> udp;
  if (const int udpPort = ConfigGetInt("udp_port"); udpPort % 65536 != 0) {
    udp = CUdpServer::Create({ConfigGetString("bind"), udpPort, ConfigGetInt("vorb_ipv6") != 0},
                             [raw = server.get()] { raw->SignalWork(); });
    if (!udp) {
      gpServer = nullptr;
      link.reset();
      server.reset();
      DatabaseClose();
      LogClose();
      return 1;
    }
    server->AddWorkSource(udp.get());
  }

  NotifyServiceManager("READY=1");
  while (!server->Update(true)) {
    if (link) link->Update();
    // A signal during a pass waits at most one pass (about 100 ms) to be seen here.
    if (gReloadRequested.exchange(false)) Reload(static_cast<CTracker&>(*server->GetTracker()));
  }
  NotifyServiceManager("STOPPING=1");

  if (udp) {
    server->RemoveWorkSource(udp.get());
    udp.reset();
  }

  // Unpublished before it is destroyed: a second interrupt during the destructor's waits finds
  // no server and ends the process at once.
  gpServer = nullptr;
  // The link goes first, its threads joined, so that none of them reaches a freed tracker.
  link.reset();
  server.reset();
  metrics.reset();

  DatabaseClose();
  LogClose();
  return 0;
}
