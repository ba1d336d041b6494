#include "http/client.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>

#include "bencode/atom.h"
#include "http/answer_memory.h"
#include "http/hand_off.h"
#include "http/handler.h"
#include "http/multipart.h"
#include "http/request_parser.h"
#include "http/response.h"
#include "metrics/metrics.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/number.h"
#include "util/text.h"
#include "util/time.h"

namespace {

constexpr std::size_t kReadSize = 8192;
constexpr std::size_t kBufferReserve = 1024;
// A connection keeps its receive buffer between requests; one that once held a large upload
// gives the memory back instead of holding it for the rest of its life.
constexpr std::size_t kBufferKeepLimit = 64 * 1024;

}  // namespace

CClient::CClient(CHandOff& handOff, int socket, const sockaddr_in6& peer)
    : m_handOff(handOff),
      m_socket(socket),
      m_timeoutSeconds(handOff.Settings().socketTimeout),
      m_compressionLevel(handOff.Settings().compressionLevel),
      m_maxRecvSize(handOff.Settings().maxRecvSize) {
  m_request.SetPeer(peer);
  Reset();
  metrics::CountConnectionOpened();
}

CClient::~CClient() {
  LetGoOfAnswer();
  if (close(m_socket) != 0) {
    LogMessage("client error - Closing Socket (%d)\n", errno);
  } else if (gbDebug) {
    LogMessage("client - Socket Closed\n");
  }
  // Only once the descriptor is gone, so that open descriptors stay within the limit.
  if (m_ownsSlot) m_handOff.ReleaseSlot();
  metrics::CountConnectionClosed();
}

void CClient::Reset() {
  LetGoOfAnswer();
  if (m_needed > 0 && m_needed < m_receiveBuffer.size()) {
    m_receiveBuffer.erase(0, m_needed);
  } else {
    m_receiveBuffer.clear();
  }
  if (m_receiveBuffer.capacity() > kBufferKeepLimit)
    std::string(m_receiveBuffer).swap(m_receiveBuffer);
  m_receiveBuffer.reserve(kBufferReserve);
  m_scanned = 0;
  m_needed = 0;
  m_request.method.clear();
  m_request.path.clear();
  m_request.params.clear();
  m_request.headers.clear();
  m_request.cookies.clear();
  m_credentials = Credentials{};
  m_encoding = ContentEncoding::kNone;
  m_askedKeepAlive = false;
  m_login.clear();
  // A handler's choice not to compress applies to its own answer only.
  m_response = HttpResponse{};
  m_keepAlive = false;
  m_head.clear();
  m_body = {};
  m_sent = 0;
}

IoOutcome CClient::Receive(bool& progressed) {
  progressed = false;
  char chunk[kReadSize];
  while (true) {
    const IoOutcome parsed = Parse();
    if (parsed != IoOutcome::kWait) {
      if (parsed == IoOutcome::kDone) Prepare();
      return parsed;
    }
    // Tested before each read, so a request may pass the limit by up to one read.
    if (static_cast<int64_t>(m_receiveBuffer.size()) > m_maxRecvSize) {
      LogMessage("client error - exceeded max recv size\n");
      metrics::CountConnectionRefused(metrics::Refusal::kTooLarge);
      return IoOutcome::kDead;
    }
    const ssize_t count = recv(m_socket, chunk, sizeof chunk, 0);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoOutcome::kWait;
      if (errno != ECONNRESET) LogMessage("client error - receive error (error %d)\n", errno);
      return IoOutcome::kDead;
    }
    if (count == 0) return IoOutcome::kDead;
    progressed = true;
    metrics::AddBytesIn(static_cast<uint64_t>(count));
    m_receiveBuffer.append(chunk, static_cast<std::size_t>(count));
  }
}

IoOutcome CClient::Parse() {
  if (m_needed == 0) {
    // Only the new bytes (and three before them) can complete "\r\n\r\n".
    const std::size_t from = m_scanned >= 3 ? m_scanned - 3 : 0;
    m_scanned = m_receiveBuffer.size();
    const std::size_t headEnd = m_receiveBuffer.find("\r\n\r\n", from);
    if (headEnd == std::string::npos) return IoOutcome::kWait;
    // The head alone: what follows may be the body or, from a client that pipelines, the
    // next request, which must not be mistaken for part of this one.
    const RequestParse parse =
        ParseRequest(std::string_view(m_receiveBuffer).substr(0, headEnd + 4), m_request);
    if (parse.status == RequestStatus::kMalformed) {
      metrics::CountConnectionRefused(metrics::Refusal::kMalformed);
      return IoOutcome::kDead;
    }
    m_needed = parse.length;
  }
  return m_receiveBuffer.size() >= m_needed ? IoOutcome::kDone : IoOutcome::kWait;
}

namespace {

// The header's value, without inserting an empty one when it is absent: these lookups come
// after the handler's in Process, so no handler could see such an entry.
std::string_view Header(const HttpRequest& request, std::string_view name) {
  const auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string_view() : std::string_view(found->second);
}

// "keep-alive" in any letter case, as LowerCase (ASCII letters only) would compare it.
bool IsKeepAlive(std::string_view value) {
  constexpr std::string_view kKeepAlive = "keep-alive";
  if (value.size() != kKeepAlive.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKeepAlive[i]) return false;
  }
  return true;
}

}  // namespace

void CClient::Prepare() {
  m_credentials = ReadCredentials(m_request, m_handOff.Settings().realm);
  m_encoding = ChooseEncoding(Header(m_request, "Accept-Encoding"));
  m_askedKeepAlive = IsKeepAlive(Header(m_request, "Connection"));
}

void CClient::Complete() {
  const bool compress = m_response.compress && m_compressionLevel > 0;
  if (m_response.sharedBody) {
    const CSharedBody& shared = *m_response.sharedBody;
    m_body = shared.Bytes();
    if (const std::string* packed =
            compress ? shared.Compressed(m_encoding, m_compressionLevel, m_request.path)
                     : nullptr) {
      m_response.headers.emplace("Content-Encoding", EncodingName(m_encoding));
      m_body = *packed;
    }
  } else {
    if (compress) CompressResponse(m_response, m_encoding, m_compressionLevel, m_request.path);
    m_body = m_response.body;
  }
  const std::string_view buffer = std::string_view(m_receiveBuffer).substr(0, m_needed);
  LogAccess(m_request.PeerAddress(), m_login, buffer.substr(0, buffer.find("\r\n")),
            AtoI(std::string_view(m_response.status).substr(0, 3)), m_body.size());
}

std::string CClient::BuildHead() const {
  const std::string length = std::to_string(m_body.size());
  if (!m_askedKeepAlive) {
    const HeaderLine added[] = {{"Content-Length", length}};
    return ResponseHead(m_response, added);
  }
  const std::string keepAlive = std::to_string(static_cast<int64_t>(m_timeoutSeconds) - 1);
  const HeaderLine added[] = {
      {"Connection", m_keepAlive ? "Keep-Alive" : "Close"},
      {"Content-Length", length},
      {"Keep-Alive", keepAlive},
  };
  return ResponseHead(m_response, added);
}

IoOutcome CClient::Send(bool& progressed) {
  progressed = false;
  if (m_head.empty()) {
    Complete();
    m_head = BuildHead();
  }
  const std::string_view body = m_body;
  const std::size_t total = m_head.size() + body.size();
  while (m_sent < total) {
    iovec parts[2];
    int count = 0;
    if (m_sent < m_head.size()) {
      parts[count++] = {m_head.data() + m_sent, m_head.size() - m_sent};
      if (!body.empty()) parts[count++] = {const_cast<char*>(body.data()), body.size()};
    } else {
      const std::size_t offset = m_sent - m_head.size();
      parts[count++] = {const_cast<char*>(body.data()) + offset, body.size() - offset};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL: a client that vanished mid-answer is a send error, not the end of the
    // process. MSG_MORE on a connection that closes after this answer: the last segment waits
    // for the close, which sends it with the FIN, one packet instead of two.
    const ssize_t sent = sendmsg(m_socket, &message, MSG_NOSIGNAL | (m_keepAlive ? 0 : MSG_MORE));
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoOutcome::kWait;
      LogMessage("client error - send error (error %d)\n", errno);
      return IoOutcome::kDead;
    }
    if (sent == 0) {
      LogMessage("client error - send returned 0\n");
      return IoOutcome::kDead;
    }
    progressed = true;
    metrics::AddBytesOut(static_cast<uint64_t>(sent));
    m_sent += static_cast<std::size_t>(sent);
  }
  return IoOutcome::kDone;
}

bool CClient::PeerGone() const {
  char next = 0;
  while (true) {
    const ssize_t count = recv(m_socket, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count > 0) return false;  // the start of another request
    if (count == 0) return true;  // closed: a client that half-closes and still reads is rare
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset, or a socket gone bad
  }
}

void CClient::HoldAnswer() {
  const std::size_t size = m_response.Body().size();
  if (!CAnswerMemory::IsLarge(size)) return;
  CAnswerMemory& memory = m_handOff.AnswerMemory();
  const std::shared_ptr<const CSharedBody>& shared = m_response.sharedBody;
  // A shared body that other connections send already costs nothing more.
  if ((shared && shared->HasSenders()) || memory.Admits(size)) {
    if (shared) {
      if (shared->AddSender()) memory.Add(size);
      m_holdsShared = true;
    } else {
      memory.Add(size);
      m_held = size;
    }
    return;
  }
  int refused = 0;
  if (memory.NoteRefusal(MonotonicMs(), refused)) {
    const std::string path = m_request.path;
    LogMessage(
        "client warning - answers waiting to be sent hold %lld bytes, refusing %zu more "
        "for %s (%d refused)\n",
        static_cast<long long>(memory.Held()), size, path.c_str(), refused);
  }
  m_response = HttpResponse{};
  m_response.status = "503 Service Unavailable";
}

void CClient::LetGoOfAnswer() {
  if (m_holdsShared) {
    const CSharedBody& shared = *m_response.sharedBody;
    if (shared.RemoveSender()) m_handOff.AnswerMemory().Remove(shared.Bytes().size());
    m_holdsShared = false;
  }
  if (m_held > 0) {
    m_handOff.AnswerMemory().Remove(m_held);
    m_held = 0;
  }
}

bool CClient::Process(CRequestHandler* handler, const std::atomic<bool>& dying) {
  SetState(ClientState::kProcessing);
  // A request that waited behind others may have lost its client meanwhile (one that gave up,
  // or a crowd asking for large answers and resetting at once): building an answer nobody reads
  // would only hold up the requests after it.
  if (PeerGone()) return false;

  UserInfo user;
  if (handler != nullptr) user = handler->CheckUser(m_credentials.login, m_credentials.digest);

  if (m_request.method == "GET") {
    if (handler != nullptr) handler->HandleGet(m_request, m_response, user);
  } else if (m_request.method == "POST") {
    // This request's bytes only; what follows belongs to the next request.
    const std::unique_ptr<CAtomList> form =
        DecodeMultipart(std::string_view(m_receiveBuffer).substr(0, m_needed));
    if (handler != nullptr) handler->HandlePost(m_request, m_response, form.get(), user);
  } else {
    m_response.status = "400 Bad Request";
  }
  HoldAnswer();

  m_keepAlive = m_askedKeepAlive && !dying.load();
  // Compression, the headers Send adds and the access log line are work of this connection
  // alone: they are done by the thread that sends the answer (Complete), which under load is
  // not the main thread.
  m_login = std::move(user.login);
  m_head.clear();
  m_body = {};
  m_sent = 0;
  SetState(ClientState::kResponseReady);
  return true;
}
