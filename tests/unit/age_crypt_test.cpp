#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "backup/crypt/age_program.h"
#include "backup/crypt/age_stream.h"
#include "backup/crypt/identity.h"
#include "backup/crypt/recipients.h"
#include "core/text.h"
#include "host/files.h"
#include "host/interrupt.h"
#include "host/process.h"
#include "test_support.h"

namespace backup::crypt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two throwaway key pairs made by age-keygen.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oxa-age-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    for (int i = 0; i < 2; ++i) {
      std::string file = dir_ + "/id" + std::to_string(i);
      auto made = host::RunChecked({.argv = {"age-keygen", "-o", file}});
      ASSERT_TRUE(made) << made.error().text();
      auto pub = host::RunChecked({.argv = {"age-keygen", "-y", file}});
      ASSERT_TRUE(pub) << pub.error().text();
      identity_[i] = file;
      recipient_[i] = std::string(core::Trim(pub->out));
    }
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
  }

  std::string dir_;
  std::string identity_[2];
  std::string recipient_[2];
};

std::string Noise(size_t n, unsigned seed = 7) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

core::Result<std::string> Encrypt(const std::vector<std::string>& recipients,
                                  const std::string& plain) {
  std::string out;
  auto sink = EncryptingSink::Start(recipients, [&](std::string_view c) -> core::Result<void> {
    out.append(c);
    return {};
  });
  if (!sink) return std::unexpected(sink.error());
  // Uneven pieces, as an archive writer hands them over.
  for (size_t off = 0, step = 1; off < plain.size(); off += step, step = step * 3 % 100'003 + 1)
    if (auto w = (*sink)->Write(std::string_view(plain).substr(off, step)); !w)
      return std::unexpected(w.error());
  if (auto f = (*sink)->Finish(); !f) return std::unexpected(f.error());
  return out;
}

// Upstream over a string, handing out at most `piece` bytes a call.
DecryptingSource::Upstream Over(const std::string& data, size_t piece = 10'000) {
  return [&data, piece, off = size_t{0}](char* buf, size_t n) mutable -> core::Result<size_t> {
    size_t take = std::min({n, piece, data.size() - off});
    std::memcpy(buf, data.data() + off, take);
    off += take;
    return take;
  };
}

// Everything the source gives until its end, or its error; `got` keeps what
// came before an error.
core::Result<std::string> ReadAll(DecryptingSource& src, std::string* got = nullptr) {
  std::string out;
  char buf[7000];
  while (true) {
    auto n = src.Read(buf, sizeof buf);
    if (!n) {
      if (got) *got = out;
      return std::unexpected(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

core::Result<std::string> Decrypt(const std::string& identity, const std::string& cipher,
                                  std::string* got = nullptr) {
  auto src = DecryptingSource::Start(identity, Over(cipher));
  if (!src) return std::unexpected(src.error());
  return ReadAll(**src, got);
}

TEST_F(Keys, RoundTripThroughAgeOpensWithEitherIdentityAndByHand) {
  std::string plain = Noise(5u << 20);
  auto cipher = Encrypt({recipient_[0], recipient_[1]}, plain);
  ASSERT_TRUE(cipher) << cipher.error().text();
  EXPECT_TRUE(LooksAgeEncrypted(*cipher));
  EXPECT_FALSE(LooksAgeEncrypted(plain));
  EXPECT_GT(cipher->size(), plain.size());

  for (const auto& id : identity_) {
    auto back = Decrypt(id, *cipher);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == plain) << "round trip through " << id;
  }

  // The operator's way: age -d with the identity, nothing of ours.
  WriteFile("archive.tar.gz.age", *cipher);
  auto by_hand =
      host::RunChecked({.argv = {"age", "-d", "-i", identity_[1], Path("archive.tar.gz.age")},
                        .whole_output_limit = 64u << 20});
  ASSERT_TRUE(by_hand) << by_hand.error().text();
  EXPECT_TRUE(by_hand->out == plain);
}

TEST_F(Keys, EmptyInputRoundTrips) {
  auto cipher = Encrypt({recipient_[0]}, "");
  ASSERT_TRUE(cipher) << cipher.error().text();
  auto back = Decrypt(identity_[0], *cipher);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "");
}

// An identity file named "-" in the current directory is that file, not
// age's standard input (which carries the ciphertext).
TEST_F(Keys, IdentityFileNamedDashIsAFile) {
  auto cipher = Encrypt({recipient_[0]}, "dash");
  ASSERT_TRUE(cipher) << cipher.error().text();
  std::filesystem::copy_file(identity_[0], Path("-"));
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto checked = CheckIdentityFile("-");
  auto back = Decrypt("-", *cipher);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(checked) << checked.error().text();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "dash");
}

TEST_F(Keys, WrongIdentityFailsOnTheFirstReadInAgesWords) {
  auto cipher = Encrypt({recipient_[0]}, Noise(300'000));
  ASSERT_TRUE(cipher) << cipher.error().text();
  auto src = DecryptingSource::Start(identity_[1], Over(*cipher));
  ASSERT_TRUE(src) << src.error().text();
  char buf[100];
  auto n = (*src)->Read(buf, sizeof buf);
  ASSERT_FALSE(n) << "got " << *n << " bytes of plaintext";
  EXPECT_TRUE(core::Contains(n.error().text(), "no identity matched any of the recipients"))
      << n.error().text();
  EXPECT_FALSE(core::Contains(n.error().text(), "report")) << n.error().text();
  EXPECT_FALSE(core::Contains(n.error().text(), "AGE-SECRET-KEY")) << n.error().text();

  // The public key where the secret one belongs: the mistake is named.
  WriteFile("public.txt", recipient_[0] + "\n");
  auto back = Decrypt(Path("public.txt"), *cipher);
  ASSERT_FALSE(back);
  EXPECT_TRUE(core::Contains(back.error().text(), "holds no secret key")) << back.error().text();
}

// age authenticates every chunk and flags the last: whatever was cut or
// changed, reading never ends as a success.
TEST_F(Keys, DamagedCiphertextIsAnError) {
  std::string plain = Noise(300'000);
  auto cipher = Encrypt({recipient_[0]}, plain);
  ASSERT_TRUE(cipher) << cipher.error().text();
  // The payload starts after the header's closing "---" line and a 16-byte nonce;
  // chunks are 64 KiB of plaintext and a 16-byte tag.
  size_t mac = cipher->find("\n--- ");
  ASSERT_NE(mac, std::string::npos);
  size_t payload = cipher->find('\n', mac + 1) + 1 + 16;
  constexpr size_t kChunk = (64u << 10) + 16;

  struct Case {
    const char* name;
    std::string data;
  };
  auto flipped = [&](size_t at) {
    std::string c = *cipher;
    c[at] = static_cast<char>(c[at] ^ 0x01);
    return c;
  };
  std::vector<Case> cases = {
      {"last bytes dropped", cipher->substr(0, cipher->size() - 10)},
      {"cut at a chunk boundary", cipher->substr(0, payload + 2 * kChunk)},
      {"only the header", cipher->substr(0, payload)},
      {"cut inside the header", cipher->substr(0, mac + 3)},
      {"cut inside the nonce", cipher->substr(0, payload - 8)},
      {"cut after the first chunk", cipher->substr(0, payload + kChunk)},
      {"byte flipped in a chunk", flipped(payload + kChunk + 500)},
      {"byte flipped in the last chunk", flipped(cipher->size() - 3)},
      {"byte flipped in the header", flipped(mac + 10)},
      {"not age at all", plain},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    auto back = Decrypt(identity_[0], c.data, &got);
    ASSERT_FALSE(back) << "read " << back->size() << " bytes as a success";
    EXPECT_TRUE(core::StartsWith(back.error().text(), "age could not decrypt the archive: "))
        << back.error().text();
    EXPECT_TRUE(plain.starts_with(got)) << "what came before the error is the real start";
  }
}

TEST_F(Keys, UpstreamErrorIsTheReadError) {
  auto cipher = Encrypt({recipient_[0]}, Noise(500'000));
  ASSERT_TRUE(cipher) << cipher.error().text();
  size_t off = 0;
  auto src =
      DecryptingSource::Start(identity_[0], [&](char* buf, size_t n) -> core::Result<size_t> {
        if (off > 200'000) return core::Fail("GET s3://b/k: connection reset");
        size_t take = std::min(n, cipher->size() - off);
        std::memcpy(buf, cipher->data() + off, take);
        off += take;
        return take;
      });
  ASSERT_TRUE(src) << src.error().text();
  auto back = ReadAll(**src);
  ASSERT_FALSE(back);
  EXPECT_TRUE(core::Contains(back.error().text(), "GET s3://b/k: connection reset"))
      << back.error().text();
}

TEST_F(Keys, DownstreamFailureStopsAgeAndSurfaces) {
  size_t taken = 0;
  auto sink = EncryptingSink::Start({recipient_[0]}, [&](std::string_view c) -> core::Result<void> {
    if (taken > (1u << 20)) return core::Fail("upload part 2: 507 Insufficient Storage");
    taken += c.size();
    return {};
  });
  ASSERT_TRUE(sink) << sink.error().text();
  std::string block = Noise(64 << 10);
  auto start = Clock::now();
  core::Result<void> w;
  size_t written = 0;
  while ((w = (*sink)->Write(block)) && written < (256u << 20)) written += block.size();
  ASSERT_FALSE(w) << "writes went on after the downstream failed";
  EXPECT_EQ(w.error().text(), "upload part 2: 507 Insufficient Storage");
  EXPECT_LT(written, 16u << 20);
  auto f = (*sink)->Finish();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "upload part 2: 507 Insufficient Storage");
  EXPECT_LT(Clock::now() - start, 5s);
}

// Neither direction holds the stream: a stalled consumer stalls the producer
// after a few MiB.
TEST_F(Keys, StalledConsumerBoundsWhatIsBuffered) {
  std::atomic<bool> release{false};
  std::string cipher;
  auto sink = EncryptingSink::Start({recipient_[0]}, [&](std::string_view c) -> core::Result<void> {
    while (!release) std::this_thread::sleep_for(5ms);
    cipher.append(c);
    return {};
  });
  ASSERT_TRUE(sink) << sink.error().text();
  std::string plain = Noise(64u << 20);
  std::atomic<size_t> accepted{0};
  core::Result<void> wrote;
  std::thread writer([&] {
    for (size_t off = 0; off < plain.size(); off += 1u << 20) {
      wrote = (*sink)->Write(std::string_view(plain).substr(off, 1u << 20));
      if (!wrote) return;
      accepted += 1u << 20;
    }
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(accepted.load(), 16u << 20) << "plaintext piles up behind a stalled downstream";
  release = true;
  writer.join();
  ASSERT_TRUE(wrote) << wrote.error().text();
  auto f = (*sink)->Finish();
  ASSERT_TRUE(f) << f.error().text();

  // And a reader that stops reading stops the pulls from upstream.
  std::atomic<size_t> pulled{0};
  auto src =
      DecryptingSource::Start(identity_[0], [&](char* buf, size_t n) -> core::Result<size_t> {
        size_t take = std::min(n, cipher.size() - pulled.load());
        std::memcpy(buf, cipher.data() + pulled.load(), take);
        pulled += take;
        return take;
      });
  ASSERT_TRUE(src) << src.error().text();
  char buf[1000];
  ASSERT_TRUE((*src)->Read(buf, sizeof buf));
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(pulled.load(), 16u << 20) << "ciphertext pulled ahead of a reader that stopped";
  auto closing = Clock::now();
  src->reset();  // a reader that gives up mid-stream
  EXPECT_LT(Clock::now() - closing, 2s);
}

TEST_F(Keys, AbortFromAnotherThreadEndsAWriteInProgress) {
  auto sink = EncryptingSink::Start({recipient_[0]}, [](std::string_view) -> core::Result<void> {
    std::this_thread::sleep_for(1ms);  // a slow store: the queue fills
    return {};
  });
  ASSERT_TRUE(sink) << sink.error().text();
  std::string plain(256u << 20, 'x');  // far more than the slow store takes in the time
  auto start = Clock::now();
  std::thread aborter([&] {
    std::this_thread::sleep_for(200ms);
    (*sink)->Abort();
  });
  auto w = (*sink)->Write(plain);
  aborter.join();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "encryption stopped");
  auto f = (*sink)->Finish();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "encryption stopped");
  EXPECT_LT(Clock::now() - start, 5s);
}

// What age refuses surfaces from Write or Finish in its words, never as a hang.
TEST_F(Keys, AgeRefusingToStartIsTheStreamsError) {
  auto sink = EncryptingSink::Start({"age1notakey"},
                                    [](std::string_view) -> core::Result<void> { return {}; });
  ASSERT_TRUE(sink) << sink.error().text();
  std::string block = Noise(1u << 20);
  core::Result<void> r;
  for (int i = 0; i < 64 && (r = (*sink)->Write(block)); ++i) {
  }
  if (r) r = (*sink)->Finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::StartsWith(r.error().text(), "age could not encrypt the archive: "))
      << r.error().text();
  EXPECT_TRUE(core::Contains(r.error().text(), "age1notakey")) << r.error().text();
}

TEST_F(Keys, MissingAgeProgramIsAClearStartError) {
  test_support::FakeTools tools(test_support::FakeTools::Path::kAlone);
  auto available = CheckAgeAvailable();
  ASSERT_FALSE(available);
  EXPECT_TRUE(core::Contains(available.error().text(), "install the Debian package age"));
  auto sink = EncryptingSink::Start({recipient_[0]},
                                    [](std::string_view) -> core::Result<void> { return {}; });
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().text(), available.error().text());
  auto src = DecryptingSource::Start(identity_[0], Over(""));
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error().text(), available.error().text());
}

// ---- interrupts ----

// Our children named age that still run (a zombie has ended).
int RunningAgeChildren() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos || !core::Contains(stat, " (age) ")) continue;
    auto f = core::Fields(std::string_view(stat).substr(close + 1));
    if (f.size() > 1 && f[0] != "Z" && f[1] == std::to_string(::getpid())) ++n;
  }
  return n;
}

// The scenario's own key pair and, when asked, a ciphertext of `plain_bytes`.
struct ScenarioKeys {
  std::string identity, recipient, cipher;
};
ScenarioKeys MakeScenarioKeys(const std::string& dir, size_t plain_bytes) {
  ScenarioKeys k{.identity = dir + "/id", .recipient = "", .cipher = ""};
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (!host::RunChecked({.argv = {"age-keygen", "-o", k.identity}})) std::_Exit(5);
  auto pub = host::RunChecked({.argv = {"age-keygen", "-y", k.identity}});
  if (!pub) std::_Exit(5);
  k.recipient = std::string(core::Trim(pub->out));
  if (plain_bytes) {
    auto enc = host::RunChecked({.argv = {"age", "-r", k.recipient},
                                 .stdin_bytes = Noise(plain_bytes),
                                 .whole_output_limit = 2 * plain_bytes});
    if (!enc) std::_Exit(5);
    k.cipher = enc->out;
  }
  return k;
}

// The clean-up notes whether it came promptly and age was gone by then.
auto ArmMarker(const std::string& marker) {
  auto start = Clock::now();
  return host::interrupt::Arm([marker, start](int) {
    bool prompt = Clock::now() - start < 5s;
    std::ofstream(marker) << (prompt ? "prompt" : "late")
                          << (RunningAgeChildren() == 0 ? " gone" : " running");
  });
}

void SignalSelfSoon(int sig) {
  std::thread([sig] {
    std::this_thread::sleep_for(300ms);
    ::kill(::getpid(), sig);
  }).detach();
}

// The producer is busy elsewhere (waiting for pg_dump, say) when the signal
// comes: age has nothing to read.
[[noreturn]] void IdleProducerScenario(const std::string& dir, int sig) {
  auto keys = MakeScenarioKeys(dir, 0);
  host::interrupt::Install();
  auto cleanup = ArmMarker(dir + "/marker");
  auto sink = EncryptingSink::Start({keys.recipient},
                                    [](std::string_view) -> core::Result<void> { return {}; });
  if (!sink || !(*sink)->Write(Noise(100'000))) std::_Exit(4);
  SignalSelfSoon(sig);
  std::this_thread::sleep_for(30s);
  std::_Exit(3);
}

// The reader is busy elsewhere (loading a table) when the signal comes:
// age's output waits in a full queue.
[[noreturn]] void IdleReaderScenario(const std::string& dir, int sig) {
  auto keys = MakeScenarioKeys(dir, 12u << 20);
  host::interrupt::Install();
  auto cleanup = ArmMarker(dir + "/marker");
  auto src = DecryptingSource::Start(keys.identity, Over(keys.cipher));
  char buf[1000];
  if (!src || !(*src)->Read(buf, sizeof buf)) std::_Exit(4);
  SignalSelfSoon(sig);
  std::this_thread::sleep_for(30s);
  std::_Exit(3);
}

// The store stops taking parts mid-upload when the signal comes.
[[noreturn]] void BlockedDownstreamScenario(const std::string& dir, int sig) {
  auto keys = MakeScenarioKeys(dir, 0);
  host::interrupt::Install();
  auto cleanup = ArmMarker(dir + "/marker");
  size_t taken = 0;
  auto sink =
      EncryptingSink::Start({keys.recipient}, [&](std::string_view c) -> core::Result<void> {
        if (taken > 200'000) std::this_thread::sleep_for(60s);
        taken += c.size();
        return {};
      });
  if (!sink) std::_Exit(4);
  SignalSelfSoon(sig);
  std::string block = Noise(1u << 20);
  for (int i = 0; i < 64 && (*sink)->Write(block); ++i) {
  }
  std::this_thread::sleep_for(30s);
  std::_Exit(3);
}

// The store stops answering mid-download when the signal comes.
[[noreturn]] void BlockedUpstreamScenario(const std::string& dir, int sig) {
  auto keys = MakeScenarioKeys(dir, 1u << 20);
  host::interrupt::Install();
  auto cleanup = ArmMarker(dir + "/marker");
  size_t off = 0;
  auto src =
      DecryptingSource::Start(keys.identity, [&](char* buf, size_t n) -> core::Result<size_t> {
        if (off >= 200'000) std::this_thread::sleep_for(60s);
        size_t take = std::min(n, keys.cipher.size() - off);
        std::memcpy(buf, keys.cipher.data() + off, take);
        off += take;
        return take;
      });
  char buf[1000];
  if (!src || !(*src)->Read(buf, sizeof buf)) std::_Exit(4);
  SignalSelfSoon(sig);
  std::string rest;
  (void)ReadAll(**src, &rest);  // the reader waits for what does not come
  std::this_thread::sleep_for(30s);
  std::_Exit(3);
}

std::string ReadMarker(const std::string& dir) {
  std::ifstream in(dir + "/marker");
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AgeInterrupt, EndsPromptlyWhateverTheOtherSideIsDoing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string dir = "/tmp/oxa-age-interrupt-test";
  struct Case {
    const char* name;
    void (*scenario)(const std::string&, int);
    int sig;
  } cases[] = {
      {"idle producer, SIGINT", IdleProducerScenario, SIGINT},
      {"idle producer, SIGHUP", IdleProducerScenario, SIGHUP},
      {"idle reader, SIGTERM", IdleReaderScenario, SIGTERM},
      {"blocked upstream, SIGINT", BlockedUpstreamScenario, SIGINT},
      {"blocked downstream, SIGTERM", BlockedDownstreamScenario, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(c.scenario(dir, c.sig), ::testing::ExitedWithCode(128 + c.sig), "");
    EXPECT_EQ(ReadMarker(dir), "prompt gone");
  }
  std::filesystem::remove_all(dir);
}

TEST(LooksAgeEncrypted, KnowsBothForms) {
  EXPECT_TRUE(LooksAgeEncrypted("age-encryption.org/v1\n-> X25519 abc\n"));
  EXPECT_TRUE(LooksAgeEncrypted("-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n"));
  EXPECT_TRUE(LooksAgeEncrypted("age-encr"));
  EXPECT_FALSE(LooksAgeEncrypted("age"));
  EXPECT_FALSE(LooksAgeEncrypted("\x1f\x8b\x08\x00"));
  EXPECT_FALSE(LooksAgeEncrypted("age-encryption.org/v2\n"));
  EXPECT_FALSE(LooksAgeEncrypted(""));
}

// ---- recipients ----

TEST_F(Keys, RecipientValuesAreChecked) {
  const std::string& good = recipient_[0];
  std::string typo = good;
  typo[20] = typo[20] == 'q' ? 'p' : 'q';
  struct Case {
    std::string value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {good, nullptr},
      {"  " + good + " ", nullptr},
      {core::ToUpper(good), nullptr},
      {typo, "checksum does not match"},
      {good.substr(0, good.size() - 1), "characters where one has 62"},
      {good + "q", "characters where one has 62"},
      {"age1" + good.substr(4, 10) + "b" + good.substr(15), "\"b\" is not a Bech32 character"},
      {"agf1" + good.substr(4), "start with \"age1\""},
      {"ssh-ed25519 AAAAC3Nza", "start with \"age1\""},
      {"Age1" + good.substr(4), "mixes upper and lower case"},
      {"", "start with \"age1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = CollectRecipients({c.value}, {});
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, std::vector<std::string>{good});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        core::StartsWith(r.error().text(), "--encrypt-to " + core::Quote(core::Trim(c.value))))
        << r.error().text();
    EXPECT_TRUE(core::Contains(r.error().text(), c.error)) << r.error().text();
  }
}

// A secret key pasted where a public key belongs is refused without being shown.
TEST_F(Keys, SecretKeyGivenAsRecipientIsNeverEchoed) {
  auto secret = host::ReadFile(identity_[0]);
  ASSERT_TRUE(secret);
  std::string key;
  for (auto& line : core::Lines(*secret))
    if (core::StartsWith(line, "AGE-SECRET-KEY-")) key = line;
  ASSERT_FALSE(key.empty());
  WriteFile("wrong.txt", "# oops\n" + key + "\n");
  // Pasted with something in front: an assignment, quotes, a stray control character.
  WriteFile("env.txt", "AGE_KEY=" + key + "\n");
  WriteFile("quoted.txt", "\"" + core::ToLower(key) + "\"\n");
  WriteFile("control.txt", "\x01" + key + "\n");
  for (auto r :
       {CollectRecipients({key}, {}), CollectRecipients({"'" + key + "'"}, {}),
        CollectRecipients({}, {Path("wrong.txt")}), CollectRecipients({}, {Path("env.txt")}),
        CollectRecipients({}, {Path("quoted.txt")}),
        CollectRecipients({}, {Path("control.txt")})}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Contains(r.error().text(), "secret key")) << r.error().text();
    EXPECT_FALSE(core::Contains(core::ToUpper(r.error().text()), key.substr(15, 20)))
        << r.error().text();
  }
}

TEST_F(Keys, RecipientFilesAndDuplicates) {
  WriteFile("team.txt", std::string(core::kUtf8Bom) + "# backup operators\n\n  " + recipient_[1] +
                            "  \r\n\t# second\n" + recipient_[0] + "\n");
  auto r = CollectRecipients({recipient_[0]}, {Path("team.txt"), Path("team.txt")});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{recipient_[0], recipient_[1]}));

  EXPECT_EQ(CollectRecipients({}, {}).value(), std::vector<std::string>{});

  WriteFile("empty.txt", "# nobody yet\n\n");
  auto empty = CollectRecipients({}, {Path("empty.txt")});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(core::Contains(empty.error().text(), Path("empty.txt") + " lists no age public key"))
      << empty.error().text();

  WriteFile("bad.txt", recipient_[0] + "\n# fine so far\nage1nope\n");
  auto bad = CollectRecipients({}, {Path("bad.txt")});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(core::Contains(bad.error().text(), Path("bad.txt") + " line 3: \"age1nope\": "))
      << bad.error().text();

  // A pipe works (a process substitution); a huge file is refused, not swallowed.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string line = recipient_[1] + "\n";
  ASSERT_EQ(::write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(p[1]);
  auto piped = CollectRecipients({}, {"/proc/self/fd/" + std::to_string(p[0])});
  ::close(p[0]);
  ASSERT_TRUE(piped) << piped.error().text();
  EXPECT_EQ(*piped, std::vector<std::string>{recipient_[1]});
  std::filesystem::resize_file(Path("empty.txt"), 64u << 20);
  auto huge = CollectRecipients({}, {Path("empty.txt")});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(core::Contains(huge.error().text(), "larger than 1.0 MB")) << huge.error().text();

  auto missing = CollectRecipients({}, {Path("nowhere.txt")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Contains(missing.error().text(), Path("nowhere.txt")))
      << missing.error().text();
}

// A named pipe nobody writes to, or one whose writer is slow: neither hangs
// the run, and keys that come late still count.
TEST_F(Keys, RecipientsFromAFifoAreReadWithABound) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  auto unwritten =
      std::async(std::launch::async, [&] { return CollectRecipients({}, {Path("fifo")}); });
  if (unwritten.wait_for(3s) != std::future_status::ready) {
    int w = ::open(Path("fifo").c_str(), O_WRONLY);  // lets the reader go
    ::close(w);
    unwritten.wait();
    FAIL() << "reading a fifo without a writer hangs";
  }
  auto r = unwritten.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Contains(r.error().text(), "lists no age public key")) << r.error().text();

  std::thread late([&] {
    int w = ::open(Path("fifo").c_str(), O_WRONLY);
    std::this_thread::sleep_for(300ms);
    std::string line = recipient_[0] + "\n";
    (void)!::write(w, line.data(), line.size());
    ::close(w);
  });
  std::this_thread::sleep_for(100ms);  // the writer is there first, as with <(…)
  auto slow = CollectRecipients({}, {Path("fifo")});
  late.join();
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(*slow, std::vector<std::string>{recipient_[0]});
}

// A list another account can change lets it add its own key: a warning
// names the file; a list only we can change gets none.
TEST_F(Keys, RecipientsFileOthersCanChangeWarns) {
  WriteFile("team.txt", recipient_[0] + "\n");
  struct Case {
    mode_t mode;
    uid_t owner;
    const char* warning;  // nullptr: none
  } cases[] = {
      {0644, ::geteuid(), nullptr},
      {0664, ::geteuid(), "can be changed by group or others (mode 0664)"},
      {0646, ::geteuid(), "can be changed by group or others (mode 0646)"},
      {0644, 65534, "belongs to another account (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning ? c.warning : "none");
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give files away
    ASSERT_EQ(::chmod(Path("team.txt").c_str(), c.mode), 0);
    ASSERT_EQ(::chown(Path("team.txt").c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    test_support::StderrCapture err;
    auto r = CollectRecipients({}, {Path("team.txt")});
    ASSERT_TRUE(r) << r.error().text();
    if (!c.warning) {
      EXPECT_EQ(err.Text(), "");
      continue;
    }
    EXPECT_TRUE(core::Contains(err.Text(), Path("team.txt") + " " + c.warning)) << err.Text();
  }
}

// ---- identity files ----

TEST_F(Keys, IdentityFileChecks) {
  ASSERT_EQ(::chmod(identity_[0].c_str(), 0600), 0);
  {
    test_support::StderrCapture err;
    EXPECT_TRUE(CheckIdentityFile(identity_[0]));
    // An SSH key without a passphrase is an identity age uses as it is.
    WriteFile("ssh-open",
              "-----BEGIN OPENSSH PRIVATE KEY-----\n"
              "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n");
    ASSERT_EQ(::chmod(Path("ssh-open").c_str(), 0600), 0);
    EXPECT_TRUE(CheckIdentityFile(Path("ssh-open")));
    EXPECT_EQ(err.Text(), "") << "a private identity file gets no warning";
  }

  // A passphrase-protected identity is an age file: encrypt one to stand in.
  auto key = host::ReadFile(identity_[0]);
  ASSERT_TRUE(key);
  auto locked = Encrypt({recipient_[1]}, *key);
  ASSERT_TRUE(locked);
  WriteFile("locked", *locked);
  // SSH keys with a passphrase make age ask for it too (the starts of real ones).
  WriteFile("ssh-locked",
            "-----BEGIN OPENSSH PRIVATE KEY-----\n"
            "b3BlbnNzaC1rZXktdjEAAAAACmFlczI1Ni1jdHIAAAAGYmNyeXB0AAAAGAAAABD+zvsdIo\n");
  WriteFile("pem-locked",
            "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
            "DEK-Info: AES-128-CBC,F69500AA6C572945B609ED22D473D5A7\n\nMIIEow\n");
  WriteFile("empty", "");
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(Path("dir"));

  struct Case {
    std::string path;
    const char* error;
  } cases[] = {
      {Path("nowhere"), "No such file or directory"},
      {Path("dir"), "not a regular file"},
      {Path("fifo"), "not a regular file"},
      {Path("locked"), "protected by a passphrase"},
      {Path("ssh-locked"), "protected by a passphrase"},
      {Path("pem-locked"), "protected by a passphrase"},
      {Path("empty"), "is empty"},
      {"", "no identity file given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = Clock::now();
    auto r = CheckIdentityFile(c.path);
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(core::Contains(r.error().text(), c.error)) << r.error().text();
  }
}

TEST_F(Keys, IdentityReadableByOthersWarnsWithoutShowingTheKey) {
  ASSERT_EQ(::chmod(identity_[0].c_str(), 0644), 0);
  test_support::StderrCapture err;
  EXPECT_TRUE(CheckIdentityFile(identity_[0]));
  std::string text = err.Text();
  EXPECT_TRUE(core::Contains(text, identity_[0] + " can be read by group or others (mode 0644)"))
      << text;
  EXPECT_FALSE(core::Contains(text, "AGE-SECRET-KEY")) << text;
}

}  // namespace
}  // namespace backup::crypt
