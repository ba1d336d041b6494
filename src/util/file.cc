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

// Open for reading a name that is not a directory (Linux would open one, Windows would not, and
// no caller means one).
UniqueFd OpenForReading(const std::string& name) {
  UniqueFd fd(OpenRetrying(name.c_str(), O_RDONLY));
  if (!fd.Valid()) return fd;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return UniqueFd();
  return fd;
}

std::optional<std::string> ReadWhole(const std::string& name) {
  const UniqueFd fd = OpenForReading(name);
  if (!fd.Valid()) return std::nullopt;
  std::string bytes;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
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

}  // namespace

bool WriteFileAtomically(const std::string& name, std::string_view bytes) {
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

  // A stale temporary (or anything planted under its name) is removed, and O_EXCL makes sure the
  // bytes land in a fresh file of ours rather than through a link.
  const std::string temp = target + ".tmp";
  ::unlink(temp.c_str());
  UniqueFd fd(OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
  if (!fd.Valid()) return false;

  const bool written = (!oldMode || ::fchmod(fd.Get(), *oldMode) == 0) &&
                       WriteAll(fd.Get(), bytes) && ::fsync(fd.Get()) == 0 && fd.Close() &&
                       ::rename(temp.c_str(), target.c_str()) == 0;
  if (!written) {
    fd.Reset();
    ::unlink(temp.c_str());
    return false;
  }

  // Make the rename itself durable; the new bytes are already whole either way.
  UniqueFd dir(OpenRetrying(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY));
  if (dir.Valid()) ::fsync(dir.Get());
  return true;
}

bool FileExists(const std::string& name) { return OpenForReading(name).Valid(); }

std::string FileSizeText(const std::string& name) {
  const UniqueFd fd = OpenForReading(name);
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return "0";
  return std::to_string(static_cast<long long>(st.st_size));
}

std::string FileRead(const std::string& name) {
  std::optional<std::string> bytes = ReadWhole(name);
  if (!bytes) {
    LogMessage("warning - unable to open %s for reading\n", name.c_str());
    return {};
  }
  return std::move(*bytes);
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
  if (FileExists(destination)) {
    LogMessage("error archiving \"%s\" - destination file already exists\n", destination.c_str());
    FileDelete(source);
    return;
  }
  const std::optional<std::string> bytes = ReadWhole(source);
  if (!bytes) {
    // Nothing to copy, so nothing is deleted either: the source may only be unreadable for now.
    LogMessage("warning - unable to open %s for reading\n", source.c_str());
    return;
  }
  if (!FileWrite(destination, *bytes)) {
    LogMessage("error archiving \"%s\" - unable to write the copy, keeping the source\n",
               destination.c_str());
    return;
  }
  FileDelete(source);
}

std::string FileNameOf(std::string_view path) {
  std::size_t cut = path.rfind('\\');
  if (cut == std::string_view::npos) cut = path.rfind('/');
  if (cut == std::string_view::npos) return std::string(path);
  return std::string(path.substr(cut + 1));
}
