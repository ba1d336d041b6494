// The link over real sockets on 127.0.0.1: a link server with link threads of this program, and
// raw peers that speak the wire format by hand (a silent one, a hostile one, a fake primary).
// A pump thread stands in for the main loop and runs the server's Update.
#include "link/link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bencode/bencode.h"
#include "link/frame.h"
#include "link/link_server.h"
#include "util/fd.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Announce records from a link, for the test thread to wait on.
class CCollector {
 public:
  // The returned function keeps a pointer to this collector and runs on other threads. The
  // collector must outlive whatever holds the sink, so the tests declare collectors before servers
  // and link threads, which are then destroyed first.
  LinkAnnounceSink Sink() {
    return [this](AnnounceRecord record) {
      const std::scoped_lock lock(m_lock);
      m_records.push_back(std::move(record));
      m_changed.notify_all();
    };
  }
  // The count is the total since construction, not the number of new records: after WaitFor(1),
  // WaitFor(2) waits for one more. False means the timeout passed first.
  bool WaitFor(std::size_t count, milliseconds timeout = milliseconds(5000)) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_records.size() >= count; });
  }
  // Returns a copy made under the lock, so the test can read it while the sink goes on appending.
  std::vector<AnnounceRecord> Records() {
    const std::scoped_lock lock(m_lock);
    return m_records;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<AnnounceRecord> m_records;
};

// Polls every 10 ms. The condition may run many times, which matters when it has side effects, as
// in ProofAccepted.
template <typename Condition>
bool Eventually(Condition condition, milliseconds timeout = milliseconds(5000)) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return condition();
}

// Port and address both go into the structure in network byte order.
sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nothing listens on now, below the ephemeral range.
int FreePort() {
  // The process id spreads the starting points of test processes over 21000 to 25999; id 12345
  // starts at 23345. The counter only moves on, so one process does not try the same port twice.
  static std::atomic<int> next{21000 + static_cast<int>(::getpid() % 5000)};
  for (;;) {
    const int port = next++;
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
    // Lets the bind succeed on a port that still has old connections in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(probe.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in address = Loopback(port);
    // Binding is the whole test of the port. The probe never listens, and its socket goes away on
    // return so that the caller can bind the port itself.
    if (::bind(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return port;
    }
  }
}

// One set of settings serves both ends: a link thread dials connect and port, a server listens on
// bind and port. The timeout is in seconds.
LinkSettings Settings(int port, std::string password = "secret", int timeout = 15) {
  LinkSettings settings;
  settings.connect = "127.0.0.1";
  settings.password = std::move(password);
  settings.bind = "127.0.0.1";
  settings.port = port;
  settings.socketTimeout = timeout;
  return settings;
}

// The tag fills the 20 bytes of the info hash, so a test can tell from a record which announce
// arrived. The event is left out, as it is optional.
LinkMessage Announce(char tag) {
  CAtomDicti d;
  d.SetItem("info_hash", std::make_unique<CAtomString>(std::string(20, tag)));
  d.SetItem("ip", std::make_unique<CAtomString>("10.0.0.1"));
  d.SetItem("port", std::make_unique<CAtomLong>(6881));
  d.SetItem("uploaded", std::make_unique<CAtomLong>(0));
  d.SetItem("downloaded", std::make_unique<CAtomLong>(0));
  d.SetItem("left", std::make_unique<CAtomLong>(0));
  d.SetItem("peer_id", std::make_unique<CAtomString>(std::string(20, 'p')));
  return MakeLinkMessage(LINK_ANNOUNCE, Encode(&d));
}

// A link server on a fresh port whose Update a thread runs, as the main loop would.
class CPumpedServer {
 public:
  explicit CPumpedServer(const LinkSettings& settings, LinkAnnounceSink sink)
      : m_server(std::make_unique<CLinkServer>(settings, std::move(sink))), m_pump([this] {
          // Update runs here while the test thread calls Status, Broadcast and the rest on the
          // same server.
          while (!m_stop) {
            m_server->Update();
            std::this_thread::sleep_for(milliseconds(5));
          }
        }) {}
  ~CPumpedServer() { Destroy(); }
  CLinkServer& operator*() { return *m_server; }
  CLinkServer* operator->() { return m_server.get(); }
  // The destructor on the thread that ran Update, as at shutdown.
  void Destroy() {
    // Makes a second call harmless: after an explicit Destroy, the destructor finds no thread to
    // join. The server pointer is null from then on, so the other methods must not be used.
    if (!m_pump.joinable()) return;
    m_stop = true;
    // The join comes before the reset, because the pump could otherwise be inside Update while the
    // server is destroyed.
    m_pump.join();
    m_server.reset();
  }
  std::size_t Ready() {
    std::size_t ready = 0;
    for (const LinkConnectionRow& row : m_server->Status().connections) ready += row.ready;
    return ready;
  }
  std::size_t Connections() { return m_server->Status().connections.size(); }

 private:
  std::unique_ptr<CLinkServer> m_server;
  std::atomic<bool> m_stop{false};
  // Declared last on purpose. Members are initialised in declaration order, and the thread reads
  // the server pointer and the stop flag as soon as it starts.
  std::thread m_pump;
};

// A peer that speaks the wire format by hand.
class CRawPeer {
 public:
  explicit CRawPeer(UniqueFd socket) : m_socket(std::move(socket)) {}
  static CRawPeer Connect(int port) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = Loopback(port);
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    return CRawPeer(std::move(socket));
  }
  void Send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A partial send also fails the test.
    ASSERT_EQ(::send(m_socket.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void Send(const LinkMessage& message) { Send(EncodeLinkFrame(message)); }
  // The next message, or type 0 when the connection ended or nothing came in time.
  LinkMessage Receive(milliseconds timeout = milliseconds(5000)) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      LinkMessage message;
      // The buffer is tried before the socket because one read can bring several frames. It also
      // means that frames which arrived before a close are still handed out after it.
      if (ParseLinkFrame(m_buffer, message) == LinkParse::kMessage) return message;
      if (m_closed || !ReadSome(deadline)) return LinkMessage{};
    }
  }
  // True when the other end closes the connection within the timeout (messages skipped).
  bool ClosedWithin(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The bytes read on the way stay in the buffer. A false result means that time ran out or the
    // poll failed, not that the connection ended.
    while (!m_closed && ReadSome(deadline)) {
    }
    return m_closed;
  }
  // The handshake of a secondary with this password; the nonce the primary sent.
  std::string Prove(const std::string& password, bool ready) {
    // The primary speaks first; its greeting has to arrive before this side answers with the same
    // text.
    EXPECT_EQ(Receive().payload, kLinkGreeting);
    Send(MakeLinkMessage(LINK_VERSION, std::string(kLinkGreeting)));
    const LinkMessage info = Receive();
    EXPECT_EQ(info.type, LINK_INFO);
    const std::unique_ptr<CAtom> decoded = Decode(info.payload);
    const auto* dictionary = AtomAs<CAtomDicti>(decoded.get());
    const CAtom* nonce = dictionary ? dictionary->GetItem("nonce") : nullptr;
    EXPECT_TRUE(nonce);
    // A missing nonce has already been recorded as a failure above; the empty text only avoids a
    // null dereference.
    const std::string text = nonce ? nonce->ToString() : "";
    Send(MakeLinkMessage(LINK_PASSWORD, LinkPasswordProof(password, text)));
    // Without this message the peer stays proven but not ready, the state in which the primary
    // queues announces without sending them.
    if (ready) Send(MakeLinkMessage(LINK_READY, ""));
    return text;
  }

 private:
  bool ReadSome(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // Also needed for correctness: a negative timeout would make poll wait forever. The cast
    // truncates, so less than a millisecond left counts as expired.
    if (left <= 0) return false;
    pollfd entry{m_socket.Get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(m_socket.Get(), chunk, sizeof chunk, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as the
    // end of the connection.
    if (n <= 0) {
      m_closed = true;
      return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  UniqueFd m_socket;
  std::string m_buffer;
  bool m_closed = false;
};

TEST(Link, AnnounceAtOneSecondaryReachesThePrimaryAndTheOtherButIsNotEchoed) {
  const int port = FreePort();
  CCollector atPrimary, atA, atB;
  CPumpedServer server(Settings(port), atPrimary.Sink());
  ASSERT_TRUE(server->Listening());
  CLinkThread a(Settings(port), atA.Sink());
  CLinkThread b(Settings(port), atB.Sink());
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  // Announces given to a link that is not up yet are dropped, so both secondaries must be ready
  // before the first one is queued.
  ASSERT_TRUE(Eventually([&] { return server.Ready() == 2; }));
  EXPECT_EQ(a.Status().role, LinkRole::kSecondary);
  EXPECT_EQ(a.Status().primary, "127.0.0.1:" + std::to_string(port));

  a.Queue(Announce('a'));
  ASSERT_TRUE(atPrimary.WaitFor(1));
  // The test never broadcasts 'a' itself, so B can have it only because the server relayed it.
  ASSERT_TRUE(atB.WaitFor(1));
  EXPECT_EQ(atPrimary.Records()[0].info_hash, std::string(20, 'a'));
  EXPECT_EQ(atB.Records()[0].info_hash, std::string(20, 'a'));
  EXPECT_EQ(atB.Records()[0].port, 6881);

  server->Broadcast(Announce('p'));
  ASSERT_TRUE(atA.WaitFor(1));
  // Two in total for B: the relayed 'a' and this 'p'.
  ASSERT_TRUE(atB.WaitFor(2));
  // A's own announce never came back to it: the only thing it got is the primary's.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(atA.Records().size(), 1u);
  EXPECT_EQ(atA.Records()[0].info_hash, std::string(20, 'p'));
  // A broadcast goes out to the secondaries but not to the primary's own sink, so the count stays
  // at one.
  EXPECT_EQ(atPrimary.Records().size(), 1u);

  // A reset ends the connection; the primary drops it from its list.
  EXPECT_TRUE(a.Reset());
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 1; }));
  // The reset takes effect on the link thread, so the test waits for the role to change before it
  // expects a second reset to find nothing.
  EXPECT_TRUE(Eventually([&] { return a.Status().role == LinkRole::kNone; }));
  EXPECT_FALSE(a.Reset());
  // The server answers false even though B is still connected.
  EXPECT_FALSE(server->Reset());

  // Stopping interrupts the 10-second pause at once.
  const auto start = Clock::now();
  // A is without a connection here and B still has one, so both kinds of stop have to fit in the
  // three seconds.
  a.Stop();
  b.Stop();
  EXPECT_LT(Clock::now() - start, seconds(3));
}

TEST(Link, WrongPasswordIsRefusedAndCarriesNothing) {
  const int port = FreePort();
  CCollector atPrimary, atSecondary;
  CPumpedServer server(Settings(port, "secret"), atPrimary.Sink());
  CRawPeer peer = CRawPeer::Connect(port);
  // The ready message follows right behind the wrong proof and must not open the link.
  peer.Prove("not the secret", true);
  EXPECT_TRUE(peer.ClosedWithin(milliseconds(3000)));
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
  EXPECT_EQ(atPrimary.Records().size(), 0u);

  // A link thread with the wrong password is refused the same way.
  CLinkThread wrong(Settings(port, "other"), atSecondary.Sink());
  ASSERT_TRUE(wrong.Start());
  wrong.Queue(Announce('w'));
  // There are no connections before the thread has dialled either, so the check below would pass
  // too early without this pause for an attempt.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
  EXPECT_EQ(atPrimary.Records().size(), 0u);
}

TEST(Link, SilentConnectionIsDroppedAfterTheTimeoutAndHoldsNoQueue) {
  const int port = FreePort();
  CCollector atPrimary;
  CPumpedServer server(Settings(port, "secret", 1), atPrimary.Sink());
  CRawPeer silent = CRawPeer::Connect(port);
  // The server must have accepted the connection first, or the broadcasts would have nothing they
  // could be queued for.
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 1; }));
  // If they were kept, these would be 100 payloads of 132 bytes each. No proof has been given, so
  // the queue stays at zero.
  for (int i = 0; i < 100; ++i) server->Broadcast(Announce('s'));
  EXPECT_EQ(server->QueuedBytes(), 0u);
  const auto start = Clock::now();
  EXPECT_TRUE(silent.ClosedWithin(milliseconds(4000)));
  // Leaves two seconds of slack over the one-second timeout.
  EXPECT_LT(Clock::now() - start, milliseconds(3000));
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
}

TEST(Link, HostileFramesEndTheLink) {
  // A payload over 65536 bytes, a length of eleven digits, and two frames that do not start with a
  // digit. Each must be refused on the bytes it has, without waiting for more.
  const std::string_view kFrames[] = {"70000|7|", "12345678901", "|7|", "x"};
  const int port = FreePort();
  CCollector atPrimary;
  CPumpedServer server(Settings(port), atPrimary.Sink());
  for (std::string_view frame : kFrames) {
    SCOPED_TRACE(std::string(frame));
    CRawPeer peer = CRawPeer::Connect(port);
    peer.Prove("secret", true);
    // The frame has to meet an established link, not one still in its handshake.
    ASSERT_TRUE(Eventually([&] { return server.Ready() == 1; }));
    peer.Send(frame);
    EXPECT_TRUE(peer.ClosedWithin(milliseconds(3000)));
    // The next round counts ready connections, so this one must be gone before it starts.
    EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
  }
}

// Broadcasts one '0' announce once the only connection's queue has opened.
bool ProofAccepted(CLinkServer& server) {
  // The peer gets no message when its proof is accepted, so the broadcasts themselves probe for
  // it: dropped ones leave the byte count at zero, and the first one kept ends the loop. It relies
  // on a peer that is not ready, since the queue of a ready one could be sent before it is
  // counted.
  return Eventually([&] {
    server.Broadcast(Announce('0'));
    return server.QueuedBytes() > 0;
  });
}

TEST(Link, AnnouncesWaitForReadyInOrderAndAFullQueueEndsTheLink) {
  const int port = FreePort();
  CCollector atPrimary;
  CPumpedServer server(Settings(port), atPrimary.Sink());
  {
    CRawPeer peer = CRawPeer::Connect(port);
    peer.Prove("secret", false);
    // Broadcasts are dropped until the proof is accepted; the first one kept is '0'.
    ASSERT_TRUE(ProofAccepted(*server));
    for (char tag : {'1', '2', '3'}) server->Broadcast(Announce(tag));
    // Type 0 here means silence for 300 ms: the four announces are held back until the peer says
    // it is ready.
    EXPECT_EQ(peer.Receive(milliseconds(300)).type, 0);
    peer.Send(MakeLinkMessage(LINK_READY, ""));
    for (char tag : {'0', '1', '2', '3'}) {
      const LinkMessage message = peer.Receive();
      ASSERT_EQ(message.type, LINK_ANNOUNCE);
      EXPECT_EQ(message.payload, Announce(tag).payload);
    }
  }
  // The peer's socket closed at the end of the block above. The second half needs the stalled peer
  // to be the only connection, because the byte count covers the whole server.
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 0; }));

  // A secondary that proves the password but never says ready: its queue is capped.
  CRawPeer stalled = CRawPeer::Connect(port);
  stalled.Prove("secret", false);
  ASSERT_TRUE(ProofAccepted(*server));
  const LinkMessage announce = Announce('q');
  // Only payload bytes are counted, and the loop ends once their sum is above the cap. The limit
  // is therefore passed whether or not the queue also counts frame headers.
  for (std::size_t queued = 0; queued <= kMaxLinkQueueBytes; queued += announce.payload.size()) {
    server->Broadcast(announce);
  }
  EXPECT_TRUE(stalled.ClosedWithin(milliseconds(3000)));
  EXPECT_TRUE(Eventually([&] { return server.Connections() == 0; }));
  // The queued bytes are released together with the connection.
  EXPECT_EQ(server->QueuedBytes(), 0u);
}

TEST(Link, ShutdownEndsAConnectionStuckInItsHandshakeAtOnce) {
  const int port = FreePort();
  CCollector atPrimary;
  // With a timeout of 60 seconds, only the shutdown can end the connection within the three
  // allowed below.
  CPumpedServer server(Settings(port, "secret", 60), atPrimary.Sink());
  CRawPeer silent = CRawPeer::Connect(port);
  ASSERT_TRUE(Eventually([&] { return server.Connections() == 1; }));
  const auto start = Clock::now();
  server.Destroy();
  EXPECT_LT(Clock::now() - start, seconds(3));
  EXPECT_TRUE(silent.ClosedWithin(milliseconds(1000)));
}

// A fake primary that checks what a link thread sends, byte for byte.
TEST(Link, SecondaryProvesThePasswordAndAppliesWhatItReceives) {
  const int port = FreePort();
  UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int reuse = 1;
  ::setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  const sockaddr_in address = Loopback(port);
  ASSERT_EQ(::bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
            0);
  // Listening starts before the secondary does, so its first attempt connects and the test does
  // not sit through the pause before a retry.
  ASSERT_EQ(::listen(listening.Get(), 4), 0);

  CCollector atSecondary;
  CLinkThread secondary(Settings(port, "pw"), atSecondary.Sink());
  ASSERT_TRUE(secondary.Start());

  CRawPeer primary(UniqueFd(::accept(listening.Get(), nullptr, nullptr)));
  EXPECT_EQ(primary.Receive().payload, kLinkGreeting);
  // The greeting and the info in one write: the secondary must not wait for more after the
  // first.
  primary.Send(EncodeLinkFrame(MakeLinkMessage(LINK_VERSION, std::string(kLinkGreeting))) +
               EncodeLinkFrame(MakeLinkMessage(LINK_INFO, EncodeLinkInfo("00ff"))));
  const LinkMessage proof = primary.Receive();
  EXPECT_EQ(proof.type, LINK_PASSWORD);
  // The nonce is used as text and not decoded from hex: the digest is over "pw:00ff".
  EXPECT_EQ(proof.payload, LinkPasswordProof("pw", std::string("00ff")));
  // Ready comes straight after the proof; the fake primary has sent nothing in between.
  EXPECT_EQ(primary.Receive().type, LINK_READY);

  CAtomDicti noPeerId;
  noPeerId.SetItem("info_hash", std::make_unique<CAtomString>(std::string(20, 'n')));
  primary.Send(MakeLinkMessage(LINK_ANNOUNCE, Encode(&noPeerId)));
  // Neither an announce without its required keys nor an unknown type may end the link.
  primary.Send(MakeLinkMessage(42, "what"));
  primary.Send(Announce('r'));
  ASSERT_TRUE(atSecondary.WaitFor(1));
  // Frames are handled in order, so once 'r' is recorded the two before it have been dealt with,
  // and a count of one shows that they left no record.
  EXPECT_EQ(atSecondary.Records().size(), 1u);
  EXPECT_EQ(atSecondary.Records()[0].info_hash, std::string(20, 'r'));

  secondary.Queue(Announce('s'));
  const LinkMessage forwarded = primary.Receive();
  EXPECT_EQ(forwarded.type, LINK_ANNOUNCE);
  EXPECT_EQ(forwarded.payload, Announce('s').payload);

  // The close makes the secondary answer with its own close and end the connection.
  primary.Send(MakeLinkMessage(LINK_CLOSE, ""));
  EXPECT_EQ(primary.Receive().type, LINK_CLOSE);
  EXPECT_TRUE(primary.ClosedWithin(milliseconds(3000)));
  EXPECT_TRUE(Eventually([&] { return secondary.Status().role == LinkRole::kNone; }));
  // Stopped before the next thread starts, since it would otherwise dial again and could take the
  // accept meant for that thread.
  secondary.Stop();

  // An info message without "nonce": the bare password is proved.
  CLinkThread bare(Settings(port, "pw"), atSecondary.Sink());
  ASSERT_TRUE(bare.Start());
  CRawPeer second(UniqueFd(::accept(listening.Get(), nullptr, nullptr)));
  EXPECT_EQ(second.Receive().payload, kLinkGreeting);
  second.Send(MakeLinkMessage(LINK_VERSION, std::string(kLinkGreeting)));
  // An empty dictionary, so it decodes but has no nonce.
  second.Send(MakeLinkMessage(LINK_INFO, "de"));
  EXPECT_EQ(second.Receive().payload, LinkPasswordProof("pw", std::nullopt));
  bare.Stop();
}

TEST(Link, ServerWithABindTextThatIsNoAddressListensNowhere) {
  CCollector atPrimary;
  // A host name, a number above 255 and an address with only three parts: just full dotted
  // addresses are accepted.
  for (const char* bind : {"localhost", "127.0.0.256", "1.2.3"}) {
    SCOPED_TRACE(bind);
    LinkSettings settings = Settings(FreePort());
    settings.bind = bind;
    CLinkServer server(settings, atPrimary.Sink());
    EXPECT_FALSE(server.Listening());
    // Update must cope with having no listening socket; it runs on the test thread here because
    // there is no pump.
    server.Update();
    EXPECT_EQ(server.Status().role, LinkRole::kPrimary);
    EXPECT_TRUE(server.Status().connections.empty());
  }
}

TEST(Link, UnreachablePrimaryIsRetriedAndStopEndsTheWait) {
  CCollector atSecondary;
  CLinkThread secondary(Settings(FreePort()), atSecondary.Sink());
  ASSERT_TRUE(secondary.Start());
  // Loopback refuses a connection to a closed port at once, so by now the first attempt has failed
  // and the thread is waiting to retry.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(secondary.Status().role, LinkRole::kNone);
  secondary.Queue(Announce('z'));  // between attempts: dropped
  const auto start = Clock::now();
  secondary.Stop();
  // Well under the 10-second pause, so the stop must have cut it short.
  EXPECT_LT(Clock::now() - start, seconds(2));
}

}  // namespace
