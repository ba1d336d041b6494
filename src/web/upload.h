// "/upload.html": the upload form (GET) and the uploaded torrent (multipart POST). The post is
// split along its steps so that each can be tested without a connection: ReadUploadForm takes
// the decoded form apart, CheckUpload runs the checks in their order, and the handler that
// InstallUploadPage (pages.h) plugs in writes the file, records the tag and answers.
//
// Everything here runs on the main thread with the page handlers; the tracker is read, and
// changed only through AddTag and ParseTorrent once every check has passed and the file is on
// disk.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bencode/atom.h"

class CTracker;

// The form fields and the torrent name and link fields alike keep at most this many bytes.
inline constexpr std::size_t kUploadFieldLength = 128;

// What a post carries, each field empty when its part was not sent.
struct UploadForm {
  std::string fileName;  // the name the browser sent, after its last "\" or "/"
  std::string data;      // the file's bytes
  std::string tag;       // whole
  std::string name;      // its first kUploadFieldLength bytes
  std::string infoLink;  // its first kUploadFieldLength bytes; empty unless it starts "http://"
};

// The fields of a decoded multipart form (a list of part dictionaries). A later part of the same
// name replaces an earlier one; parts of other names and elements that are not a dictionary
// with a "disposition" dictionary and a string "data" are skipped. nullopt (the post is refused
// with 400) for a part without a "name", or a "torrent" part without a "filename".
std::optional<UploadForm> ReadUploadForm(const CAtom& form);

// Whether a cut file name may stand, as it is, for a file in the upload directory, in a
// download's headers and in a log line: not empty, not "." or "..", no "/" or "\", no byte below
// 0x20, no 0x7F and no double quote.
bool IsPlainFileName(std::string_view name);

// The outcome of the checks: on success the decoded torrent and its info hash; otherwise the
// failed check's paragraph, which follows "<h3>Upload Failed</h3>\n".
struct CheckedUpload {
  std::string_view refusal;  // empty when every check passed
  std::unique_ptr<CAtomDicti> torrent;
  std::string infoHash;
};

// The checks in their order, the first failure winning: a non-empty file under a plain name,
// the ".torrent" extension (case matters), a valid tag, no file of that name in the upload
// directory yet (anything by that name counts, a dangling link too), data that decodes to a
// dictionary with an "info" dictionary, and an info hash the peers table does not know.
CheckedUpload CheckUpload(const CTracker& tracker, const UploadForm& form);
