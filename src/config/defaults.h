// The one table of configuration keys. For every key the program knows it holds the default that
// ConfigSetDefaults writes where the file has no usable value, and the fallback that a reader
// gets when the key is absent, so that each is written here and nowhere else.
//
// Readers name a key with the one-argument ConfigGetInt("key") and ConfigGetString("key"): the
// key is looked up in this table while compiling, so a key that is not in it, or that is read as
// the wrong type, does not build. The two-argument forms of config.h stay for keys outside the
// table (the numbered "vorb_tagN" list).
//
// The table is constant; the functions read the configuration store under its lock and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

enum class ConfigType { kInt, kString };

// When ConfigSetDefaults writes a key's default. A value that passes is left exactly as written.
enum class ConfigFill {
  kUnlessNegative,  // missing or negative: 0 means something (off, unlimited, none)
  kUnlessPositive,  // missing or below 1: counts, sizes, ports and intervals that must be positive
  kUnlessEmpty,     // missing or empty; for an empty default this only adds the key to the file
  kMigrated,        // missing (or negative) is filled from an older key (defaults.cc)
  kNever,  // read but never written: appears in the file only when an administrator adds it
};

struct ConfigKey {
  std::string_view key;
  ConfigType type;
  ConfigFill fill;
  int32_t intDefault = 0;
  std::string_view stringDefault;
  // What a reader gets for an absent key. The same as the default, except where the table says
  // why not; once ConfigSetDefaults has run, no key of the table is absent.
  int32_t intFallback = 0;
  std::string_view stringFallback;
};

namespace config_table {

constexpr ConfigKey Int(std::string_view key, ConfigFill fill, int32_t value) {
  return {key, ConfigType::kInt, fill, value, {}, value, {}};
}
constexpr ConfigKey Int(std::string_view key, ConfigFill fill, int32_t value, int32_t fallback) {
  return {key, ConfigType::kInt, fill, value, {}, fallback, {}};
}
constexpr ConfigKey String(std::string_view key, std::string_view value) {
  return {key, ConfigType::kString, ConfigFill::kUnlessEmpty, 0, value, 0, value};
}
constexpr ConfigKey String(std::string_view key, ConfigFill fill, std::string_view value,
                           std::string_view fallback) {
  return {key, ConfigType::kString, fill, 0, value, 0, fallback};
}

constexpr ConfigFill kNegative = ConfigFill::kUnlessNegative;
constexpr ConfigFill kPositive = ConfigFill::kUnlessPositive;
constexpr ConfigFill kMigrated = ConfigFill::kMigrated;
constexpr ConfigFill kNever = ConfigFill::kNever;

// In the order ConfigSetDefaults visits them (the written file is sorted by key, so the order
// changes nothing but the place where the three migrations run).
// clang-format off
inline constexpr ConfigKey kConfigKeys[] = {
    // Program host and HTTP server.
    // The host's documented fallback for an absent key, which only a store never completed with
    // defaults lacks; the written default is off.
    Int("vorb_debug", kNegative, 0, 1),
    Int("vorb_max_conns", kPositive, 64),
    String("vorb_style_sheet", ""),
    String("vorb_charset", "iso-8859-1"),
    String("vorb_realm", "VORB"),
    String("vorb_error_log_dir", ""),
    String("vorb_error_log_file_pattern", "%Y-%m-%de.log"),
    String("vorb_access_log_dir", ""),
    String("vorb_access_log_file_pattern", "%Y-%m-%d.log"),
    Int("vorb_flush_interval", kPositive, 100),
    Int("socket_timeout", kPositive, 15),
    Int("vorb_compression_level", kNegative, 6),
    String("bind", ""),
    Int("port", kPositive, 6969),
    // The UDP tracker protocol on this port of the same bind address; 0 keeps it off.
    Int("udp_port", kNegative, 0),
    // 1: IPv6 as well. The HTTP and UDP listeners take IPv6 and IPv4 clients on one socket
    // (unless bind names an IPv4 address), IPv6 peers are kept and handed out ("peers6"), and
    // announces may carry the other family's address (BEP 7's "ipv4" and "ipv6" parameters).
    Int("vorb_ipv6", kNegative, 0),
    Int("vorb_max_recv_size", kNegative, 524288),
    // Taken from sorvani_nt_service_name when that is set. The service commands read the key
    // without filling in defaults, and a file from before the key existed names the service
    // with this older fallback there.
    String("kesp_service_name", kMigrated, "VORB Service", "KESP Service"),
    // Listening socket buffers in kilobytes.
    Int("xvorb_so_recbuf", kNever, 128),
    Int("xvorb_so_sndbuf", kNever, 128),
    // The metrics listener (Prometheus text format) on this port; 0 keeps it off. Its own
    // address, so that it can stay on the loopback while the tracker faces the world.
    Int("metrics_port", kNegative, 0),
    String("metrics_bind", "127.0.0.1"),  // "0.0.0.0" for every address
    // The service command writes a Type=notify unit that waits for READY=1 and reloads with
    // SIGHUP; 0 keeps the plain Type=simple unit.
    Int("vorb_service_notify", kNegative, 0),

    // Database.
    String("mysql_host", ""),
    String("mysql_database", "vorb"),
    String("mysql_user", ""),
    String("mysql_password", ""),
    Int("mysql_port", kNegative, 0),
    // Seconds. The tracker's documented fallback for an absent key (only a store never completed
    // with defaults lacks it) refreshes the allowed list from the database every five minutes;
    // the written default, 0, keeps that refresh off until it is asked for.
    Int("mysql_refresh_allowed_interval", kNegative, 0, 300),
    Int("mysql_refresh_stats_interval", kPositive, 600),
    Int("mysql_override_dstate", kNegative, 0),
    Int("mysql_kesp_ttrader_support", kNegative, 0),

    // Tracker link.
    Int("vorb_tlink_server", kNegative, 0),
    String("vorb_tlink_connect", ""),
    String("vorb_tlink_password", ""),
    String("vorb_tlink_bind", ""),
    Int("vorb_tlink_port", kPositive, 5204),

    // Tracker files, directories and timers.
    String("allowed_dir", ""),
    String("vorb_upload_dir", ""),
    String("vorb_external_torrent_dir", ""),
    String("vorb_archive_dir", ""),
    String("vorb_file_dir", ""),
    String("dfile", "dstate.vorb"),
    String("vorb_comments_file", ""),
    String("vorb_tag_file", "tags.vorb"),
    String("vorb_users_file", "users.vorb"),
    String("vorb_static_header", ""),
    String("vorb_static_footer", ""),
    String("vorb_robots_txt", ""),
    String("vorb_dump_xml_file", ""),
    String("image_bar_fill", ""),
    String("image_bar_trans", ""),
    String("vorb_force_announce_url", ""),
    Int("vorb_force_announce_on_download", kNegative, 0),
    Int("parse_allowed_interval", kNegative, 0),  // minutes
    Int("save_dfile_interval", kPositive, 300),
    Int("downloader_timeout_interval", kPositive, 2700),
    Int("vorb_refresh_static_interval", kPositive, 10),  // minutes
    Int("vorb_dump_xml_interval", kPositive, 600),
    Int("vorb_dump_xml_peers", kNegative, 1),
    Int("announce_interval", kNegative, 1800),
    Int("min_request_interval", kNegative, 18000),
    Int("response_size", kNegative, 50),
    Int("max_give", kNegative, 200),
    // "complete" and "incomplete" beside "interval" in announce answers.
    Int("announce_counts", kNegative, 0),
    // From vorb_display_all: its 0 and 1 carry over, any other old value leaves the key unset.
    Int("keep_dead", kMigrated, 0),
    Int("vorb_allow_scrape", kNegative, 1),
    Int("vorb_count_unique_peers", kNegative, 1),
    Int("vorb_delete_invalid", kNegative, 0),
    Int("vorb_parse_on_upload", kNegative, 1),
    Int("vorb_max_torrents", kNegative, 0),
    String("favicon", ""),

    // Page display and access.
    Int("vorb_show_info_hash", kNegative, 0),
    Int("show_names", kNegative, 1),
    Int("vorb_show_stats", kNegative, 1),
    Int("vorb_allow_torrent_downloads", kNegative, 1),
    Int("vorb_allow_comments", kNegative, 0),
    Int("vorb_show_added", kNegative, 1),
    Int("vorb_show_size", kNegative, 1),
    Int("vorb_show_num_files", kNegative, 1),
    Int("vorb_show_completed", kNegative, 0),
    Int("vorb_show_transferred", kNegative, 0),
    Int("vorb_show_min_left", kNegative, 0),
    Int("vorb_show_average_left", kNegative, 0),
    Int("vorb_show_max_left", kNegative, 0),
    Int("vorb_show_left_as_progress", kNegative, 1),
    Int("vorb_show_uploader", kNegative, 0),
    Int("vorb_allow_info_link", kNegative, 0),
    Int("vorb_allow_search", kNegative, 1),
    Int("vorb_allow_sort", kNegative, 1),
    Int("vorb_show_file_comment", kNegative, 1),
    Int("vorb_show_file_contents", kNegative, 0),
    Int("vorb_show_share_ratios", kNegative, 1),
    Int("vorb_show_average_dl_rate", kNegative, 0),
    Int("vorb_show_average_ul_rate", kNegative, 0),
    Int("vorb_delete_own_torrents", kNegative, 1),
    Int("vorb_show_gen_time", kNegative, 1),
    Int("vorb_per_page", kNegative, 20),
    Int("vorb_users_per_page", kNegative, 50),
    Int("vorb_max_peers_display", kNegative, 500),
    Int("vorb_guest_access", kNegative, 67),
    Int("vorb_member_access", kNegative, 79),
    Int("vorb_file_expires", kNegative, 180),  // minutes
    Int("vorb_name_length", kNegative, 32),
    Int("vorb_comment_length", kNegative, 800),

    // Bans, filters and limits.
    Int("kesp_ban_mode", kNegative, 0),
    Int("kesp_restricted_peer_spoofing", kNegative, 0),
    String("kesp_ban_file", "clientbans.vorb"),
    Int("kesp_ip_ban_mode", kNegative, 0),
    String("kesp_ipban_file", "bans.vorb"),
    Int("kesp_dont_compress_torrents", kNegative, 0),
    Int("kesp_restrict_overflow", kNegative, 0),
    // 2^40 bytes, kept as text because it does not fit the 32-bit integer settings.
    String("kesp_restrict_overflow_limit", "1099511627776"),
    // From vorb_block_private_ip, which is dropped once carried over.
    Int("kesp_block_private_ip", kMigrated, 0),
    Int("kesp_blacklist_common_p2p_ports", kNegative, 0),
    Int("only_local_override_ip", kNegative, 0),

    // RSS feed.
    String("vorb_rss_file", ""),
    String("vorb_rss_online_dir", ""),
    Int("vorb_rss_file_mode", kNegative, 0),
    String("vorb_rss_channel_title", "My VORB RSS Feed"),
    String("vorb_rss_channel_link", "http://localhost:6969/"),
    String("vorb_rss_channel_description", "BitTorrent RSS Feed for VORB"),
    Int("vorb_rss_channel_ttl", kNegative, 60),
    String("vorb_rss_channel_language", "en-us"),
    String("vorb_rss_channel_image_url", ""),
    Int("vorb_rss_channel_image_width", kNegative, 0),
    Int("vorb_rss_channel_image_height", kNegative, 0),
    String("vorb_rss_channel_copyright", ""),
    Int("vorb_rss_limit", kNegative, 25),
    Int("vorb_rss_interval", kNegative, 30),  // minutes
};
// clang-format on

// Fails the build (a throw cannot be evaluated at compile time) for a key that is not in the
// table or is read as the other type.
consteval const ConfigKey& Find(std::string_view key, ConfigType type) {
  for (const ConfigKey& entry : kConfigKeys) {
    if (entry.key == key) {
      if (entry.type != type) throw "configuration key read as the wrong type";
      return entry;
    }
  }
  throw "configuration key missing from the table of defaults";
}

}  // namespace config_table

// A key of the table that holds an integer, checked while compiling.
class ConfigIntKey {
 public:
  // Implicit, so that a reader writes ConfigGetInt("port").
  consteval ConfigIntKey(const char* key) : m_entry(&config_table::Find(key, ConfigType::kInt)) {}
  constexpr const ConfigKey& Entry() const { return *m_entry; }

 private:
  const ConfigKey* m_entry;
};

// A key of the table that holds a string, checked while compiling.
class ConfigStringKey {
 public:
  consteval ConfigStringKey(const char* key)
      : m_entry(&config_table::Find(key, ConfigType::kString)) {}
  constexpr const ConfigKey& Entry() const { return *m_entry; }

 private:
  const ConfigKey* m_entry;
};

// The stored value, or the table's fallback when the key is absent.
int32_t ConfigGetInt(ConfigIntKey key);
std::string ConfigGetString(ConfigStringKey key);

// The table's default of a key, as ConfigSetDefaults writes it.
constexpr int32_t ConfigDefaultInt(ConfigIntKey key) { return key.Entry().intDefault; }
constexpr std::string_view ConfigDefaultString(ConfigStringKey key) {
  return key.Entry().stringDefault;
}

// Fills in every key of the table where the store has no usable value, and migrates three older
// keys, so that the written-back file lists every key with its effective value.
void ConfigSetDefaults();
