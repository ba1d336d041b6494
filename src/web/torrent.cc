// "/torrent.html" and "/torrents/<name>.torrent": a registered torrent's file, optionally with
// its announce URL replaced on the way out.
#include <ctime>
#include <optional>

#include "bencode/bencode.h"
#include "tracker/tracker.h"
#include "util/file.h"
#include "util/text.h"
#include "web/frame.h"
#include "web/pages.h"

namespace {

constexpr std::string_view kTorrentsPrefix = "/torrents/";

void ServeTorrent(CTracker& tracker, const HttpRequest& request, HttpResponse& response,
                  const UserInfo& user) {
  const TrackerSettings& settings = tracker.m_settings;
  if (!tracker.m_allowed || !settings.allowTorrentDownloads || !(user.access & ACCESS_DL)) {
    RefusePage(response, "403 Forbidden");
    return;
  }
  const std::string hash = HexToHash(Param(request, "info_hash"));
  const auto* entry = hash.empty() ? nullptr : tracker.m_allowed->GetItemAs<CAtomList>(hash);
  if (!entry || entry->GetValuePtr().size() != 6 || !entry->GetValuePtr()[0]) {
    RefusePage(response, "404 Not Found");
    return;
  }
  const std::string fileName = entry->GetValuePtr()[0]->ToString();
  // An entry from the database names no file; the bare directory is no regular file either.
  std::optional<RegularFile> file =
      fileName.empty() ? std::nullopt : ReadRegularFile(settings.allowedDir + fileName);
  if (!file) {
    RefusePage(response, "404 Not Found");
    return;
  }

  response.status = "200 OK";
  // The name from the path is kept as sent (still URL-encoded); only the bytes that could end
  // the quoted string, the header or the header block are escaped, in either name.
  const std::string downloadName = HeaderValueEscape(
      request.path.starts_with(kTorrentsPrefix) ? request.path.substr(kTorrentsPrefix.size())
                                                : fileName);
  response.headers.emplace("Content-Type",
                           "application/x-bittorrent; name=\"" + downloadName + "\"");
  response.headers.emplace("Content-Disposition", "attachment; filename=\"" + downloadName + "\"");
  response.headers.emplace("Expires", ExpiresText(static_cast<int64_t>(std::time(nullptr)) +
                                                  static_cast<int64_t>(settings.fileExpires) * 60));
  if (settings.dontCompressTorrents == 1) response.compress = false;

  if (!settings.forceAnnounceUrl.empty() && settings.forceAnnounceOnDownload) {
    std::unique_ptr<CAtom> torrent = Decode(file->bytes);
    if (auto* dictionary = AtomAs<CAtomDicti>(torrent.get())) {
      dictionary->SetItem("announce", std::make_unique<CAtomString>(settings.forceAnnounceUrl));
      response.body = Encode(dictionary);
    }
    return;
  }
  response.body = std::move(file->bytes);
}

}  // namespace

void InstallTorrentPage(CTracker& tracker) { tracker.SetPage(Page::kTorrent, ServeTorrent); }
