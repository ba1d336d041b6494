#include "config/defaults.h"

#include <string>

#include "config/config.h"

namespace {

// The three fill-in rules. A value that passes its rule is left exactly as written, so an
// administrator's "0010" or "20 peers" stays in the file as typed.

// Settings where 0 means something (off, unlimited, none): only a negative value is unusable.
void DefaultUnlessNegative(std::string_view key, int32_t value) {
  if (ConfigGetInt(key, -1) < 0) ConfigSetInt(key, value);
}

// Counts, sizes, ports and intervals that must be positive.
void DefaultUnlessPositive(std::string_view key, int32_t value) {
  if (ConfigGetInt(key, 0) < 1) ConfigSetInt(key, value);
}

// For an empty default this only adds the key, so the written file shows it to be edited.
void DefaultUnlessEmpty(std::string_view key, std::string_view value) {
  if (ConfigGetString(key, "").empty()) ConfigSetString(key, std::string(value));
}

void HostDefaults() {
  DefaultUnlessNegative("vorb_debug", 0);
  DefaultUnlessPositive("vorb_max_conns", 64);
  DefaultUnlessEmpty("vorb_style_sheet", "");
  DefaultUnlessEmpty("vorb_charset", "iso-8859-1");
  DefaultUnlessEmpty("vorb_realm", "VORB");
  DefaultUnlessEmpty("vorb_error_log_dir", "");
  DefaultUnlessEmpty("vorb_error_log_file_pattern", "%Y-%m-%de.log");
  DefaultUnlessEmpty("vorb_access_log_dir", "");
  DefaultUnlessEmpty("vorb_access_log_file_pattern", "%Y-%m-%d.log");
  DefaultUnlessPositive("vorb_flush_interval", 100);
  DefaultUnlessPositive("socket_timeout", 15);
  DefaultUnlessNegative("vorb_compression_level", 6);
  DefaultUnlessEmpty("bind", "");
  DefaultUnlessPositive("port", 6969);
  DefaultUnlessNegative("vorb_max_recv_size", 524288);

  // Older installations named the service under another key; keep their name.
  if (ConfigGetString("kesp_service_name", "").empty()) {
    const std::string older = ConfigGetString("sorvani_nt_service_name", "");
    ConfigSetString("kesp_service_name", older.empty() ? std::string("VORB Service") : older);
  }
}

void DatabaseDefaults() {
  DefaultUnlessEmpty("mysql_host", "");
  DefaultUnlessEmpty("mysql_database", "vorb");
  DefaultUnlessEmpty("mysql_user", "");
  DefaultUnlessEmpty("mysql_password", "");
  DefaultUnlessNegative("mysql_port", 0);
  DefaultUnlessNegative("mysql_refresh_allowed_interval", 0);
  DefaultUnlessPositive("mysql_refresh_stats_interval", 600);
  DefaultUnlessNegative("mysql_override_dstate", 0);
  DefaultUnlessNegative("mysql_kesp_ttrader_support", 0);
}

void LinkDefaults() {
  DefaultUnlessNegative("vorb_tlink_server", 0);
  DefaultUnlessEmpty("vorb_tlink_connect", "");
  DefaultUnlessEmpty("vorb_tlink_password", "");
  DefaultUnlessEmpty("vorb_tlink_bind", "");
  DefaultUnlessPositive("vorb_tlink_port", 5204);
}

void TrackerDefaults() {
  DefaultUnlessEmpty("allowed_dir", "");
  DefaultUnlessEmpty("vorb_upload_dir", "");
  DefaultUnlessEmpty("vorb_external_torrent_dir", "");
  DefaultUnlessEmpty("vorb_archive_dir", "");
  DefaultUnlessEmpty("vorb_file_dir", "");
  DefaultUnlessEmpty("dfile", "dstate.vorb");
  DefaultUnlessEmpty("vorb_comments_file", "");
  DefaultUnlessEmpty("vorb_tag_file", "tags.vorb");
  DefaultUnlessEmpty("vorb_users_file", "users.vorb");
  DefaultUnlessEmpty("vorb_static_header", "");
  DefaultUnlessEmpty("vorb_static_footer", "");
  DefaultUnlessEmpty("vorb_robots_txt", "");
  DefaultUnlessEmpty("vorb_dump_xml_file", "");
  DefaultUnlessEmpty("image_bar_fill", "");
  DefaultUnlessEmpty("image_bar_trans", "");
  DefaultUnlessEmpty("vorb_force_announce_url", "");
  DefaultUnlessNegative("vorb_force_announce_on_download", 0);
  DefaultUnlessNegative("parse_allowed_interval", 0);
  DefaultUnlessPositive("save_dfile_interval", 300);
  DefaultUnlessPositive("downloader_timeout_interval", 2700);
  DefaultUnlessPositive("vorb_refresh_static_interval", 10);
  DefaultUnlessPositive("vorb_dump_xml_interval", 600);
  DefaultUnlessNegative("vorb_dump_xml_peers", 1);
  DefaultUnlessNegative("announce_interval", 1800);
  DefaultUnlessNegative("min_request_interval", 18000);
  DefaultUnlessNegative("response_size", 50);
  DefaultUnlessNegative("max_give", 200);

  // keep_dead replaced vorb_display_all, whose 0 and 1 meant the same. Any other old value had no
  // meaning, so nothing is guessed and keep_dead stays as it is.
  if (ConfigGetInt("keep_dead", -1) < 0) {
    const int32_t displayAll = ConfigGetInt("vorb_display_all", -1);
    if (displayAll < 0 || displayAll == 0) {
      ConfigSetInt("keep_dead", 0);
    } else if (displayAll == 1) {
      ConfigSetInt("keep_dead", 1);
    }
  }

  DefaultUnlessNegative("vorb_allow_scrape", 1);
  DefaultUnlessNegative("vorb_count_unique_peers", 1);
  DefaultUnlessNegative("vorb_delete_invalid", 0);
  DefaultUnlessNegative("vorb_parse_on_upload", 1);
  DefaultUnlessNegative("vorb_max_torrents", 0);
  DefaultUnlessEmpty("favicon", "");
}

void DisplayDefaults() {
  DefaultUnlessNegative("vorb_show_info_hash", 0);
  DefaultUnlessNegative("show_names", 1);
  DefaultUnlessNegative("vorb_show_stats", 1);
  DefaultUnlessNegative("vorb_allow_torrent_downloads", 1);
  DefaultUnlessNegative("vorb_allow_comments", 0);
  DefaultUnlessNegative("vorb_show_added", 1);
  DefaultUnlessNegative("vorb_show_size", 1);
  DefaultUnlessNegative("vorb_show_num_files", 1);
  DefaultUnlessNegative("vorb_show_completed", 0);
  DefaultUnlessNegative("vorb_show_transferred", 0);
  DefaultUnlessNegative("vorb_show_min_left", 0);
  DefaultUnlessNegative("vorb_show_average_left", 0);
  DefaultUnlessNegative("vorb_show_max_left", 0);
  DefaultUnlessNegative("vorb_show_left_as_progress", 1);
  DefaultUnlessNegative("vorb_show_uploader", 0);
  DefaultUnlessNegative("vorb_allow_info_link", 0);
  DefaultUnlessNegative("vorb_allow_search", 1);
  DefaultUnlessNegative("vorb_allow_sort", 1);
  DefaultUnlessNegative("vorb_show_file_comment", 1);
  DefaultUnlessNegative("vorb_show_file_contents", 0);
  DefaultUnlessNegative("vorb_show_share_ratios", 1);
  DefaultUnlessNegative("vorb_show_average_dl_rate", 0);
  DefaultUnlessNegative("vorb_show_average_ul_rate", 0);
  DefaultUnlessNegative("vorb_delete_own_torrents", 1);
  DefaultUnlessNegative("vorb_show_gen_time", 1);
  DefaultUnlessNegative("vorb_per_page", 20);
  DefaultUnlessNegative("vorb_users_per_page", 50);
  DefaultUnlessNegative("vorb_max_peers_display", 500);
  DefaultUnlessNegative("vorb_guest_access", 67);
  DefaultUnlessNegative("vorb_member_access", 79);
  DefaultUnlessNegative("vorb_file_expires", 180);
  DefaultUnlessNegative("vorb_name_length", 32);
  DefaultUnlessNegative("vorb_comment_length", 800);
}

void BanDefaults() {
  DefaultUnlessNegative("kesp_ban_mode", 0);
  DefaultUnlessNegative("kesp_restricted_peer_spoofing", 0);
  DefaultUnlessEmpty("kesp_ban_file", "clientbans.vorb");
  DefaultUnlessNegative("kesp_ip_ban_mode", 0);
  DefaultUnlessEmpty("kesp_ipban_file", "bans.vorb");
  DefaultUnlessNegative("kesp_dont_compress_torrents", 0);
  DefaultUnlessNegative("kesp_restrict_overflow", 0);
  // 2^40 bytes, kept as text because it does not fit the 32-bit integer settings.
  DefaultUnlessEmpty("kesp_restrict_overflow_limit", "1099511627776");

  // The setting moved to a new key; the old one is dropped once carried over so that the file
  // does not list two keys for one setting.
  if (ConfigGetInt("kesp_block_private_ip", -1) < 0) {
    const int32_t older = ConfigGetInt("vorb_block_private_ip", -1);
    if (older >= 0) {
      ConfigSetInt("kesp_block_private_ip", older);
      ConfigDelete("vorb_block_private_ip");
    } else {
      ConfigSetInt("kesp_block_private_ip", 0);
    }
  }

  DefaultUnlessNegative("kesp_blacklist_common_p2p_ports", 0);
  DefaultUnlessNegative("only_local_override_ip", 0);
}

void RssDefaults() {
  DefaultUnlessEmpty("vorb_rss_file", "");
  DefaultUnlessEmpty("vorb_rss_online_dir", "");
  DefaultUnlessNegative("vorb_rss_file_mode", 0);
  DefaultUnlessEmpty("vorb_rss_channel_title", "My VORB RSS Feed");
  DefaultUnlessEmpty("vorb_rss_channel_link", "http://localhost:6969/");
  DefaultUnlessEmpty("vorb_rss_channel_description", "BitTorrent RSS Feed for VORB");
  DefaultUnlessNegative("vorb_rss_channel_ttl", 60);
  DefaultUnlessEmpty("vorb_rss_channel_language", "en-us");
  DefaultUnlessEmpty("vorb_rss_channel_image_url", "");
  DefaultUnlessNegative("vorb_rss_channel_image_width", 0);
  DefaultUnlessNegative("vorb_rss_channel_image_height", 0);
  DefaultUnlessEmpty("vorb_rss_channel_copyright", "");
  DefaultUnlessNegative("vorb_rss_limit", 25);
  DefaultUnlessNegative("vorb_rss_interval", 30);
}

}  // namespace

// xvorb_so_recbuf, xvorb_so_sndbuf and the vorb_tagN list are read elsewhere but never filled
// in: they appear in the file only when an administrator adds them.
void ConfigSetDefaults() {
  HostDefaults();
  DatabaseDefaults();
  LinkDefaults();
  TrackerDefaults();
  DisplayDefaults();
  BanDefaults();
  RssDefaults();
}
