/*
 * Builds the tracker from its configuration and state files and holds the small services that the
 * rest of it shares. The constructor takes one snapshot of the settings, sets the timers, then
 * loads the peers, comments, tags, users, allowed torrents, ban lists and static texts in an order
 * where later steps rely on earlier ones. Peers move out of the decoded dfile into m_peersTable,
 * while the completed counts stay inside m_state and are reached through m_completed. Announces
 * for linked trackers pass through a queue guarded by a lock, and RefreshStatic reads the static
 * texts and ban lists again while the tracker runs.
 */
#include "tracker/tracker.h"

#include <malloc.h>

#include <functional>
#include <map>
#include <utility>

#include "config/config.h"
#include "config/defaults.h"
#include "tracker/state_file.h"
#include "util/file.h"
#include "util/globals.h"
#include "util/ipv6.h"
#include "util/log.h"

namespace {

// Any value other than 0 counts as on, negative ones included.
bool Flag(ConfigIntKey key) { return ConfigGetInt(key) != 0; }

// File names are appended to these directories by plain concatenation, as in ParseAllowed's
// directory + name, so "torrents" has to become "torrents/". An empty setting stays empty, because
// emptiness is what marks a directory as not configured; a slash added there would turn it into
// the file system root.
void EndWithSlash(std::string& directory) {
  if (!directory.empty() && directory.back() != '/') directory += '/';
}

// Read in a fixed order, once. Every fallback comes from the table of defaults, and matters only
// for a key that is absent, which the defaults filled in at start-up rule out.
TrackerSettings ReadSettings() {
  TrackerSettings s;
  s.allowedDir = ConfigGetString("allowed_dir");
  s.uploadDir = ConfigGetString("vorb_upload_dir");
  s.externalTorrentDir = ConfigGetString("vorb_external_torrent_dir");
  s.archiveDir = ConfigGetString("vorb_archive_dir");
  s.fileDir = ConfigGetString("vorb_file_dir");
  s.dFile = ConfigGetString("dfile");
  s.commentsFile = ConfigGetString("vorb_comments_file");
  s.tagFile = ConfigGetString("vorb_tag_file");
  s.usersFile = ConfigGetString("vorb_users_file");
  s.staticHeaderFile = ConfigGetString("vorb_static_header");
  s.staticFooterFile = ConfigGetString("vorb_static_footer");
  s.robotsTxtFile = ConfigGetString("vorb_robots_txt");
  s.dumpXmlFile = ConfigGetString("vorb_dump_xml_file");
  s.imageBarFill = ConfigGetString("image_bar_fill");
  s.imageBarTrans = ConfigGetString("image_bar_trans");
  s.forceAnnounceUrl = ConfigGetString("vorb_force_announce_url");
  s.forceAnnounceOnDownload = Flag("vorb_force_announce_on_download");
  s.parseAllowedInterval = ConfigGetInt("parse_allowed_interval");
  s.saveDFileInterval = ConfigGetInt("save_dfile_interval");
  s.downloaderTimeoutInterval = ConfigGetInt("downloader_timeout_interval");
  s.refreshStaticInterval = ConfigGetInt("vorb_refresh_static_interval");
  s.dumpXmlInterval = ConfigGetInt("vorb_dump_xml_interval");
  s.dumpXmlPeers = Flag("vorb_dump_xml_peers");
  s.mysqlRefreshAllowedInterval = ConfigGetInt("mysql_refresh_allowed_interval");
  s.mysqlRefreshStatsInterval = ConfigGetInt("mysql_refresh_stats_interval");
  s.announceInterval = ConfigGetInt("announce_interval");
  s.minRequestInterval = ConfigGetInt("min_request_interval");
  s.responseSize = ConfigGetInt("response_size");
  s.maxGive = ConfigGetInt("max_give");
  s.announceCounts = ConfigGetInt("announce_counts") != 0;
  s.ipv6 = Flag("vorb_ipv6");
  s.keepDead = Flag("keep_dead");
  s.allowScrape = Flag("vorb_allow_scrape");
  s.countUniquePeers = Flag("vorb_count_unique_peers");
  s.deleteInvalid = Flag("vorb_delete_invalid");
  s.parseOnUpload = Flag("vorb_parse_on_upload");
  s.maxTorrents = ConfigGetInt("vorb_max_torrents");
  s.showInfoHash = Flag("vorb_show_info_hash");
  s.showNames = Flag("show_names");
  s.showStats = Flag("vorb_show_stats");
  s.allowTorrentDownloads = Flag("vorb_allow_torrent_downloads");
  s.allowComments = Flag("vorb_allow_comments");
  s.showAdded = Flag("vorb_show_added");
  s.showSize = Flag("vorb_show_size");
  s.showNumFiles = Flag("vorb_show_num_files");
  s.showCompleted = Flag("vorb_show_completed");
  s.showTransferred = Flag("vorb_show_transferred");
  s.showMinLeft = Flag("vorb_show_min_left");
  s.showAverageLeft = Flag("vorb_show_average_left");
  s.showMaxLeft = Flag("vorb_show_max_left");
  s.showLeftAsProgress = Flag("vorb_show_left_as_progress");
  s.showUploader = Flag("vorb_show_uploader");
  s.allowInfoLink = Flag("vorb_allow_info_link");
  s.allowSearch = Flag("vorb_allow_search");
  s.allowSort = Flag("vorb_allow_sort");
  s.showFileComment = Flag("vorb_show_file_comment");
  s.showFileContents = Flag("vorb_show_file_contents");
  s.showShareRatios = Flag("vorb_show_share_ratios");
  s.showAverageDLRate = Flag("vorb_show_average_dl_rate");
  s.showAverageULRate = Flag("vorb_show_average_ul_rate");
  s.deleteOwnTorrents = Flag("vorb_delete_own_torrents");
  s.showGenTime = Flag("vorb_show_gen_time");
  s.mysqlOverrideDState = Flag("mysql_override_dstate");
  s.perPage = ConfigGetInt("vorb_per_page");
  s.usersPerPage = ConfigGetInt("vorb_users_per_page");
  s.maxPeersDisplay = ConfigGetInt("vorb_max_peers_display");
  // Converting to unsigned wraps a negative setting modulo 2^32, so -1 becomes 0xffffffff, with
  // every bit set.
  s.guestAccess = static_cast<uint32_t>(ConfigGetInt("vorb_guest_access"));
  s.memberAccess = static_cast<uint32_t>(ConfigGetInt("vorb_member_access"));
  s.fileExpires = ConfigGetInt("vorb_file_expires");
  s.nameLength = ConfigGetInt("vorb_name_length");
  s.commentLength = ConfigGetInt("vorb_comment_length");
  s.banMode = ConfigGetInt("kesp_ban_mode");
  s.restrictedPeerSpoofing = ConfigGetInt("kesp_restricted_peer_spoofing");
  s.banFile = ConfigGetString("kesp_ban_file");
  s.ipBanMode = ConfigGetInt("kesp_ip_ban_mode");
  s.ipBanFile = ConfigGetString("kesp_ipban_file");
  s.dontCompressTorrents = ConfigGetInt("kesp_dont_compress_torrents");
  s.restrictOverflow = ConfigGetInt("kesp_restrict_overflow");
  s.restrictOverflowLimit = ConfigGetString("kesp_restrict_overflow_limit");
  s.blockPrivateIp = ConfigGetInt("kesp_block_private_ip");
  s.ttraderSupport = ConfigGetInt("mysql_kesp_ttrader_support");
  s.favicon = ConfigGetString("favicon");
  s.blacklistCommonP2PPorts = ConfigGetInt("kesp_blacklist_common_p2p_ports");
  s.onlyLocalOverrideIp = ConfigGetInt("only_local_override_ip");
  s.rssFile = ConfigGetString("vorb_rss_file");
  s.rssOnlineDir = ConfigGetString("vorb_rss_online_dir");
  s.rssFileMode = ConfigGetInt("vorb_rss_file_mode");
  s.rssChannelTitle = ConfigGetString("vorb_rss_channel_title");
  s.rssChannelLink = ConfigGetString("vorb_rss_channel_link");
  s.rssChannelDescription = ConfigGetString("vorb_rss_channel_description");
  s.rssChannelTtl = ConfigGetInt("vorb_rss_channel_ttl");
  s.rssChannelLanguage = ConfigGetString("vorb_rss_channel_language");
  s.rssChannelImageUrl = ConfigGetString("vorb_rss_channel_image_url");
  s.rssChannelImageWidth = ConfigGetInt("vorb_rss_channel_image_width");
  s.rssChannelImageHeight = ConfigGetInt("vorb_rss_channel_image_height");
  s.rssChannelCopyright = ConfigGetString("vorb_rss_channel_copyright");
  s.rssLimit = ConfigGetInt("vorb_rss_limit");
  s.rssInterval = ConfigGetInt("vorb_rss_interval");

  EndWithSlash(s.allowedDir);
  EndWithSlash(s.uploadDir);
  EndWithSlash(s.archiveDir);
  EndWithSlash(s.fileDir);
  EndWithSlash(s.externalTorrentDir);
  return s;
}

// "vorb_tag1", "vorb_tag2", ... up to the first empty one; "name|image", split at the first "|".
std::vector<TagCategory> ReadTagCategories() {
  std::vector<TagCategory> categories;
  for (int i = 1;; ++i) {
    // The empty fallback is what ends the loop at a missing key. Numbering must therefore have no
    // gaps: with vorb_tag1 and vorb_tag3 set but not vorb_tag2, only the first category is read.
    const std::string value = ConfigGetString("vorb_tag" + std::to_string(i), "");
    if (value.empty()) break;
    // "tv|a|b.png" gives the name "tv" and the image "a|b.png"; a value without a bar is all name
    // and has no image.
    const std::size_t bar = value.find('|');
    if (bar == std::string::npos) {
      categories.push_back({value, ""});
    } else {
      categories.push_back({value.substr(0, bar), value.substr(bar + 1)});
    }
  }
  return categories;
}

// A dfile is usable only with both tables present as dictionaries; anything else would leave
// the tracker without a peers or completed table to work on.
bool UsableDFile(const CAtomDicti& state) {
  return state.GetItemAs<CAtomDicti>("peers") && state.GetItemAs<CAtomDicti>("completed");
}

// Both the database thread and m_dstateCopies take their row address size from here, which keeps
// the two in agreement.
CDatabaseThread::Limits DatabaseLimits(const TrackerSettings& settings) {
  CDatabaseThread::Limits limits;
  // The widened column holds any IPv6 text; without IPv6 a row keeps 15 bytes as it always did.
  if (settings.ipv6) limits.rowIpSize = kMaxIPv6Text;
  return limits;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// m_settings has to be declared before m_database, whose limits are computed from it.
CTracker::CTracker(CServerControl* server)
    : m_settings(ReadSettings()), m_server(server), m_database(DatabaseLimits(m_settings)) {
  m_dstateCopies.SetRowIpSize(DatabaseLimits(m_settings).rowIpSize);
  // This interval alone is multiplied by 60; the others are passed on as configured. Widening to
  // 64 bits comes before the multiplication because a 32-bit product would overflow from 35791395
  // upwards.
  m_timers.nextParseAllowed = UptimeAfter(int64_t{m_settings.parseAllowedInterval} * 60);
  m_timers.nextSaveDFile = UptimeAfter(m_settings.saveDFileInterval);
  m_timers.lastExpire = 1;
  m_timers.nextExpire = UptimeAfter(m_settings.downloaderTimeoutInterval);
  // A deadline of 0 has already passed, so the static refresh is due at the first Update instead
  // of one interval later.
  m_timers.nextRefreshStatic = 0;
  m_timers.nextDumpXml = UptimeAfter(m_settings.dumpXmlInterval);
  m_timers.nextRefreshAllowed = 0;
  m_timers.nextRefreshStats = 0;

  m_tagCategories = ReadTagCategories();
  // std::mem_fn makes callables that take the tracker as their first argument, so these table
  // entries hold no pointer to this object.
  SetPage(Page::kAnnounce, std::mem_fn(&CTracker::ServeAnnounce));
  SetPage(Page::kScrape, std::mem_fn(&CTracker::ServeScrape));

  m_uniqueIps = std::make_unique<CUniqueAddresses>();

  // Loading comes before ParseAllowed, which with keep_dead asks m_peersTable for an entry for
  // each described torrent and should find the loaded peers already there.
  LoadDFile();
  // Scrape answers from the exported statistics as the database thread last read them: the
  // first read is asked for now, so that it does not wait for the first export.
  if (m_settings.mysqlOverrideDState && m_settings.mysqlRefreshStatsInterval > 0) {
    m_database.QueueTorrentsRead();
  }

  // The load status is dropped for comments and tags: a damaged file is moved aside and logged by
  // LoadStateFile, and the tracker carries on with an empty table. Only the users file needs its
  // status, since it decides what access requests get.
  m_comments = LoadStateFile(m_settings.commentsFile).table;
  m_tags = LoadStateFile(m_settings.tagFile).table;
  LoadedStateFile users = LoadStateFile(m_settings.usersFile);
  m_users = std::move(users.table);
  // A moved-aside users file keeps the guest access in force across restarts for as long as its
  // ".bad" copy is there, so neither a restart nor deleting the last account opens the tracker.
  m_usersDamaged = users.status == StateFileStatus::kDamaged ||
                   (!m_settings.usersFile.empty() && PathExists(m_settings.usersFile + ".bad"));
  // This covers a later restart. The start that finds the damage gets kDamaged and LoadStateFile
  // logs it; the next one finds no users file and gets kAbsent with an empty table, and only the
  // ".bad" copy still shows what happened. If accounts have been made since, m_usersDamaged stays
  // set but this message is left out.
  if (m_usersDamaged && users.status != StateFileStatus::kDamaged && m_users->IsEmpty()) {
    LogMessage(
        "tracker error - %s.bad holds the accounts of a damaged users file; requests get "
        "the guest access until it is restored or removed and the tracker restarted\n",
        m_settings.usersFile.c_str());
  }
  if (m_users->IsEmpty() && !m_usersDamaged) {
    // Full access for everyone is how the first administrator gets made, so it stays; but a
    // tracker left open that way must not go unnoticed.
    LogMessage(
        "tracker warning - there are no users, so every request has full access; create the "
        "first administrator on /users.html\n");
  }

  if (m_settings.countUniquePeers) CountUniquePeers();
  // Without allowed_dir there is no scan here and no table is made; ParseTorrent returns at once
  // while m_allowed is null. With it, even an unreadable directory leaves an empty table at this
  // point, because there is no earlier one to keep.
  if (!m_settings.allowedDir.empty()) ParseAllowed(m_settings.allowedDir);

  m_clientBans = std::make_unique<CAtomList>();
  ParseClientBans();
  LogMessage("Client Banlist parse called\n");
  m_ipBans = std::make_unique<CAtomList>();
  ParseIPBans();
  LogMessage("IP Banlist parse called\n");
  // The server accepts only once the tracker is built, so the first requests already find the
  // static texts; the first Update reads them again on their timer.
  LoadStaticTexts();

  // Comes last, when the peers, comments, tags, users and any scanned torrents are in place.
  DumpRSS();
}

// Frees the tables without writing any state file, so whatever should survive must be saved before
// the tracker is destroyed. m_completed is cleared rather than freed because it points into
// m_state, which owns that dictionary.
CTracker::~CTracker() {
  m_allowed.reset();
  m_completed = nullptr;
  m_state.reset();
  m_comments.reset();
  m_tags.reset();
  m_users.reset();
  m_uniqueIps.reset();
  m_clientBans.reset();
  m_ipBans.reset();
}

// Fills m_state, m_completed and m_peersTable from the dfile. UsableDFile makes LoadStateFile
// reject a file that lacks either dictionary, so after the fallback below both lookups are certain
// to find one and can be used without a null check.
void CTracker::LoadDFile() {
  LoadedStateFile loaded = LoadStateFile(m_settings.dFile, UsableDFile);
  m_state = std::move(loaded.table);
  // The table is empty for an absent or damaged file, so both dictionaries are added to give a
  // fresh tracker the same shape as a loaded one.
  if (loaded.status != StateFileStatus::kLoaded) {
    m_state->SetItem("peers", std::make_unique<CAtomDicti>());
    m_state->SetItem("completed", std::make_unique<CAtomDicti>());
  }
  // A borrowed pointer: replacing or deleting the "completed" item, or m_state itself, leaves it
  // dangling unless it is fetched again.
  m_completed = m_state->GetItemAs<CAtomDicti>("completed");
  // Loaded peers carry announce time 0 and "connected" 0: they expire at the first expiry pass
  // unless they announce again.
  m_peersTable.Load(*m_state->GetItemAs<CAtomDicti>("peers"), m_settings.ipv6);
  m_peersTable.PublishTotals();
  // Must follow Load, which reads this dictionary. From here on the peers live only in
  // m_peersTable and m_state has no "peers" key, so encoding m_state alone would give a dfile that
  // UsableDFile rejects.
  m_state->DelItem("peers");
#if defined(__GLIBC__)
  // The decoded atoms of a large file are gone; give their pages back.
  malloc_trim(0);
#endif
}

// The enumerator's value is the index into m_pages, so the array must have a slot for each Page
// that is registered. Setting a page again replaces its handler.
void CTracker::SetPage(Page page, PageHandler handler) {
  m_pages[static_cast<std::size_t>(page)] = std::move(handler);
}

void CTracker::SetUploadPost(UploadHandler handler) { m_uploadPost = std::move(handler); }

// Appends under the lock, so announces are taken in the order they were queued.
void CTracker::QueueLinkAnnounce(AnnounceRecord record) {
  const std::scoped_lock lock(m_linkQueueLock);
  m_linkQueue.push_back(std::move(record));
}

// Hands over everything queued so far and leaves the queue empty, so each record is taken once.
// Swapping with an empty vector keeps the lock for a moment only, and threads that queue announces
// need not wait while the caller works through the batch.
std::vector<AnnounceRecord> CTracker::TakeLinkAnnounces() {
  std::vector<AnnounceRecord> taken;
  {
    const std::scoped_lock lock(m_linkQueueLock);
    taken.swap(m_linkQueue);
  }
  return taken;
}

// With no categories configured every name is accepted, the empty one included. Otherwise the
// match is exact and case-sensitive: a category "Movies|m.png" accepts "Movies" but not "movies".
bool CTracker::IsValidTag(std::string_view name) const {
  if (m_tagCategories.empty()) return true;
  for (const TagCategory& category : m_tagCategories) {
    if (category.name == name) return true;
  }
  return false;
}

// A text whose file name is empty is left as it is. The names come from the settings snapshot, so
// a later call picks up changed file contents but not a changed path.
void CTracker::LoadStaticTexts() {
  if (!m_settings.staticHeaderFile.empty()) m_staticHeader = FileRead(m_settings.staticHeaderFile);
  if (!m_settings.staticFooterFile.empty()) m_staticFooter = FileRead(m_settings.staticFooterFile);
  if (!m_settings.robotsTxtFile.empty()) m_robots = FileRead(m_settings.robotsTxtFile);
  if (!m_settings.favicon.empty()) m_faviconData = FileRead(m_settings.favicon);
}

// Repeats the constructor's reads of the static texts, the favicon and both ban lists, so edits to
// those files are read without a restart.
void CTracker::RefreshStatic() {
  if (gbDebug) LogMessage("tracker - refreshing static header, static footer, and robots.txt\n");
  LoadStaticTexts();
  ParseClientBans();
  ParseIPBans();
}

// Looks up the extension with its leading dot and in lower case: ".jpg" gives "image/jpeg", while
// "jpg" and ".JPG" give an empty view, which callers must handle as unknown. The returned view
// points into the static map, which is never changed and lasts until the program exits, so it may
// be kept. std::less<> lets find compare the string_view directly instead of building a
// std::string for each lookup.
std::string_view MimeType(std::string_view extension) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".hqx", "application/mac-binhex40"},
      {".exe", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {".gtar", "application/x-gtar"},
      {".gz", "application/x-gzip"},
      {".js", "application/x-javascript"},
      {".swf", "application/x-shockwave-flash"},
      {".sit", "application/x-stuffit"},
      {".tar", "application/x-tar"},
      {".zip", "application/zip"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".png", "image/png"},
      {".tiff", "image/tiff"},
      {".tif", "image/tiff"},
      {".css", "text/css"},
      {".html", "text/html"},
      {".htm", "text/html"},
      {".txt", "text/plain"},
      {".rtf", "text/rtf"},
      {".xml", "application/xml"},
      {".rss", "application/rss+xml"},
      {".torrent", "application/x-bittorrent"},
  };
  const auto it = kTypes.find(extension);
  return it == kTypes.end() ? std::string_view() : std::string_view(it->second);
}
