// A UDP tracker load generator: announces over the UDP tracker protocol from several threads,
// each keeping a window of requests in flight, and checks every answer.
//
//   udpload PORT HASHES PHASE THREADS SECONDS POOL [SEED [WINDOW]]
//
// HASHES  file with one info hash per line as 40 hex digits (the case's torrents)
// PHASE   "warmup": each thread announces its share of the pool once (event started), again for
//         the ones whose answer was lost, then stops; "load": random peers of the pool until
//         SECONDS are over
// THREADS sending threads, each with its own socket and connection id
// POOL    peers; peer i always announces torrent i mod T with the same peer id and port, three
//         in ten are seeders, so the load phase only updates peers, as the HTTP load does
// WINDOW  requests in flight per thread (default 64)
//
// Prints one line "RESULT ok=N errors=N lost=N sent=N peers=N seconds=S" and, when an answer did
// not score, "FAILURE <text>". An answer scores when it is an announce answer whose peers are
// whole 6-byte records; an error answer or anything else counts as an error; a request whose
// answer did not come within 200 ms counts as lost. Every packet goes to 127.0.0.1.
//
// Build: g++ -O2 -std=c++20 -pthread bench/udpload.cc -o udpload
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kProtocolId = 0x41727101980ULL;
constexpr int kLostMs = 200;
// Connection ids last at least a minute; a thread asks for a new one well before that.
constexpr auto kReconnect = std::chrono::seconds(50);

struct Totals {
  std::atomic<int64_t> ok{0}, errors{0}, lost{0}, sent{0}, peers{0};
  std::mutex lock;
  std::string failure;
};

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

uint64_t Get(const char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | static_cast<uint8_t>(in[i]);
  return value;
}

std::vector<std::string> ReadHashes(const char* name) {
  std::vector<std::string> hashes;
  std::ifstream in(name);
  for (std::string line; std::getline(in, line);) {
    if (line.size() < 40) continue;
    std::string raw;
    for (int i = 0; i < 40; i += 2)
      raw += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    hashes.push_back(raw);
  }
  return hashes;
}

class Worker {
 public:
  Worker(int port, const std::vector<std::string>& hashes, uint64_t pool, int index, int threads,
         uint64_t seed, int window, Totals& totals)
      : m_hashes(hashes),
        m_pool(pool),
        m_index(index),
        m_threads(threads),
        m_random(seed + static_cast<uint64_t>(index)),
        m_window(window),
        m_totals(totals) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    m_to.sin_family = AF_INET;
    m_to.sin_port = htons(static_cast<uint16_t>(port));
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 4 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to) != 0) std::perror("connect");
  }
  ~Worker() { close(m_fd); }

  bool Connect() {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::string packet;
      Put(packet, kProtocolId, 8);
      Put(packet, 0, 4);
      Put(packet, 0xC0FFEE, 4);
      send(m_fd, packet.data(), packet.size(), 0);
      char answer[2048];
      pollfd wait{m_fd, POLLIN, 0};
      while (poll(&wait, 1, 100) == 1) {
        const ssize_t n = recv(m_fd, answer, sizeof answer, 0);
        if (n == 16 && Get(answer, 4) == 0 && Get(answer + 4, 4) == 0xC0FFEE) {
          m_connectionId = Get(answer + 8, 8);
          m_connectedAt = std::chrono::steady_clock::now();
          return true;
        }
      }
    }
    return false;
  }

  // Peer i's announce with transaction id i (the answer names the peer it belongs to).
  std::string Announce(uint64_t i, bool started) {
    std::string p;
    p.reserve(98);
    Put(p, m_connectionId, 8);
    Put(p, 1, 4);
    Put(p, static_cast<uint32_t>(i), 4);
    p += m_hashes[i % m_hashes.size()];
    char id[21];
    std::snprintf(id, sizeof id, "-UD4100-%012llx", static_cast<unsigned long long>(i));
    p.append(id, 20);
    const bool seeder = i % 10 < 3;
    Put(p, m_random() % 1000000, 8);  // downloaded
    Put(p, seeder ? 0 : 1000000, 8);  // left
    Put(p, m_random() % 1000000, 8);  // uploaded
    Put(p, started ? 2 : 0, 4);
    Put(p, 0, 4);                         // ip: the sender's
    Put(p, static_cast<uint32_t>(i), 4);  // key
    Put(p, 50, 4);                        // num_want
    // Distinct within the swarm, above the ports some trackers refuse.
    Put(p, 10000 + (i / m_hashes.size()) % 50000, 2);
    p += std::string("\x02\x09/announce", 11);
    return p;
  }

  // Sends the packets, as many per system call as the kernel takes; returns how many went.
  int SendBatch(const std::vector<std::string>& packets) {
    int sent = 0;
    while (static_cast<std::size_t>(sent) < packets.size()) {
      mmsghdr messages[64];
      iovec parts[64];
      unsigned count = 0;
      for (std::size_t k = sent; k < packets.size() && count < 64; ++k, ++count) {
        parts[count] = {const_cast<char*>(packets[k].data()), packets[k].size()};
        messages[count] = {};
        messages[count].msg_hdr.msg_iov = &parts[count];
        messages[count].msg_hdr.msg_iovlen = 1;
      }
      const int result = sendmmsg(m_fd, messages, count, 0);
      if (result <= 0) break;
      sent += result;
    }
    m_totals.sent.fetch_add(sent, std::memory_order_relaxed);
    return sent;
  }

  // Takes what has arrived (waiting up to timeoutMs for the first); the transaction ids of the
  // answers go to done.
  void Drain(int timeoutMs, std::vector<uint32_t>& done) {
    pollfd wait{m_fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) != 1) return;
    static thread_local std::vector<char> buffers(64 * 2048);
    while (true) {
      mmsghdr messages[64];
      iovec parts[64];
      for (int k = 0; k < 64; ++k) {
        parts[k] = {buffers.data() + 2048 * k, 2048};
        messages[k] = {};
        messages[k].msg_hdr.msg_iov = &parts[k];
        messages[k].msg_hdr.msg_iovlen = 1;
      }
      const int count = recvmmsg(m_fd, messages, 64, MSG_DONTWAIT, nullptr);
      if (count <= 0) return;
      for (int k = 0; k < count; ++k) Score(buffers.data() + 2048 * k, messages[k].msg_len, done);
      if (count < 64) return;
    }
  }

  void Score(const char* answer, std::size_t n, std::vector<uint32_t>& done) {
    if (n >= 20 && Get(answer, 4) == 1 && (n - 20) % 6 == 0) {
      m_totals.ok.fetch_add(1, std::memory_order_relaxed);
      m_totals.peers.fetch_add(static_cast<int64_t>((n - 20) / 6), std::memory_order_relaxed);
      done.push_back(static_cast<uint32_t>(Get(answer + 4, 4)));
      return;
    }
    m_totals.errors.fetch_add(1, std::memory_order_relaxed);
    {
      std::scoped_lock lock(m_totals.lock);
      if (m_totals.failure.empty()) {
        m_totals.failure = n >= 8 && Get(answer, 4) == 3
                               ? "error: " + std::string(answer + 8, n - 8)
                               : "malformed answer of " + std::to_string(n) + " bytes";
      }
    }
    if (n >= 8) done.push_back(static_cast<uint32_t>(Get(answer + 4, 4)));
  }

  void Load(std::chrono::steady_clock::time_point until) {
    std::vector<uint32_t> done;
    int inFlight = 0;
    const uint64_t share = m_pool / static_cast<uint64_t>(m_threads);
    auto lastAnswer = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (std::chrono::steady_clock::now() - m_connectedAt > kReconnect) {
        m_totals.lost.fetch_add(inFlight, std::memory_order_relaxed);
        inFlight = 0;
        if (!Connect()) return;
      }
      std::vector<std::string>& batch = m_batch;
      batch.clear();
      while (inFlight + static_cast<int>(batch.size()) < m_window) {
        const uint64_t i = static_cast<uint64_t>(m_index) + m_threads * (m_random() % share);
        batch.push_back(Announce(i, m_random() % 100 == 0));
      }
      inFlight += SendBatch(batch);
      done.clear();
      Drain(kLostMs, done);
      const auto now = std::chrono::steady_clock::now();
      if (!done.empty()) {
        inFlight -= static_cast<int>(done.size());
        lastAnswer = now;
      } else if (now - lastAnswer > std::chrono::milliseconds(kLostMs)) {
        m_totals.lost.fetch_add(inFlight, std::memory_order_relaxed);
        inFlight = 0;
        lastAnswer = now;
      }
      if (inFlight < 0) inFlight = 0;
    }
  }

  // Every peer of this thread's share once, again for those whose answer was lost.
  void Warmup() {
    std::vector<uint64_t> todo;
    for (uint64_t i = static_cast<uint64_t>(m_index); i < m_pool;
         i += static_cast<uint64_t>(m_threads)) {
      todo.push_back(i);
    }
    for (int pass = 0; pass < 5 && !todo.empty(); ++pass) {
      std::vector<bool> answered(m_pool / static_cast<uint64_t>(m_threads) + 2);
      std::size_t at = 0;
      int inFlight = 0;
      std::vector<uint32_t> done;
      while (at < todo.size() || inFlight > 0) {
        if (std::chrono::steady_clock::now() - m_connectedAt > kReconnect && !Connect()) return;
        m_batch.clear();
        while (at < todo.size() && inFlight + static_cast<int>(m_batch.size()) < m_window) {
          m_batch.push_back(Announce(todo[at++], true));
        }
        inFlight += SendBatch(m_batch);
        done.clear();
        Drain(kLostMs, done);
        if (done.empty()) {
          inFlight = 0;  // the rest is lost; they go again in the next pass
          continue;
        }
        inFlight -= static_cast<int>(done.size());
        if (inFlight < 0) inFlight = 0;
        for (uint32_t t : done) answered[(t - m_index) / m_threads] = true;
      }
      std::vector<uint64_t> again;
      for (uint64_t i : todo) {
        if (!answered[(i - m_index) / m_threads]) again.push_back(i);
      }
      todo.swap(again);
    }
    m_totals.lost.fetch_add(static_cast<int64_t>(todo.size()), std::memory_order_relaxed);
  }

 private:
  const std::vector<std::string>& m_hashes;
  const uint64_t m_pool;
  const int m_index;
  const int m_threads;
  std::mt19937_64 m_random;
  const int m_window;
  Totals& m_totals;
  int m_fd = -1;
  sockaddr_in m_to{};
  uint64_t m_connectionId = 0;
  std::chrono::steady_clock::time_point m_connectedAt{};
  std::vector<std::string> m_batch;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: udpload PORT HASHES PHASE THREADS SECONDS POOL [SEED [WINDOW]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::vector<std::string> hashes = ReadHashes(argv[2]);
  const std::string phase = argv[3];
  const int threads = std::max(1, std::atoi(argv[4]));
  const int seconds = std::atoi(argv[5]);
  const uint64_t pool = std::strtoull(argv[6], nullptr, 10);
  const uint64_t seed = argc > 7 ? std::strtoull(argv[7], nullptr, 10) : 1;
  const int window = argc > 8 ? std::max(1, std::atoi(argv[8])) : 64;
  if (hashes.empty() || pool < static_cast<uint64_t>(threads)) {
    std::fprintf(stderr, "udpload: no hashes, or fewer peers than threads\n");
    return 2;
  }

  Totals totals;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    workers.push_back(
        std::make_unique<Worker>(port, hashes, pool, t, threads, seed, window, totals));
    if (!workers.back()->Connect()) {
      std::printf("FAILURE no answer to connect\n");
      return 1;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  std::vector<std::thread> running;
  for (auto& worker : workers) {
    running.emplace_back([&, w = worker.get()] {
      if (phase == "warmup") {
        w->Warmup();
      } else {
        w->Load(until);
      }
    });
  }
  for (auto& thread : running) thread.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "RESULT ok=%lld errors=%lld lost=%lld sent=%lld peers=%lld seconds=%.3f\n",
      static_cast<long long>(totals.ok.load()), static_cast<long long>(totals.errors.load()),
      static_cast<long long>(totals.lost.load()), static_cast<long long>(totals.sent.load()),
      static_cast<long long>(totals.peers.load()), elapsed);
  if (!totals.failure.empty()) std::printf("FAILURE %s\n", totals.failure.c_str());
  return 0;
}
