// The interfaces between the HTTP server and the tracker that answers its requests. The server
// owns one handler (the tracker), created through a factory once the listening socket exists,
// and hands the factory the small CServerControl through which the handler reaches back. Every
// call comes from the main thread only (but Kill), so an implementation needs no locks for state
// that only these calls touch.
#pragma once

#include <string>

#include "http/request.h"
#include "http/user.h"

class CAtom;

// What a handler may ask of the server that owns it.
class CServerControl {
 public:
  // A non-blocking server pass (answers complete requests, runs the handler's periodic work),
  // for handlers that run long. Re-entrant. Does nothing while the handler is being created.
  virtual void ServePass() = 0;
  // Open connections, wherever they are.
  virtual int ConnectionCount() const = 0;
  // Ends the main loop after its pass. Any thread; async-signal-safe.
  virtual void Kill() = 0;

 protected:
  ~CServerControl() = default;
};

class CRequestHandler {
 public:
  virtual ~CRequestHandler() = default;

  // The user for a login and its 16-byte password digest (both empty for a guest).
  virtual UserInfo CheckUser(const std::string& login, const std::string& md5) = 0;
  virtual void HandleGet(const HttpRequest& request, HttpResponse& response,
                         const UserInfo& user) = 0;
  // form is the decoded multipart body (a CAtomList of part dictionaries) or null when the body
  // is not multipart or is malformed; borrowed for the duration of the call.
  virtual void HandlePost(const HttpRequest& request, HttpResponse& response, const CAtom* form,
                          const UserInfo& user) = 0;
  // The periodic work, run at the end of every server pass (about ten times a second when idle,
  // more often under load, and also inside nested non-blocking passes).
  virtual void Update() = 0;
};

// Requests that reach the tracker by another road than the HTTP connections (the UDP tracker).
// The server has every source answer what it holds in each pass, on the main thread, as it
// answers its own connections; a source tells the server that something has arrived through
// CServer::SignalWork, which wakes a main thread asleep in its pass.
class CWorkSource {
 public:
  // Main thread: answers what has arrived through handler; true when there was anything.
  // Re-entrant, like the pass that calls it.
  virtual bool Serve(CRequestHandler& handler) = 0;

 protected:
  ~CWorkSource() = default;
};
