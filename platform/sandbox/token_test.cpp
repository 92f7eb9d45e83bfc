/*
 * Drives the issuing and consuming of sandbox tokens against a real key file in a private runtime
 * directory, and checks which errno a refusal gives. The usual course is to issue a token with
 * Issue, alter the token, the path, the file tree or the key file, and pass the result to
 * ConsumeError. The errno tells which stage refused: the token's form is judged before the key is
 * loaded, the MAC before the expiry, and the expiry before the granted path is checked for links.
 * Grants and the held key belong to the process and outlive a single test.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/names/private_runtime_directory_testing.h"
#include "platform/sandbox/open_for_reading_internal.h"
#include "platform/sandbox/sandbox.h"
#include "platform/sandbox/token_internal.h"

namespace {

// "2;file-read;", expiry, nonce and MAC with their separators: a token of a canonical path.
constexpr size_t kTokenSize = 12 + 16 + 1 + 32 + 1 + 64;

// Issues a token and hands it back as a string; empty on failure.
std::string Issue(const char* path, const char* tokenClass = kPVSandboxClassFileRead) {
  // The token arrives as a malloc'd string, so it is copied and freed here; on failure the pointer
  // is not written and there is nothing to free.
  char* token = nullptr;
  if (PVSandboxIssueToken(tokenClass, path, &token) != 0) return {};
  std::string text(token);
  std::free(token);
  return text;
}

// errno of a consume that fails, 0 for one that succeeds.
int ConsumeError(const std::string& path, const char* token) {
  // Cleared first so that a stale errno is not taken for this call's. A failure that leaves errno
  // at 0 comes back as -1 and cannot pass for success.
  errno = 0;
  if (PVSandboxConsumeToken(path.c_str(), token) == 0) return 0;
  return errno == 0 ? -1 : errno;
}

// Rewrites an existing file in place, so a key file keeps its inode. A failed ASSERT leaves this
// function only; the test that called it runs on.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // open applies mode just to a file it creates, less the umask. Without fchmod a 0600 key
  // rewritten with mode 0644 would stay 0600 and still be acceptable.
  ASSERT_EQ(fchmod(fd, mode), 0);
  close(fd);
}

// gtest makes a new fixture for each test, and with it a new runtime directory and key. The key
// that LoadTokenKey holds in memory is not reset, but it is matched by directory path, device and
// inode, so one from an earlier test's directory is passed over.
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fRuntime.Path().empty());
    PVSandboxRevokeAllGrants();
  }
  void TearDown() override { PVSandboxRevokeAllGrants(); }
  TPrivateRuntimeDirectory fRuntime;
};

TEST_F(TokenTest, IssuedTokenConsumesAndGrants) {
  const std::string file = fRuntime.Path() + "/font.ttf";
  WriteFile(file, "OTTO", 0600);
  // The test has just created the file with mode 0600, so this EACCES comes from the missing
  // grant, not from the file's permissions.
  EXPECT_EQ(PVSandboxOpenForReading(file.c_str()), -1);
  EXPECT_EQ(errno, EACCES);

  const std::string token = Issue(file.c_str());
  // "2;file-read;" + 16 hex digits of expiry + ";" + 32 of nonce + ";" + 64 of MAC; nothing of
  // the path, which is canonical already.
  ASSERT_EQ(token.size(), kTokenSize) << token;
  // By position: expiry at 12 to 27, nonce at 29 to 60, MAC at 62 to 125. The tests below cut and
  // alter tokens at these offsets.
  EXPECT_EQ(token.substr(0, 12), "2;file-read;");
  EXPECT_EQ(token[28], ';');
  EXPECT_EQ(token[61], ';');
  EXPECT_EQ(token.find("font"), std::string::npos);
  // The expiry is the lifetime from now.
  const long expiry = std::stol(token.substr(12, 16), nullptr, 16);
  // The expiry was computed a moment before this call to time; 5 seconds allow for a slow run.
  EXPECT_NEAR(static_cast<double>(expiry),
              static_cast<double>(time(nullptr) + kPVSandboxTokenLifetimeSeconds), 5);

  EXPECT_EQ(ConsumeError(file, token.c_str()), 0);
  const int fd = PVSandboxOpenForReading(file.c_str());
  ASSERT_GE(fd, 0);
  char bytes[4];
  EXPECT_EQ(read(fd, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "OTTO");
  close(fd);

  // Two tokens for one path differ (fresh nonce) and both verify.
  const std::string again = Issue(file.c_str());
  EXPECT_NE(again, token);
  EXPECT_EQ(ConsumeError(file, again.c_str()), 0);
}

// Neither the resolving at issue nor the link check at consume needs the path to exist. The
// directory is new, so Issue also has to go through CreateKey, whose result the rest of the test
// inspects.
TEST_F(TokenTest, IssuingNeedsNoExistingFileAndMakesAPrivateKey) {
  const std::string missing = fRuntime.Path() + "/not/yet/there";
  const std::string token = Issue(missing.c_str());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(ConsumeError(missing, token.c_str()), 0);

  struct stat info;
  ASSERT_EQ(lstat(fRuntime.KeyPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 32);
  // Nothing is left over from creating it.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fRuntime.Path())) {
    (void)entry;
    ++entries;
  }
  // Just the key: CreateKey writes it under a temporary name, links it into place and unlinks that
  // name. A leftover temporary file would make this 2.
  EXPECT_EQ(entries, 1u);
}

// Each altered token still parses and each path is absolute, so all of them get as far as the MAC,
// and EPERM rather than EINVAL shows it. The changed expiry gives EPERM too, since the clock is
// looked at only after the MAC.
TEST_F(TokenTest, TokensThatDoNotVerifyAreRefused) {
  const std::string dir = fRuntime.Path() + "/fonts";
  const std::string token = Issue(dir.c_str());
  ASSERT_EQ(token.size(), kTokenSize);
  const auto with = [&](size_t at, char c) {
    std::string changed = token;
    // Makes sure the character really changes: where it is already c, '0' is written instead, so c
    // must not be '0'. With c = 'f', a MAC ending in 'f' gets '0' and any other gets 'f'.
    changed[at] = changed[at] == c ? '0' : c;
    return changed;
  };
  struct Case {
    const char* name;
    std::string path;
    std::string token;
  };
  // The added grants are canonical, so ParseToken takes them, but the MAC was made over an empty
  // grant. That holds even for a grant equal to the path, which would give the same access.
  const Case cases[] = {
      {"last MAC digit changed", dir, with(kTokenSize - 1, 'f')},
      {"first MAC digit changed", dir, with(62, 'a')},
      {"nonce changed", dir, with(29, '7')},
      {"expiry changed", dir, with(27, '1')},
      {"class changed", dir, "2;file-write;" + token.substr(12)},
      {"a grant added", dir, token + ";/"},
      {"a grant added that is the path", dir, token + ";" + dir},
      {"another path", dir + "2", token},
      {"a path beneath", dir + "/a.ttf", token},
      {"the parent", fRuntime.Path(), token},
      {"same path with a trailing slash", dir + "/", token},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsumeError(c.path, c.token.c_str()), EPERM) << c.name;
  }
  // The unaltered token still verifies, so the refusals above came from the alterations.
  EXPECT_EQ(ConsumeError(dir, token.c_str()), 0);
}

// ParseToken refuses these before the key is loaded or a MAC computed, hence EINVAL and not EPERM.
TEST_F(TokenTest, MalformedTokensAreInvalid) {
  const std::string path = fRuntime.Path() + "/a";
  const std::string good = Issue(path.c_str());
  ASSERT_EQ(good.size(), kTokenSize);
  // Keeps its ';', so expiry.substr(1) below leaves 15 digits and the separator; nonce and mac are
  // held without theirs.
  const std::string expiry = good.substr(12, 16) + ";";
  const std::string nonce = good.substr(29, 32);
  const std::string mac = good.substr(62);
  std::string upper = mac;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string cases[] = {
      "",
      "1",
      "2;file-read;",
      "2;file-read;" + expiry + nonce,
      "2;file-read;" + expiry + nonce + ";",
      "2;file-read;" + nonce + ";" + mac,                          // no expiry
      "1;file-read;" + expiry + nonce + ";" + mac,                 // a version no longer taken
      "3;file-read;" + expiry + nonce + ";" + mac,                 // unknown version
      "2;;" + expiry + nonce + ";" + mac,                          // empty class
      "2;file read;" + expiry + nonce + ";" + mac,                 // space in the class
      "2;" + std::string(65, 'c') + ";" + expiry + nonce + ";" + mac,  // class too long
      "2;file-read;" + expiry.substr(1) + nonce + ";" + mac,       // short expiry
      "2;file-read;" + expiry + nonce.substr(1) + ";" + mac,       // short nonce
      "2;file-read;" + expiry + nonce + ";" + mac + "0",           // long MAC
      "2;file-read;" + expiry + nonce + ";" + mac + ";",           // an empty grant
      "2;file-read;" + expiry + nonce + ";" + mac + ";relative",   // grants that are not canonical
      "2;file-read;" + expiry + nonce + ";" + mac + ";/a/../b",
      "2;file-read;" + expiry + nonce + ";" + mac + ";/a/",
      "2;file-read;" + expiry + nonce + ";" + mac + ";/a//b",
      "2;file-read;" + expiry + nonce + ";" + upper,               // hex in upper case
      "2;file-read;" + expiry + nonce + ";" + mac.substr(0, 63) + "g",
      good + ";/" + std::string(2 * kPVSandboxMaxPathLength, 'x'),  // longer than any token
      good + std::string(200, 'x'),
  };
  for (const std::string& token : cases) {
    EXPECT_EQ(ConsumeError(path, token.c_str()), EINVAL) << '"' << token << '"';
  }
  EXPECT_EQ(ConsumeError(path, nullptr), EINVAL);
  EXPECT_EQ(ConsumeError("", good.c_str()), EINVAL);
  EXPECT_EQ(ConsumeError("a", good.c_str()), EINVAL);  // relative: whose current directory?
  // Too long and relative at once: PathProblem measures the length before it looks at the first
  // character, so ENAMETOOLONG wins over EINVAL.
  EXPECT_EQ(ConsumeError(std::string(kPVSandboxMaxPathLength + 1, 'p'), good.c_str()),
            ENAMETOOLONG);
}

// IssueTokenGranting takes the expiry as given, so these tokens carry a valid MAC and the clock
// check alone decides.
TEST_F(TokenTest, ATokenVerifiesForItsLifetimeOnly) {
  const std::string path = fRuntime.Path() + "/a";
  const int64_t now = pvsandbox::TokenClockNow();
  struct Case {
    const char* name;
    int64_t expiry;
    int error;
  };
  // VerifyToken accepts an expiry from now up to now + lifetime + 60 seconds. So now - 1 is too
  // early, and 3600 beyond the lifetime is past the 60 allowed. The 5 seconds leave the loop time
  // to reach that case before it expires.
  const Case cases[] = {
      {"expired a second ago", now - 1, EKEYEXPIRED},
      {"expired long ago", 0, EKEYEXPIRED},
      {"a full lifetime left", now + kPVSandboxTokenLifetimeSeconds, 0},
      {"a few seconds left", now + 5, 0},
      {"made under a clock an hour ahead", now + kPVSandboxTokenLifetimeSeconds + 3600,
       EKEYEXPIRED},
      {"the far future", INT64_MAX, EKEYEXPIRED},
  };
  for (const Case& c : cases) {
    char* token = nullptr;
    ASSERT_EQ(
        pvsandbox::IssueTokenGranting(kPVSandboxClassFileRead, path.c_str(), "", c.expiry, &token),
        0);
    EXPECT_EQ(ConsumeError(path, token), c.error) << c.name;
    std::free(token);
  }
}

// What a token grants is what its path resolved to when it was issued; consuming follows no
// link, so a component swapped for a link to the root in between grants nothing.
TEST_F(TokenTest, ATokenGrantsWhatItsPathWasWhenIssued) {
  const std::string tree = fRuntime.Path() + "/t";
  const std::string data = tree + "/granted/data";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/granted").c_str(), 0700), 0);
  // Undoes the previous case's change. remove_all deletes a symbolic link itself and does not
  // follow it, which matters here: the changes leave links to / in this tree.
  const auto reset = [&] {
    std::filesystem::remove_all(tree + "/granted");
    std::filesystem::remove(tree + "/alias");
    ASSERT_EQ(mkdir((tree + "/granted").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    WriteFile(data + "/font.ttf", "OTTO", 0600);
    ASSERT_EQ(symlink("granted/data", (tree + "/alias").c_str()), 0);
  };
  const auto toRoot = [](const std::string& link) {
    std::filesystem::remove_all(link);
    ASSERT_EQ(symlink("/", link.c_str()), 0);
  };
  struct Case {
    const char* name;
    std::string issued;            // the path the token is issued and consumed for
    std::function<void()> change;  // between issuing and consuming
    int error;                     // of consuming
    bool fontOpens;                // data/font.ttf afterwards
  };
  // data is canonical, so its token carries no grant and consuming checks the path's own text: a
  // component that became a link gives ELOOP. The token for alias carries the resolved
  // tree/granted/data as its grant, so turning alias to / changes nothing and the font opens. In
  // the missing-path case the font is still in place, but no grant was added that covers it.
  const Case cases[] = {
      {"the granted directory swapped for a link to /", data, [&] { toRoot(data); }, ELOOP, false},
      {"its parent swapped for a link to /", data, [&] { toRoot(tree + "/granted"); }, ELOOP,
       false},
      {"a path through a link, the link turned to /", tree + "/alias",
       [&] { toRoot(tree + "/alias"); }, 0, true},
      {"a missing path, its parent made a link to /", data + "/later/x",
       [&] { ASSERT_EQ(symlink("/", (data + "/later").c_str()), 0); }, ELOOP, false},
      {"nothing changed", data, [] {}, 0, true},
  };
  // With openat2, and as on a kernel without it.
  for (const bool withoutOpenat2 : {false, true}) for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (withoutOpenat2 ? ", without openat2" : ""));
    pvsandbox::ForceOpenWithoutOpenat2(withoutOpenat2);
    // The alias case grants data; left standing, that grant would let the font open in the next
    // case, which expects a refusal.
    PVSandboxRevokeAllGrants();
    reset();
    const std::string token = Issue(c.issued.c_str());
    ASSERT_FALSE(token.empty());
    c.change();
    EXPECT_EQ(ConsumeError(c.issued, token.c_str()), c.error);
    // Had consuming followed the link to /, the grant would cover the root and these two opens
    // would succeed.
    const int root = PVSandboxOpenForReading("/");
    EXPECT_EQ(root, -1);
    if (root >= 0) close(root);
    const int passwd = PVSandboxOpenForReading("/etc/passwd");
    EXPECT_EQ(passwd, -1);
    if (passwd >= 0) close(passwd);
    const int font = PVSandboxOpenForReading((data + "/font.ttf").c_str());
    EXPECT_EQ(font >= 0, c.fontOpens);
    if (font >= 0) close(font);
  }
  // The last rounds of the loop ran with true; later tests must not inherit that.
  pvsandbox::ForceOpenWithoutOpenat2(false);
}

TEST_F(TokenTest, IssuingRefusesBadArguments) {
  struct Case {
    const char* tokenClass;
    std::string path;
    int error;
  };
  // All but the last are refused by IssueArgumentsProblem, before the path is resolved or a key
  // loaded. The last passes it and fails in CanonicalPath.
  const Case cases[] = {
      {nullptr, "/a", EINVAL},
      {"", "/a", EINVAL},
      {"file;read", "/a", EINVAL},
      {kPVSandboxClassFileRead, "", EINVAL},
      {kPVSandboxClassFileRead, std::string(kPVSandboxMaxPathLength + 1, 'p'), ENAMETOOLONG},
      {kPVSandboxClassFileRead, "relative/a", EINVAL},
      {kPVSandboxClassFileRead, "/no-such-root-xyz/a/../b", ENOENT},  // where it leads is not known
  };
  for (const Case& c : cases) {
    // A marker that tells an out-parameter left alone from one set to null; it must not be read or
    // freed.
    char* token = reinterpret_cast<char*>(0x1);
    errno = 0;
    EXPECT_EQ(PVSandboxIssueToken(c.tokenClass, c.path.c_str(), &token), -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(token, reinterpret_cast<char*>(0x1));  // untouched
  }
  EXPECT_EQ(PVSandboxIssueToken(kPVSandboxClassFileRead, nullptr, nullptr), -1);
}

TEST_F(TokenTest, AKeyFileThatCannotBeTrustedIsNeverUsed) {
  const std::string path = fRuntime.Path() + "/a";
  const std::string token = Issue(path.c_str());  // creates the key
  ASSERT_FALSE(token.empty());
  const std::string key = fRuntime.KeyPath();
  // The original key, kept so that each case can be undone with the same bytes and the first token
  // verifies again.
  std::string bytes(32, '\0');
  {
    const int fd = open(key.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(read(fd, bytes.data(), 32), 32);
    close(fd);
  }
  struct Case {
    const char* name;
    void (*spoil)(const std::string& key, const std::string& bytes);
  };
  // Acceptable allows no mode bit outside 0600, so 0700 is refused for the owner's execute bit
  // alone, and the size must be exactly 32. For the link, O_NOFOLLOW makes openat fail with ELOOP,
  // which ReadKey turns into EACCES. The directory does open, but is not a regular file.
  const Case cases[] = {
      {"mode 0644", [](const std::string& k, const std::string& b) { WriteFile(k, b, 0644); }},
      {"mode 0640", [](const std::string& k, const std::string& b) { WriteFile(k, b, 0640); }},
      {"mode 0700", [](const std::string& k, const std::string& b) { WriteFile(k, b, 0700); }},
      {"31 bytes",
       [](const std::string& k, const std::string& b) { WriteFile(k, b.substr(0, 31), 0600); }},
      {"33 bytes", [](const std::string& k, const std::string& b) { WriteFile(k, b + "x", 0600); }},
      {"a symbolic link",
       [](const std::string& k, const std::string& b) {
         WriteFile(k + ".real", b, 0600);
         ASSERT_EQ(unlink(k.c_str()), 0);
         ASSERT_EQ(symlink((k + ".real").c_str(), k.c_str()), 0);
       }},
      {"a directory",
       [](const std::string& k, const std::string&) {
         ASSERT_EQ(unlink(k.c_str()), 0);
         ASSERT_EQ(mkdir(k.c_str(), 0700), 0);
       }},
      {"another owner",
       [](const std::string& k, const std::string& b) {
         WriteFile(k, b, 0600);
         // Giving a file away takes root, and root can still read it afterwards, so it is the
         // owner check that refuses. Without root the file would stay a good key, so the loop
         // skips this case.
         if (geteuid() == 0) {
           ASSERT_EQ(chown(k.c_str(), 4242, 4242), 0);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another owner" && geteuid() != 0) continue;
    c.spoil(key, bytes);
    struct stat before;
    ASSERT_EQ(lstat(key.c_str(), &before), 0);
    char* issued = nullptr;
    errno = 0;
    // The key from the first Issue is still held in memory; ReadHeldKey has to turn it down before
    // the full reading can refuse the file.
    EXPECT_EQ(PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &issued), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(issued, nullptr);
    EXPECT_EQ(ConsumeError(path, token.c_str()), EACCES);
    // Refused, and left as it was: never replaced behind the owner's back.
    struct stat after;
    ASSERT_EQ(lstat(key.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    // The key may be a directory by now, hence remove_all. It does not follow the link, so the
    // .real file is removed separately; where there is none, that call does nothing.
    std::filesystem::remove_all(key);
    std::filesystem::remove(key + ".real");
    WriteFile(key, bytes, 0600);
    EXPECT_EQ(ConsumeError(path, token.c_str()), 0);
  }
}

TEST_F(TokenTest, ATokenOfAnotherKeyDoesNotVerify) {
  const std::string path = fRuntime.Path() + "/a";
  const std::string token = Issue(path.c_str());
  ASSERT_FALSE(token.empty());
  // The held key file now has a link count of 0, so ReadHeldKey passes it over, ReadKey reports
  // ENOENT and CreateKey makes a new key.
  ASSERT_EQ(unlink(fRuntime.KeyPath().c_str()), 0);
  const std::string fresh = Issue(path.c_str());  // under a new key
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(ConsumeError(path, token.c_str()), EPERM);
  EXPECT_EQ(ConsumeError(path, fresh.c_str()), 0);
}

// A key that was read once and then changes is noticed at the next use, however it changed.
TEST_F(TokenTest, AKeyChangedAfterItWasUsedIsNoticed) {
  const std::string path = fRuntime.Path() + "/a";
  const std::string key = fRuntime.KeyPath();
  struct Case {
    const char* name;
    void (*change)(const std::string& runtime, const std::string& key);
    int issueError;    // of the next issue: 0 when it succeeds
    int consumeError;  // of the token issued before the change
  };
  // Rewriting in place keeps inode, size and mode, so once the key is settled only the change time
  // shows it. Renaming over the key and removing it drop the held file's link count to 0. After
  // these three, issuing works under a different key and the old token fails its MAC. A directory
  // of mode 0750 has group bits (0750 & 077 = 050), so the held key is turned down and preparing
  // the directory gives the error.
  const Case cases[] = {
      {"rewritten in place",
       [](const std::string&, const std::string& k) {
         const int fd = open(k.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, std::string(32, 'k').data(), 32, 0), 32);
         close(fd);
       },
       0, EPERM},
      {"replaced by another file",
       [](const std::string&, const std::string& k) {
         WriteFile(k + ".new", std::string(32, 'n'), 0600);
         ASSERT_EQ(rename((k + ".new").c_str(), k.c_str()), 0);
       },
       0, EPERM},
      {"removed", [](const std::string&, const std::string& k) { ASSERT_EQ(unlink(k.c_str()), 0); },
       0, EPERM},
      {"opened to others",
       [](const std::string&, const std::string& k) { ASSERT_EQ(chmod(k.c_str(), 0644), 0); },
       EACCES, EACCES},
      {"its directory opened to others",
       [](const std::string& r, const std::string&) { ASSERT_EQ(chmod(r.c_str(), 0750), 0); },
       EPERM, EPERM},
  };
  // Fresh, the key is read again at each use; settled (its change time a while back), the held
  // file's fstat alone must tell.
  for (const bool settled : {false, true}) for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (settled ? ", settled" : ", fresh"));
    const std::string before = Issue(path.c_str());
    ASSERT_FALSE(before.empty());
    // Longer than kChangeTimeTickNs, which is one second. The key was held right after it was
    // made, so it is not yet settled: the first consume below reads the bytes again and marks it
    // settled, and the second relies on fstat alone.
    if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(ConsumeError(path, before.c_str()), 0);
    ASSERT_EQ(ConsumeError(path, before.c_str()), 0);
    c.change(fRuntime.Path(), key);
    char* issued = nullptr;
    errno = 0;
    const int result = PVSandboxIssueToken(kPVSandboxClassFileRead, path.c_str(), &issued);
    EXPECT_EQ(result == 0 ? 0 : errno, c.issueError);
    EXPECT_EQ(ConsumeError(path, before.c_str()), c.consumeError);
    if (issued) {
      EXPECT_EQ(ConsumeError(path, issued), 0);
      std::free(issued);
    }
    // With the directory still at 0750 the next Issue would fail. There is a key to unlink even
    // after "removed", because the issue above made a new one.
    ASSERT_EQ(chmod(fRuntime.Path().c_str(), 0700), 0);
    ASSERT_EQ(unlink(key.c_str()), 0);  // the next case starts with a fresh key
  }
}

TEST_F(TokenTest, ThreadsRacingToCreateTheKeyAgreeOnOne) {
  constexpr int kThreads = 8;
  const std::string path = fRuntime.Path() + "/a";
  // Sized before the threads start: each writes its own element and the vector does not grow, so
  // no lock is needed.
  std::vector<std::string> tokens(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { tokens[static_cast<size_t>(i)] = Issue(path.c_str()); });
  }
  for (auto& thread : threads) thread.join();
  // A thread that loses the linkat gets EEXIST, goes back and reads the winner's key. Had one used
  // its own fresh key instead, its token would fail here with EPERM.
  for (const std::string& token : tokens) {
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(ConsumeError(path, token.c_str()), 0);
  }
}

// A plain TEST without the fixture: redacting only hashes the text and needs no key or runtime
// directory.
TEST(RedactedToken, ShowsTheLengthAndAHashPrefixOnly) {
  struct Case {
    const char* token;
    size_t length;
    const char* expected;
  };
  const Case cases[] = {
      {"abc", 3, "token of 3 bytes, sha256 ba7816bf"},  // SHA-256("abc") = ba7816bf 8f01cfea ...
      {"", 0, "token of 0 bytes, sha256 e3b0c442"},     // SHA-256("") = e3b0c442 98fc1c14 ...
      {nullptr, 0, "token of 0 bytes, sha256 e3b0c442"},
      {"abcdef", 3, "token of 3 bytes, sha256 ba7816bf"},  // only length bytes are hashed
  };
  for (const Case& c : cases) {
    char text[kPVSandboxRedactedTokenSize];
    PVSandboxFormatRedactedToken(c.token, c.length, text, sizeof text);
    EXPECT_STREQ(text, c.expected);
  }
  // Six bytes hold five characters and the terminator, so snprintf cuts the text after "token" and
  // still ends it with a zero.
  char tiny[6];
  PVSandboxFormatRedactedToken("abc", 3, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "token");
}

}  // namespace
