// The upload form and the post: the checks in their order, the pages byte for byte, the written
// file and the tag record, and names that must never reach the file system.
#include "web/upload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "bencode/bencode.h"
#include "tracker/torrents.h"
#include "util/file.h"
#include "web_fixture.h"

namespace {

// Must stay above the constants built from it. Strings at namespace scope are initialized from top
// to bottom within a file, and using this one earlier would read a string that is not constructed
// yet.
const std::string kReturnToUpload =
    " Click <a href=\"/upload.html\">here</a> to return to the upload page.</p>\n";
const std::string kCorrupt = "<p>The uploaded file is corrupt or invalid." + kReturnToUpload;
const std::string kNotTorrent = "<p>The uploaded file is not a .torrent file." + kReturnToUpload;
const std::string kBadTag = "<p>The file tag is invalid." + kReturnToUpload;
const std::string kFileExists = "<p>The uploaded file already exists." + kReturnToUpload;
const std::string kHashExists =
    "<p>A file with the uploaded file's info hash already exists." + kReturnToUpload;
const std::string kNotSaved = "<p>The uploaded file could not be saved." + kReturnToUpload;

// Holds the login line for bob, the default user of PostForm, and stops just before the heading,
// so the success page and the failure page can both be appended to it. The title differs from that
// of the form page, which says Torrent Uploader.
const std::string kResultHead =
    "<html>\n<head>\n<title>VORB File Uploader</title>\n</head>\n<body>\n"
    "<p class=\"login2_upload\">You are logged in as <span class=\"username\">bob</span>. Click "
    "<a href=\"/login.html?logout=1\">here</a> to logout.</p>\n";
// The T stands where the page has a varying number of seconds, so this text only matches a body
// that has gone through Masked.
const std::string kTail = "<p class=\"gen\">Generated in T seconds.</p>\n</body>\n</html>\n";

// A single-file torrent; its info dictionary is canonical, so the tracker's hash is the
// client's.
std::string TorrentBytes(const std::string& name = "a.bin", const std::string& announce = "") {
  std::string bytes = "d";
  // An empty announce leaves the key out altogether. The length prefix is computed from the text,
  // so a URL of any length gives valid bencode, and because announce lies outside info it has no
  // effect on the info hash.
  if (!announce.empty()) bytes += "8:announce" + std::to_string(announce.size()) + ":" + announce;
  // 1000 bytes fit into one piece of 16384, so pieces holds a single 20-byte entry, here the
  // letters a to t. Of the two closing e, the first ends info and the second the outer dictionary.
  // The name is inside info, so a different name gives a different hash.
  bytes += "4:infod6:lengthi1000e4:name" + std::to_string(name.size()) + ":" + name +
           "12:piece lengthi16384e6:pieces20:abcdefghijklmnopqrstee";
  return bytes;
}

// The fields a post carries, name and link left empty.
UploadForm Sent(std::string fileName, std::string data, std::string tag) {
  UploadForm form;
  form.fileName = std::move(fileName);
  form.data = std::move(data);
  form.tag = std::move(tag);
  return form;
}

// Uses the same InfoHash the tracker code offers, so tests can name table keys without a fixed
// hash. The callers pass bytes from TorrentBytes, which decode; the result is not checked here.
std::string HashOf(const std::string& bytes) {
  std::unique_ptr<CAtom> decoded = Decode(bytes);
  return InfoHash(decoded.get());
}

// One part of a decoded multipart form.
struct Part {
  std::string name;
  std::string data;
  // No value leaves the filename key out, which is not the same as sending an empty file name.
  std::optional<std::string> fileName = std::nullopt;
  // When false, the name key is missing from the disposition, which is how the tests build a
  // malformed part.
  bool withName = true;
};

// Builds the tree the upload code reads: a list with one dictionary per part, holding
// "disposition" (name and perhaps filename) and "data". Parts keep the order given, which matters
// because a later part replaces an earlier one of the same name. The caller owns the list.
std::unique_ptr<CAtomList> Form(std::initializer_list<Part> parts) {
  auto list = std::make_unique<CAtomList>();
  for (const Part& part : parts) {
    auto disposition = std::make_unique<CAtomDicti>();
    if (part.withName) disposition->SetItem("name", std::make_unique<CAtomString>(part.name));
    if (part.fileName) {
      disposition->SetItem("filename", std::make_unique<CAtomString>(*part.fileName));
    }
    auto element = std::make_unique<CAtomDicti>();
    element->SetItem("disposition", std::move(disposition));
    element->SetItem("data", std::make_unique<CAtomString>(part.data));
    list->AddItem(std::move(element));
  }
  return list;
}

// PostForm sends a form through the whole request path, while some tests call CheckUpload directly
// to look at the checks alone, with no file written.
class Upload : public WebTest {
 protected:
  // Uploads land in "up/", which is also the allowed directory, as the browser path has it.
  void SetUp() override {
    WebTest::SetUp();
    std::filesystem::create_directory("up");
    Set("vorb_upload_dir", "up");
    Set("allowed_dir", "up");
  }

  static HttpResponse PostForm(CTracker& tracker, const CAtom& form,
                               const UserInfo& user = User(ACCESS_UPLOAD, "bob")) {
    return Post(tracker, Request("/upload.html", {}, "10.0.0.7", "POST"), &form, user);
  }

  // Lists directories as well as files, at any depth and relative to the given directory, which is
  // not itself in the result. The order of directory iteration is unspecified, so the names are
  // sorted before tests compare them.
  static std::vector<std::string> FilesUnder(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
      names.push_back(entry.path().lexically_relative(directory).string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(UploadFileName, PlainNamesOnly) {
  // The row with a zero byte gives its length, 11, because a plain literal would end at the zero
  // and turn into "a", which is a valid name. The bytes 0x1f and 0x7f are the edges of the control
  // range, and the ü row shows that bytes above it are accepted.
  const std::pair<std::string_view, bool> kCases[] = {
      {"x.torrent", true},
      {"a b (1) ü.torrent", true},
      {"'single'.torrent", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a\"b.torrent", false},
      {"a\nb.torrent", false},
      {"a\rb.torrent", false},
      {"a\tb.torrent", false},
      {std::string_view("a\0b.torrent", 11), false},
      {"a\x1f.torrent", false},
      {"a\x7f.torrent", false},
      {"a/b.torrent", false},
      {"a\\b.torrent", false},
  };
  for (const auto& [name, plain] : kCases) {
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(IsPlainFileName(name), plain);
  }
}

TEST(UploadForm, ReadsTheFieldsTheLastPartWinning) {
  // There are two torrent parts, and both the file name and the data must come from the second.
  // Its name is cut after the last separator of either kind, so "c:\dir\sub/two.torrent" leaves
  // two.torrent. The name of 200 bytes and the link of 219 are both cut to 128 rather than
  // refused.
  auto form = Form({{"torrent", "first", "one.torrent"},
                    {"name", std::string(200, 'n')},
                    {"infolink", "http://example.org/" + std::string(200, 'i')},
                    {"tag", "Music"},
                    {"other", "ignored"},
                    {"torrent", "second", "c:\\dir\\sub/two.torrent"}});
  // An element that is not a dictionary is passed over; it does not refuse the post the way a part
  // without a name does.
  form->AddItem(std::make_unique<CAtomString>("not a part"));
  const std::optional<UploadForm> read = ReadUploadForm(*form);
  // Stops the test here if nothing was read, since the lines below dereference the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fileName, "two.torrent");
  EXPECT_EQ(read->data, "second");
  EXPECT_EQ(read->name, std::string(128, 'n'));
  EXPECT_EQ(read->infoLink.size(), 128u);
  EXPECT_EQ(read->tag, "Music");

  // A link that is not "http://" counts as none.
  EXPECT_EQ(ReadUploadForm(*Form({{"infolink", "https://example.org/"}}))->infoLink, "");
  EXPECT_EQ(ReadUploadForm(*Form({{"infolink", "javascript:x"}}))->infoLink, "");
  // Parts without a name, or a torrent without a file name, refuse the whole post.
  EXPECT_FALSE(ReadUploadForm(*Form({{"name", "x", std::nullopt, false}})));
  EXPECT_FALSE(ReadUploadForm(*Form({{"torrent", TorrentBytes()}})));
}

TEST_F(Upload, ChecksInTheirOrder) {
  Set("vorb_tag1", "Music");
  auto tracker = MakeWebTracker();
  ASSERT_TRUE(FileWrite("up/taken.torrent", "x"));
  // The target does not exist, so a check that follows links would find the name free, and opening
  // it for writing would then create the target outside the upload directory. The check has to
  // look at the link itself.
  std::filesystem::create_symlink("/nonexistent", "up/dangling.torrent");
  const std::string known = TorrentBytes("known.bin");
  // Makes the hash known through the peers table only, with no entry in the allowed table, so the
  // last row shows that the peers table alone is enough for a refusal.
  tracker->m_peersTable.GetOrCreate(HashOf(known));

  struct Case {
    const char* what;
    UploadForm form;
    const std::string& refusal;
  };
  const std::string torrent = TorrentBytes();
  // Apart from the row lacking both data and file name, the rows vary one field of a valid upload.
  // The name ".." also lacks the extension and yet gets kCorrupt, so the name is checked before
  // the extension. The last rows get past name, tag and file and fail on content: "li1ee" is valid
  // bencode but a list, and "d4:infoi1ee" has a number where the info dictionary belongs.
  const Case kCases[] = {
      {"no data", Sent("x.torrent", "", "Music"), kCorrupt},
      {"no data and no file name", Sent("", "", "Music"), kCorrupt},
      {"a line feed in the name", Sent("x\n.torrent", torrent, "Music"), kCorrupt},
      {"a quote in the name", Sent("x\".torrent", torrent, "Music"), kCorrupt},
      {"a dot-dot name", Sent("..", torrent, "Music"), kCorrupt},
      {"upper-case extension", Sent("ABC.TORRENT", torrent, "Music"), kNotTorrent},
      {"no extension", Sent("torrent", torrent, "Music"), kNotTorrent},
      {"extension not last", Sent("x.torrent.txt", torrent, "Music"), kNotTorrent},
      {"unknown tag", Sent("x.torrent", torrent, "Films"), kBadTag},
      {"empty tag with tags configured", Sent("x.torrent", torrent, ""), kBadTag},
      {"file exists", Sent("taken.torrent", torrent, "Music"), kFileExists},
      {"dangling link", Sent("dangling.torrent", torrent, "Music"), kFileExists},
      {"not bencode", Sent("x.torrent", "garbage", "Music"), kCorrupt},
      {"not a dictionary", Sent("x.torrent", "li1ee", "Music"), kCorrupt},
      {"no info dictionary", Sent("x.torrent", "d4:infoi1ee", "Music"), kCorrupt},
      {"known info hash", Sent("x.torrent", known, "Music"), kHashExists},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const CheckedUpload checked = CheckUpload(*tracker, c.form);
    EXPECT_EQ(checked.refusal, c.refusal);
    // A refusal never hands out a torrent, not even for the known hash, where the bytes had to be
    // decoded to find it.
    EXPECT_EQ(checked.torrent, nullptr);
  }
  // The same values the rows start from pass when nothing is wrong, so each refusal above comes
  // from the field that was changed.
  const CheckedUpload passed = CheckUpload(*tracker, Sent("x.torrent", torrent, "Music"));
  EXPECT_EQ(passed.refusal, "");
  ASSERT_NE(passed.torrent, nullptr);
  EXPECT_EQ(passed.infoHash, HashOf(torrent));
}

TEST_F(Upload, WithoutTagsAnyTagIsRecorded) {
  auto tracker = MakeWebTracker();
  // With no tag configured there is nothing to compare against, so even the empty tag passes,
  // which is refused once a tag exists. CheckUpload writes nothing, so the same file name and
  // torrent can be checked twice.
  for (const char* tag : {"", "anything"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(CheckUpload(*tracker, Sent("x.torrent", TorrentBytes(), tag)).refusal, "");
  }
}

TEST_F(Upload, SuccessWritesRewritesRecordsRegistersAndLogs) {
  Set("vorb_force_announce_url", "http://tracker.example:6969/announce");
  Set("keep_dead", "1");
  auto tracker = MakeWebTracker();
  const std::string bytes = TorrentBytes("a.bin", "http://elsewhere/announce");
  // Taken from the bytes as sent. The rewrite touches announce only, which lies outside info, so
  // this hash is also the hash of the stored file.
  const std::string hash = HashOf(bytes);
  // The file name is cut to x.torrent at the backslash. No tag part is sent, and the record below
  // therefore has an empty tag.
  auto form = Form({{"torrent", bytes, "folder\\x.torrent"},
                    {"name", "My <Name>"},
                    {"infolink", "http://example.org/"}});

  ::testing::internal::CaptureStdout();
  const HttpResponse response = PostForm(*tracker, *form);
  // Ends the capture before the checks run, so that their failure messages reach the terminal and
  // not the captured text.
  const std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(response.status, "200 OK");
  EXPECT_EQ(Masked(response.body),
            kResultHead +
                "<h3>Upload Successful</h3>\n"
                "<p><a href=\"/upload.html\">Upload Another Torrent</a> | <a "
                "href=\"/index.html\">Return To Tracker</a></p>\n\n"
                "<p>The uploaded file is ready. You should start seeding it now.</p>\n"
                "<h3>Seeding Instructions</h3>\n"
                "To begin seeding your torrent...\n"
                "<ol>\n"
                "<li>Locate and double-click the torrent file on your hard drive.&dagger;</li>\n"
                "<li>Choose the save location where the torrented files exist already.</li>\n"
                "<li>Your client will check the existing data and should then say <b>Download "
                "Complete</b>.</li>\n"
                "<li>Your client should then contact the tracker and begin seeding to "
                "others.</li>\n"
                "</ol>\n"
                "<p>To verify that you have correctly started to seed your torrent,<br>\n"
                "<a href=\"/index.html\">Return to the Tracker</a> and examine the <u>SDs</u> "
                "(Seeders) column.</p>\n"
                "<table><tr><td style=\"font-weight:normal; border:1px solid black; "
                "padding:10px\">\n"
                "<p>&dagger; Depending on this tracker's configuration, the torrent may not<br>\n"
                "show up until it has been seeded, and therefore cannot be<br>\n"
                "initially started using the [DL] link on the tracker's main page.</p>\n"
                "</td></tr></table>\n" +
                kTail);

  // The file under its cut name, with the announce URL replaced and nothing else changed.
  EXPECT_EQ(FilesUnder("up"), std::vector<std::string>{"x.torrent"});
  EXPECT_EQ(Read("up/x.torrent"), TorrentBytes("a.bin", "http://tracker.example:6969/announce"));
  // The outer key is the raw 20-byte hash, not its hex form. The inner keys are sorted, the name
  // is stored with its angle brackets as sent, and the missing tag is recorded as an empty string.
  EXPECT_EQ(Read("tags.vorb"), "d20:" + hash +
                                   "d8:infolink19:http://example.org/4:name9:My <Name>3:tag0:"
                                   "8:uploader3:bobee");
  // The entry is there as soon as the post returns, with the file name as its first field; no scan
  // of the directory has to happen first.
  const auto* entry = tracker->m_allowed->GetItemAs<CAtomList>(hash);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->GetValuePtr()[0]->ToString(), "x.torrent");
  // An entry here is enough to make the hash known, which gets the renamed copy below refused.
  EXPECT_NE(tracker->m_peersTable.Find(hash), nullptr);
  EXPECT_NE(log.find("10.0.0.7 uploaded x.torrent\n"), std::string::npos) << log;

  // The same bytes again: the name is taken; under another name the hash is known.
  EXPECT_NE(PostForm(*tracker, *form).body.find(kFileExists), std::string::npos);
  auto renamed = Form({{"torrent", bytes, "y.torrent"}});
  EXPECT_NE(PostForm(*tracker, *renamed).body.find(kHashExists), std::string::npos);
  // Neither refused post left a second file behind.
  EXPECT_EQ(FilesUnder("up"), std::vector<std::string>{"x.torrent"});
}

TEST_F(Upload, ReadyTextFollowsTheScanInterval) {
  // The stored torrent now waits for the next scan of the allowed directory, so the page gives a
  // waiting time instead of saying that the file is ready.
  Set("vorb_parse_on_upload", "0");
  // Only 1 takes the singular; 0 and 15 both read "minutes". One element has to spell out the pair
  // type, because the type of the list cannot be deduced from bare braces.
  for (const auto& [minutes, text] : {std::pair<const char*, std::string>{"1", "1 minute."},
                                      {"0", "0 minutes."},
                                      {"15", "15 minutes."}}) {
    SCOPED_TRACE(minutes);
    Set("parse_allowed_interval", minutes);
    // Without this the second round would be refused because x.torrent exists. In the first round
    // there is nothing to remove, which is not an error for remove.
    std::filesystem::remove("up/x.torrent");
    auto tracker = MakeWebTracker();
    auto form = Form({{"torrent", TorrentBytes(), "x.torrent"}});
    const HttpResponse response = PostForm(*tracker, *form);
    EXPECT_NE(response.body.find("<p>The uploaded file will be ready in " + text +
                                 " You should start seeding it as soon as possible.</p>\n"),
              std::string::npos)
        << response.body;
    // Not registered: the scan will find it.
    EXPECT_TRUE(tracker->m_allowed->IsEmpty());
  }
}

TEST_F(Upload, AGuestUploadRecordsNoUploader) {
  auto tracker = MakeWebTracker();
  auto form = Form({{"torrent", TorrentBytes(), "x.torrent"}, {"tag", "t"}});
  const HttpResponse response = PostForm(*tracker, *form, User(ACCESS_UPLOAD));
  EXPECT_NE(response.body.find("<h3>Upload Successful</h3>\n"), std::string::npos);
  // A user without a name adds no uploader key, and the name and link that were not sent leave no
  // keys either. The tag differs: its key is written even when empty, as the record of the
  // successful upload above shows.
  EXPECT_EQ(Encode(tracker->m_tags->GetItem(HashOf(TorrentBytes()))), "d3:tag1:te");
}

TEST_F(Upload, AFileThatCannotBeWrittenFailsAndRecordsNothing) {
  // This directory is never created, so the upload passes the checks and fails only when the file
  // is opened for writing.
  Set("vorb_upload_dir", "missing");
  auto tracker = MakeWebTracker();
  auto form = Form({{"torrent", TorrentBytes(), "x.torrent"}});
  ::testing::internal::CaptureStdout();
  const HttpResponse response = PostForm(*tracker, *form);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Masked(response.body), kResultHead + "<h3>Upload Failed</h3>\n" + kNotSaved + kTail);
  EXPECT_NE(log.find("warning - unable to open missing/x.torrent for writing\n"), std::string::npos)
      << log;
  // The log line of a successful upload contains this word, so it must not appear when nothing was
  // stored.
  EXPECT_EQ(log.find("uploaded"), std::string::npos) << log;
  // Neither the table in memory nor its file may describe a torrent that is not on disk, so the
  // record has to wait until the write has succeeded.
  EXPECT_TRUE(tracker->m_tags->IsEmpty());
  EXPECT_FALSE(Exists("tags.vorb"));
}

TEST_F(Upload, NamesWithSeparatorsOrControlBytesWriteNothingOutside) {
  // Gives names that begin with "a/" a real directory to land in. If "a/..\..\out2.torrent" were
  // joined to "up/" uncut, it could create a file below up/a, and the listing at the end would
  // show it.
  std::filesystem::create_directories("up/a");
  auto tracker = MakeWebTracker();
  // The second value is the name expected on disk, or empty where the post must be refused.
  // Cutting comes first and the check for a plain name second: "a\.." is cut to "..", which is
  // then refused. The zero byte row needs its length of 12, since the literal would otherwise end
  // after "out".
  const std::pair<std::string, std::string> kSent[] = {
      {"a\\../../out1.torrent", "out1.torrent"},  // cut at the last "/"
      {"a/..\\..\\out2.torrent", "out2.torrent"},
      {"../out3.torrent", "out3.torrent"},
      {"\\..\\..\\out4.torrent", "out4.torrent"},
      {"out\r\nSet-Cookie: x=1.torrent", ""},
      {std::string("out\0.torrent", 12), ""},
      {"out\".torrent", ""},
      {"a\\..", ""},
  };
  int n = 0;
  for (const auto& [sent, stored] : kSent) {
    SCOPED_TRACE(sent);
    // The counter gives each round its own torrent name (f1, f2 and so on) and so its own info
    // hash. With equal bytes the second upload would be refused for a known hash and not judged by
    // its file name.
    auto form = Form({{"torrent", TorrentBytes("f" + std::to_string(++n)), sent}});
    const HttpResponse response = PostForm(*tracker, *form);
    if (stored.empty()) {
      EXPECT_NE(response.body.find("<h3>Upload Failed</h3>\n" + kCorrupt), std::string::npos);
    } else {
      EXPECT_NE(response.body.find("<h3>Upload Successful</h3>\n"), std::string::npos);
      EXPECT_TRUE(Exists("up/" + stored));
    }
  }
  // Lists the whole working directory and not just "up", so a file that got one level above the
  // upload directory would appear here. Only tags.vorb may stand beside it, and up/a must have
  // stayed empty.
  EXPECT_EQ(FilesUnder("."),
            (std::vector<std::string>{"tags.vorb", "up", "up/a", "up/out1.torrent",
                                      "up/out2.torrent", "up/out3.torrent", "up/out4.torrent"}));
}

TEST_F(Upload, RefusalsBeforeAnyPageHaveNoBody) {
  // The table below holds plain pointers into these three forms, so they have to live until the
  // loop is done.
  auto form = Form({{"torrent", TorrentBytes(), "x.torrent"}});
  auto badPart = Form({{"torrent", TorrentBytes()}});
  // The torrent part is complete here, yet the nameless part before it makes the whole post a bad
  // request.
  auto nameless = Form({{"", "x", std::nullopt, false}, {"torrent", TorrentBytes(), "x.torrent"}});
  struct Case {
    const char* what;
    const char* uploadDir;
    const char* maxTorrents;
    uint32_t access;
    const CAtom* form;
    const char* status;
  };
  // Every round has one allowed torrent, so a limit of 1 is already reached while 0 means no
  // limit: the 400 rows get past it. The second row has the other rights without ACCESS_UPLOAD, so
  // none of them stands in for it.
  const Case kCases[] = {
      {"uploads off", "", "0", ACCESS_UPLOAD, form.get(), "403 Forbidden"},
      {"no upload access", "up", "0", ACCESS_ALL & ~ACCESS_UPLOAD, form.get(), "403 Forbidden"},
      {"at the torrent limit", "up", "1", ACCESS_UPLOAD, form.get(), "403 Forbidden"},
      {"torrent without file name", "up", "0", ACCESS_UPLOAD, badPart.get(), "400 Bad Request"},
      {"part without name", "up", "0", ACCESS_UPLOAD, nameless.get(), "400 Bad Request"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Both settings are written in each round, so nothing carries over from the row before, and
    // the tracker is built after them.
    Set("vorb_upload_dir", c.uploadDir);
    Set("vorb_max_torrents", c.maxTorrents);
    auto tracker = MakeWebTracker();
    AddAllowed(*tracker, Hash('a'), "a.torrent", "a", "2026-01-01 00:00:00", 1, 1);
    const HttpResponse response = PostForm(*tracker, *c.form, User(c.access, "bob"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.body, "");
    EXPECT_TRUE(tracker->m_tags->IsEmpty());
  }
  EXPECT_EQ(FilesUnder("up"), std::vector<std::string>{});
}

TEST_F(Upload, FormWithEveryOption) {
  Set("vorb_allow_info_link", "1");
  // The option in the form shows only the part before the bar, here Music.
  Set("vorb_tag1", "Music|/m.png");
  Set("vorb_tag2", "Films & <TV>");
  // The ampersand is there to show that the URL is escaped for the page: it must come out as
  // &amp;amp; in the list.
  Set("vorb_force_announce_url", "http://t.example/announce?a=1&b=2");
  auto tracker = MakeWebTracker();
  const HttpResponse response = Page(*tracker, "/upload.html", {}, User(ACCESS_UPLOAD));
  EXPECT_EQ(response.status, "200 OK");
  // The link field and the tag list are present because of the settings above, and the forced URL
  // takes the place of the script that otherwise prints the announce address. The size limit is
  // the default one, as the test does not set it.
  EXPECT_EQ(
      Masked(response.body),
      "<html>\n<head>\n<title>VORB Torrent Uploader</title>\n</head>\n<body>\n"
      "<p class=\"login1_upload\">You are not logged in. Click <a href=\"/login.html\">here</a> "
      "to login.</p>\n"
      "<h3>VORB Torrent Uploader</h3>\n"
      "<p><a href=\"/index.html\">Return to Tracker</a></p>\n"
      "<form method=\"post\" action=\"/upload.html\" enctype=\"multipart/form-data\">\n"
      "Torrent File to Upload<br>\n"
      "<input name=\"torrent\" type=file size=50><br><br>\n"
      "Name (Optional - See Note Below)<br>\n"
      "<input name=\"name\" type=text size=64 maxlength=128> <br><br>\n"
      "Informational Link (Optional - See Note Below)<br>\n"
      "<input name=\"infolink\" type=text size=64 maxlength=128 value=\"\"> <br><br>\n"
      "Tag/Category <select name=\"tag\">\n"
      "<option>Music\n"
      "<option>Films & <TV>\n"
      "</select>\n"
      "<ul>\n"
      "<li>If <b>Name</b> is left blank, the torrent filename will be used.</li>\n"
      "<li>Names must be less than 128 characters long</li>\n"
      "<li>HTML cannot be used in these fields.</li>\n"
      "<li>Informational Links must start with <b>http://</b></li>\n"
      "<li><strong>Max. File Size:</strong> 512.00 KB</li>\n"
      "<li><strong>Auto Announce URL:</strong> http://t.example/announce?a=1&amp;b=2</li>\n"
      "</ul>\n"
      "<input type=submit value=\"Upload\">\n"
      "<input type=button value=\"Cancel\" onClick=\"javascript:history.back()\">\n"
      "</form>\n" +
          kTail);
}

TEST_F(Upload, PlainFormAndItsDenials) {
  // The tracker starts without torrents, so a limit of 1 still lets the form through until an
  // entry is added further down.
  Set("vorb_max_torrents", "1");
  auto tracker = MakeWebTracker();
  // The part that the form and its three denials have in common, up to the return link. A denied
  // user still gets the heading and the way back to the tracker.
  const std::string head =
      "<html>\n<head>\n<title>VORB Torrent Uploader</title>\n</head>\n<body>\n"
      "<p class=\"login2_upload\">You are logged in as <span class=\"username\">bob</span>. Click "
      "<a href=\"/login.html?logout=1\">here</a> to logout.</p>\n"
      "<h3>VORB Torrent Uploader</h3>\n"
      "<p><a href=\"/index.html\">Return to Tracker</a></p>\n";
  const std::string plain =
      Masked(Page(*tracker, "/upload.html", {}, User(ACCESS_UPLOAD, "bob")).body);
  EXPECT_EQ(plain.substr(0, head.size()), head);
  // The list follows the name field directly: without their settings, neither the link field nor
  // the tag choice leaves anything behind.
  EXPECT_NE(plain.find("<input name=\"name\" type=text size=64 maxlength=128> <br><br>\n"
                       "<ul>\n"),
            std::string::npos)
      << plain;
  // With no forced URL the browser puts the address together from the host it used to reach the
  // page.
  EXPECT_NE(plain.find("<li><strong>Max. File Size:</strong> 512.00 KB</li>\n"
                       "<script type=\"text/javascript\" language=\"javascript\">\n"
                       "document.write(\"<li class=announce><strong>Announce URL:</strong> "
                       "http://\" + parent.location.host + \"/announce</li>\");\n"
                       "</script>\n"
                       "</ul>\n"),
            std::string::npos)
      << plain;

  // Unlike a refused post, which has only a status, the form page explains the refusal in its
  // body.
  EXPECT_EQ(Masked(Page(*tracker, "/upload.html", {}, User(ACCESS_VIEW, "bob")).body),
            head + "<p class=\"denied\">You are not authorized to view this page.</p>\n" + kTail);
  // Added to the running tracker, and the next request is refused, so the limit is compared with
  // the current table on each request and not once at start.
  AddAllowed(*tracker, Hash('a'), "a.torrent", "a", "2026-01-01 00:00:00", 1, 1);
  EXPECT_EQ(Masked(Page(*tracker, "/upload.html", {}, User(ACCESS_UPLOAD, "bob")).body),
            head +
                "<p class=\"denied\">This tracker has reached its torrent limit. Click <a "
                "href=\"/index.html\">here</a> to return to the tracker.</p>\n" +
                kTail);
  // The new tracker does not have the entry added above, so the limit cannot be the reason for
  // this denial.
  Set("vorb_upload_dir", "");
  tracker = MakeWebTracker();
  EXPECT_EQ(Masked(Page(*tracker, "/upload.html", {}, User(ACCESS_UPLOAD, "bob")).body),
            head +
                "<p class=\"denied\">This tracker does not allow file uploads. Click <a "
                "href=\"/index.html\">here</a> to return to the tracker.</p>\n" +
                kTail);
}

}  // namespace
