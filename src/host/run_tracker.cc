#include "host/run_tracker.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "config/config.h"
#include "config/defaults.h"
#include "config/process_settings.h"
#include "db/mysql.h"
#include "host/tracker_link.h"
#include "http/server.h"
#include "tracker/tracker.h"
#include "udp/udp_server.h"
#include "util/globals.h"
#include "util/log.h"
#include "web/pages.h"

namespace {

// The HTTP server, which owns the tracker; published for the signal handler (and later the
// service control and the link thread), which only ever call Kill and IsDying on it.
std::atomic<CServer*> gpServer{nullptr};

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

}  // namespace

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
    udp = CUdpServer::Create({ConfigGetString("bind"), udpPort},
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

  while (!server->Update(true)) {
    if (link) link->Update();
  }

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

  DatabaseClose();
  LogClose();
  return 0;
}
