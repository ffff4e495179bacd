/*
 * Exercises the host file helpers against a real temporary directory, checking file contents and
 * also mode, owner, links, ACLs and stray files. The base fixture makes a fresh directory for each
 * test and deletes it afterwards. Tests set up a starting state, call the helper, then look at the
 * disk through separate readers, so a helper is not used to vouch for itself. A derived fixture
 * first probes for extended attribute and ACL support and skips its tests when either is lacking.
 * Cases that need changed privileges or mounts run in a forked child, which reports back through
 * its exit code.
 */
#include "host/files.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/oxa-files-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  // One test strips write permission from the directory. Restoring it first lets remove_all unlink
  // the contents even if that test stopped at a failed assertion before its own chmod.
  void TearDown() override {
    ::chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete when this returns.
  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string, so comparing with "" does not prove
  // that the file exists.
  std::string Get(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Uses lstat, so a symlink reports itself and not its target; the link tests rely on this. When
  // the call fails the zeroed struct is returned, giving mode 0.
  static struct stat Stat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
  }
  // Everything in `dir` except the names given.
  std::vector<std::string> Leftovers(const std::string& dir,
                                     const std::vector<std::string>& expected) const {
    // The check goes one way: names found but not expected are returned, while an expected name
    // that is absent goes unnoticed. It does not descend into subdirectories, which need a call of
    // their own.
    std::vector<std::string> extra;
    for (const auto& e : fs::directory_iterator(dir)) {
      auto name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        extra.push_back(name);
    }
    return extra;
  }

  std::string dir_;
};

// Restores the process umask when the test ends.
class ScopedUmask {
 public:
  // umask returns the previous mask while setting the new one, so a single call both saves and
  // replaces it.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FilesTest, AtomicWriteCreatesNewFilesWithTheRequestedModeWhateverTheUmask) {
  // A 077 mask would turn a plain 0644 creation into 0600, so seeing 0644 below shows that the
  // mode does not depend on the mask.
  ScopedUmask umask(077);
  ASSERT_TRUE(AtomicWrite(Path("plain.conf"), "a=1\n"));
  EXPECT_EQ(Get(Path("plain.conf")), "a=1\n");
  EXPECT_EQ(Stat(Path("plain.conf")).st_mode & 07777, 0644u);

  ASSERT_TRUE(AtomicWrite(Path("secret"), "token", {.new_mode = 0600}));
  EXPECT_EQ(Stat(Path("secret")).st_mode & 07777, 0600u);
  EXPECT_TRUE(Leftovers(dir_, {"plain.conf", "secret"}).empty());
}

TEST_F(FilesTest, AtomicWriteReplacesContentAndKeepsTheExistingMode) {
  Put("app.yml", "a much longer original content\nwith two lines\n");
  ::chmod(Path("app.yml").c_str(), 0640);
  // The explicit length keeps the embedded NUL: x, NUL, y and newline make 4 bytes, where the
  // plain literal would end after x. The new text is also shorter than the old, so a leftover tail
  // would show up.
  std::string binary("x\0y\n", 4);
  // new_mode is for files being created. This one exists with 0640, so the 0600 given here must
  // have no effect.
  ASSERT_TRUE(AtomicWrite(Path("app.yml"), binary, {.new_mode = 0600}));
  EXPECT_EQ(Get(Path("app.yml")), binary);
  EXPECT_EQ(Stat(Path("app.yml")).st_mode & 07777, 0640u);

  ASSERT_TRUE(AtomicWrite(Path("app.yml"), ""));
  EXPECT_EQ(Get(Path("app.yml")), "");
  EXPECT_TRUE(Leftovers(dir_, {"app.yml"}).empty());
}

TEST_F(FilesTest, AtomicWriteKeepsTheExistingOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  Put("owned", "old");
  const uid_t kNobody = 65534;
  const gid_t kNogroup = 65534;
  ASSERT_EQ(::chown(Path("owned").c_str(), kNobody, kNogroup), 0);
  // 0600 differs from the 0644 that a new file gets by default, so the later check can tell a kept
  // mode from a default one.
  ASSERT_EQ(::chmod(Path("owned").c_str(), 0600), 0);
  ASSERT_TRUE(AtomicWrite(Path("owned"), "new"));
  auto st = Stat(Path("owned"));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Get(Path("owned")), "new");
}

TEST_F(FilesTest, AtomicWriteFollowsASymlinkToItsTarget) {
  fs::create_directory(Path("real"));
  Put("real/target.conf", "old\n");
  ::chmod(Path("real/target.conf").c_str(), 0600);
  // A relative target resolves against the directory holding the link, not the working directory.
  // The write goes link2.conf, link.conf, real/target.conf, and both links must survive as links.
  fs::create_symlink("real/target.conf", Path("link.conf"));  // relative, like packages ship them
  fs::create_symlink("link.conf", Path("link2.conf"));        // and a chain of them

  ASSERT_TRUE(AtomicWrite(Path("link2.conf"), "new\n"));
  EXPECT_TRUE(S_ISLNK(Stat(Path("link.conf")).st_mode));
  EXPECT_TRUE(S_ISLNK(Stat(Path("link2.conf")).st_mode));
  EXPECT_EQ(fs::read_symlink(Path("link.conf")), "real/target.conf");
  EXPECT_EQ(Get(Path("real/target.conf")), "new\n");
  EXPECT_EQ(Stat(Path("real/target.conf")).st_mode & 07777, 0600u);
  // Both directories are searched, since a temporary file could be left beside the target or
  // beside the links.
  EXPECT_TRUE(Leftovers(Path("real"), {"target.conf"}).empty());
  EXPECT_TRUE(Leftovers(dir_, {"real", "link.conf", "link2.conf"}).empty());
}

TEST_F(FilesTest, AtomicWriteFailureLeavesNoTemporaryFile) {
  fs::create_directory(Path("a-directory"));
  auto r = AtomicWrite(Path("a-directory"), "text");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(Path("a-directory")));
  EXPECT_TRUE(Leftovers(dir_, {"a-directory"}).empty());

  EXPECT_FALSE(AtomicWrite(Path("missing-dir/file"), "text"));
  EXPECT_TRUE(Leftovers(dir_, {"a-directory"}).empty());
}

TEST_F(FilesTest, AtomicWriteIntoAnUnwritableDirectoryFailsCleanly) {
  Put("kept", "original");
  // Creating or renaming entries needs write permission on the directory, which 0555 removes. It
  // also opens the directory, made 0700 by mkdtemp, to the unprivileged child, which must be able
  // to reach the file.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  if (::geteuid() == 0) {
    // Root writes into any directory: try it as nobody in a child process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group has to change first, because after setuid gives up root the setgid call would be
      // refused. Exit code 2 means the privileges could not be dropped, 1 that the write wrongly
      // succeeded, 0 that it failed as expected. _exit keeps the child from running the fixture's
      // teardown and deleting the parent's directory.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(AtomicWrite(Path("kept"), "changed") ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  } else {
    // The owner may still write to the file itself, so this failure also shows that the call does
    // not fall back to overwriting it in place.
    EXPECT_FALSE(AtomicWrite(Path("kept"), "changed"));
  }
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(Get(Path("kept")), "original");
  EXPECT_TRUE(Leftovers(dir_, {"kept"}).empty());
}

TEST_F(FilesTest, ReadFileDistinguishesMissingFromOtherErrors) {
  Put("data", std::string("a\0b", 3));
  auto ok = ReadFile(Path("data"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::string("a\0b", 3));

  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(core::ErrorKind::kNotFound));
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);

  // A directory exists but cannot be read as a file, so it must give an error of some kind other
  // than kNotFound.
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().is(core::ErrorKind::kNotFound));
}

TEST_F(FilesTest, GlobReturnsSortedMatchesAndNoErrorForNone) {
  for (auto name :
       {"oxa-backup-3.tar.gz", "oxa-backup-10.tar.gz", "oxa-backup-1.tar.gz", "other.tar.gz"})
    Put(name, "");
  auto r = Glob(Path("oxa-backup-*.tar.gz"));
  ASSERT_TRUE(r);
  // The order is by bytes, not by number: "1." sorts before "10" because '.' is below '0', and
  // "10" sorts before "3".
  EXPECT_EQ(*r, (std::vector<std::string>{Path("oxa-backup-1.tar.gz"), Path("oxa-backup-10.tar.gz"),
                                          Path("oxa-backup-3.tar.gz")}));
  auto none = Glob(Path("*.zip"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FilesTest, MkdirAllAndPathExists) {
  ASSERT_TRUE(MkdirAll(Path("a/b/c")));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_TRUE(MkdirAll(Path("a/b/c"))) << "existing directories are fine";
  Put("file", "");
  // A regular file stands where a parent directory is needed, so creation has to fail; PathExists
  // below answers kNo for the same path, not an error.
  EXPECT_FALSE(MkdirAll(Path("file/sub")));

  EXPECT_EQ(PathExists(Path("a")), Exists::kYes);
  EXPECT_EQ(PathExists(Path("nope")), Exists::kNo);
  EXPECT_EQ(PathExists(Path("file/sub")), Exists::kNo);
  fs::create_symlink("nowhere", Path("dangling"));
  EXPECT_EQ(PathExists(Path("dangling")), Exists::kYes) << "the link itself exists";
}

TEST_F(FilesTest, AtomicWriteThroughADanglingLinkCreatesItsTarget) {
  fs::create_symlink("made.conf", Path("dangling.conf"));
  ASSERT_TRUE(AtomicWrite(Path("dangling.conf"), "new"));
  EXPECT_TRUE(fs::is_symlink(Path("dangling.conf")));
  EXPECT_EQ(Get(Path("made.conf")), "new");
}

// Output of a shell command, or nullopt when it failed.
std::optional<std::string> Shell(const std::string& command) {
  // The redirection binds to the last command of the string only. Callers put paths in single
  // quotes, so a path must not contain one itself.
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the wait status, which is 0 only for a normal exit with code 0. Otherwise the
  // output gathered so far is dropped.
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

std::string Xattr(const std::string& path, const std::string& name) {
  char buf[256];
  ssize_t n = ::getxattr(path.c_str(), name.c_str(), buf, sizeof buf);
  return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

// The file's access ACL as getfacl prints it (effective rights included).
std::string Acl(const std::string& path) {
  // -c leaves out the header that names the file and its owner, so the text holds only the entries
  // and can be compared before and after a write.
  return Shell("getfacl -cp '" + path + "'").value_or("<getfacl failed>");
}

class FilesXattrTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    Put("probe", "");
    // A skip here returns from SetUp and the test body does not run, but TearDown still removes
    // the directory along with the probe file.
    if (::setxattr(Path("probe").c_str(), "user.probe", "1", 1, 0) != 0)
      GTEST_SKIP() << "no user extended attributes on /tmp: " << std::strerror(errno);
    if (!Shell("setfacl -m u:nobody:r '" + Path("probe") + "'"))
      GTEST_SKIP() << "setfacl missing or ACLs unsupported on /tmp";
    fs::remove(Path("probe"));
  }
};

TEST_F(FilesXattrTest, AtomicWriteKeepsAclAndExtendedAttributes) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* acl;  // setfacl -m argument
    bool via_link;
  };
  const Case cases[] = {
      {"service-config", 0640, "u:nobody:r", false},
      {"group-and-user-entries", 0660, "u:nobody:rw,g:nogroup:r", false},
      {"reached-through-a-symlink", 0600, "u:nobody:r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path(c.name);
    Put(c.name, "old\n");
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    ASSERT_TRUE(Shell("setfacl -m " + std::string(c.acl) + " '" + file + "'"));
    ASSERT_EQ(::setxattr(file.c_str(), "user.oxa.note", "kept", 4, 0), 0);
    std::string acl_before = Acl(file);
    // Read after setfacl, because adding an entry recomputes the mask, which stat shows as the
    // group bits. In the 0600 case the entry nobody:r raises the mask to r, so the mode to be kept
    // is 0640 and not c.mode.
    mode_t mode_before = Stat(file).st_mode & 07777;
    std::string written = file;
    if (c.via_link) {
      written = Path(std::string(c.name) + ".link");
      fs::create_symlink(c.name, written);
    }

    ASSERT_TRUE(AtomicWrite(written, "new\n"));
    EXPECT_EQ(Get(file), "new\n");
    EXPECT_EQ(Acl(file), acl_before);
    // Equality alone would also hold if getfacl had failed both times, so the entry is looked for
    // by name. The prefix matches both r-- and rw-.
    EXPECT_NE(Acl(file).find("user:nobody:r"), std::string::npos) << Acl(file);
    EXPECT_EQ(Stat(file).st_mode & 07777, mode_before);
    EXPECT_EQ(Xattr(file, "user.oxa.note"), "kept");
  }
}

TEST_F(FilesXattrTest, AtomicWriteForcingASecretModeMasksTheAclEntries) {
  Put("store", "old");
  ::chmod(Path("store").c_str(), 0640);
  ASSERT_TRUE(Shell("setfacl -m u:nobody:r '" + Path("store") + "'"));
  // force_mode applies 0600 although the file exists with 0640. On a file with an ACL the group
  // bits are the mask, so they become ---: nobody's entry stays listed as r-- but grants nothing.
  ASSERT_TRUE(AtomicWrite(Path("store"), "new", {.new_mode = 0600, .force_mode = true}));
  EXPECT_EQ(Stat(Path("store")).st_mode & 07777, 0600u);
  EXPECT_NE(Acl(Path("store")).find("user:nobody:r--\t#effective:---"), std::string::npos)
      << Acl(Path("store"));
}

TEST_F(FilesXattrTest, AtomicWriteDoesNotAddTheDirectoryDefaultAclToAnExistingFile) {
  fs::create_directory(Path("d"));
  Put("d/plain.conf", "old");
  ::chmod(Path("d/plain.conf").c_str(), 0644);
  std::string acl_before = Acl(Path("d/plain.conf"));
  // The default ACL is set after plain.conf was made, so that file lacks it. A file created in the
  // directory from now on inherits it, including any replacement for plain.conf, and the rewrite
  // must not let that show.
  ASSERT_TRUE(Shell("setfacl -d -m u:nobody:rw '" + Path("d") + "'"));

  ASSERT_TRUE(AtomicWrite(Path("d/plain.conf"), "new"));
  EXPECT_EQ(Acl(Path("d/plain.conf")), acl_before);
  EXPECT_EQ(Stat(Path("d/plain.conf")).st_mode & 07777, 0644u);
  // A new file gets what any new file in that directory gets.
  ASSERT_TRUE(AtomicWrite(Path("d/new.conf"), "new"));
  EXPECT_NE(Acl(Path("d/new.conf")).find("user:nobody:rw"), std::string::npos);
}

// A mount point cannot be replaced by rename, so the new text has to go into the mounted file
// itself.
TEST_F(FilesTest, AtomicWriteRewritesABindMountedFileInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  Put("source.yml", "mounted: old\n");
  Put("target.yml", "hidden: underneath\n");
  ::chmod(Path("source.yml").c_str(), 0640);
  // Mount namespace of a child of our own, so nothing outlives the test.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
    // Mounts may be shared with the parent namespace. Making the whole tree private first keeps
    // the bind mount below from spreading out of the child.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount(Path("source.yml").c_str(), Path("target.yml").c_str(), nullptr, MS_BIND,
                nullptr) != 0)
      ::_exit(12);
    if (!AtomicWrite(Path("target.yml"), "mounted: new\n")) ::_exit(13);
    if (Get(Path("target.yml")) != "mounted: new\n") ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Codes 10 to 12 mean that the environment refused the setup, which is a skip. 13 and 14 come
  // from the write and the read-back, so they fail the assertion below.
  if (WIFEXITED(status) && WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12)
    GTEST_SKIP() << "cannot make a private bind mount here (step " << WEXITSTATUS(status) << ")";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The mount vanished with the child's namespace, so the parent sees both files plainly. The new
  // text in source.yml proves that the write went through the mount, and target.yml still has its
  // own content.
  EXPECT_EQ(Get(Path("source.yml")), "mounted: new\n");
  EXPECT_EQ(Get(Path("target.yml")), "hidden: underneath\n");
  EXPECT_EQ(Stat(Path("source.yml")).st_mode & 07777, 0640u);
  EXPECT_TRUE(Leftovers(dir_, {"source.yml", "target.yml"}).empty());
}

}  // namespace
}  // namespace host
