// The XML snapshot of the torrents (and their peers) for outside programs. Output only: never
// read back. Texts are the tracker's own bytes; the declaration merely names the charset.
#include <cstdint>
#include <optional>
#include <string>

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

void AppendPeers(std::string& out, const CSwarm& swarm) {
  if (swarm.IsEmpty()) {
    out += "<peers />\n";
    return;
  }
  out += "<peers>\n";
  swarm.ForEachPeer([&](const PeerView& peer) {
    if (!peer.IsRecord()) return;
    out += "<peer id=\"" + HashToHex(peer.PeerId()) + "\"";
    if (const std::optional<std::string> ip = peer.Ip()) Attribute(out, "ip", HtmlEscape(*ip));
    if (const auto uploaded = peer.Text(PeerField::kUploaded)) {
      Attribute(out, "uploaded", *uploaded);
    }
    if (const auto downloaded = peer.Text(PeerField::kDownloaded)) {
      Attribute(out, "downloaded", *downloaded);
    }
    if (const auto left = peer.Long(PeerField::kLeft))
      Attribute(out, "left", std::to_string(*left));
    if (const auto connected = peer.Long(PeerField::kConnected)) {
      Attribute(out, "connected", std::to_string(static_cast<int64_t>(GetUptime()) - *connected));
    }
    out += " />\n";
  });
  out += "</peers>\n";
}

}  // namespace

void CTracker::DumpXML() {
  std::string out = "<?xml version=\"1.0\" encoding=\"" + gstrCharSet + "\"?>\n";
  out += "<torrents>\n";
  for (const auto& [hash, swarm] : m_peersTable.torrents()) {
    out += "<torrent hash=\"" + HashToHex(hash) + "\"";

    if (m_allowed) {
      const auto* entry = m_allowed->GetItemAs<CAtomList>(hash);
      if (entry && entry->GetValuePtr().size() == 6) {
        const CAtomList::Items& items = entry->GetValuePtr();
        Attribute(out, "filename", HtmlEscape(Text(items[0])));
        Attribute(out, "name", HtmlEscape(Text(items[1])));
        Attribute(out, "added", Text(items[2]));
        Attribute(out, "size", Text(items[3]));
        Attribute(out, "files", Text(items[4]));
      }
    }

    const auto* completed = m_completed->GetItemAs<CAtomLong>(hash);
    Attribute(out, "completed",
              std::to_string(completed ? static_cast<int32_t>(completed->GetValue()) : 0));

    if (const auto* tag = m_tags->GetItemAs<CAtomDicti>(hash)) {
      if (const CAtom* t = tag->GetItem("tag")) Attribute(out, "tag", HtmlEscape(t->ToString()));
      if (const CAtom* name = tag->GetItem("name")) {
        Attribute(out, "uploadname", HtmlEscape(name->ToString()));
      }
      if (const CAtom* uploader = tag->GetItem("uploader")) {
        Attribute(out, "uploader", HtmlEscape(uploader->ToString()));
      }
    }

    // A peer record without an integer "left" counts as neither.
    const SwarmCounts counts = swarm.Counts();
    Attribute(out, "leecher", std::to_string(counts.leechers));
    Attribute(out, "seeder", std::to_string(counts.seeders));
    out += ">\n";

    if (!m_settings.dumpXmlPeers) {
      out += "<peers />\n";
    } else if (!swarm.IsForeign()) {
      AppendPeers(out, swarm);
    }
    out += "</torrent>\n";
  }
  out += "</torrents>\n";

  // Replaced whole, so a program reading the file never sees half a dump.
  if (!WriteFileAtomically(m_settings.dumpXmlFile, out)) {
    LogMessage("tracker warning - unable to open %s for writing\n", m_settings.dumpXmlFile.c_str());
  }
}
