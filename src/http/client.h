// CClient: one accepted HTTP connection. It reads one request at a time, has the main thread
// answer it through the tracker, and writes the answer; on a kept-alive connection it then reads
// the next request.
//
// Exactly one thread acts on a connection at a time: the one that holds its std::unique_ptr
// (custody is ownership; it changes hands only as hand_off.h describes). An I/O thread holds it
// in kReceiving and kSending, the main thread in kRequestReady, kProcessing and kResponseReady,
// when it may also write the answer itself. m_state says which, and is stored with release and
// loaded with acquire, so everything written before a change is visible after it. A connection
// that ends is destroyed by whichever thread holds it.
//
// Requests are answered one at a time, in order: bytes read past a complete request (a client
// that pipelines) stay in the buffer and are the start of the next request.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "http/request.h"
#include "http/response.h"

class CHandOff;
class CIoThread;
class CRequestHandler;

enum class ClientState : int {
  kReceiving = 0,      // an I/O thread is reading a request
  kRequestReady = 1,   // a complete request waits for the main thread
  kProcessing = 2,     // the main thread is answering it
  kResponseReady = 3,  // the answer is built, not yet handed to the network
  kSending = 4,        // an I/O thread is writing the rest of the answer
  kDead = 5,           // finished or failed (destroyed where it ends)
};

// What a burst of non-blocking I/O came to.
enum class IoOutcome {
  kWait,  // the socket has nothing more for now; wait for it again
  kDone,  // the request is complete, or the answer is all sent
  kDead,  // failed or closed by the peer (logged where the failure calls for it)
};

class CClient {
 public:
  // Takes ownership of socket, a connected non-blocking descriptor, and of the connection slot
  // reserved for it; the wait limit, sizes and compression level are the hand-off's settings.
  CClient(CHandOff& handOff, int socket, const sockaddr_in6& peer);
  // Closes the socket, then gives the slot back (unless HandSlotOver).
  ~CClient();
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  ClientState State() const { return m_state.load(std::memory_order_acquire); }
  void SetState(ClientState state) { m_state.store(state, std::memory_order_release); }
  int Socket() const { return m_socket; }
  int TimeoutSeconds() const { return m_timeoutSeconds; }

  // Forgets the previous request and answer before the next one is read; bytes received past
  // the previous request stay as the start of the next.
  void Reset();
  // Whether part of the next request has been received already: the whole-request deadline
  // runs, and after Reset the buffer may even hold a complete request that no socket event
  // will announce.
  bool HasBuffered() const { return !m_receiveBuffer.empty(); }
  // Reads what the socket holds (kReceiving), after looking at what the buffer holds already.
  // progressed tells whether any byte arrived. A complete request is also prepared for Process
  // (credentials, the connection and encoding choices), which is work of this connection alone
  // and so stays off the main thread.
  IoOutcome Receive(bool& progressed);
  // Writes what the socket takes of the answer (kSending, or the main thread right after
  // Process), building the status line and headers first. progressed tells whether any byte
  // left.
  IoOutcome Send(bool& progressed);
  // Main thread, kRequestReady: answers the request through handler (null: no answer but the
  // status) and leaves the answer ready to send (kResponseReady); the first Send compresses it
  // and writes its access log line. dying is the server's kill flag, read once the handler
  // has run (which may set it): a server shutting down keeps no connection alive. False, without
  // asking the handler, when the client has closed or reset the connection while its request
  // waited: the caller destroys it.
  bool Process(CRequestHandler* handler, const std::atomic<bool>& dying);
  bool KeepAlive() const { return m_keepAlive; }
  // Before it is destroyed to make room: its slot passes to the connection taking its place
  // instead of going back.
  void HandSlotOver() { m_ownsSlot = false; }

  // Bookkeeping of the I/O thread this connection belongs to; only that thread touches these,
  // apart from m_io, which is set once at accept.
  CIoThread* m_io = nullptr;
  bool m_watched = false;  // the socket is registered with m_io's epoll
  bool m_armed = false;    // handed over with its socket already armed (CIoThread::Resume)
  bool m_waiting = false;  // in m_io's custody list, at m_waitPos
  std::list<std::unique_ptr<CClient>>::iterator m_waitPos{};
  int64_t m_deadlineMs = 0;         // the current wait's end (the earlier of the two limits)
  int64_t m_requestDeadlineMs = 0;  // once the request's first byte is in: its whole limit
  bool m_inRequests = false;        // in m_io's list of started requests, at m_requestPos
  std::list<CClient*>::iterator m_requestPos{};
  int64_t m_waitingSinceMs = 0;  // when it began to wait for this request

 private:
  CHandOff& m_handOff;
  std::atomic<ClientState> m_state{ClientState::kReceiving};
  const int m_socket;
  const int m_timeoutSeconds;
  const int m_compressionLevel;
  const int m_maxRecvSize;
  bool m_ownsSlot = true;

  std::string m_receiveBuffer;
  std::size_t m_scanned = 0;  // bytes of m_receiveBuffer already searched for the head's end
  std::size_t m_needed = 0;   // once the head is parsed: the bytes the whole request needs
  HttpRequest m_request;
  Credentials m_credentials;
  ContentEncoding m_encoding = ContentEncoding::kNone;  // what "Accept-Encoding" allows
  bool m_askedKeepAlive = false;                        // "Connection" is "keep-alive"
  HttpResponse m_response;
  bool m_keepAlive = false;
  std::string m_login;  // the user the request ran as, for the access log

  // Whether the buffer holds the whole request (kDone), parsing its head once it is in; kDead
  // when it is malformed (logged).
  IoOutcome Parse();
  void Prepare();
  // Whether the client has already closed or reset the connection (a FIN or RST has arrived):
  // nobody would read the answer.
  bool PeerGone() const;
  // Main thread, once the handler has answered: counts a large answer in the answer memory, or
  // replaces it by a bare "503 Service Unavailable" (logged) when that is full.
  void HoldAnswer();
  // Gives back what HoldAnswer counted; any thread, before the answer is dropped.
  void LetGoOfAnswer();
  // Once the handler has answered, by the thread that sends: compression, the access log line.
  void Complete();
  std::string BuildHead() const;

  std::size_t m_held = 0;      // bytes of m_response counted in the answer memory
  bool m_holdsShared = false;  // one of the senders of m_response.sharedBody
  std::string m_head;          // status line and headers of the answer being sent
  std::string_view m_body;     // the bytes sent after m_head: the body, raw or compressed
  std::size_t m_sent = 0;      // bytes of m_head and then m_body already written
};
