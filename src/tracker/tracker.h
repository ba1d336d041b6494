// CTracker: the tracker itself. One object, created by the server's factory and deleted with the
// server, that holds every piece of tracker state (peers, completion counts, allowed torrents,
// tags, comments, users, ban lists, static texts, timers) and the settings read once at
// construction. Every request the server completes is routed through HandleGet or HandlePost;
// Update runs at the end of every server pass.
//
// Tables are atoms: dictionaries keyed by byte strings (an info hash is always its 20 raw
// bytes), owned here. Code that reads them tests every atom's type with As<T>() and treats a
// wrong type like a missing entry. The peers are the exception: they live in the typed peers
// table (peers_table.h), read through its iteration and changed through its operations. The
// page handlers read and change the settings, tables and texts directly, so they are public.
//
// Threads: everything here runs on the main thread and takes no lock, except QueueLinkAnnounce,
// which any thread may call; the link announce queue is the only member shared between threads.
// Every database statement runs on the database thread (m_database); the main thread queues
// them and installs what they read at the start of each Update.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bencode/atom.h"
#include "http/handler.h"
#include "http/request.h"
#include "http/user.h"
#include "tracker/background_writer.h"
#include "tracker/database_thread.h"
#include "tracker/dstate_copies.h"
#include "tracker/link_status.h"
#include "tracker/peers_table.h"
#include "tracker/rss.h"

class CServerControl;
class CTracker;

// One announce: the unit of ApplyAnnounce and of the link announce queue. A plain value.
struct AnnounceRecord {
  std::string info_hash;
  std::string ip;     // the peer's effective address, dotted text
  std::string event;  // "started", "completed", "stopped" or empty
  int32_t port = 0;
  int64_t uploaded = 0;
  int64_t downloaded = 0;
  int64_t left = 0;
  std::string peer_id;
};

// The settings, named after their configuration keys, read once in this order. The constructor
// fills every member from the configuration store; the defaults live in config/defaults.h only.
struct TrackerSettings {
  std::string allowedDir;  // directories end in "/" once read (or are empty)
  std::string uploadDir;
  std::string externalTorrentDir;  // a URL prefix ending in "/" (or empty)
  std::string archiveDir;
  std::string fileDir;
  std::string dFile;
  std::string commentsFile;
  std::string tagFile;
  std::string usersFile;
  std::string staticHeaderFile;
  std::string staticFooterFile;
  std::string robotsTxtFile;
  std::string dumpXmlFile;
  std::string imageBarFill;
  std::string imageBarTrans;
  std::string forceAnnounceUrl;
  bool forceAnnounceOnDownload{};
  int32_t parseAllowedInterval{};  // minutes
  int32_t saveDFileInterval{};
  int32_t downloaderTimeoutInterval{};
  int32_t refreshStaticInterval{};  // minutes
  int32_t dumpXmlInterval{};
  bool dumpXmlPeers{};
  int32_t mysqlRefreshAllowedInterval{};
  int32_t mysqlRefreshStatsInterval{};
  int32_t announceInterval{};
  int32_t minRequestInterval{};
  int32_t responseSize{};
  int32_t maxGive{};
  bool announceCounts{};  // swarm counts in announce answers (UDP answers always carry them)
  bool ipv6{};            // vorb_ipv6: IPv6 peers kept, handed out and accepted in parameters
  bool keepDead{};
  bool allowScrape{};
  bool countUniquePeers{};
  bool deleteInvalid{};
  bool parseOnUpload{};
  int32_t maxTorrents{};
  bool showInfoHash{};
  bool showNames{};
  bool showStats{};
  bool allowTorrentDownloads{};
  bool allowComments{};
  bool showAdded{};
  bool showSize{};
  bool showNumFiles{};
  bool showCompleted{};
  bool showTransferred{};
  bool showMinLeft{};
  bool showAverageLeft{};
  bool showMaxLeft{};
  bool showLeftAsProgress{};
  bool showUploader{};
  bool allowInfoLink{};
  bool allowSearch{};
  bool allowSort{};
  bool showFileComment{};
  bool showFileContents{};
  bool showShareRatios{};
  bool showAverageDLRate{};
  bool showAverageULRate{};
  bool deleteOwnTorrents{};
  bool showGenTime{};
  bool mysqlOverrideDState{};
  int32_t perPage{};
  int32_t usersPerPage{};
  int32_t maxPeersDisplay{};
  uint32_t guestAccess{};
  uint32_t memberAccess{};
  int32_t fileExpires{};  // minutes
  int32_t nameLength{};
  int32_t commentLength{};
  int32_t banMode{};
  int32_t restrictedPeerSpoofing{};
  std::string banFile;
  int32_t ipBanMode{};
  std::string ipBanFile;
  int32_t dontCompressTorrents{};
  int32_t restrictOverflow{};
  std::string restrictOverflowLimit;  // decimal text
  int32_t blockPrivateIp{};
  int32_t ttraderSupport{};
  std::string favicon;
  int32_t blacklistCommonP2PPorts{};
  int32_t onlyLocalOverrideIp{};
  std::string rssFile;
  std::string rssOnlineDir;
  int32_t rssFileMode{};
  std::string rssChannelTitle;
  std::string rssChannelLink;
  std::string rssChannelDescription;
  int32_t rssChannelTtl{};
  std::string rssChannelLanguage;
  std::string rssChannelImageUrl;
  int32_t rssChannelImageWidth{};
  int32_t rssChannelImageHeight{};
  std::string rssChannelCopyright;
  int32_t rssLimit{};
  int32_t rssInterval{};  // minutes
};

// Uptime seconds; a task runs in the first Update whose clock is strictly past its timer.
struct TrackerTimers {
  uint32_t nextParseAllowed = 0;
  uint32_t nextSaveDFile = 0;
  uint32_t lastExpire = 1;
  uint32_t nextExpire = 0;
  uint32_t nextRefreshStatic = 0;
  uint32_t nextDumpXml = 0;
  uint32_t nextRefreshAllowed = 0;
  uint32_t nextRefreshStats = 0;
  uint32_t nextDumpRss = 0;
};

// GetUptime() + seconds, held at the clock's ends instead of wrapping: a huge interval must mean
// "not for a long time", never "at once". Every timer is set through it.
uint32_t UptimeAfter(int64_t seconds);

// A tag category of the index, upload and RSS pages: "vorb_tagN = name|image".
struct TagCategory {
  std::string name;
  std::string image;
};

// The pages and tracker answers that the routing dispatches to. Their handlers live in the
// libraries that build them and are plugged in with SetPage; a page without a handler answers
// "404 Not Found", so routing never changes when a page arrives.
enum class Page {
  kIndex,
  kAnnounce,
  kScrape,
  kStats,
  kTorrent,  // "/torrent.html" and "/torrents/<name>.torrent"
  kLogin,
  kSignup,
  kUpload,
  kInfo,
  kAdmin,
  kUsers,
  kComments,
  kCount
};

using PageHandler =
    std::function<void(CTracker&, const HttpRequest&, HttpResponse&, const UserInfo&)>;
// form is the decoded multipart form, never null here.
using UploadHandler = std::function<void(CTracker&, const HttpRequest&, HttpResponse&,
                                         const CAtom& form, const UserInfo&)>;

class CTracker final : public CRequestHandler {
 public:
  // Reads the settings and the tag categories, loads the dfile, comments, tag and users files,
  // reads the allowed list and the ban lists and writes the RSS feeds. Never fails: a missing
  // file gives an empty table; a file that exists but does not decode is moved aside to
  // name + ".bad" (logged with how to recover) before its table starts empty, so that no later
  // save destroys it. server (borrowed, may be null) gets the non-blocking passes of long scans
  // and answers the admin panel.
  explicit CTracker(CServerControl* server);
  // Frees every table. Writes nothing: the files hold what the last save wrote.
  ~CTracker() override;
  CTracker(const CTracker&) = delete;
  CTracker& operator=(const CTracker&) = delete;

  // CRequestHandler.
  UserInfo CheckUser(const std::string& login, const std::string& md5) override;
  void HandleGet(const HttpRequest& request, HttpResponse& response, const UserInfo& user) override;
  void HandlePost(const HttpRequest& request, HttpResponse& response, const CAtom* form,
                  const UserInfo& user) override;
  void Update() override;

  void SetPage(Page page, PageHandler handler);
  void SetUploadPost(UploadHandler handler);

  // The three small answers that belong to no page.
  void ServeRobots(const HttpRequest& request, HttpResponse& response, const UserInfo& user);
  void ServeFavicon(const HttpRequest& request, HttpResponse& response, const UserInfo& user);
  void ServeFile(const HttpRequest& request, HttpResponse& response, const UserInfo& user);

  // Any thread. Appends under the link queue lock.
  void QueueLinkAnnounce(AnnounceRecord record);
  // Main thread: the queued records in arrival order, leaving the queue empty. The lock is held
  // for the swap alone, so link threads never wait for announces to be applied.
  std::vector<AnnounceRecord> TakeLinkAnnounces();

  // True when there are no tag categories or name is one of them, byte for byte.
  bool IsValidTag(std::string_view name) const;

  // Users (users.cc). AddUser and DeleteUser save the users file; callers validate first.
  void AddUser(const std::string& login, const std::string& password, uint32_t access,
               const std::string& email);
  void DeleteUser(const std::string& login);
  // The user administration's edit of an existing record: a new digest when password is given
  // (the record keeps its digest otherwise), then the e-mail and the access bits; saves. False,
  // changing nothing, when login has no record.
  bool EditUser(const std::string& login, const std::optional<std::string>& password,
                const std::string& email, uint32_t access);
  void SaveUsers();
  // True when the users file was damaged at start (or its ".bad" copy was still there): while
  // the table is empty, requests then get the guest access, not every bit, until the operator
  // restores or removes the copy and restarts.
  bool UsersDamaged() const { return m_usersDamaged; }

  // Comments (comments.cc): info hash -> a list of comment records, oldest first. A thread comes
  // into being with its first comment, never by being viewed. Each change saves the comments
  // file; SaveComments does nothing when no file is named.
  void SaveComments();
  // Appends a comment record ("ip", "name" only when name is non-empty, "comment", "time" now)
  // to hash's thread, creating the thread when absent. False, changing nothing, when hash's entry
  // is not a list.
  bool AddComment(const std::string& hash, const std::string& ip, const std::string& name,
                  const std::string& text);
  // Removes the comment at index (0-based, counting every item of the thread). False, changing
  // nothing, when the thread or the item does not exist.
  bool DeleteComment(const std::string& hash, std::size_t index);
  // Removes hash's whole thread, present or not.
  void DeleteComments(const std::string& hash);

  // The static texts and ban lists, reloaded on their timer.
  void RefreshStatic();
  // The four static texts alone; also read once by the constructor.
  void LoadStaticTexts();
  // Rereads the ban lists, the static texts and the allowed directory now (reload.cc), and logs
  // and returns what that changed ("client bans 3 (+1 -0), ip bans ...").
  std::string Reload();

  // Operations built out by the announce, scrape, torrent, ban, feed and database code.
  void ParseAllowed(const std::string& directory);
  // One torrent file (a full name) into the existing allowed table, replacing the entry of its
  // info hash; does nothing while there is no allowed table. Invalid files are reported and
  // removed like those of ParseAllowed.
  void ParseTorrent(const std::string& path);
  // Replaces the allowed table by the rows of the database table "allowed" and sets the next
  // refresh time. For Update, when no allowed directory is configured.
  void RefreshAllowedFromDatabase();
  void ParseClientBans();
  void ParseIPBans();
  void CountUniquePeers();
  void AddUniquePeer(const std::string& ip);
  void RemoveUniquePeer(const std::string& ip);
  void ApplyAnnounce(const AnnounceRecord& record);
  // The RSS feeds (rss.cc) of vorb_rss_file_mode: the feed of all torrents, one per tag
  // category, or both, each written whole through the crash-safe writer, now, after any write
  // the writer thread has in hand; then the next run is scheduled. Nothing (and no timer
  // change) without vorb_rss_file. Called by the constructor and the admin panel; Update
  // gathers the feeds in slices instead (kRssSlice) and has the writer thread write them.
  void DumpRSS();
  // One feed now: tag empty for all torrents, else that tag's (compared byte for byte), written
  // to the file TagFeedPath names.
  void DumpRSSFeed(const std::string& tag);
  // A run of the feeds of vorb_rss_file_mode with nothing gathered yet (logging, with the debug
  // flag, each feed it holds); null when there is nothing to write.
  std::unique_ptr<RssRun> StartRssRun() const;
  // Gathers the newest items of the run's feeds from at most budget torrents of the peers table
  // after the last one gathered; true once the table's end is reached.
  bool GatherRss(RssRun& run, std::size_t budget) const;

  // State files and the periodic tasks (periodic.cc). Both saves go through the crash-safe
  // writer; a failed save leaves the tables as they are and the next save tries again.
  // Writes the dfile now, after any write the writer thread has in hand.
  void SaveDFile();
  // The bytes SaveDFile writes: the state dictionary with the peers table as its "peers".
  std::string EncodeState() const;
  // The dfile or the XML dump as a job for the writer thread: the tables are copied now, encoded
  // and written by the job. The periodic work copies the peers in slices over several passes
  // instead (kSnapshotSlice), so that no pass holds the main thread for long.
  std::function<void()> DFileJob() const;
  std::function<void()> XmlJob() const;
  std::function<void()> DFileJob(std::shared_ptr<CPeersSnapshot> peers) const;
  std::function<void()> XmlJob(std::shared_ptr<CPeersSnapshot> peers,
                               std::shared_ptr<std::vector<std::string>> heads) const;
  // The opening of the XML element of every torrent in the snapshot from the given one on, up to
  // its peer counts, from the other tables as they are now.
  void AppendXmlHeads(const CPeersSnapshot& peers, std::size_t from,
                      std::vector<std::string>& heads) const;
  // Waits until the writer thread has written what it was given.
  void WaitForWriter() { m_writer.Idle(); }
  void SaveTags();
  // Sets "tag", and "name", "uploader" and "infolink" each only when non-empty, on the entry of
  // hash (created when absent); always saves the tag file.
  void AddTag(const std::string& hash, const std::string& tag, const std::string& name,
              const std::string& uploader, const std::string& infolink);
  void DeleteTag(const std::string& hash);
  // Takes a torrent off the tracker, for the index page's and the login page's deletions: its
  // file is moved to vorb_archive_dir (or deleted when that is empty) when its allowed entry
  // names one (entries from the database name none), then the allowed entry, the peers (and
  // their unique-address counts) and the tag record go, and the tag file is saved. The
  // completed count, the comments and the announce times stay. Callers check the rights and
  // that there is an allowed table.
  void RemoveTorrent(const std::string& hash);
  // Drops the peers that have not announced since the previous pass (in the database with
  // mysql_override_dstate) and the hand-out lists no announce asked for since then: the whole
  // pass at once. Update runs it in slices (StartExpiry, then ContinueExpiry on each pass).
  void ExpireDownloaders();
  void StartExpiry();
  // True when the pass is over (or none runs).
  bool ContinueExpiry(std::size_t budget);
  // Writes the XML snapshot of the torrents (and peers) to vorb_dump_xml_file (xml_dump.cc),
  // now, after any write the writer thread has in hand.
  void DumpXML();
  // Exports the per-torrent counts to the database table "torrents" (database.cc): the counts
  // are taken here and written by the database thread.
  void RefreshStats();
  // Installs what the database thread has read since the last call: the allowed table, the
  // exported statistics that scrape answers from, the read copies of "dstate" (database.cc).
  void InstallDatabaseResults();
  // Waits until the database thread has run everything queued, then installs its results.
  void WaitForDatabase();
  CDatabaseThread& Database() { return m_database; }

  // The tracker protocol's two answers (announce.cc, scrape.cc), wired to Page::kAnnounce and
  // Page::kScrape by the constructor. user is not used: announcing and scraping need no account.
  void ServeAnnounce(const HttpRequest& request, HttpResponse& response, const UserInfo& user);
  void ServeScrape(const HttpRequest& request, HttpResponse& response, const UserInfo& user);
  // Bans. raw false: text is URL-escaped before it is compared (peer ids). An empty text, or an
  // empty list, is never banned.
  bool IsClientBanned(const std::string& text, bool raw) const;
  bool IsIPBanned(const std::string& ip) const;

  CServerControl* Server() const { return m_server; }

  const TrackerSettings m_settings;
  std::vector<TagCategory> m_tagCategories;
  TrackerTimers m_timers;

  // The state dictionary holds "completed" and whatever else a loaded dfile had besides "peers";
  // m_completed borrows that value. The peers live in m_peersTable, which SaveDFile writes in
  // the state dictionary's place for "peers".
  std::unique_ptr<CAtomDicti> m_state;
  CAtomDicti* m_completed = nullptr;  // info hash -> CAtomLong
  CPeersTable m_peersTable;           // info hash -> the torrent's peers and hand-out list
  std::unique_ptr<CUniqueAddresses> m_uniqueIps;  // IP text -> number of records
  std::unique_ptr<CAtomDicti> m_allowed;          // null while any torrent may be announced
  std::unique_ptr<CAtomDicti> m_tags;
  std::unique_ptr<CAtomDicti> m_comments;
  std::unique_ptr<CAtomDicti> m_users;  // login -> record
  std::unique_ptr<CAtomList> m_clientBans;
  std::unique_ptr<CAtomList> m_ipBans;
  // The link hand-off point: when set, every accepted announce is passed to it as its encoded
  // announce dictionary (a link message of type 7). Empty on a tracker without a link. Set once
  // by the program start on the main thread before the first request is served, and cleared
  // there at shutdown; never from a link thread, which would race with the announces.
  std::function<void(const std::string& message)> m_linkAnnounce;
  // The admin panel's view of the link and its reset (link_status.h); borrowed, null without a
  // link. Installed and removed by the program start on the main thread, like m_linkAnnounce.
  CLinkStatus* m_linkStatus = nullptr;

  // The last full scrape answer (without an info hash), shared by every connection sending it,
  // and when it goes stale (steady clock, milliseconds). A snapshot like any scrape, kept a
  // little while so that a crowd asking for it costs one build.
  std::shared_ptr<const CSharedBody> m_fullScrape;
  int64_t m_fullScrapeUntilMs = 0;

  // With mysql_override_dstate: the per-torrent read copies of "dstate" that answers draw their
  // peers from, and the last read of the exported statistics, which scrape answers from (null
  // until the first read arrives).
  CDStateCopies m_dstateCopies;
  std::shared_ptr<const ExportedTable> m_databaseTorrents;

  std::string m_staticHeader;
  std::string m_staticFooter;
  std::string m_robots;
  std::string m_faviconData;

 private:
  // The statistics export's rows from the peers and completed tables; none when nothing is
  // tracked.
  std::vector<StatsRow> StatsRowsFromMemory() const;
  void Dispatch(Page page, const HttpRequest& request, HttpResponse& response,
                const UserInfo& user);
  void LoadDFile();

  // A dfile or XML dump whose peers are being copied, a slice per pass.
  struct SnapshotInProgress {
    CPeersSnapshot peers;
    std::optional<std::string> cursor;
    std::vector<std::string> heads;  // the XML dump's torrent elements, as far as copied
  };
  std::unique_ptr<SnapshotInProgress> m_dfileSnapshot;
  std::unique_ptr<SnapshotInProgress> m_xmlSnapshot;
  // The feeds being gathered, a slice per pass; handed to the writer once complete.
  std::unique_ptr<RssRun> m_rssRun;
  // The expiry pass under way: its cut-off (the previous pass's time) and how far it got.
  struct ExpiryInProgress {
    uint32_t before = 0;
    std::optional<std::string> cursor;
    std::size_t removed = 0;  // peers and torrents
  };
  std::optional<ExpiryInProgress> m_expiry;

  CServerControl* const m_server;
  bool m_usersDamaged = false;
  uint32_t m_linkStateRead = UINT32_MAX;  // the uptime second the link state was last published
  // Set while ParseAllowed runs: its server passes may reach Update, which must not start a
  // second scan over the table under construction.
  bool m_parsingAllowed = false;
  std::array<PageHandler, static_cast<std::size_t>(Page::kCount)> m_pages;
  UploadHandler m_uploadPost;

  std::mutex m_linkQueueLock;
  std::vector<AnnounceRecord> m_linkQueue;  // guarded by m_linkQueueLock
  // Writes the dfile, the XML dump and the RSS feeds from snapshots, off the main thread
  // (periodic.cc).
  CBackgroundWriter m_writer;
  // Runs every database statement, off the main thread. Declared last, so that it is destroyed
  // first: the writes still queued are made before anything else goes.
  CDatabaseThread m_database;
};

// Content type of a file extension (dot included, compared byte for byte); empty when unknown.
std::string_view MimeType(std::string_view extension);

// "Tue Mar  5 14:07:09 2024 GMT": the asctime layout in UTC, as "Expires" headers carry it.
std::string ExpiresText(int64_t unixSeconds);
