// The pages' test fixture: a tracker of tracker_fixture.h with every page installed, requests
// with parameters, a peer address and a user, and small builders for the tables the pages read.
// Configure first (Set), then MakeWebTracker: settings are read once, at construction.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "../tracker/tracker_fixture.h"
#include "bencode/atom.h"
#include "config/config.h"
#include "config/process_settings.h"
#include "http/request.h"
#include "http/user.h"
#include "tracker/tracker.h"
#include "util/text.h"
#include "web/pages.h"

class WebTest : public TrackerTest {
 protected:
  using Params = std::initializer_list<std::pair<const char*, std::string>>;

  // A configuration key for the next MakeWebTracker (the process-wide settings such as
  // vorb_style_sheet and vorb_charset included).
  static void Set(std::string_view key, std::string value) {
    ConfigSetString(key, std::move(value));
  }

  // Reads the process-wide settings again, builds the tracker and installs every page.
  static std::unique_ptr<CTracker> MakeWebTracker() {
    ReadProcessSettings();
    auto tracker = MakeTracker();
    InstallPages(*tracker);
    return tracker;
  }

  static UserInfo User(uint32_t access, std::string login = "") {
    UserInfo user;
    user.login = std::move(login);
    user.login_lower = LowerCase(user.login);
    user.access = access;
    return user;
  }

  // A GET (or another method) for path with the given (already decoded) parameters, from the
  // dotted IPv4 address peer.
  static HttpRequest Request(std::string path, Params params = {},
                             const std::string& peer = "127.0.0.1", std::string method = "GET") {
    HttpRequest request;
    request.method = std::move(method);
    request.path = std::move(path);
    for (const auto& [key, value] : params) request.params.emplace(key, value);
    request.peer.sin_family = AF_INET;
    request.peer.sin_port = htons(40000);
    ::inet_pton(AF_INET, peer.c_str(), &request.peer.sin_addr);
    return request;
  }

  static HttpResponse Serve(CTracker& tracker, const HttpRequest& request, const UserInfo& user) {
    HttpResponse response;
    tracker.HandleGet(request, response, user);
    return response;
  }

  static HttpResponse Page(CTracker& tracker, std::string path, Params params,
                           const UserInfo& user) {
    return Serve(tracker, Request(std::move(path), params), user);
  }

  // A multipart POST as the connection hands it over: form is the decoded form.
  static HttpResponse Post(CTracker& tracker, const HttpRequest& request, const CAtom* form,
                           const UserInfo& user) {
    HttpResponse response;
    tracker.HandlePost(request, response, form, user);
    return response;
  }

  // The body with the generation line's figure replaced by "T", so that pages compare byte for
  // byte.
  static std::string Masked(const std::string& body) {
    static const std::regex kGenerated("Generated in [0-9]+\\.[0-9]{3} seconds\\.");
    return std::regex_replace(body, kGenerated, "Generated in T seconds.");
  }

  // The allowed entry of a torrent, creating an empty allowed table when there is none (as an
  // allowed directory or the database would).
  static void AddAllowed(CTracker& tracker, const std::string& hash, const std::string& fileName,
                         const std::string& name, const std::string& added, int64_t size,
                         int32_t files, const std::string& comment = "") {
    if (!tracker.m_allowed) tracker.m_allowed = std::make_unique<CAtomDicti>();
    auto entry = std::make_unique<CAtomList>();
    entry->AddItem(std::make_unique<CAtomString>(fileName));
    entry->AddItem(std::make_unique<CAtomString>(name));
    entry->AddItem(std::make_unique<CAtomString>(added));
    entry->AddItem(std::make_unique<CAtomLong>(size));
    entry->AddItem(std::make_unique<CAtomInt>(files));
    entry->AddItem(std::make_unique<CAtomString>(comment));
    tracker.m_allowed->SetItem(hash, std::move(entry));
  }

  // A peer as an announce records it (first seen now). peerId is padded to 20 bytes.
  static void AddPeer(CTracker& tracker, const std::string& hash, std::string peerId,
                      const std::string& ip, int64_t left, int64_t uploaded = 0,
                      int64_t downloaded = 0, int32_t port = 6881) {
    peerId.resize(20, '-');
    AnnounceRecord record;
    record.info_hash = hash;
    record.ip = ip;
    record.port = port;
    record.uploaded = uploaded;
    record.downloaded = downloaded;
    record.left = left;
    record.peer_id = peerId;
    tracker.ApplyAnnounce(record);
  }

  // A 20-byte info hash of one repeated byte, and its 40-digit form.
  static std::string Hash(char c) { return std::string(20, c); }
};
