// The XML snapshot of the torrents (and their peers) for outside programs. Output only: never
// read back. Texts are the tracker's own bytes; the declaration merely names the charset.
#include <cstdint>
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

void AppendPeers(std::string& out, const CAtomDicti& peers) {
  if (peers.IsEmpty()) {
    out += "<peers />\n";
    return;
  }
  out += "<peers>\n";
  for (const auto& [peerId, value] : peers.GetValuePtr()) {
    const auto* peer = AtomAs<CAtomDicti>(value.get());
    if (!peer) continue;
    out += "<peer id=\"" + HashToHex(peerId) + "\"";
    if (const CAtom* ip = peer->GetItem("ip")) Attribute(out, "ip", HtmlEscape(ip->ToString()));
    if (const CAtom* uploaded = peer->GetItem("uploaded")) {
      Attribute(out, "uploaded", uploaded->ToString());
    }
    if (const CAtom* downloaded = peer->GetItem("downloaded")) {
      Attribute(out, "downloaded", downloaded->ToString());
    }
    if (const auto* left = peer->GetItemAs<CAtomLong>("left")) {
      Attribute(out, "left", left->ToString());
    }
    if (const auto* connected = peer->GetItemAs<CAtomLong>("connected")) {
      Attribute(out, "connected",
                std::to_string(static_cast<int64_t>(GetUptime()) - connected->GetValue()));
    }
    out += " />\n";
  }
  out += "</peers>\n";
}

}  // namespace

void CTracker::DumpXML() {
  std::string out = "<?xml version=\"1.0\" encoding=\"" + gstrCharSet + "\"?>\n";
  out += "<torrents>\n";
  for (const auto& [hash, torrent] : m_peers->GetValuePtr()) {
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
    const auto* peers = AtomAs<CAtomDicti>(torrent.get());
    int64_t leechers = 0;
    int64_t seeders = 0;
    if (peers) {
      for (const auto& [peerId, value] : peers->GetValuePtr()) {
        const auto* peer = AtomAs<CAtomDicti>(value.get());
        const auto* left = peer ? peer->GetItemAs<CAtomLong>("left") : nullptr;
        if (!left) continue;
        ++(left->GetValue() == 0 ? seeders : leechers);
      }
    }
    Attribute(out, "leecher", std::to_string(leechers));
    Attribute(out, "seeder", std::to_string(seeders));
    out += ">\n";

    if (!m_settings.dumpXmlPeers) {
      out += "<peers />\n";
    } else if (peers) {
      AppendPeers(out, *peers);
    }
    out += "</torrent>\n";
  }
  out += "</torrents>\n";

  // Replaced whole, so a program reading the file never sees half a dump.
  if (!WriteFileAtomically(m_settings.dumpXmlFile, out)) {
    LogMessage("tracker warning - unable to open %s for writing\n", m_settings.dumpXmlFile.c_str());
  }
}
