// The typed peers table against a plain model of it: the peers table as dictionaries of atoms,
// with the announce times, hand-out lists and unique addresses beside it, kept the simple way.
// Both get the same announces, stops, link announces, expiry passes and state-file loads, and
// must give the same answers, scrapes and saved files byte for byte. Then the limits of the
// swarm's index and of its hand-out list, and the state files that only the atoms can hold.
#include "tracker/peers_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bencode/bencode.h"
#include "config/config.h"
#include "tracker/tracker.h"
#include "tracker_fixture.h"
#include "util/globals.h"
#include "util/number.h"
#include "util/text.h"

namespace {

constexpr int kAnnounceInterval = 1800;
constexpr int kResponseSize = 50;
constexpr uint32_t kMaxGive = 200;

std::unique_ptr<CAtomDicti> NewDicti() { return std::make_unique<CAtomDicti>(); }

// One torrent's entry of the encoded table: its hash and its peers dictionary.
std::string PeersOf(const CPeersTable& table, char hash) {
  const std::string key(20, hash);
  const CSwarm* swarm = table.Find(key);
  if (!swarm) return {};
  std::string out = "20:" + key;
  swarm->EncodeTo(out);
  return out;
}

// The tracker's tables as dictionaries and lists of atoms, changed the way the tables are
// described: no index, no typed records, nothing kept in step by hand.
class Model {
 public:
  explicit Model(bool keepDead) : m_keepDead(keepDead) { Reset(); }

  void Reset() {
    m_state = NewDicti();
    m_state->SetItem("peers", NewDicti());
    m_state->SetItem("completed", NewDicti());
    m_times = NewDicti();
    m_lists.clear();
    m_asked.clear();
    m_unique = NewDicti();
    m_lastExpire = 1;
  }

  // What the tracker's constructor does with a dfile.
  void Load(const std::string& bytes) {
    Reset();
    std::unique_ptr<CAtom> decoded = Decode(bytes);
    auto* state = AtomAs<CAtomDicti>(decoded.get());
    if (state && state->GetItemAs<CAtomDicti>("peers") &&
        state->GetItemAs<CAtomDicti>("completed")) {
      decoded.release();
      m_state.reset(state);
    }
    for (auto& [hash, torrent] : Peers().GetValuePtr()) {
      auto times = NewDicti();
      if (auto* peers = AtomAs<CAtomDicti>(torrent.get())) {
        for (auto& [peerId, record] : peers->GetValuePtr()) {
          times->SetItem(peerId, std::make_unique<CAtomLong>(0));
          if (auto* peer = AtomAs<CAtomDicti>(record.get())) {
            peer->SetItem("connected", std::make_unique<CAtomLong>(0));
          }
        }
      }
      m_times->SetItem(hash, std::move(times));
    }
    CountUnique();
  }

  void Apply(const AnnounceRecord& r, uint32_t now) {
    const std::string& h = r.info_hash;
    if (r.event != "stopped") {
      if (!Peers().GetItem(h)) Peers().SetItem(h, NewDicti());
      if (auto* torrent = Peers().GetItemAs<CAtomDicti>(h)) {
        if (auto* known = torrent->GetItemAs<CAtomDicti>(r.peer_id)) {
          known->SetItem("uploaded", std::make_unique<CAtomLong>(r.uploaded));
          known->SetItem("downloaded", std::make_unique<CAtomLong>(r.downloaded));
          known->SetItem("left", std::make_unique<CAtomLong>(r.left));
        } else {
          auto peer = NewDicti();
          peer->SetItem("ip", std::make_unique<CAtomString>(r.ip));
          peer->SetItem("port", std::make_unique<CAtomLong>(r.port));
          peer->SetItem("uploaded", std::make_unique<CAtomLong>(r.uploaded));
          peer->SetItem("downloaded", std::make_unique<CAtomLong>(r.downloaded));
          peer->SetItem("left", std::make_unique<CAtomLong>(r.left));
          peer->SetItem("connected", std::make_unique<CAtomLong>(now));
          torrent->SetItem(r.peer_id, std::move(peer));
          AddUnique(r.ip);
        }
        if (!m_times->GetItem(h)) m_times->SetItem(h, NewDicti());
        m_times->GetItemAs<CAtomDicti>(h)->SetItem(r.peer_id, std::make_unique<CAtomLong>(now));
      }
      if (r.event == "completed") {
        const auto* old = Completed().GetItemAs<CAtomLong>(h);
        Completed().SetItem(h, std::make_unique<CAtomLong>((old ? old->GetValue() : 0) + 1));
      }
      return;
    }
    if (!Peers().GetItem(h)) Peers().SetItem(h, NewDicti());
    auto* torrent = Peers().GetItemAs<CAtomDicti>(h);
    const auto* peer = torrent ? torrent->GetItemAs<CAtomDicti>(r.peer_id) : nullptr;
    const CAtom* ip = peer ? peer->GetItem("ip") : nullptr;
    if (!ip || ip->ToString() != r.ip) return;
    torrent->DelItem(r.peer_id);
    if (!m_times->GetItem(h)) m_times->SetItem(h, NewDicti());
    m_times->GetItemAs<CAtomDicti>(h)->DelItem(r.peer_id);
    RemoveUnique(r.ip);
  }

  std::string Answer(const std::string& h, uint32_t wanted, bool compact, bool noPeerId) {
    m_asked.insert(h);
    CAtomList& list = m_lists[h];
    if (list.GetValuePtr().size() < wanted) {
      if (!Peers().GetItem(h)) Peers().SetItem(h, NewDicti());
      if (const auto* torrent = Peers().GetItemAs<CAtomDicti>(h)) {
        for (const auto& [peerId, value] : torrent->GetValuePtr()) {
          const auto* record = AtomAs<CAtomDicti>(value.get());
          if (!record) continue;
          auto entry = NewDicti();
          entry->SetItem("peer id", std::make_unique<CAtomString>(peerId));
          if (const CAtom* ip = record->GetItem("ip")) {
            entry->SetItem("ip", std::make_unique<CAtomString>(ip->ToString()));
          }
          if (const auto* port = record->GetItemAs<CAtomLong>("port")) {
            entry->SetItem("port", port->Clone());
          }
          list.AddItem(std::move(entry));
        }
      }
      list.Randomize();
    }
    std::string body = "d8:intervali" + std::to_string(kAnnounceInterval) + "e5:peers";
    auto& items = list.GetValuePtr();
    if (compact) {
      std::string bytes;
      while (!items.empty() && bytes.size() / 6 < wanted) {
        const auto* entry = items.front()->As<CAtomDicti>();
        const CAtom* ip = entry->GetItem("ip");
        const auto* port = entry->GetItemAs<CAtomLong>("port");
        if (ip && port)
          bytes += CompactPeer(ip->ToString(), static_cast<uint16_t>(port->GetValue()));
        items.erase(items.begin());
      }
      body += std::to_string(bytes.size()) + ":" + bytes;
    } else {
      CAtomList given;
      while (!items.empty() && given.GetValuePtr().size() < wanted) {
        auto* entry = items.front()->As<CAtomDicti>();
        if (noPeerId) entry->DelItem("peer id");
        given.AddItem(entry->Clone());
        items.erase(items.begin());
      }
      body += Encode(&given);
    }
    return body + "e";
  }

  void Expire(uint32_t now) {
    for (auto& [hash, value] : m_times->GetValuePtr()) {
      auto* times = value->As<CAtomDicti>();
      auto* torrent = Peers().GetItemAs<CAtomDicti>(hash);
      std::vector<std::string> silent;
      for (const auto& [peerId, when] : times->GetValuePtr()) {
        if (when->As<CAtomLong>()->GetValue() < int64_t{m_lastExpire}) silent.push_back(peerId);
      }
      for (const std::string& peerId : silent) {
        if (torrent) torrent->DelItem(peerId);
        times->DelItem(peerId);
      }
    }
    CountUnique();
    m_lastExpire = now;
    if (!m_keepDead) {
      std::vector<std::string> deserted;
      for (const auto& [hash, value] : Peers().GetValuePtr()) {
        const auto* torrent = AtomAs<CAtomDicti>(value.get());
        if (torrent && torrent->IsEmpty()) deserted.push_back(hash);
      }
      for (const std::string& hash : deserted) {
        m_times->DelItem(hash);
        Peers().DelItem(hash);
        m_lists.erase(hash);
      }
    }
    std::erase_if(m_lists, [&](const auto& entry) { return !m_asked.contains(entry.first); });
    m_asked.clear();
  }

  std::string Scrape(const std::string* hash) const {
    std::string body = "d5:filesd";
    auto add = [&](const std::string& h, const CAtomDicti& torrent) {
      int64_t complete = 0;
      int64_t incomplete = 0;
      for (const auto& [peerId, value] : torrent.GetValuePtr()) {
        const auto* record = AtomAs<CAtomDicti>(value.get());
        const auto* left = record ? record->GetItemAs<CAtomLong>("left") : nullptr;
        if (left) ++(left->GetValue() == 0 ? complete : incomplete);
      }
      body += std::to_string(h.size()) + ":" + h + "d8:completei" + std::to_string(complete) + "e";
      if (const auto* done = Completed().GetItemAs<CAtomLong>(h)) {
        body += "10:downloadedi" + std::to_string(done->GetValue()) + "e";
      }
      body += "10:incompletei" + std::to_string(incomplete) + "ee";
    };
    if (hash) {
      if (const auto* torrent = Peers().GetItemAs<CAtomDicti>(*hash)) add(*hash, *torrent);
    } else {
      for (const auto& [h, value] : Peers().GetValuePtr()) {
        if (const auto* torrent = AtomAs<CAtomDicti>(value.get())) add(h, *torrent);
      }
    }
    return body + "e5:flagsd20:min_request_intervali18000eee";
  }

  std::string Save() const { return Encode(m_state.get()); }
  std::string Unique() const { return Encode(m_unique.get()); }
  void SetLastExpire(uint32_t when) { m_lastExpire = when; }
  void Backdate(const std::string& hash, const std::string& peerId, uint32_t when) {
    if (auto* times = m_times->GetItemAs<CAtomDicti>(hash)) {
      if (times->GetItem(peerId)) times->SetItem(peerId, std::make_unique<CAtomLong>(when));
    }
  }
  const CAtomDicti& PeersTable() const { return *m_state->GetItemAs<CAtomDicti>("peers"); }

 private:
  CAtomDicti& Peers() const { return *m_state->GetItemAs<CAtomDicti>("peers"); }
  CAtomDicti& Completed() const { return *m_state->GetItemAs<CAtomDicti>("completed"); }
  void AddUnique(const std::string& ip) {
    const auto* count = m_unique->GetItemAs<CAtomInt>(ip);
    m_unique->SetItem(ip, std::make_unique<CAtomInt>(count ? count->GetValue() + 1 : 1));
  }
  void RemoveUnique(const std::string& ip) {
    const auto* count = m_unique->GetItemAs<CAtomInt>(ip);
    if (count && count->GetValue() >= 2) {
      m_unique->SetItem(ip, std::make_unique<CAtomInt>(count->GetValue() - 1));
    } else {
      m_unique->DelItem(ip);
    }
  }
  void CountUnique() {
    m_unique = NewDicti();
    for (const auto& [hash, value] : Peers().GetValuePtr()) {
      const auto* torrent = AtomAs<CAtomDicti>(value.get());
      if (!torrent) continue;
      for (const auto& [peerId, record] : torrent->GetValuePtr()) {
        const auto* peer = AtomAs<CAtomDicti>(record.get());
        if (const CAtom* ip = peer ? peer->GetItem("ip") : nullptr) AddUnique(ip->ToString());
      }
    }
  }

  const bool m_keepDead;
  std::unique_ptr<CAtomDicti> m_state;
  std::unique_ptr<CAtomDicti> m_times;
  std::map<std::string, CAtomList> m_lists;
  std::set<std::string> m_asked;
  std::unique_ptr<CAtomDicti> m_unique;
  uint32_t m_lastExpire = 1;
};

// Odd values a state file or a linked tracker may bring, beside ordinary ones.
const char* const kAddresses[] = {"10.0.0.1", "10.0.0.2",  "192.168.7.255", "01.2.3.4",  "1.2.3",
                                  "a.b.c.d",  "999.0.0.1", "1.2.3.4.5",     "host.name", ""};
const int64_t kCounts[] = {0, 1, 5000, (int64_t{1} << 48) - 1, int64_t{1} << 48, -1, INT64_MAX};

// A foreign value for a peer id of a state file.
std::unique_ptr<CAtom> OddPeer(std::mt19937& random) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto record = NewDicti();
  switch (pick(8)) {
    case 0:
      return std::make_unique<CAtomLong>(7);
    case 1:
      return std::make_unique<CAtomString>("no record");
    case 2: {
      auto list = std::make_unique<CAtomList>();
      list->AddItem(std::make_unique<CAtomLong>(1));
      return list;
    }
    default:
      break;
  }
  if (pick(5)) record->SetItem("ip", std::make_unique<CAtomString>(kAddresses[pick(10)]));
  if (pick(5)) {
    const int64_t ports[] = {1, 6881, 65535, 65536, -1, 1LL << 40};
    record->SetItem("port", std::make_unique<CAtomLong>(ports[pick(6)]));
  } else if (pick(2)) {
    record->SetItem("port", std::make_unique<CAtomString>("6881"));
  }
  for (const char* key : {"uploaded", "downloaded", "left"}) {
    if (pick(6)) {
      record->SetItem(key, std::make_unique<CAtomLong>(kCounts[pick(7)]));
    } else if (pick(2)) {
      record->SetItem(key, std::make_unique<CAtomString>(std::string(300, 'x')));
    }
  }
  if (pick(3) == 0) record->SetItem("connected", std::make_unique<CAtomString>("yesterday"));
  if (pick(4) == 0) record->SetItem("client", std::make_unique<CAtomString>("foreign field"));
  return record;
}

class PeersTableModel : public TrackerTest {};

TEST_F(PeersTableModel, SameAnswersScrapesAndFilesAsThePlainTables) {
  for (const bool keepDead : {false, true}) {
    SCOPED_TRACE(keepDead ? "keep_dead" : "no keep_dead");
    ConfigSetInt("keep_dead", keepDead);
    ConfigSetString("vorb_tag_file", "");
    std::mt19937 random(keepDead ? 11 : 12);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::string> hashes;
    for (char c : std::string("ABC")) hashes.push_back(std::string(20, c));
    std::vector<std::string> peerIds;
    for (int i = 0; i < 40; ++i) {
      std::string id = "-XX0001-" + std::string(12, 'a');
      id[8 + i % 12] = static_cast<char>('A' + i);
      id[19] = static_cast<char>('0' + i / 12);
      peerIds.push_back(id);
    }
    peerIds.push_back(std::string(20, '\0'));
    peerIds.push_back(std::string(20, '\xff'));
    // The third torrent draws from many more, so that it grows past the size at which its
    // index is built, and shrinks below it again.
    const std::size_t hot = peerIds.size();
    for (int i = 0; i < 360; ++i) {
      const std::string number = std::to_string(i);
      peerIds.push_back("-YY0002-" + std::string(12 - number.size(), '0') + number);
    }
    std::size_t largestIndex = 0;
    // Silences and expiry cut-offs are drawn back from the start of the run, not from the
    // clock: a slow run (sanitizers, a loaded machine) would otherwise expire every peer
    // announced more than a few seconds before, and the third torrent would never grow.
    const uint32_t runStart = GetUptime();

    std::filesystem::remove("dstate.vorb");
    auto tracker = MakeTracker();
    Model model(keepDead);
    auto compare = [&](const char* what) {
      SCOPED_TRACE(what);
      ASSERT_EQ(tracker->EncodeState(), model.Save());
      // The writer's path, from a snapshot, gives the same bytes.
      tracker->SaveDFile();
      ASSERT_EQ(Read("dstate.vorb"), model.Save());
      ASSERT_EQ(tracker->m_uniqueIps->Encode(), model.Unique());
    };

    // The running totals that the metrics publish agree with a walk of the table.
    auto checkTotals = [&] {
      const CPeersTable& table = tracker->m_peersTable;
      int64_t seeders = 0;
      for (const auto& [key, swarm] : table.torrents()) {
        // The swarm keeps its counts as it changes; a walk of its peers finds the same.
        SwarmCounts walked;
        swarm.ForEachPeer([&](const PeerView& peer) {
          if (const auto left = peer.Long(PeerField::kLeft)) {
            ++(*left == 0 ? walked.seeders : walked.leechers);
          }
        });
        ASSERT_EQ(swarm.Counts().seeders, walked.seeders);
        ASSERT_EQ(swarm.Counts().leechers, walked.leechers);
        seeders += walked.seeders;
      }
      ASSERT_EQ(table.Totals().torrents, static_cast<int64_t>(table.TorrentCount()));
      ASSERT_EQ(table.Totals().peers, static_cast<int64_t>(table.PeerCount()));
      ASSERT_EQ(table.Totals().seeders, seeders);
    };

    for (int step = 0; step < 9000; ++step) {
      SCOPED_TRACE(step);
      checkTotals();
      const std::string& hash = hashes[pick(2) ? 2 : pick(hashes.size())];
      const bool big = hash == hashes[2];
      const std::string& peerId = peerIds[pick(big ? peerIds.size() : hot)];
      if (const CSwarm* swarm = tracker->m_peersTable.Find(hashes[2])) {
        largestIndex = std::max(largestIndex, swarm->IndexCapacity());
      }
      const std::size_t what = pick(100);
      if (what < 70) {
        // An announce from a client, with the answer compared byte for byte.
        HttpRequest request;
        request.method = "GET";
        request.path = "/announce";
        request.peer.sin_family = AF_INET;
        const std::string from = "10.0.0." + std::to_string(1 + pick(3));
        inet_pton(AF_INET, from.c_str(), &request.peer.sin_addr);
        const char* events[] = {"", "started", "completed", "stopped", "stopped"};
        const std::string event = events[big && pick(2) ? pick(3) : pick(5)];
        // Mostly values the typed records hold for the third torrent, anything for the others.
        const bool ordinary = big && pick(16) != 0;
        const std::string ports[] = {"6881", "1", "65535", "70000", "-3"};
        const std::string lefts[] = {"0", "0", "12345", "-5", "300000000000000"};
        request.params = {
            {"info_hash", hash},
            {"peer_id", peerId},
            {"port", ports[ordinary ? pick(3) : pick(5)]},
            {"uploaded", std::to_string(ordinary || pick(3) ? pick(1000) : 1ull << 50)},
            {"downloaded", std::to_string(pick(1000))},
            {"left", lefts[ordinary ? pick(3) : pick(5)]}};
        if (!event.empty()) request.params["event"] = event;
        std::string ip = from;
        if (!ordinary && pick(6) == 0) {
          const char* params[] = {"10.9.9.9", "01.2.3.4", "1.2.3", "9.9.9.9.9"};
          request.params["ip"] = params[pick(4)];
          ip = request.params["ip"];
        }
        std::optional<uint32_t> wanted;
        if (pick(4)) {
          // Mostly a few, so that lists keep entries while peers come and go.
          wanted = static_cast<uint32_t>(pick(8) == 0 ? 0 : pick(3) ? 1 + pick(6) : pick(60));
          request.params["num_want"] = std::to_string(*wanted);
        }
        const bool compact = pick(2);
        const bool noPeerId = pick(3) == 0;
        if (compact) request.params["compact"] = "1";
        if (noPeerId) request.params["no_peer_id"] = "1";

        const std::mt19937 draws = gRandom;
        HttpResponse response;
        tracker->HandleGet(request, response, UserInfo{});
        const std::mt19937 drawn = gRandom;
        gRandom = draws;
        // The tracker's clock reading, where it kept one, so a tick in between cannot differ.
        const CSwarm* swarm = tracker->m_peersTable.Find(hash);
        std::optional<uint32_t> now = swarm ? swarm->AnnouncedAt(peerId) : std::nullopt;
        AnnounceRecord record{hash,
                              ip,
                              event,
                              AtoI(request.params["port"]),
                              StringToInt64(request.params["uploaded"]),
                              StringToInt64(request.params["downloaded"]),
                              StringToInt64(request.params["left"]),
                              peerId};
        model.Apply(record, now.value_or(GetUptime()));
        const std::string expected = model.Answer(
            hash, std::min(wanted.value_or(kResponseSize), kMaxGive), compact, noPeerId);
        ASSERT_EQ(response.body, expected);
        ASSERT_TRUE(gRandom == drawn);
      } else if (what < 80) {
        // A linked tracker's announce: none of a client's checks apply.
        const bool ordinary = big && pick(8) != 0;
        const std::size_t counts = ordinary ? 4 : 7;  // the first four fit the typed records
        AnnounceRecord record{hash,
                              kAddresses[pick(ordinary ? 2 : 10)],
                              pick(4) ? "" : "stopped",
                              static_cast<int32_t>(ordinary || pick(3) ? 6881 : 70000),
                              kCounts[pick(counts)],
                              kCounts[pick(counts)],
                              kCounts[pick(counts)],
                              ordinary || pick(10) ? peerId : std::string(25, 'L')};
        tracker->ApplyAnnounce(record);
        const CSwarm* swarm = tracker->m_peersTable.Find(hash);
        const std::optional<uint32_t> now =
            swarm ? swarm->AnnouncedAt(record.peer_id) : std::nullopt;
        model.Apply(record, now.value_or(GetUptime()));
      } else if (what < 88) {
        // Some peers fell silent a while ago.
        const uint32_t when = runStart - static_cast<uint32_t>(1 + pick(100));
        if (CSwarm* swarm = tracker->m_peersTable.Find(hash)) swarm->SetAnnouncedAt(peerId, when);
        model.Backdate(hash, peerId, when);
      } else if (what < 92) {
        // An expiry pass, from a previous pass some time ago.
        // At times the cut-off is the present second, which drops every peer of an earlier one.
        const uint32_t ago = static_cast<uint32_t>(pick(60));
        const uint32_t last = ago == 0 ? GetUptime() : runStart - ago;
        tracker->m_timers.lastExpire = last;
        model.SetLastExpire(last);
        tracker->ExpireDownloaders();
        model.Expire(tracker->m_timers.lastExpire);
        compare("expiry");
      } else if (what < 96 || step % 3000 < 2000) {
        // (Restarts, which let every peer expire, come only in the last third of each 3,000
        // steps, so that the third torrent can grow meanwhile.)
        std::string scraped = hash;
        HttpRequest request;
        request.method = "GET";
        request.path = "/scrape";
        if (pick(2)) request.params["info_hash"] = scraped;
        HttpResponse response;
        tracker->m_fullScrapeUntilMs = 0;  // the full scrape's snapshot would hide changes
        tracker->HandleGet(request, response, UserInfo{});
        ASSERT_EQ(response.Body(),
                  model.Scrape(request.params.contains("info_hash") ? &scraped : nullptr));
      } else {
        // A restart from the saved file, with foreign peers and torrents added to it.
        compare("before restart");
        std::unique_ptr<CAtom> saved = Decode(tracker->EncodeState());
        auto* state = AtomAs<CAtomDicti>(saved.get());
        ASSERT_NE(state, nullptr);
        auto* peers = state->GetItemAs<CAtomDicti>("peers");
        for (std::size_t i = pick(4); i > 0; --i) {
          const std::string& target = hashes[pick(hashes.size())];
          if (!peers->GetItem(target)) peers->SetItem(target, NewDicti());
          if (auto* torrent = peers->GetItemAs<CAtomDicti>(target)) {
            const std::string id = pick(4) ? peerIds[pick(peerIds.size())] : std::string(41, 'Z');
            torrent->SetItem(id, OddPeer(random));
          }
        }
        if (pick(5) == 0) peers->SetItem(std::string(20, 'F'), std::make_unique<CAtomLong>(3));
        if (pick(5) == 0) state->SetItem("zz-later", std::make_unique<CAtomString>("kept"));
        if (pick(5) == 0) state->SetItem("aa-first", NewDicti());
        const std::string bytes = Encode(state);
        Write("dstate.vorb", bytes);
        tracker.reset();
        tracker = MakeTracker();
        model.Load(bytes);
        compare("after restart");
      }
    }
    compare("at the end");
    checkTotals();
    EXPECT_GT(largestIndex, 0u);
  }
}

// A swarm on its own: peers with ids that differ in the last byte, all from one address.
class SwarmLimits : public ::testing::Test {
 protected:
  static std::string Id(int i) {
    std::string id = "-XX0001-000000000000";
    for (int k = 19; i > 0; --k, i /= 10) id[k] = static_cast<char>('0' + i % 10);
    return id;
  }
  static void Add(CSwarm& swarm, const std::string& id) {
    ASSERT_TRUE(swarm.RecordAnnounce({id, "10.0.0.1", 6881, 0, 0, 5}, 100));
  }
  static void Stop(CSwarm& swarm, const std::string& id) {
    ASSERT_TRUE(swarm.RecordStop(id, "10.0.0.1"));
  }
};

TEST_F(SwarmLimits, IndexIsBuiltGrownShrunkAndDroppedAtItsThresholds) {
  CSwarm swarm;
  struct Step {
    int peers;  // grow or shrink to this many
    std::size_t capacity;
  };
  // Built at 256 peers with 512 places; at most half full; rebuilt half full when under an
  // eighth full; dropped below 128 peers.
  const Step kSteps[] = {{255, 0},     {256, 512},   {257, 1024}, {512, 1024}, {513, 2048},
                         {1024, 2048}, {1025, 4096}, {513, 4096}, {512, 4096}, {511, 1024},
                         {256, 1024},  {128, 1024},  {127, 0},    {255, 0},    {256, 512}};
  int held = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.peers);
    for (; held < step.peers; ++held) Add(swarm, Id(held));
    for (; held > step.peers; --held) Stop(swarm, Id(held - 1));
    EXPECT_EQ(swarm.IndexCapacity(), step.capacity);
    EXPECT_EQ(swarm.PeerCount(), static_cast<std::size_t>(held));
    // Every peer held is found, and the next one is not.
    for (int i = 0; i < held; ++i) ASSERT_EQ(swarm.AnnouncedAt(Id(i)), 100u) << i;
    EXPECT_EQ(swarm.AnnouncedAt(Id(held)), std::nullopt);
  }
}

TEST_F(SwarmLimits, CollidingPeerIdsAreFoundAndRemovedInAnyOrder) {
  // Peer ids whose hashes all land on the same place of a 1024-place index, among others.
  std::vector<std::string> colliding;
  std::vector<std::string> others;
  for (int i = 0; colliding.size() < 12 || others.size() < 300; ++i) {
    const std::string id = Id(i);
    const bool home = (std::hash<std::string_view>()(id) & 1023) == 5;
    if (home && colliding.size() < 12) colliding.push_back(id);
    if (!home && others.size() < 300) others.push_back(id);
  }
  CSwarm swarm;
  for (const std::string& id : others) Add(swarm, id);
  for (const std::string& id : colliding) Add(swarm, id);
  ASSERT_EQ(swarm.IndexCapacity(), 1024u);
  std::set<std::string> held(colliding.begin(), colliding.end());
  held.insert(others.begin(), others.end());
  // Out of the middle and both ends of the probe run, with others in between.
  for (const std::size_t at : {5u, 0u, 11u, 6u, 1u, 10u}) {
    Stop(swarm, colliding[at]);
    held.erase(colliding[at]);
    Stop(swarm, others[at]);
    held.erase(others[at]);
    for (const std::vector<std::string>* ids : {&colliding, &others}) {
      for (const std::string& id : *ids) {
        EXPECT_EQ(swarm.AnnouncedAt(id).has_value(), held.contains(id)) << id;
      }
    }
  }
  // A known peer is updated in place, never added twice.
  EXPECT_FALSE(swarm.RecordAnnounce({colliding[3], "10.0.0.2", 1, 7, 7, 7}, 200));
  EXPECT_EQ(swarm.PeerCount(), held.size());
  EXPECT_EQ(swarm.AnnouncedAt(colliding[3]), 200u);
}

TEST_F(SwarmLimits, LeftPeersWaitInTheListUntilTheSweep) {
  CSwarm swarm;
  for (int i = 0; i < 4; ++i) Add(swarm, Id(i));
  swarm.Refill();
  swarm.HandOut(1);
  ASSERT_EQ(swarm.Waiting(), 3u);
  // Peers that leave while three entries wait are kept until more than 2 * 3 + 16 have left,
  // when those the list does not hold are freed.
  for (int i = 100; i < 100 + 2 * 3 + 16 + 1; ++i) Add(swarm, Id(i));
  for (int i = 100; i < 100 + 2 * 3 + 16; ++i) Stop(swarm, Id(i));
  EXPECT_EQ(swarm.RetiredSlots(), 2u * 3 + 16);
  Stop(swarm, Id(100 + 2 * 3 + 16));
  EXPECT_EQ(swarm.RetiredSlots(), 0u);

  // A peer that leaves while the list holds it is still handed out as it was.
  const std::string id(swarm.EntryAt(0).PeerId());
  Stop(swarm, id);
  EXPECT_EQ(swarm.RetiredSlots(), 1u);
  EXPECT_EQ(std::string(swarm.EntryAt(0).PeerId()), id);
  EXPECT_EQ(std::string(swarm.CompactAt(0), 6), std::string("\x0a\x00\x00\x01\x1a\xe1", 6));
  // Once the list runs empty nothing holds it.
  swarm.HandOut(swarm.Waiting());
  EXPECT_EQ(swarm.RetiredSlots(), 0u);
  // Its slot is taken again by the next peer, not a new one.
  const std::size_t slots = swarm.SlotCount();
  Add(swarm, Id(500));
  EXPECT_EQ(swarm.SlotCount(), slots);
}

TEST_F(SwarmLimits, CompactionKeepsWhatTheListHoldsAndGivesTheRestBack) {
  CSwarm swarm;
  for (int i = 0; i < 100; ++i) Add(swarm, Id(i));
  swarm.Refill();
  swarm.HandOut(90);
  std::vector<std::string> waiting;
  for (std::size_t i = 0; i < swarm.Waiting(); ++i) {
    waiting.push_back(std::string(swarm.EntryAt(i).PeerId()) + std::string(swarm.CompactAt(i), 6));
  }
  // Three peers announce again; the rest expire, some of them still waiting in the list.
  for (const int kept : {3, 57, 99}) swarm.SetAnnouncedAt(Id(kept), 200);
  swarm.Expire(150);
  ASSERT_EQ(swarm.PeerCount(), 3u);
  // Compacted once the slots are more than twice those in use, and 16 more.
  swarm.Compact();
  EXPECT_LE(swarm.SlotCount(), 3u + waiting.size());
  for (std::size_t i = 0; i < swarm.Waiting(); ++i) {
    EXPECT_EQ(std::string(swarm.EntryAt(i).PeerId()) + std::string(swarm.CompactAt(i), 6),
              waiting[i]);
  }
  for (const int kept : {3, 57, 99}) EXPECT_EQ(swarm.AnnouncedAt(Id(kept)), 200u);
  Add(swarm, Id(1000));
  EXPECT_EQ(swarm.PeerCount(), 4u);
  // Once nothing waits and nobody is left, the swarm holds no memory at all.
  swarm.HandOut(swarm.Waiting());
  swarm.Expire(1000);
  swarm.Compact();
  EXPECT_EQ(swarm.SlotCount(), 0u);
}

// The running totals through what the random model test does not reach: a state file's torrent
// loaded over one that has peers, a torrent that becomes foreign, one removed, a fresh load.
TEST(PeerTotals, ReplacedAndRemovedTorrentsTakeTheirPeersAlong) {
  CPeersTable table;
  const std::string a(20, 'A');
  const std::string b(20, 'B');
  auto totals = [&] {
    const PeerTotals& t = table.Totals();
    return std::vector<int64_t>{t.torrents, t.peers, t.seeders};
  };
  auto record = [](int64_t left, std::string_view ip = "10.0.0.1") {
    auto peer = std::make_unique<CAtomDicti>();
    peer->SetItem("ip", std::make_unique<CAtomString>(std::string(ip)));
    peer->SetItem("port", std::make_unique<CAtomLong>(6881));
    peer->SetItem("uploaded", std::make_unique<CAtomLong>(0));
    peer->SetItem("downloaded", std::make_unique<CAtomLong>(0));
    peer->SetItem("left", std::make_unique<CAtomLong>(left));
    peer->SetItem("connected", std::make_unique<CAtomLong>(0));
    return peer;
  };
  for (const char id : std::string("pqr")) {
    table.GetOrCreate(a).RecordAnnounce({std::string(20, id), "10.0.0.1", 1, 0, 0, id == 'r'}, 5);
  }
  EXPECT_EQ(totals(), (std::vector<int64_t>{1, 3, 2}));

  // A typed record and one that only the atoms hold (an address that is no dotted one).
  auto peers = std::make_unique<CAtomDicti>();
  peers->SetItem(std::string(20, 's'), record(0));
  peers->SetItem(std::string(20, 't'), record(0, "host.example"));
  table.Import(a, std::move(peers));
  EXPECT_EQ(totals(), (std::vector<int64_t>{1, 2, 2}));
  table.GetOrCreate(a).Import(std::string(20, 't'), record(7, "host.example"));
  EXPECT_EQ(totals(), (std::vector<int64_t>{1, 2, 1}));
  table.Import(a, std::make_unique<CAtomString>("foreign"));
  EXPECT_EQ(totals(), (std::vector<int64_t>{1, 0, 0}));

  table.GetOrCreate(b).RecordAnnounce({std::string(20, 'p'), "10.0.0.2", 1, 0, 0, 0}, 5);
  EXPECT_EQ(totals(), (std::vector<int64_t>{2, 1, 1}));
  EXPECT_TRUE(table.Remove(b));
  EXPECT_EQ(totals(), (std::vector<int64_t>{1, 0, 0}));
  CAtomDicti nothing;
  table.Load(nothing);
  EXPECT_EQ(totals(), (std::vector<int64_t>{0, 0, 0}));
}

// The periodic writes copy the table a slice per pass: each torrent as it was when its slice was
// taken, each exactly once, whatever changes in between.
TEST(PeersSnapshot, SlicesCopyEveryTorrentOnceAsItWasThen) {
  CPeersTable table;
  auto announce = [&](char hash, char peer, const char* event = "") {
    CSwarm& swarm = table.GetOrCreate(std::string(20, hash));
    if (std::string_view(event) == "stopped") {
      swarm.RecordStop(std::string(20, peer), "10.0.0.1");
    } else {
      swarm.RecordAnnounce({std::string(20, peer), "10.0.0.1", 1, 2, 3, 4}, 100);
    }
  };
  for (const char hash : std::string("ABCD")) {
    announce(hash, 'p');
    announce(hash, 'q');
  }
  table.Import(std::string(20, 'E'), std::make_unique<CAtomString>("foreign"));
  const std::string whole = table.Encode();
  {
    CPeersSnapshot snapshot;
    std::optional<std::string> cursor;
    int slices = 1;
    while (!table.SnapshotSome(snapshot, cursor, 1)) ++slices;
    EXPECT_EQ(slices, 5);
    std::string encoded;
    snapshot.EncodeTo(encoded);
    EXPECT_EQ(encoded, whole);
  }
  CPeersSnapshot snapshot;
  std::optional<std::string> cursor;
  ASSERT_FALSE(table.SnapshotSome(snapshot, cursor, 1));  // A
  ASSERT_FALSE(table.SnapshotSome(snapshot, cursor, 1));  // B
  const std::string copiedB = PeersOf(table, 'B');
  announce('B', 'r');             // after its slice: not in this snapshot
  announce('C', 'p', "stopped");  // before its slice: in it
  announce('0', 'p');             // a torrent before the cursor: next time
  announce('Z', 'p');             // one after it: in this one
  const std::string nowC = PeersOf(table, 'C');
  while (!table.SnapshotSome(snapshot, cursor, 1)) {
  }
  std::string encoded;
  snapshot.EncodeTo(encoded);
  EXPECT_NE(encoded.find(copiedB), std::string::npos);
  EXPECT_NE(encoded.find(nowC), std::string::npos);
  EXPECT_EQ(encoded.find(std::string(20, '0')), std::string::npos);
  EXPECT_NE(encoded.find(std::string(20, 'Z')), std::string::npos);
  EXPECT_EQ(snapshot.torrents.size(), 6u);
}

// The unique IP table keeps dotted addresses by their bytes and other texts as they are, and
// must count and encode exactly as the dictionary of counts it replaces.
TEST(UniqueAddresses, CountLikeADictionaryOfCounts) {
  // Odd texts, and enough addresses that the table grows and its probe runs collide.
  std::vector<std::string> texts = {"10.0.0.1", "10.0.0.10",       "9.9.9.9", "01.0.0.1", "1.2.3",
                                    "",         "255.255.255.255", "0.0.0.0", "256.0.0.1"};
  for (int i = 0; i < 300; ++i) {
    texts.push_back("10." + std::to_string(i % 7) + "." + std::to_string(i / 7) + ".1");
  }
  CUniqueAddresses table;
  CAtomDicti model;
  std::mt19937 random(3);
  for (int step = 0; step < 20000; ++step) {
    SCOPED_TRACE(step);
    // Growing for the first half, shrinking to nothing in the second.
    const std::string& ip = texts[random() % texts.size()];
    const auto* count = model.GetItemAs<CAtomInt>(ip);
    if (random() % 4 < (step < 10000 ? 3u : 1u)) {
      table.Add(ip);
      model.SetItem(ip, std::make_unique<CAtomInt>(count ? count->GetValue() + 1 : 1));
    } else {
      table.Remove(ip);
      if (count && count->GetValue() >= 2) {
        model.SetItem(ip, std::make_unique<CAtomInt>(count->GetValue() - 1));
      } else {
        model.DelItem(ip);
      }
    }
    const auto* now = model.GetItemAs<CAtomInt>(ip);
    ASSERT_EQ(table.Count(ip), now ? now->GetValue() : 0);
    ASSERT_EQ(table.Size(), model.GetValuePtr().size());
    if (step % 97 == 0) {
      for (const std::string& other : texts) {
        const auto* held = model.GetItemAs<CAtomInt>(other);
        ASSERT_EQ(table.Count(other), held ? held->GetValue() : 0) << other;
      }
      ASSERT_EQ(table.Encode(), Encode(&model));
    }
  }
  EXPECT_EQ(table.Encode(), Encode(&model));
}

// State files the atoms could load, written back by the typed table exactly as the atoms would:
// every record as it came, with "connected" set to 0 as every load does.
class StateFileRoundTrip : public TrackerTest {};

TEST_F(StateFileRoundTrip, ForeignRecordsComeBackAsTheyWent) {
  const std::string h(20, 'H');
  const std::string p(20, 'p');
  auto state = [&](const std::string& peers) {
    return "d9:completedd20:" + h + "i3ee5:peersd" + peers + "ee";
  };
  auto torrent = [&](const std::string& peers) { return "20:" + h + "d" + peers + "e"; };
  auto peer = [&](const std::string& id, const std::string& record) {
    return std::to_string(id.size()) + ":" + id + record;
  };
  const std::string typed =
      "d9:connectedi0e10:downloadedi2e2:ip8:10.0.0.14:lefti0e4:porti6881e8:uploadedi1ee";
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // empty: the same bytes
  };
  const std::string longText(5000, 'x');
  const Case kCases[] = {
      {"typed", state(torrent(peer(p, typed))), ""},
      {"connected reset",
       state(torrent(peer(p,
                          "d9:connectedi77e10:downloadedi2e2:ip8:10.0.0.14:"
                          "lefti0e4:porti6881e8:uploadedi1ee"))),
       state(torrent(peer(p, typed)))},
      {"connected added", state(torrent(peer(p, "d2:ip8:10.0.0.1e"))),
       state(torrent(peer(p, "d9:connectedi0e2:ip8:10.0.0.1e")))},
      {"connected of another type",
       state(torrent(peer(p,
                          "d9:connected3:now10:downloadedi2e2:ip8:10.0.0.14:lefti0e4:porti6881e"
                          "8:uploadedi1ee"))),
       state(torrent(peer(p, typed)))},
      {"foreign field",
       state(torrent(peer(p,
                          "d6:client3:xyz9:connectedi0e10:downloadedi2e2:ip8:"
                          "10.0.0.14:lefti0e4:porti6881e8:uploadedi1ee"))),
       ""},
      {"leading zero address",
       state(torrent(peer(p,
                          "d9:connectedi0e10:downloadedi2e2:ip8:01.0.0.14:lefti0e4:porti6881e"
                          "8:uploadedi1ee"))),
       ""},
      {"port out of range",
       state(torrent(peer(p,
                          "d9:connectedi0e10:downloadedi2e2:ip8:10.0.0.14:lefti0e4:porti65536e"
                          "8:uploadedi1ee"))),
       ""},
      {"count past 48 bits",
       state(torrent(peer(p,
                          "d9:connectedi0e10:downloadedi281474976710656e2:ip8:10.0.0.14:"
                          "lefti-1e4:porti6881e8:uploadedi9223372036854775807ee"))),
       ""},
      {"string count",
       state(torrent(peer(p,
                          "d9:connectedi0e10:downloaded1:22:ip8:10.0.0.14:"
                          "lefti0e4:porti6881e8:uploadedi1ee"))),
       ""},
      {"over-long values",
       state(torrent(peer(std::string(300, 'q'), "d9:connectedi0e2:ip5000:" + longText + "e"))),
       ""},
      {"peer that is no record", state(torrent(peer(p, "i5e") + peer(std::string(20, 'r'), "le"))),
       ""},
      {"torrent that is no dictionary", state("20:" + h + "l1:xe"), ""},
      {"empty torrent", state(torrent("")), ""},
      {"hash of another length", state("3:abc" + std::string("d") + peer(p, typed) + "e"), ""},
      {"typed and foreign interleaved",
       state(torrent(peer(std::string(20, 'a'), "i1e") + peer(std::string(20, 'b'), typed) +
                     peer(std::string(20, 'c'), "d2:ip3:::1e") +
                     peer(std::string(20, 'd'), typed))),
       state(torrent(peer(std::string(20, 'a'), "i1e") + peer(std::string(20, 'b'), typed) +
                     peer(std::string(20, 'c'), "d9:connectedi0e2:ip3:::1e") +
                     peer(std::string(20, 'd'), typed)))},
      {"keys around peers",
       "d2:aai1e9:completedde5:peersd" + torrent(peer(p, typed)) + "e5:peert1:x2:zzli1eee", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("dstate.vorb", c.in);
    auto tracker = MakeTracker();
    EXPECT_FALSE(Exists("dstate.vorb.bad"));
    tracker->SaveDFile();
    EXPECT_EQ(Read("dstate.vorb"), c.out.empty() ? c.in : c.out);
    // And what the model of the atoms makes of it.
    Model model(false);
    model.Load(c.in);
    EXPECT_EQ(Read("dstate.vorb"), model.Save());
  }
}

}  // namespace
