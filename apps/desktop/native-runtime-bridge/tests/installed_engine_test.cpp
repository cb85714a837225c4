/*
 * Builds small signed engine folders and checks that verify_engine accepts them as built and
 * refuses changed ones with the expected text. A test usually builds an engine, alters the tree,
 * the proofs or the reported record, and verifies again; several do so on one and on more threads,
 * because the answer must not depend on that. Changes signed again afterwards reach the rules
 * behind the signature, the others the signature or the tree. StopCheck carries deadline and
 * cancellation, and its clock can be replaced to place an interruption or a change exactly. The
 * last tests call the helper rules directly.
 */
#include "core/sdk_engine/installed_engine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/engine_fixture.hpp"
#include "fixtures/fixture_dir.hpp"
#include "fixtures/process.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/encoding.hpp"

namespace zelk::bridge::sdk_engine {
namespace {

namespace fs = std::filesystem;
namespace fx = zelk::test::fixtures;
using Kind = EngineError::Kind;
using std::chrono::steady_clock;

// The texts are written out here and not taken from EngineError, so a change of wording makes the
// tests fail.
const std::string kProofUnverified = "The installed engine proof could not be verified.";
const std::string kFileMismatch = "An installed engine file does not match its signed proof.";
const std::string kTimedOut = "Native engine verification timed out.";

// The name must be given as it is shown, already cleaned and cut. For a file called a, line feed,
// b the caller passes a?b.
std::string unexpected_text(std::string_view name) {
  return "The engine folder has an unexpected file (" + std::string(name) + "); repair or reinstall the engine.";
}

// A clock that moves one millisecond every time it is read, so a deadline passes after a known
// number of checks without any waiting.
class SteppingClock final : public common::MonotonicClock {
 public:
  // The count goes up before it is added, so the first reading is start plus 1 ms and the third is
  // start plus 3 ms.
  steady_clock::time_point now() const override { return start_ + std::chrono::milliseconds(++reads_); }
  steady_clock::time_point start() const { return start_; }
  int reads() const { return reads_; }

 private:
  steady_clock::time_point start_ = steady_clock::now();
  // Mutable because now is const, and atomic so that several threads may read the clock at once.
  mutable std::atomic<int> reads_{0};
};

// Gives each build its own numbered folder, so a test can hold several engines at a time. The
// deadline lies ten minutes ahead and cancel_ starts false, so with stop_ a verification runs to
// its end unless a test sets the flag.
class InstalledEngineTest : public ::testing::Test {
 protected:
  fx::EngineFolder build(const fx::EnginePlan& plan = {}) {
    return fx::build_engine(dir_ / ("home" + std::to_string(count_++)), plan);
  }
  EngineResult<VerifiedEngine> verify(const fx::EngineFolder& engine, HashWorkers workers = {}) {
    return verify_engine(engine.wire, engine.folder.string(), stop_, workers);
  }
  // Success is turned into the word accepted, so an engine that wrongly passes shows up as a
  // readable mismatch of two texts.
  std::string refusal(const fx::EngineFolder& engine) {
    auto r = verify(engine);
    return r ? std::string("accepted") : r.error().message();
  }

  fx::FixtureDir dir_{"installed-engine"};
  int count_ = 0;
  std::atomic<bool> cancel_{false};
  // Keeps watching cancel_ instead of copying its value; the cancelling test changes the flag long
  // after this object was made and expects it to count.
  StopCheck stop_{steady_clock::now() + std::chrono::minutes(10), cancel_};
};

TEST_F(InstalledEngineTest, GeneratedEngineVerifiesAndStaysOpen) {
  fx::EnginePlan plan;
  // A folder with nothing in it can be known from the proof's list of directories alone, not from
  // the path of a file, and must still verify.
  plan.empty_directories = {"swiftshader"};
  const auto engine = build(plan);
  for (unsigned workers : {1u, 4u}) {
    auto verified = verify(engine, HashWorkers{workers});
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_TRUE(common::json::fields_equal(verified->engine_record(), engine.wire));
    EXPECT_TRUE(verified->assert_current());
  }

  // A verified engine is the tree as it was stamped: any later change, even one undone again,
  // fails the re-check rather than passing a tree that is no longer the one hashed.
  using Change = std::function<void(const fx::EngineFolder&)>;
  // Each change leaves the same names and the same bytes behind, so hashing the tree again would
  // find nothing. The refusal has to come from what was noted about the files and folders when
  // they were verified.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"stray file added and removed",
       [](const auto& e) {
         fx::write_file(e.browser() / "locales" / "extra.pak", "x", 0644);
         fs::remove(e.browser() / "locales" / "extra.pak");
       }},
      {"same bytes written again", [](const auto& e) { fx::write_file(e.browser() / "icudtl.dat", "icu data\n", 0644); }},
      {"file swapped for a copy",
       [](const auto& e) {
         // The copy is made outside the browser folder and then renamed into place, so the path
         // leads to a different file with equal contents.
         fx::copy_file(e.browser() / "lib" / "libEGL.so", e.folder / "egl.copy", 0644);
         fs::rename(e.folder / "egl.copy", e.browser() / "lib" / "libEGL.so");
       }},
      {"proof file touched", [](const auto& e) { ::utimensat(AT_FDCWD, (e.provenance() / "manifest.json").c_str(), nullptr, 0); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Each change gets an engine of its own, since one that has been altered does not become
    // current again.
    const auto fresh = build();
    auto held = verify(fresh);
    ASSERT_TRUE(held);
    change(fresh);
    auto again = held->assert_current();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kProofUnverified);
  }
}

TEST_F(InstalledEngineTest, EveryMutationIsRefusedWithItsText) {
  // Looked up with at, which throws for a missing key. A mutation added to kEngineMutations
  // therefore needs its text here as well.
  const std::map<fx::EngineMutation, std::string> expected = {
      {fx::EngineMutation::StrayFile, unexpected_text("stray.pak")},
      {fx::EngineMutation::MissingFile, kFileMismatch},
      {fx::EngineMutation::ChangedMode, kFileMismatch},
      {fx::EngineMutation::ChangedSize, kFileMismatch},
      {fx::EngineMutation::Link, kProofUnverified},
      {fx::EngineMutation::SixthProvenanceFile, kProofUnverified},
      {fx::EngineMutation::WrongTrustedComment, kProofUnverified},
      {fx::EngineMutation::LegacySignature, kProofUnverified},
  };
  for (unsigned workers : {1u, 4u}) {
    for (auto mutation : fx::kEngineMutations) {
      SCOPED_TRACE(std::string(fx::mutation_name(mutation)) + ", threads " + std::to_string(workers));
      auto engine = build();
      // Verifying the untouched engine first makes sure that the later refusal is due to the
      // mutation.
      ASSERT_TRUE(verify(engine, HashWorkers{workers})) << "before the change";
      fx::mutate(engine, mutation);
      auto r = verify(engine, HashWorkers{workers});
      EXPECT_EQ(r ? std::string("accepted") : r.error().message(), expected.at(mutation));
    }
  }
}

TEST_F(InstalledEngineTest, TreeOnDiskMustMatchTheProof) {
  using Change = std::function<void(fx::EngineFolder&)>;
  // The text depends on the sort of fault. A file that differs from its listing is a mismatch,
  // even if it is stricter, as 0700 is against 0755. A file or folder that the group may write to,
  // or a file with a second link, is refused as unverified before its mode is compared. An extra
  // name is reported by that name.
  const std::vector<std::tuple<const char*, Change, std::string>> cases = {
      {"bits 0700 listed as 0755", [](auto& e) { ::chmod((e.browser() / "zelk-browser").c_str(), 0700); },
       kFileMismatch},
      {"same size, other bytes", [](auto& e) { fx::write_file(e.browser() / "icudtl.dat", "icu dat!\n", 0644); },
       kFileMismatch},
      {"group-writable file", [](auto& e) { ::chmod((e.browser() / "icudtl.dat").c_str(), 0664); }, kProofUnverified},
      {"group-writable folder", [](auto& e) { ::chmod((e.browser() / "lib").c_str(), 0775); }, kProofUnverified},
      {"hard link", [](auto& e) { fs::create_hard_link(e.browser() / "icudtl.dat", e.folder / "icu.link"); },
       kProofUnverified},
      {"stray folder", [](auto& e) { fs::create_directory(e.browser() / "extensions"); },
       unexpected_text("extensions")},
      {"listed folder removed",
       [](auto& e) {
         // The file goes first because fs::remove deletes a folder only when it is empty. Though a
         // listed file is now missing too, the lost folder decides and the answer is not a file
         // mismatch.
         fs::remove(e.browser() / "lib" / "libEGL.so");
         fs::remove(e.browser() / "lib");
       },
       kProofUnverified},
      {"stray name with a line feed", [](auto& e) { fx::write_file(e.browser() / "a\nb", "x", 0644); },
       unexpected_text("a?b")},
      {"missing proof file", [](auto& e) { fs::remove(e.provenance() / "SHA256SUMS.txt.minisig"); }, kProofUnverified},
      {"provenance is a link",
       [](auto& e) {
         // The proof files stay complete and can still be reached through the link, so the link
         // alone is at fault.
         fs::rename(e.provenance(), e.folder / "proofs");
         fs::create_directory_symlink(e.folder / "proofs", e.provenance());
       },
       kProofUnverified},
      {"no browser folder", [](auto& e) { fs::remove_all(e.browser()); }, kProofUnverified},
  };
  // On several threads the checks after hashing run side by side and must still name the fault.
  for (unsigned workers : {1u, 4u}) {
    for (const auto& [name, change, text] : cases) {
      SCOPED_TRACE(std::string(name) + ", threads " + std::to_string(workers));
      auto engine = build();
      change(engine);
      auto r = verify(engine, HashWorkers{workers});
      EXPECT_EQ(r ? std::string("accepted") : r.error().message(), text);
    }
  }
}

TEST_F(InstalledEngineTest, TreeChangedWhileCheckedIsNeverAccepted) {
  // A clock that changes the tree on its n-th reading. The stop check reads it before every step,
  // file and read, so stepping n through every reading of a whole verification puts the change at
  // every point of it in turn.
  class ChangingClock final : public common::MonotonicClock {
   public:
    std::function<void()> change;
    int trigger = 0;
    mutable int reads = 0;
    steady_clock::time_point now() const override {
      // The count goes up before the comparison, so the change happens once, on reading number
      // trigger. With trigger at 0, as in the counting run, it never happens.
      if (++reads == trigger && change) change();
      return steady_clock::now();
    }
  };
  const auto future = steady_clock::now() + std::chrono::minutes(10);
  std::atomic<bool> cancel{false};

  ChangingClock counting;
  const auto plain = build();
  // The undisturbed run must pass, and its number of readings becomes the upper end of the loop
  // below. The check for more than ten keeps the loop from shrinking to almost nothing unnoticed.
  ASSERT_TRUE(verify_engine(plain.wire, plain.folder.string(), StopCheck{future, cancel, counting}));
  ASSERT_GT(counting.reads, 10);

  for (int n = 1; n <= counting.reads; ++n) {
    SCOPED_TRACE(n);
    const auto engine = build();
    ChangingClock clock;
    clock.trigger = n;
    // Adds one byte to a listed file, so that both its size and its hash differ from the proof.
    clock.change = [&] {
      const fs::path file = engine.browser() / "locales" / "en-US.pak";
      fx::write_file(file, fx::read_file(file) + "!", 0644);
    };
    // Just the refusal is checked and not its text, because which check notices the change depends
    // on when it lands.
    EXPECT_FALSE(verify_engine(engine.wire, engine.folder.string(), StopCheck{future, cancel, clock}));
    // Shows that the run got as far as the n-th reading, so the change was really made.
    EXPECT_GE(clock.reads, n);
  }
}

TEST_F(InstalledEngineTest, FirstFailingFileInProofOrderIsReported) {
  // One file whose bytes changed (found by hashing) and one that can no longer be opened safely
  // (found before hashing): whichever comes first in the proof decides, however many threads hash.
  // With several threads the largest file is opened and hashed first, so the cases include the
  // largest file coming last in the proof ("zelk-browser", made large here).
  const auto rewrite = [](const fs::path& p) { fx::write_file(p, std::string(fs::file_size(p), '#'), 0644); };
  // Leaves the bytes alone and adds group write access, which is refused when the file is opened.
  // The rewrite above does the opposite: it keeps length and mode, so hashing alone can find it.
  const auto loosen = [](const fs::path& p) { ::chmod(p.c_str(), 0664); };
  struct Case {
    const char* name;
    const char* first;
    std::function<void(const fs::path&)> first_change;
    const char* later;
    std::function<void(const fs::path&)> later_change;
    std::string text;
  };
  // The text follows the file named first: a mismatch if that one was rewritten, unverified if it
  // was loosened. Reporting whichever fault a thread finds first would fail the rows where the
  // later file is the loose one, as that is known before hashing.
  const std::vector<Case> cases = {
      {"changed, then loose", "icudtl.dat", rewrite, "locales/en-US.pak", loosen, kFileMismatch},
      {"loose, then changed", "icudtl.dat", loosen, "locales/en-US.pak", rewrite, kProofUnverified},
      {"changed, then the largest loose", "icudtl.dat", rewrite, "zelk-browser", loosen, kFileMismatch},
      {"loose, then the largest changed", "icudtl.dat", loosen, "zelk-browser", rewrite, kProofUnverified},
  };
  fx::EnginePlan plan;
  for (auto& file : plan.files) {
    // Four full reads and one more for the last byte, which makes this file the largest in the
    // plan.
    if (file.path == "zelk-browser") file.content = std::string(4 * kReadChunk + 1, 'b');
  }
  for (const auto& c : cases) {
    for (unsigned workers : {1u, 2u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(workers));
      auto engine = build(plan);
      c.first_change(engine.browser() / c.first);
      c.later_change(engine.browser() / c.later);
      auto r = verify(engine, HashWorkers{workers});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
}

TEST_F(InstalledEngineTest, ProofsMustBeSignedAndAgree) {
  using Change = std::function<void(fx::EngineFolder&)>;
  // A real key that makes well-formed signatures, so what is tested is whose key signed and not
  // whether the signature can be read.
  const auto other_key = fx::generate_key(dir_.path(), "other");
  // Cases that edit the manifest or the proof and then write it again produce a valid signature,
  // so the contents alone are wrong. The case that adds a space after signing is the reverse. All
  // of them share one text, and the caller is not told which rule failed.
  const std::vector<std::tuple<const char*, Change>> cases = {
      {"checksum list signed by another key", [&](auto& e) { e.write_release(other_key); }},
      {"proof signed by another key", [&](auto& e) { e.write_proof(other_key); }},
      {"proof signed for another target",
       [](auto& e) { e.write_proof(fx::release_test_key(), std::nullopt, "zelk-engine-installed-files/v1 " + e.plan.version + " windows-x64 revision 1"); }},
      {"proof signed for revision 2",
       [](auto& e) { e.write_proof(fx::release_test_key(), std::nullopt, "zelk-engine-installed-files/v1 " + e.plan.version + " linux-x64 revision 2"); }},
      {"manifest changed after signing",
       [](auto& e) { fx::write_file(e.provenance() / "manifest.json", fx::read_file(e.provenance() / "manifest.json") + " ", 0644); }},
      {"manifest of another version",
       [](auto& e) {
         e.manifest["version"] = e.plan.chromium + "-zelk.9";
         e.write_release();
       }},
      {"archive not in the checksum list",
       [](auto& e) {
         e.plan.archive_file = "other.tar.xz";
         e.write_release();
       }},
      {"proof names another archive digest",
       [](auto& e) {
         // Sixty-four hex digits are a well-formed digest, so the proof fails because it disagrees
         // with the release and not because of its form.
         e.proof.archive.sha256 = std::string(64, 'b');
         e.write_proof();
       }},
      {"proof of another schema revision",
       [](auto& e) {
         e.proof.proof_revision = 2;
         e.write_proof();
       }},
      {"binary digest differs from the manifest's",
       [](auto& e) {
         e.manifest["targets"]["linux-x64"]["binary_sha256"] = std::string(64, 'c');
         e.write_release();
         // The proof names the manifest by its digest, so that has to be renewed after the
         // manifest was edited. Otherwise the outdated digest would already explain the refusal
         // and the binary digest would go untested.
         e.proof.release_manifest_sha256 = fx::file_sha256(e.provenance() / "manifest.json");
         e.write_proof();
       }},
      {"proof starts with a byte-order mark",
       [](auto& e) { e.write_proof(fx::release_test_key(), "\xEF\xBB\xBF" + common::json::write_document(e.proof)); }},
      {"proof with an unknown key",
       [](auto& e) {
         auto text = common::json::write_document(e.proof);
         // Position 1 is just behind the opening brace, so the text becomes an object that starts
         // with the note and is still valid JSON. The unknown key is the one thing wrong with it.
         text.insert(1, "\"note\":null,");
         e.write_proof(fx::release_test_key(), text);
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    auto engine = build();
    change(engine);
    EXPECT_EQ(refusal(engine), kProofUnverified);
  }
}

TEST_F(InstalledEngineTest, ReportedEngineMustAgreeWithTheProof) {
  using Change = std::function<void(BrowserWire&)>;
  // The reported size is a lower limit: it may exceed the sum of the listed files but not fall
  // below it. The executable, Chromium version and target must agree exactly.
  const std::vector<std::tuple<const char*, Change, bool>> cases = {
      {"size one byte below the files", [](auto& w) { w.size_bytes -= 1; }, false},
      {"size one byte above the files", [](auto& w) { w.size_bytes += 1; }, true},
      {"other executable", [](auto& w) { w.executable += "2"; }, false},
      {"other Chromium", [](auto& w) { w.chromium = "126.0.6478.62"; }, false},
      {"other target", [](auto& w) { w.target = "windows-x64"; }, false},
  };
  const auto engine = build();
  for (const auto& [name, change, accepted] : cases) {
    SCOPED_TRACE(name);
    // A copy, so that one case does not carry over into the next. The engine on disk is shared
    // because just the reported record changes.
    BrowserWire wire = engine.wire;
    change(wire);
    auto r = verify_engine(wire, engine.folder.string(), stop_);
    EXPECT_EQ(r.has_value(), accepted);
    if (!r) {
      EXPECT_EQ(r.error().message(), kProofUnverified);
    }
  }
}

TEST_F(InstalledEngineTest, ProofRules) {
  auto engine = build();
  // The fourth value, the binary's digest, is left out, so the table below runs without that
  // comparison. It is set after the table, where the last two checks need it.
  ReleaseTarget target{engine.plan.archive_file, engine.plan.archive_sha256, engine.plan.binary, std::nullopt,
                       engine.plan.archive_size};
  const std::string digest = engine.proof.release_manifest_sha256;
  const auto file = [](std::string path) { return EngineFile{std::move(path), 1, std::string(64, '0'), 0644}; };
  // Starts from the real proof, so that version, archive and manifest digest agree, and swaps in a
  // short list of made-up files. They need not exist: the function judges the list and does not
  // look at the disk.
  const auto base = [&] {
    Inventory p = engine.proof;
    p.binary = "zelk-browser";
    p.directories = {"lib"};
    p.files = {file("lib/x"), file("zelk-browser")};
    return p;
  };
  using Change = std::function<void(Inventory&)>;
  // Paths must rise strictly in byte order, so A comes before a and an equal pair is refused.
  // Files and folders are counted together: 4093 added folders, lib and the two files make 4096,
  // the most allowed, and one more is refused. The added names all have six digits after the m,
  // which keeps them in order behind lib.
  const std::vector<std::tuple<const char*, Change, bool>> cases = {
      {"as built", [](auto&) {}, true},
      {"A/x sorts before a/x", [&](auto& p) { p.directories = {"A", "a", "lib"}; p.files = {file("A/x"), file("a/x"), file("lib/x"), file("zelk-browser")}; }, true},
      {"files out of order", [&](auto& p) { std::swap(p.files[0], p.files[1]); }, false},
      {"two equal paths", [&](auto& p) { p.files.insert(p.files.begin(), file("lib/x")); }, false},
      {"directories out of order", [](auto& p) { p.directories = {"lib", "a"}; }, false},
      {"lib/x without lib", [](auto& p) { p.directories.clear(); }, false},
      {"empty folder listed", [](auto& p) { p.directories.push_back("swiftshader"); }, true},
      {"file also a folder", [&](auto& p) { p.directories.push_back("zelk-browser"); }, false},
      {"file without mode", [](auto& p) { p.files[0].mode.reset(); }, false},
      {"mode above 0777", [](auto& p) { p.files[0].mode = 01000; }, false},
      {"upper-case digest", [](auto& p) { p.files[0].sha256 = std::string(64, 'A'); }, false},
      {"file above 4 GiB", [](auto& p) { p.files[0].size = kMaxEngineFileSize + 1; }, false},
      {"files of 8 GiB together",
       [](auto& p) {
         // Two files of 4 GiB reach the 8 GiB total exactly, and both limits still accept that.
         p.files[0].size = p.files[1].size = kMaxEngineFileSize;
       },
       true},
      {"files above 8 GiB together",
       [](auto& p) {
         p.files[0].size = p.files[1].size = kMaxEngineFileSize;
         // One byte more than the total allows. The name zz sorts behind zelk-browser, so the
         // order stays right and the sum is the only fault.
         p.files.push_back(EngineFile{"zz", 1, std::string(64, '0'), 0644});
       },
       false},
      {"no files", [](auto& p) { p.files.clear(); p.directories.clear(); }, false},
      {"4096 entries", [](auto& p) { for (int i = 0; i < 4093; ++i) p.directories.push_back("m" + std::to_string(100000 + i)); }, true},
      {"4097 entries", [](auto& p) { for (int i = 0; i < 4094; ++i) p.directories.push_back("m" + std::to_string(100000 + i)); }, false},
      {"path not portable", [&](auto& p) { p.files[1] = file("zelk browser"); }, false},
      {"other binary", [](auto& p) { p.binary = "chrome"; }, false},
      {"other manifest digest", [](auto& p) { p.release_manifest_sha256 = std::string(64, 'f'); }, false},
      {"other archive size", [](auto& p) { p.archive.size += 1; }, false},
  };
  for (const auto& [name, change, accepted] : cases) {
    SCOPED_TRACE(name);
    Inventory p = base();
    change(p);
    EXPECT_EQ(validate_inventory(p, engine.wire, target, digest).has_value(), accepted);
  }

  // With a binary digest in the manifest the binary must be listed with that digest.
  target.binary_sha256 = std::string(64, '0');
  EXPECT_TRUE(validate_inventory(base(), engine.wire, target, digest));
  // The listed binary has another digest, so the same inventory that passed a line earlier now
  // fails.
  target.binary_sha256 = std::string(64, '1');
  EXPECT_FALSE(validate_inventory(base(), engine.wire, target, digest));
}

TEST_F(InstalledEngineTest, HashingStopsWithinOneReadOfTheDeadline) {
  const fs::path big = dir_ / "big.bin";
  fx::write_file(big, std::string(10 * kReadChunk, 'z'), 0644);
  const auto fd = common::open_at(AT_FDCWD, big, O_RDONLY);
  ASSERT_TRUE(fd);

  // Each check reads the clock once; with the deadline three reads away the third read is refused.
  SteppingClock clock;
  std::atomic<bool> cancel{false};
  // The third reading gives exactly the deadline, so a time equal to it already counts as too
  // late. That leaves two chunks read out of the ten in the file.
  const StopCheck stop{clock.start() + std::chrono::milliseconds(3), cancel, clock};
  auto r = hash_file(fd->get(), 10 * kReadChunk, stop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kTimedOut);
  EXPECT_EQ(clock.reads(), 3);

  EXPECT_EQ(*hash_file(fd->get(), 0, stop_), common::sha256_hex(std::span<const std::uint8_t>{}));
  // The listed size decides how much is hashed, so five bytes are taken from a much longer file
  // and the rest is not noticed here. The next check asks for one byte more than the file holds,
  // and that is an error.
  EXPECT_EQ(*hash_file(fd->get(), 5, stop_), common::sha256_hex(common::byte_view("zzzzz")));
  EXPECT_EQ(hash_file(fd->get(), 10 * kReadChunk + 1, stop_).error().message(), kProofUnverified) << "file shorter than listed";
}

TEST_F(InstalledEngineTest, CancellingDuringALargeHashTimesOut) {
  fx::EnginePlan plan;
  // Shifting 32 by 20 bits gives 33554432 bytes, or 32 MiB, to keep the hashing busy long enough
  // for the flag to be set meanwhile.
  plan.files.push_back({"large.bin", std::string(32 << 20, 'x'), 0644});
  const auto engine = build(plan);

  cancel_ = true;
  EXPECT_EQ(refusal(engine), kTimedOut) << "already cancelled";
  cancel_ = false;

  std::thread canceller([&] { cancel_ = true; });
  auto r = verify(engine, HashWorkers{2});
  // Joined before the first assertion, because a failing ASSERT returns from the test and
  // destroying a thread that was not joined ends the process.
  canceller.join();
  // The flag may land before the first step or during a read; either way the call times out.
  ASSERT_FALSE(r) << "hashing 32 MiB finished before the flag was set";
  EXPECT_EQ(r.error().message(), kTimedOut);

  const StopCheck past{steady_clock::now() - std::chrono::seconds(1), cancel_};
  // The canceller left the flag set. It is cleared before the call so that the passed deadline
  // alone can stop the verification.
  cancel_ = false;
  auto late = verify_engine(engine.wire, engine.folder.string(), past);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kTimedOut);
}

TEST_F(InstalledEngineTest, ErrorConversions) {
  // The same system error means different things by place. A missing file is a mismatch when a
  // listed file is opened and an unverified proof elsewhere, a link is unverified even for a
  // listed file, and a timeout stays a timeout in both conversions.
  EXPECT_EQ(engine_error(IoError::bare(ErrorKind::TimedOut)).kind(), Kind::TimedOut);
  EXPECT_EQ(engine_error(IoError::os(ENOENT)).kind(), Kind::ProofUnverified);
  EXPECT_EQ(file_error(IoError::os(ENOENT)).kind(), Kind::FileMismatch);
  EXPECT_EQ(file_error(IoError::os(ELOOP)).kind(), Kind::ProofUnverified);
  EXPECT_EQ(file_error(IoError::os(ETIMEDOUT)).kind(), Kind::TimedOut);
  using D = protected_files::NamespaceDifference;
  const IoError e = IoError::bare(ErrorKind::PermissionDenied);
  // The error keeps the raw name, tab included, and the cleaning happens when the message is made.
  // This line compares the stored name, the next one the text shown.
  EXPECT_EQ(namespace_error({e, D{D::Kind::Unexpected, "x\ty"}}), EngineError::unexpected_file("x\ty"));
  EXPECT_EQ(namespace_error({e, D{D::Kind::Unexpected, "x\ty"}}).message(), unexpected_text("x?y"));
  // A name that is listed but absent counts as a file mismatch. Without a known difference, as in
  // the next line, nothing more exact than an unverified proof can be said.
  EXPECT_EQ(namespace_error({e, D{D::Kind::Missing, "x"}}).kind(), Kind::FileMismatch);
  EXPECT_EQ(namespace_error({e, std::nullopt}).kind(), Kind::ProofUnverified);
}

TEST(EngineNames, SanitisedForMessages) {
  // A name is cut after 64 characters or 96 bytes, whichever comes first, and three dots are
  // added; exactly 64 characters stay whole. A control, invisible or direction-changing character
  // becomes a single question mark however many bytes it takes, and so does an invalid byte.
  // Ordinary accented letters are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain.pak", "plain.pak"},
      {std::string(70, 'a'), std::string(64, 'a') + "..."},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"line\nfeed", "line?feed"},
      {"del\x7f", "del?"},
      {"c1\xc2\x85", "c1?"},
      {"bad\xff", "bad?"},
      {"zero\xe2\x80\x8bwidth", "zero?width"},
      {"rtl\xe2\x80\xaeoverride", "rtl?override"},
      {"tag\xf3\xa0\x80\x81", "tag?"},
      {"\xef\xbf\xbd", "?"},
      // 40 three-byte characters: 96 bytes reached after 32 of them.
      {[] { std::string s; for (int i = 0; i < 40; ++i) s += "\xe2\x82\xac"; return s; }(),
       [] { std::string s; for (int i = 0; i < 32; ++i) s += "\xe2\x82\xac"; return s + "..."; }()},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(sanitised_name(raw), shown) << raw;
}

TEST(EnginePaths, CleanAbsoluteAndParents) {
  // The longest accepted path has 4096 bytes: the slash with 4095 letters passes, and with 4096
  // letters it fails. The NUL row gives its length by hand, since the string would otherwise end
  // before the NUL and pass as /a.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/b", true},  {"/", true},      {"/a/b/", false}, {"/a//b", false},
      {"/a/./b", false}, {"/a/../b", false}, {"a/b", false}, {"", false},
      {std::string("/a\0b", 4), false}, {"/" + std::string(4095, 'a'), true}, {"/" + std::string(4096, 'a'), false},
  };
  for (const auto& [text, clean] : cases) EXPECT_EQ(clean_absolute(text).has_value(), clean) << text;
  // The parents come outermost first and without the path itself, so a folder is listed after the
  // one that contains it. A single component has none.
  EXPECT_EQ(parent_dirs("a/b/c"), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(parent_dirs("a").empty());
}

TEST(EngineErrors, MessagesWordForWord) {
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::InvalidInventory, "Runtime returned an invalid browser inventory."},
      {Kind::NoDefaultEngine, "No default Zelk Browser engine is installed."},
      {Kind::MultipleDefaults, "Runtime returned more than one default engine."},
      {Kind::ReleaseMismatch, "The default engine does not match the requested release."},
      {Kind::ProofUnverified, kProofUnverified},
      {Kind::FileMismatch, kFileMismatch},
      {Kind::TimedOut, kTimedOut},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(EngineError(kind).message(), text);
  // This error is made from a name and so is tested apart from the table. Its message cuts the 70
  // letters to 64 and adds the dots, as sanitised_name does.
  EXPECT_EQ(EngineError::unexpected_file(std::string(70, 'x')).message(), unexpected_text(std::string(64, 'x') + "..."));
}

}  // namespace
}  // namespace zelk::bridge::sdk_engine
