// The XML snapshot of the torrents (and their peers) for outside programs. Output only: never
// read back. Texts are the tracker's own bytes; the declaration merely names the charset.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracker/tracker.h"
#include "util/file.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/text.h"

namespace {

void Attribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

std::string Text(const std::unique_ptr<CAtom>& atom) { return atom ? atom->ToString() : ""; }

// An attribute value that XML parsers accept: no "<br>" for a line break (markup is not
// allowed there) and none of the control bytes XML forbids even as references.
std::string XmlAttribute(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte != 0x7f) || c == '\t' || c == '\n' || c == '\r') kept += c;
  }
  return HtmlAttrEscape(kept);
}

void AppendPeers(std::string& out, const CPeersSnapshot& snapshot,
                 const CPeersSnapshot::Torrent& torrent, int64_t now) {
  if (CPeersSnapshot::PeerCount(torrent) == 0) {
    out += "<peers />\n";
    return;
  }
  out += "<peers>\n";
  snapshot.ForEachPeer(torrent, [&](const PeerView& peer) {
    if (!peer.IsRecord()) return;
    out += "<peer id=\"" + HashToHex(peer.PeerId()) + "\"";
    if (const std::optional<std::string> ip = peer.Ip()) Attribute(out, "ip", XmlAttribute(*ip));
    // A dual-stack peer's other address; only IPv6 records (vorb_ipv6) have one.
    if (peer.Typed6()) {
      if (const std::optional<std::string> ipv4 = peer.Ipv4()) Attribute(out, "ipv4", *ipv4);
    }
    if (const auto uploaded = peer.Text(PeerField::kUploaded)) {
      Attribute(out, "uploaded", *uploaded);
    }
    if (const auto downloaded = peer.Text(PeerField::kDownloaded)) {
      Attribute(out, "downloaded", *downloaded);
    }
    if (const auto left = peer.Long(PeerField::kLeft))
      Attribute(out, "left", std::to_string(*left));
    if (const auto connected = peer.Long(PeerField::kConnected)) {
      Attribute(out, "connected", std::to_string(now - *connected));
    }
    out += " />\n";
  });
  out += "</peers>\n";
}

}  // namespace

std::function<void()> CTracker::XmlJob() const {
  auto peers = std::make_shared<CPeersSnapshot>(m_peersTable.Snapshot());
  auto heads = std::make_shared<std::vector<std::string>>();
  AppendXmlHeads(*peers, 0, *heads);
  return XmlJob(std::move(peers), std::move(heads));
}

void CTracker::AppendXmlHeads(const CPeersSnapshot& peers, std::size_t from,
                              std::vector<std::string>& heads) const {
  // The attributes from the other tables are written now, the peers and their counts later.
  heads.reserve(peers.torrents.size());
  for (std::size_t i = from; i < peers.torrents.size(); ++i) {
    const std::string& hash = peers.torrents[i].hash;
    std::string& out = heads.emplace_back("<torrent hash=\"" + HashToHex(hash) + "\"");

    if (m_allowed) {
      const auto* entry = m_allowed->GetItemAs<CAtomList>(hash);
      if (entry && entry->GetValuePtr().size() == 6) {
        const CAtomList::Items& items = entry->GetValuePtr();
        Attribute(out, "filename", XmlAttribute(Text(items[0])));
        Attribute(out, "name", XmlAttribute(Text(items[1])));
        Attribute(out, "added", XmlAttribute(Text(items[2])));
        Attribute(out, "size", Text(items[3]));
        Attribute(out, "files", Text(items[4]));
      }
    }

    const auto* completed = m_completed->GetItemAs<CAtomLong>(hash);
    Attribute(out, "completed",
              std::to_string(completed ? static_cast<int32_t>(completed->GetValue()) : 0));

    if (const auto* tag = m_tags->GetItemAs<CAtomDicti>(hash)) {
      if (const CAtom* t = tag->GetItem("tag")) Attribute(out, "tag", XmlAttribute(t->ToString()));
      if (const CAtom* name = tag->GetItem("name")) {
        Attribute(out, "uploadname", XmlAttribute(name->ToString()));
      }
      if (const CAtom* uploader = tag->GetItem("uploader")) {
        Attribute(out, "uploader", XmlAttribute(uploader->ToString()));
      }
    }
  }
}

std::function<void()> CTracker::XmlJob(std::shared_ptr<CPeersSnapshot> peers,
                                       std::shared_ptr<std::vector<std::string>> heads) const {
  return [name = m_settings.dumpXmlFile, withPeers = m_settings.dumpXmlPeers, charset = gstrCharSet,
          now = static_cast<int64_t>(GetUptime()), peers, heads] {
    std::string out = "<?xml version=\"1.0\" encoding=\"" + charset + "\"?>\n";
    out += "<torrents>\n";
    for (std::size_t i = 0; i < peers->torrents.size(); ++i) {
      const CPeersSnapshot::Torrent& torrent = peers->torrents[i];
      out += (*heads)[i];
      // A peer record without an integer "left" counts as neither.
      const SwarmCounts counts = peers->Counts(torrent);
      Attribute(out, "leecher", std::to_string(counts.leechers));
      Attribute(out, "seeder", std::to_string(counts.seeders));
      out += ">\n";
      if (!withPeers) {
        out += "<peers />\n";
      } else if (!torrent.foreign) {
        AppendPeers(out, *peers, torrent, now);
      }
      out += "</torrent>\n";
    }
    out += "</torrents>\n";
    // Replaced whole, so a program reading the file never sees half a dump.
    if (!WriteFileAtomically(name, out)) {
      LogMessage("tracker warning - unable to open %s for writing\n", name.c_str());
    }
  };
}

void CTracker::DumpXML() {
  m_writer.Idle();
  XmlJob()();
}
