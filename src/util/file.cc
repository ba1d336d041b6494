#include "util/file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "util/fd.h"
#include "util/log.h"

namespace {

int OpenRetrying(const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Never blocks on a FIFO or a device, and only a regular file is kept: a directory opens on
// Linux, and nothing here means one.
UniqueFd OpenRegular(const std::string& name, struct stat& st) {
  UniqueFd fd(OpenRetrying(name.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.Valid()) return fd;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows a chain of symbolic links to the name that really holds the bytes. A dangling link
// resolves to the missing target, which the write then creates.
std::optional<std::string> ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return std::nullopt;
    path = target.front() == '/' ? target : DirectoryOf(path) + "/" + target;
  }
  return std::nullopt;  // a loop of links
}

// Whether anything, a dangling symbolic link included, has the name. A name that cannot be
// looked at is left to the write, which then fails with the reason logged.
bool NameTaken(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

// The bytes in a fresh file of ours named temp, flushed to disk and closed. Removes the
// temporary and returns false on any failure.
bool WriteTemporary(const std::string& temp, std::string_view bytes, mode_t createMode,
                    std::optional<mode_t> keepMode) {
  // A stale temporary (or anything planted under its name) is removed, and O_EXCL makes sure the
  // bytes land in a fresh file of ours rather than through a link.
  ::unlink(temp.c_str());
  UniqueFd fd(OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, createMode));
  if (!fd.Valid()) return false;
  const bool written = (!keepMode || ::fchmod(fd.Get(), *keepMode) == 0) &&
                       WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0 && fd.Close();
  if (!written) {
    fd.Reset();
    ::unlink(temp.c_str());
  }
  return written;
}

// Makes a rename or link in the directory durable; the bytes are already whole either way.
void SyncDirectoryOf(const std::string& path) {
  UniqueFd dir(OpenRetrying(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.Valid()) ::fsync(dir.Get());
}

mode_t CreateMode(NewFileMode mode) { return mode == NewFileMode::kPrivate ? 0600 : 0644; }

enum class NewFile { kWritten, kNameTaken, kFailed };

// Writes a file under a name that must not exist yet, crash-safely: the bytes are whole on disk
// before the name appears, and link() refuses a name taken meanwhile where rename() would
// replace it.
NewFile WriteNewFile(const std::string& name, std::string_view bytes) {
  if (NameTaken(name)) return NewFile::kNameTaken;
  const std::string temp = name + ".tmp";
  if (!WriteTemporary(temp, bytes, CreateMode(NewFileMode::kShared), std::nullopt)) {
    return NewFile::kFailed;
  }
  const bool linked = ::link(temp.c_str(), name.c_str()) == 0;
  const int error = errno;
  ::unlink(temp.c_str());
  if (!linked) return error == EEXIST ? NewFile::kNameTaken : NewFile::kFailed;
  SyncDirectoryOf(name);
  return NewFile::kWritten;
}

// Enough numbered names for an operator who never empties the archive.
constexpr int kMaxArchiveNames = 1000;

}  // namespace

bool WriteFileAtomically(const std::string& name, std::string_view bytes, NewFileMode mode) {
  if (name.empty()) return false;
  const std::optional<std::string> resolved = ResolveLinks(name);
  if (!resolved) return false;
  const std::string& target = *resolved;

  std::optional<mode_t> oldMode;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return false;
    oldMode = st.st_mode & 07777;
  }

  const std::string temp = target + ".tmp";
  if (!WriteTemporary(temp, bytes, CreateMode(mode), oldMode)) return false;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncDirectoryOf(target);
  return true;
}

std::optional<RegularFile> ReadRegularFile(const std::string& name) {
  struct stat st {};
  const UniqueFd fd = OpenRegular(name, st);
  if (!fd.Valid()) return std::nullopt;
  RegularFile file;
  file.modified = st.st_mtime;
  if (st.st_size > 0) file.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    file.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return file;
}

bool FileExists(const std::string& name) {
  struct stat st {};
  return OpenRegular(name, st).Valid();
}

std::string FileSizeText(const std::string& name) {
  struct stat st {};
  if (!OpenRegular(name, st).Valid()) return "0";
  return std::to_string(static_cast<long long>(st.st_size));
}

std::string FileRead(const std::string& name) {
  std::optional<RegularFile> file = ReadRegularFile(name);
  if (!file) {
    LogMessage("warning - unable to open %s for reading\n", name.c_str());
    return {};
  }
  return std::move(file->bytes);
}

bool FileWrite(const std::string& name, std::string_view bytes) {
  if (WriteFileAtomically(name, bytes)) return true;
  LogMessage("warning - unable to open %s for writing\n", name.c_str());
  return false;
}

void FileDelete(const std::string& name) {
  if (::unlink(name.c_str()) == 0) {
    LogMessage("deleted \"%s\"\n", name.c_str());
  } else {
    LogMessage("error deleting \"%s\"\n", name.c_str());
  }
}

void FileArchive(const std::string& source, const std::string& destination) {
  const std::optional<RegularFile> file = ReadRegularFile(source);
  if (!file) {
    // Nothing to copy, so nothing is deleted either: the source may only be unreadable for now.
    LogMessage("warning - unable to open %s for reading\n", source.c_str());
    return;
  }
  for (int number = 0; number < kMaxArchiveNames; ++number) {
    const std::string name = number == 0 ? destination : destination + "." + std::to_string(number);
    const NewFile written = WriteNewFile(name, file->bytes);
    if (written == NewFile::kNameTaken) continue;
    if (written == NewFile::kFailed) {
      LogMessage("warning - unable to open %s for writing\n", name.c_str());
      LogMessage("error archiving \"%s\" - unable to write the copy, keeping the source\n",
                 name.c_str());
      return;
    }
    if (number > 0) {
      LogMessage("archiving \"%s\" as \"%s\" - destination file already exists\n",
                 destination.c_str(), name.c_str());
    }
    FileDelete(source);
    return;
  }
  LogMessage("error archiving \"%s\" - it and its %d numbered names exist, keeping the source\n",
             destination.c_str(), kMaxArchiveNames - 1);
}

std::string FileNameOf(std::string_view path) {
  // Whichever separator comes last: cutting at a backslash alone would leave the slashes of a
  // browser's "a\../../x.torrent" in a name that is then joined to the upload directory.
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}
