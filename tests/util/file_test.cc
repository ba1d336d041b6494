/*
 * Exercises the file helpers against a real file system: whole-file reads and writes, atomic
 * replacement, permissions, symbolic links, deletion, archiving and file name extraction. The
 * fixture supplies a scratch directory, and tests plant and inspect files there with plain
 * streams, so a fault in the helpers cannot hide itself by affecting both sides of a comparison.
 * Helpers that report through the log run inside a stdout capture, and the captured text is
 * searched for the expected message. Tests that depend on the umask change it for the whole
 * process and put it back at their end.
 */
#include "util/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Each test gets a fresh directory of its own, removed afterwards.
class FileTest : public testing::Test {
 protected:
  // mkdtemp replaces the X characters in place, so the pattern must be a writable string, and
  // m_dir takes it only after the call has succeeded.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorb-file-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    // The error_code overload reports failure through its argument instead of throwing, so a
    // failed cleanup does not turn into a test failure.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  std::string Path(const std::string& name) const { return (m_dir / name).string(); }

  // Writes a fixture without going through the code under test.
  static void Plant(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A file that cannot be opened also yields an empty string, so tests that care about existence
  // check it separately.
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits plus setuid, setgid and
    // sticky, so results compare directly with values such as 0644.
    return st.st_mode & 07777;
  }

  fs::path m_dir;
};

// Runs body while capturing what it logs.
template <typename Body>
std::string Logged(Body body) {
  // GoogleTest allows one stdout capture at a time, so body must not start another, and it has to
  // return normally for the capture to be closed.
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(FileTest, WriteReadRoundTripReplacesWholeFile) {
  const std::string name = Path("state.vorb");
  // The s suffix keeps the embedded zero byte: the string has 17 bytes, where a plain C string
  // would end after 10. The size text must therefore be "17".
  const std::string bytes = "d5:peersde\0\xff tail"s;
  EXPECT_TRUE(FileWrite(name, bytes));
  EXPECT_EQ(FileRead(name), bytes);
  EXPECT_EQ(FileSizeText(name), std::to_string(bytes.size()));
  EXPECT_TRUE(FileExists(name));

  // A shorter write leaves nothing of the longer one behind, and no temporary.
  EXPECT_TRUE(FileWrite(name, "x"));
  EXPECT_EQ(Slurp(name), "x");
  EXPECT_FALSE(fs::exists(name + ".tmp"));

  // Empty content is a valid write. Size text "0" also stands for a missing file, so FileExists is
  // what tells the two apart.
  EXPECT_TRUE(FileWrite(name, ""));
  EXPECT_EQ(FileRead(name), "");
  EXPECT_EQ(FileSizeText(name), "0");
  EXPECT_TRUE(FileExists(name));
}

TEST_F(FileTest, OnlyRegularFilesAreRead) {
  const std::string fifo = Path("fifo.torrent");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = Path("a.torrent");
  Plant(file, "bytes");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  struct stat st {};
  // The modification time is taken before the read, to be compared with the one returned alongside
  // the bytes.
  ASSERT_EQ(stat(file.c_str(), &st), 0);

  const std::optional<RegularFile> read = ReadRegularFile(file);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->bytes, "bytes");
  EXPECT_EQ(read->modified, st.st_mtime);
  // A FIFO with no writer would block an ordinary open for ever; a directory is no file.
  for (const std::string& name : {fifo, m_dir.string(), Path("missing")}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadRegularFile(name).has_value());
    EXPECT_FALSE(FileExists(name));
    EXPECT_EQ(FileSizeText(name), "0");
  }
  // A non-empty start value shows that the empty result really came from FileRead. The call must
  // also return at all, since no writer ever opens the FIFO.
  std::string bytes = "unchanged";
  const std::string log = Logged([&] { bytes = FileRead(fifo); });
  EXPECT_EQ(bytes, "");
  EXPECT_TRUE(Contains(log, "warning - unable to open " + fifo + " for reading\n")) << log;
}

TEST_F(FileTest, MissingFileAndDirectoryReadAsNothing) {
  // On POSIX a directory can be opened read-only, so a successful open is not enough to tell it
  // from a file. Both names must give the same warning and the same empty result.
  for (const std::string& name : {Path("missing.torrent"), m_dir.string()}) {
    SCOPED_TRACE(name);
    std::string bytes = "unchanged";
    const std::string log = Logged([&] { bytes = FileRead(name); });
    EXPECT_EQ(bytes, "");
    EXPECT_TRUE(Contains(log, "warning - unable to open " + name + " for reading\n")) << log;
    EXPECT_EQ(FileSizeText(name), "0");
    EXPECT_FALSE(FileExists(name));
  }
}

TEST_F(FileTest, FailedWriteLogsAndLeavesOldFileUntouched) {
  const std::string missingDir = Path("no/such/dir/file.vorb");
  // Starting from true means the later false can only have come from FileWrite.
  bool ok = true;
  std::string log = Logged([&] { ok = FileWrite(missingDir, "bytes"); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Contains(log, "warning - unable to open " + missingDir + " for writing\n")) << log;

  // The temporary's name is taken by a directory, so the write cannot start.
  const std::string name = Path("users.vorb");
  Plant(name, "old bytes");
  fs::create_directory(name + ".tmp");
  log = Logged([&] { ok = FileWrite(name, "new bytes"); });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Contains(log, "for writing")) << log;
  EXPECT_EQ(Slurp(name), "old bytes");

  // A directory is never replaced by a file.
  const std::string dir = Path("adir");
  fs::create_directory(dir);
  // This must fail without side effects: the directory survives and no temporary stays next to it.
  EXPECT_FALSE(WriteFileAtomically(dir, "bytes"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir + ".tmp"));
}

TEST_F(FileTest, StaleTemporaryOrPlantedLinkIsNotWrittenThrough) {
  const std::string name = Path("tags.vorb");
  const std::string victim = Path("victim");
  Plant(victim, "keep me");
  // The link sits exactly where the temporary goes. Opening that name and following the link would
  // overwrite victim, so the writer has to get rid of the link or avoid it.
  fs::create_symlink(victim, name + ".tmp");
  EXPECT_TRUE(FileWrite(name, "tags"));
  EXPECT_EQ(Slurp(name), "tags");
  EXPECT_EQ(Slurp(victim), "keep me");
  // symlink_status examines the link itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(name + ".tmp")));
}

TEST_F(FileTest, PrivateFilesAreCreatedOwnerOnly) {
  // The umask decides the mode of newly created files, so it is fixed at 022 to make the result
  // independent of the environment.
  const mode_t previousMask = umask(022);
  const std::string fresh = Path("vorb.cfg");
  EXPECT_TRUE(WriteFileAtomically(fresh, "mysql_password = x\n", NewFileMode::kPrivate));
  // An ordinary new file would get 0666 without the umask bits, which is 0644. Seeing 0600 shows
  // that kPrivate took effect.
  EXPECT_EQ(ModeOf(fresh), 0600u);
  // An existing file keeps the mode its owner gave it.
  ASSERT_EQ(chmod(fresh.c_str(), 0640), 0);
  EXPECT_TRUE(WriteFileAtomically(fresh, "mysql_password = y\n", NewFileMode::kPrivate));
  // kPrivate applies to creation only: replacing the file must bring back 0640 rather than tighten
  // it to 0600.
  EXPECT_EQ(ModeOf(fresh), 0640u);
  EXPECT_EQ(Slurp(fresh), "mysql_password = y\n");
  umask(previousMask);
}

TEST_F(FileTest, ReplacementKeepsTheOldMode) {
  const mode_t previousMask = umask(022);
  // 0666 is the telling case: under umask 022 a file created with that mode ends up as 0644, so
  // keeping it takes an explicit mode change on the replacement.
  for (const mode_t mode : {0600, 0640, 0755, 0666}) {
    SCOPED_TRACE(mode);
    // to_string prints the mode in decimal, so 0600 gives the name "mode-384". The names only need
    // to differ.
    const std::string name = Path("mode-" + std::to_string(mode));
    Plant(name, "old");
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
    EXPECT_TRUE(FileWrite(name, "new"));
    EXPECT_EQ(ModeOf(name), mode);
    EXPECT_EQ(Slurp(name), "new");
  }
  const std::string fresh = Path("fresh");
  EXPECT_TRUE(FileWrite(fresh, "new"));
  // With no old file to copy a mode from, the umask applies: 0666 without 022 is 0644.
  EXPECT_EQ(ModeOf(fresh), 0644u);
  umask(previousMask);
}

TEST_F(FileTest, SymbolicLinkIsWrittenThroughToItsTarget) {
  fs::create_directory(Path("real"));
  fs::create_directory(Path("links"));
  const std::string target = Path("real/dstate.vorb");
  Plant(target, "old");

  struct Case {
    std::string link;
    // A relative target is resolved from the directory holding the link, not from the working
    // directory, so "../real/dstate.vorb" starts at links.
    fs::path pointsTo;
  };
  const Case kCases[] = {
      {Path("links/absolute"), target},
      {Path("links/relative"), "../real/dstate.vorb"},
      {Path("links/chain"), "absolute"},  // a link to a link
  };
  for (const Case& c : kCases) fs::create_symlink(c.pointsTo, c.link);
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.link);
    // The text changes with the round, from "new 1" to "new 3", so a write that did nothing cannot
    // pass on the bytes of the previous round.
    const std::string bytes = "new " + std::to_string(++round);
    EXPECT_TRUE(FileWrite(c.link, bytes));
    // Renaming a temporary over the link's own name would turn the link into a regular file. The
    // link has to be resolved first and its final target replaced.
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(Slurp(target), bytes);
    EXPECT_EQ(FileRead(c.link), bytes);
  }

  // A dangling link gets its target created.
  const std::string dangling = Path("links/dangling");
  fs::create_symlink("../real/created.vorb", dangling);
  EXPECT_TRUE(FileWrite(dangling, "made"));
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(Slurp(Path("real/created.vorb")), "made");

  // A loop of links is refused, not followed forever.
  fs::create_symlink("loop-b", Path("loop-a"));
  fs::create_symlink("loop-a", Path("loop-b"));
  EXPECT_FALSE(WriteFileAtomically(Path("loop-a"), "x"));
}

// A writer killed at any moment leaves either the old bytes or the new ones, never a mix or a
// truncated file.
TEST_F(FileTest, KilledWriterNeverLeavesPartialFile) {
  const std::string name = Path("dstate.vorb");
  // The sizes, 3 MiB and 5 MiB plus 3 bytes, make a write long enough to be interrupted. Different
  // letters and lengths make a mixed or truncated file unequal to both strings.
  const std::string first(3 << 20, 'a');
  const std::string second = std::string(5 << 20, 'b') + "end";
  Plant(name, first);

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child alternates between both contents until it is killed. It leaves through _exit on
      // failure, so it never runs the parent's test cleanup or flushes inherited buffers.
      for (int i = 0;; ++i) {
        if (!WriteFileAtomically(name, i % 2 == 0 ? second : first)) _exit(2);
      }
    }
    // The delay grows from 1000 to 29500 microseconds over the 20 rounds, which spreads the kills
    // over different stages of a write.
    usleep(static_cast<useconds_t>(1000 + round * 1500));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Death by signal tells the intended kill from the child's own _exit(2), which would mean a
    // write had failed.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";

    // waitpid has already returned, so no writer is running and the content can no longer change
    // during the read.
    const std::string now = Slurp(name);
    EXPECT_TRUE(now == first || now == second) << "size " << now.size();
  }
}

TEST_F(FileTest, DeleteLogsTheOutcome) {
  const std::string name = Path("old.torrent");
  Plant(name, "x");
  std::string log = Logged([&] { FileDelete(name); });
  EXPECT_TRUE(Contains(log, "deleted \"" + name + "\"\n")) << log;
  EXPECT_FALSE(fs::exists(name));

  // The file is gone by now, so the same call has to take the error branch.
  log = Logged([&] { FileDelete(name); });
  EXPECT_TRUE(Contains(log, "error deleting \"" + name + "\"\n")) << log;
}

TEST_F(FileTest, ArchiveMovesTheFile) {
  fs::create_directory(Path("archive"));
  const std::string source = Path("a.torrent");
  const std::string destination = Path("archive/a.torrent");
  // The trailing zero byte checks that archiving copies by length and not up to a terminator.
  Plant(source, "d4:infod4:name1:aee\0"s);
  const std::string log = Logged([&] { FileArchive(source, destination); });
  EXPECT_EQ(Slurp(destination), "d4:infod4:name1:aee\0"s);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_TRUE(Contains(log, "deleted \"" + source + "\"\n")) << log;
}

TEST_F(FileTest, ArchiveOntoTakenNamesUsesTheNextFreeNumber) {
  fs::create_directory(Path("archive"));
  const std::string destination = Path("archive/a.torrent");
  Plant(destination, "archived first");
  Plant(destination + ".1", "archived second");
  fs::create_symlink("nowhere", destination + ".2");  // a dangling link takes its name too

  const std::string source = Path("a.torrent");
  Plant(source, "third, different");
  const std::string log = Logged([&] { FileArchive(source, destination); });
  // The plain name, ".1" and ".2" are all occupied, so the search must stop at ".3" and say so in
  // the log.
  EXPECT_TRUE(Contains(log, "archiving \"" + destination + "\" as \"" + destination +
                                ".3\" - destination file already exists\n"))
      << log;
  EXPECT_EQ(Slurp(destination), "archived first");
  EXPECT_EQ(Slurp(destination + ".1"), "archived second");
  EXPECT_TRUE(fs::is_symlink(destination + ".2"));
  // Had the copy been written through the dangling link, its target would have appeared here.
  EXPECT_FALSE(fs::exists(Path("archive/nowhere")));
  EXPECT_EQ(Slurp(destination + ".3"), "third, different");
  EXPECT_FALSE(fs::exists(source));
  EXPECT_FALSE(fs::exists(destination + ".3.tmp"));
  EXPECT_TRUE(Contains(log, "deleted \"" + source + "\"\n")) << log;

  // The archive may be the scanned directory itself: the file moves to a name no scan takes.
  const std::string inPlace = Path("archive/b.torrent");
  Plant(inPlace, "only copy");
  // Source and destination are the same, so the destination counts as taken and the copy goes to
  // ".1" before the original is deleted. The capture just keeps the output quiet.
  Logged([&] { FileArchive(inPlace, inPlace); });
  EXPECT_FALSE(fs::exists(inPlace));
  EXPECT_EQ(Slurp(inPlace + ".1"), "only copy");
}

TEST_F(FileTest, ArchiveThatCannotCopyKeepsTheSource) {
  const std::string source = Path("a.torrent");
  const std::string destination = Path("no-archive-dir/a.torrent");
  Plant(source, "only copy");
  const std::string log = Logged([&] { FileArchive(source, destination); });
  EXPECT_EQ(Slurp(source), "only copy");
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(Contains(log, "warning - unable to open " + destination + " for writing\n")) << log;
  EXPECT_TRUE(Contains(log, "error archiving \"" + destination + "\" - unable to write the copy"))
      << log;
  // The source may be deleted only after the copy is written, so a failed copy must not log a
  // deletion.
  EXPECT_FALSE(Contains(log, "deleted")) << log;
}

TEST_F(FileTest, ArchiveOfMissingSourceWritesNothing) {
  fs::create_directory(Path("archive"));
  const std::string source = Path("gone.torrent");
  const std::string destination = Path("archive/gone.torrent");
  const std::string log = Logged([&] { FileArchive(source, destination); });
  EXPECT_TRUE(Contains(log, "warning - unable to open " + source + " for reading\n")) << log;
  EXPECT_FALSE(fs::exists(destination));
}

TEST(FileNameOf, TextAfterTheLastSeparator) {
  // Both separators count wherever they are mixed: in "dir\\sub/z.torrent" the slash is last, in
  // "c:\\x/y\\z.torrent" the backslash is. A name ending in a separator gives an empty result.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"torrents\\a.torrent", "a.torrent"},
      {"torrents/a.torrent", "a.torrent"},
      {"a.torrent", "a.torrent"},
      {"/var/vorb/torrents/b.torrent", "b.torrent"},
      {"c:\\x/y\\z.torrent", "z.torrent"},
      {"dir\\sub/z.torrent", "z.torrent"},
      {"a\\../../x.torrent", "x.torrent"},  // no "/" survives to climb out of a directory
      {"a/..\\x.torrent", "x.torrent"},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& [in, out] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(FileNameOf(in), out);
  }
}

}  // namespace
