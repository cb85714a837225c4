// The local credential store on a real data folder, with the folder and file faults made at test
// time: links where folders or files belong, loose modes, another owner, extra hard links,
// files at and past the size bound, leftover publish temporaries, foreign names, a result without
// its credential and a credential rewritten behind a loaded copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "automation_keys/key_store.hpp"
#include "automation_keys/management.hpp"
#include "automation_keys_support.hpp"
#include "support/scratch.hpp"
#include "zelk/common/crypto.hpp"
#include "zelk/common/uuid.hpp"

namespace zelk::desktop::automation_keys {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using test_support::ScratchDir;

// The tests hand files to this uid with chown, which needs a privileged run, and some undo steps
// give them back to uid 0. The setpriv command in the last test spells the same number out as
// text, so both must change together.
constexpr uid_t kOtherUid = 65534;

// Writes straight to the path, past the store's own publish steps. An existing file is truncated
// in place, so it keeps its inode and its hard links. The mode given to open counts only when the
// file is created and is cut by the umask, hence the fchmod afterwards, which sets it exactly in
// both cases.
void write_file(const fs::path& path, std::string_view text, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // A failed ASSERT leaves only this helper; the calling test records the failure and runs on.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// The parts are joined as prefix, kind, ".", id, ".", nonce, ".tmp"; no dot is added after the
// prefix, so the prefix has to end in one itself. The default nonce is fixed, so a second
// temporary for the same kind and id needs another nonce or it would take the same name.
std::string temp_name(StoredKind kind, std::string_view id, std::string_view nonce = "0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3") {
  return std::string(TEMP_NAME_PREFIX) + std::string(kind_text(kind)) + "." + std::string(id) + "." +
         std::string(nonce) + ".tmp";
}

// A directory iterator gives names in no set order, so they are sorted by bytes before a
// comparison. "." sorts before the digits, which puts temporaries ahead of the credential files in
// the expected lists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// gtest builds a new fixture object for each test, so no folder state passes from one test to the
// next.
class KeyStoreTest : public ::testing::Test {
 protected:
  // The order of these three members matters: they are initialised top to bottom, and each path is
  // built from the one above it.
  ScratchDir scratch{"automation-store"};
  fs::path data = scratch / "data";
  fs::path keys = data / "automation" / "keys";

  // Only the data folder is made here; "automation" and "keys" are left to the first open. The
  // chmod settles the mode whatever the umask is.
  void SetUp() override { ASSERT_TRUE(fs::create_directory(data)); ::chmod(data.c_str(), 0700); }

  // A function that returns a value cannot use ASSERT, so a refused open throws, and gtest reports
  // the exception as a failure of the test. The caller owns the store that is moved out.
  KeyStore open() {
    auto store = open_key_store(data);
    if (!store) throw std::runtime_error("the key store does not open");
    return std::move(*store);
  }
  // A published pending credential for `id`, its bytes as written.
  common::SecretBuffer publish_credential(const KeyStore& store, std::string_view id = kKeyId) {
    common::SecretBuffer bytes = write_credential_file(credential(id));
    auto published = store.publish(id, StoredKind::credential, bytes.span(), nullptr);
    // Two levels are checked: the outer value says that the publish ran without an error, the
    // inner one that this call put the file in place. An id that is already published gives
    // success with false inside and fails here.
    EXPECT_TRUE(published && *published);
    return bytes;
  }
  // Ties a result to one credential by the SHA-256 of the exact bytes that were loaded, not of the
  // parsed record, so even added white space breaks the tie. `loaded.bytes` must be set.
  common::SecretBuffer result_bytes_for(const LoadedCredential& loaded, std::string_view id = kKeyId) {
    CredentialResult result{std::string(RESULT_SCHEMA), common::sha256_hex(loaded.bytes->span()), key_record(id)};
    return common::SecretBuffer(common::byte_view(write_credential_result(result)));
  }
};

TEST_F(KeyStoreTest, OpensCreatesPrivateFoldersAndListsAnEmptyFolderAsEmpty) {
  // SetUp made the data folder alone, so the two folders looked at below come from this open.
  KeyStore store = open();
  struct stat st{};
  ASSERT_EQ(::stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "automation").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto ids = store.list_key_ids();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // The same through a second open of the existing folders.
  auto again = open_key_store(data);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->list_key_ids().value().empty());
}

TEST_F(KeyStoreTest, RefusesUnsafeDataFolderPaths) {
  // "real" is a good folder: the last line of the test opens it. The cases that reach it through
  // "..", "." or a link are therefore refused for how the path is written or led, not for the
  // folder itself.
  fs::create_directories(scratch / "real");
  ::chmod((scratch / "real").c_str(), 0700);
  fs::create_directory_symlink(scratch / "real", scratch / "link");
  // The inner "data" is 0700, which leaves the 0770 parent as the only fault.
  fs::create_directories(scratch / "group-writable" / "data");
  ::chmod((scratch / "group-writable").c_str(), 0770);
  ::chmod((scratch / "group-writable" / "data").c_str(), 0700);
  fs::create_directories(scratch / "open");
  ::chmod((scratch / "open").c_str(), 0777);
  fs::create_directories(scratch / "theirs");
  ::chmod((scratch / "theirs").c_str(), 0700);
  // The mode stays 0700, so the owner is all that is wrong with this folder.
  ASSERT_EQ(::chown((scratch / "theirs").c_str(), kOtherUid, kOtherUid), 0);
  // Joining with "/" does not normalise, so the "." and ".." parts reach the store as written.
  const fs::path cases[] = {
      "",
      "relative/data",
      scratch / "real" / ".." / "real",
      scratch / "real" / "." ,
      scratch / "link",                      // the data folder is a link
      scratch / "link" / "..",
      scratch / "group-writable" / "data",   // an ancestor of ours others may write to
      scratch / "open",                      // a data folder others may write to
      scratch / "theirs",                    // another user's data folder
      scratch / "missing",
  };
  // Every case has to give the same code, STORAGE. That holds for the missing path too, so an open
  // does not make the data folder itself.
  for (const auto& path : cases) {
    auto store = open_key_store(path);
    EXPECT_FALSE(store) << path;
    EXPECT_EQ(code_of(store), STORAGE) << path;
  }
  // A doubled or trailing "/" is the same folder.
  EXPECT_TRUE(open_key_store(scratch.path().string() + "//real/"));
}

TEST_F(KeyStoreTest, AcceptsARootOwnedStickyWorldWritableAncestor) {
  // One folder goes through three states, each a single step from the accepted one: sticky and
  // ours, then without the sticky bit, then sticky again but owned by another uid.
  fs::create_directories(scratch / "sticky" / "data");
  ::chmod((scratch / "sticky").c_str(), 01777);
  ::chmod((scratch / "sticky" / "data").c_str(), 0700);
  EXPECT_TRUE(open_key_store(scratch / "sticky" / "data"));
  ::chmod((scratch / "sticky").c_str(), 0777);
  EXPECT_FALSE(open_key_store(scratch / "sticky" / "data"));
  // Sticky but another user's: refused.
  ::chmod((scratch / "sticky").c_str(), 01777);
  ASSERT_EQ(::chown((scratch / "sticky").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_FALSE(open_key_store(scratch / "sticky" / "data"));
}

// Each case opens a store on good folders, brings in one fault, tries the operations of that store
// and a new open, then undoes the fault and reads the credential again.
TEST_F(KeyStoreTest, FolderFaultsFailTheOpenAndEveryOperationOfAStoreOpenedBefore) {
  using Fault = void (*)(const fs::path& data);
  // The lambdas capture nothing, so they convert to plain function pointers and get the data
  // folder as an argument. Each undo must restore the folders fully, because the next case starts
  // by opening the same ones.
  const struct {
    const char* what;
    Fault fault;
    Fault undo;
  } cases[] = {
      {"keys 0750", [](const fs::path& d) { ::chmod((d / "automation" / "keys").c_str(), 0750); },
       [](const fs::path& d) { ::chmod((d / "automation" / "keys").c_str(), 0700); }},
      {"keys 0777", [](const fs::path& d) { ::chmod((d / "automation" / "keys").c_str(), 0777); },
       [](const fs::path& d) { ::chmod((d / "automation" / "keys").c_str(), 0700); }},
      {"automation 0750", [](const fs::path& d) { ::chmod((d / "automation").c_str(), 0750); },
       [](const fs::path& d) { ::chmod((d / "automation").c_str(), 0700); }},
      {"data folder 0777", [](const fs::path& d) { ::chmod(d.c_str(), 0777); },
       [](const fs::path& d) { ::chmod(d.c_str(), 0700); }},
      {"keys of another user", [](const fs::path& d) { ::chown((d / "automation" / "keys").c_str(), kOtherUid, kOtherUid); },
       [](const fs::path& d) { ::chown((d / "automation" / "keys").c_str(), 0, 0); }},
      {"keys a link",
       [](const fs::path& d) {
         // The link target is relative and resolves beside the link, so it leads to the genuine
         // folder with the right owner and mode. Only being a link sets it apart.
         fs::rename(d / "automation" / "keys", d / "automation" / "keys.real");
         fs::create_directory_symlink("keys.real", d / "automation" / "keys");
       },
       [](const fs::path& d) {
         // fs::remove takes away the link itself and leaves its target, which then gets its old
         // name back.
         fs::remove(d / "automation" / "keys");
         fs::rename(d / "automation" / "keys.real", d / "automation" / "keys");
       }},
      {"automation a link",
       [](const fs::path& d) {
         // The same fault one level up: "keys" inside is untouched, but the way to it now runs
         // through a link.
         fs::rename(d / "automation", d / "automation.real");
         fs::create_directory_symlink("automation.real", d / "automation");
       },
       [](const fs::path& d) {
         fs::remove(d / "automation");
         fs::rename(d / "automation.real", d / "automation");
       }},
      {"keys replaced by another folder",
       [](const fs::path& d) {
         // The new folder has the right name, owner and mode. The open store can fail only by
         // noticing that this is not the folder it was opened on.
         fs::rename(d / "automation" / "keys", d / "automation" / "keys.old");
         fs::create_directory(d / "automation" / "keys");
         ::chmod((d / "automation" / "keys").c_str(), 0700);
       },
       [](const fs::path& d) {
         // remove_all works whether or not anything was written into the replacement folder.
         fs::remove_all(d / "automation" / "keys");
         fs::rename(d / "automation" / "keys.old", d / "automation" / "keys");
       }},
  };
  common::SecretBuffer bytes;
  {
    // One good credential is in place before any fault, so a failed read in the loop comes from
    // the fault and not from an absent file.
    KeyStore store = open();
    bytes = publish_credential(store);
  }
  for (const auto& c : cases) {
    // The store has to be opened before the fault: the point is that it checks its folders again
    // at each operation and does not rely on what the open saw.
    KeyStore store = open();
    c.fault(data);
    EXPECT_EQ(code_of(store.verify_folder()), STORAGE) << c.what;
    EXPECT_FALSE(read_credential_file(store, kKeyId)) << c.what;
    EXPECT_FALSE(store.list_key_ids()) << c.what;
    // This id was never published, so an existing target cannot be what stops the publish.
    EXPECT_FALSE(store.publish("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91", StoredKind::credential,
                               write_credential_file(credential("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91")).span(), nullptr))
        << c.what;
    // A new open has no earlier folder to compare with, and the replacement is well formed, so no
    // refusal is asked for in this one case. The string_view makes the comparison go by text; two
    // `const char*` would be compared by address.
    if (std::string_view(c.what) != "keys replaced by another folder") {
      EXPECT_FALSE(open_key_store(data)) << c.what;
    }
    c.undo(data);
    // Shows that the undo worked and that the credential came through the fault unharmed.
    EXPECT_TRUE(read_credential_file(open(), kKeyId)) << c.what;
  }
}

TEST_F(KeyStoreTest, PublishesOnceAndLeavesNoTemporaryBehind) {
  KeyStore store = open();
  const common::SecretBuffer bytes = publish_credential(store);
  const std::string name = std::string(kKeyId) + ".json";
  // The whole folder is compared, so a leftover of any name would show.
  EXPECT_EQ(names_in(keys), std::vector<std::string>{name});
  struct stat st{};
  ASSERT_EQ(::stat((keys / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file gets its final name by a hard link from the temporary, so a count of 1 shows that the
  // temporary name was removed and not just hidden.
  EXPECT_EQ(st.st_nlink, 1u);

  // A second publish of the same file finds the target and reports false; the first file stays
  // and the temporary that held the key text for nothing is gone.
  CredentialFile other = credential();
  // The second record has to differ in its bytes, or the comparison below could not tell which of
  // the two files survived.
  other.create.name = "another name";
  auto again = store.publish(kKeyId, StoredKind::credential, write_credential_file(other).span(), nullptr);
  ASSERT_TRUE(again);
  // A target that already exists is no error: the call succeeds and carries false, unlike the
  // failures further down, which carry a code.
  EXPECT_FALSE(*again);
  EXPECT_EQ(names_in(keys), std::vector<std::string>{name});
  auto loaded = read_credential_file(store, kKeyId);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(text_of(*loaded->bytes), text_of(bytes));
  EXPECT_EQ(store.list_key_ids().value(), std::vector<std::string>{std::string(kKeyId)});

  // Invalid content is never published; a failing random source is its own code.
  CredentialFile bad = credential("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91");
  // The record is changed to a lifetime of 59 seconds, which the publish has to refuse. The id is
  // a new one, so the call cannot end early with "already there".
  bad.create.lifetime_seconds = 59;
  EXPECT_EQ(code_of(store.publish("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91", StoredKind::credential,
                          write_credential_file(bad).span(), nullptr)
                ),
            STORAGE);
  // The content published with this source is valid, so the random source is the only thing that
  // can fail. The distinct code lets a caller tell the two refusals apart.
  auto failing = common::ScriptedRandom::failing_after(0);
  EXPECT_EQ(code_of(store.publish("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91", StoredKind::credential,
                          write_credential_file(credential("3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91")).span(), nullptr,
                          failing)
                ),
            RANDOM);
  // Neither failed publish may leave a file or a temporary under its new id.
  EXPECT_EQ(names_in(keys), std::vector<std::string>{name});
}

TEST_F(KeyStoreTest, ResultFileIsReadWithItsCredentialAndChecksTheDigest) {
  KeyStore store = open();
  publish_credential(store);
  auto loaded = read_credential_file(store, kKeyId);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->result_bytes);  // absent: no result
  // A result needs its loaded credential.
  const common::SecretBuffer result = result_bytes_for(*loaded);
  // The same bytes are published on the next line with the loaded credential passed in, so the
  // null pointer alone causes this refusal.
  EXPECT_FALSE(store.publish(kKeyId, StoredKind::result, result.span(), nullptr));
  auto published = store.publish(kKeyId, StoredKind::result, result.span(), &*loaded);
  ASSERT_TRUE(published && *published);
  // The first copy was read before the result existed and still holds none; a new read is needed
  // to see it.
  auto with_result = read_credential_file(store, kKeyId);
  ASSERT_TRUE(with_result);
  ASSERT_TRUE(with_result->result_key);
  EXPECT_EQ(*with_result->result_key, key_record());
  EXPECT_EQ(text_of(*with_result->result_bytes), text_of(result));
  EXPECT_TRUE(check_credential_current(store, *with_result));
  // A result whose record breaks the credential's terms is not published.
  CredentialResult longer{std::string(RESULT_SCHEMA), common::sha256_hex(loaded->bytes->span()),
                          key_record(kKeyId, 3601)};
  const std::string id2 = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91";
  publish_credential(store, id2);
  auto loaded2 = read_credential_file(store, id2);
  ASSERT_TRUE(loaded2);
  CredentialResult upper_digest{std::string(RESULT_SCHEMA), common::sha256_hex(loaded2->bytes->span()), key_record(id2)};
  // Upper-case hex stands for the same digest value, but the field has to match as text in lower
  // case. The rest of this result is right for id2.
  for (auto& c : upper_digest.credential_file_sha256) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(store.publish(id2, StoredKind::result, common::byte_view(write_credential_result(upper_digest)), &*loaded2));
  // Rewriting the credential file in any way (here: a trailing space) makes the result invalid.
  const std::string cred_name = std::string(kKeyId) + ".json";
  // The record still parses with a space after it, as the size test shows, so the digest in the
  // stored result is what no longer fits.
  write_file(keys / cred_name, text_of(*loaded->bytes) + " ");
  EXPECT_FALSE(read_credential_file(open(), kKeyId));
}

TEST_F(KeyStoreTest, FileFaultsFailTheRead) {
  const std::string name = std::string(kKeyId) + ".json";
  // A result is named after the whole credential file name, so the id is followed by
  // ".json.result.json".
  const std::string result_name = std::string(kKeyId) + ".json.result.json";
  using Fault = void (*)(const fs::path& keys, const std::string& name, const std::string& result_name);
  // There is no undo here, unlike in the folder test, because the loop below rebuilds the folder
  // for every case.
  const struct {
    const char* what;
    Fault fault;
  } cases[] = {
      {"three links",
       [](const fs::path& k, const std::string& n, const std::string&) {
         // Two extra names bring the link count to 3; a stopped publish accounts for one extra
         // name at most.
         fs::create_hard_link(k / n, k / (n + ".a"));
         fs::create_hard_link(k / n, k / (n + ".b"));
       }},
      {"two temporaries",
       [](const fs::path& k, const std::string& n, const std::string&) {
         // Both names are proper temporaries of the right kind and id, so each would pass on its
         // own. Together they make three links, and that has to be refused.
         fs::create_hard_link(k / n, k / temp_name(StoredKind::credential, kKeyId));
         fs::create_hard_link(k / n, k / temp_name(StoredKind::credential, kKeyId, "1b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3"));
       }},
      {"second link under a foreign name",
       [](const fs::path& k, const std::string& n, const std::string&) { fs::create_hard_link(k / n, k / "backup"); }},
      {"second link under a temporary of the other kind",
       [](const fs::path& k, const std::string& n, const std::string&) {
         // The name is well formed and has the right id, but it says "result" while the file
         // behind it is the credential.
         fs::create_hard_link(k / n, k / temp_name(StoredKind::result, kKeyId));
       }},
      {"mode 0640", [](const fs::path& k, const std::string& n, const std::string&) { ::chmod((k / n).c_str(), 0640); }},
      {"another owner",
       [](const fs::path& k, const std::string& n, const std::string&) { ::chown((k / n).c_str(), kOtherUid, kOtherUid); }},
      {"a link to the file",
       [](const fs::path& k, const std::string& n, const std::string&) {
         fs::rename(k / n, k / "real");
         fs::create_symlink("real", k / n);
       }},
      {"result is a link",
       [](const fs::path& k, const std::string&, const std::string& r) { fs::create_symlink("nowhere", k / r); }},
      {"result of mode 0644",
       [](const fs::path& k, const std::string&, const std::string& r) { write_file(k / r, "{}", 0644); }},
      {"credential missing",
       [](const fs::path& k, const std::string& n, const std::string&) { fs::remove(k / n); }},
  };
  for (const auto& c : cases) {
    // The data folder itself stays, so the next open makes both folders anew and the publish
    // starts from nothing.
    fs::remove_all(data / "automation");
    KeyStore store = open();
    publish_credential(store);
    c.fault(keys, name, result_name);
    // The read goes through a new store, so the fault also has to outlast the clean-up of
    // temporaries that an open does.
    EXPECT_EQ(code_of(read_credential_file(open(), kKeyId)), STORAGE) << c.what;
  }
}

TEST_F(KeyStoreTest, SizeBoundIsSixtyFiveThousandFiveHundredThirtySixBytes) {
  const std::string name = std::string(kKeyId) + ".json";
  KeyStore store = open();
  const std::string bytes = text_of(write_credential_file(credential()));
  // White space may follow the record, so a valid file can be made of any size.
  write_file(keys / name, bytes + std::string(65'536 - bytes.size(), ' '));
  EXPECT_TRUE(read_credential_file(store, kKeyId));
  write_file(keys / name, bytes + std::string(65'537 - bytes.size(), ' '));
  EXPECT_EQ(code_of(read_credential_file(store, kKeyId)), STORAGE);
  const std::string id2 = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91";
  const std::string big = text_of(write_credential_file(credential(id2)));
  // One byte too many must be refused before the target exists. Otherwise the publish of 65,536
  // bytes for the same id would find a file and report false.
  EXPECT_FALSE(store.publish(id2, StoredKind::credential,
                             common::byte_view(big + std::string(65'537 - big.size(), ' ')), nullptr));
  auto exact = store.publish(id2, StoredKind::credential, common::byte_view(big + std::string(65'536 - big.size(), ' ')),
                             nullptr);
  EXPECT_TRUE(exact && *exact);
}

TEST_F(KeyStoreTest, InterruptedPublishIsSettledByTheNextRead) {
  // The store is opened before the extra link is made, so the clean-up seen below is the work of
  // the read and not of the open.
  KeyStore store = open();
  publish_credential(store);
  const std::string name = std::string(kKeyId) + ".json";
  const std::string temp = temp_name(StoredKind::credential, kKeyId);
  // A publish stopped after its hard link: the file has a second name, its temporary.
  fs::create_hard_link(keys / name, keys / temp);
  // The read has to succeed and remove the second name as well; a refusal would leave a published
  // credential unreadable after a crash.
  auto loaded = read_credential_file(store, kKeyId);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(names_in(keys), std::vector<std::string>{name});
  struct stat st{};
  ASSERT_EQ(::stat((keys / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(KeyStoreTest, OpenRemovesPublishedTemporariesAndKeepsOnesInUse) {
  {
    KeyStore store = open();
    publish_credential(store);
  }
  const std::string name = std::string(kKeyId) + ".json";
  const std::string linked = temp_name(StoredKind::credential, kKeyId);
  const std::string in_use = temp_name(StoredKind::credential, "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91");
  // The id matches but the kind does not: this name says "result" and will be linked to the
  // credential file.
  const std::string foreign_link = temp_name(StoredKind::result, kKeyId, "2b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3");
  fs::create_hard_link(keys / name, keys / linked);
  // This file has one link and no published file behind it, so it may belong to a publish still
  // under way and must be kept.
  write_file(keys / in_use, "being written");
  KeyStore store = open();
  EXPECT_EQ(names_in(keys), (std::vector<std::string>{in_use, name}));
  // The listing skips the temporary in use.
  EXPECT_EQ(store.list_key_ids().value(), std::vector<std::string>{std::string(kKeyId)});
  // A temporary linked to a file of another kind's name is no published temporary of it.
  fs::create_hard_link(keys / name, keys / foreign_link);
  // Called only for what the open does to the folder; the returned store is dropped at once.
  open();
  EXPECT_TRUE(fs::exists(keys / foreign_link));
}

TEST_F(KeyStoreTest, ListingSkipsTemporariesAndRefusesForeignNames) {
  KeyStore store = open();
  publish_credential(store);
  const std::string id2 = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91";
  publish_credential(store, id2);
  // The content is no valid record, so the listing must pass over the file by its name.
  write_file(keys / temp_name(StoredKind::result, kKeyId), "x");
  auto ids = store.list_key_ids();
  ASSERT_TRUE(ids);
  // The ids are expected in ascending order, not in whatever order the folder gives them.
  EXPECT_EQ(*ids, (std::vector<std::string>{std::string(kKeyId), id2}));
  // The temporary names each break one part of the pattern: an unknown kind, a nonce that is no
  // UUID, and one part too many. The last name holds the byte 0xFF, which cannot occur in UTF-8.
  const std::string refused[] = {
      "notes.txt",
      "3F2A9C1E-7B4D-4E8F-9A61-0C5D2E7F8B90.json",                                   // an upper-case id
      "aaaaaaaa-0000-4000-8000-000000000000.json.result.json",                       // a result without its credential
      ".zelk-key-publish-v1.other.3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b90.0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3.tmp",
      ".zelk-key-publish-v1.credential.3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b90.nonce.tmp",
      ".zelk-key-publish-v1.credential.3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b90.0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3.x.tmp",
      "bad-\xFF.json",
  };
  // Each name is alone in its turn, so the refusal belongs to it. One foreign name fails the whole
  // listing; the store does not return the ids it could read.
  for (const auto& name : refused) {
    write_file(keys / name, "{}");
    EXPECT_EQ(code_of(store.list_key_ids()), STORAGE) << name;
    fs::remove(keys / name);
  }
  // With the names gone the same store lists again, so a refusal leaves no lasting state in it.
  EXPECT_TRUE(store.list_key_ids());
  EXPECT_EQ(code_of(store.credential_path("3F2A9C1E-7B4D-4E8F-9A61-0C5D2E7F8B90")), STORAGE);
}

TEST_F(KeyStoreTest, FolderBoundIsSixteenThousandThreeHundredEightyFourNamesNotCountingTheFolderItself) {
  KeyStore store = open();
  // Temporaries of publishes under way: skipped by the listing, but counted.
  char nonce[37];
  for (unsigned i = 0; i < 16'384; ++i) {
    // The counter fills the first eight hex digits, so 16,383 gives
    // "00003fff-0000-4000-8000-000000000000". The fixed "4" and "8" keep every nonce in version 4
    // form, which the name check asks for.
    std::snprintf(nonce, sizeof nonce, "%08x-0000-4000-8000-000000000000", i);
    // O_EXCL fails on a name that is already there, so the loop cannot end with fewer than 16,384
    // entries unnoticed.
    const int fd = ::open((keys / temp_name(StoredKind::credential, kKeyId, nonce)).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Exactly at the bound: the listing succeeds and is empty, as every entry is a temporary.
  auto ids = store.list_key_ids();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // The entry numbered 16,385. The loop never reaches "ffffffff", so this is a new name and not a
  // rewrite of an old one.
  write_file(keys / temp_name(StoredKind::credential, kKeyId, "ffffffff-0000-4000-8000-000000000000"), "");
  EXPECT_EQ(code_of(store.list_key_ids()), STORAGE);
}

TEST_F(KeyStoreTest, TemporaryNamesAreRecognisedExactly) {
  // Takes apart a name built by the helper above and expects the same kind and id back.
  const auto parsed = parse_publish_temp_name(temp_name(StoredKind::result, kKeyId));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, StoredKind::result);
  EXPECT_EQ(parsed->key_id, kKeyId);
  // Both names have the right start and end but lack parts between them: the first has nothing
  // there, the second only a kind.
  for (std::string_view name : {std::string_view(".zelk-key-publish-v1..tmp"), std::string_view(".zelk-key-publish-v1.credential.tmp")})
    EXPECT_FALSE(parse_publish_temp_name(name)) << name;
  // The generated UUID has to be of the form that the nonce in a temporary name needs.
  auto nonce = random_uuid();
  ASSERT_TRUE(nonce);
  EXPECT_TRUE(common::is_uuid_v4_text(*nonce));
}

TEST_F(KeyStoreTest, ALoadedCredentialRewrittenWithTheSameSizeAndTimesIsNoLongerCurrent) {
  KeyStore store = open();
  publish_credential(store);
  auto loaded = read_credential_file(store, kKeyId);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(check_credential_current(store, *loaded));
  const fs::path file = keys / (std::string(kKeyId) + ".json");
  struct stat before{};
  // The times are taken before the rewrite so that they can be put back after it.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  // Same size, other bytes (another name of the same length), and the old modification time.
  CredentialFile renamed = credential();
  // One letter differs and the length does not, so the file size gives nothing away; the ASSERT
  // below makes sure of that.
  renamed.create.name = "CI rumner";
  const common::SecretBuffer other = write_credential_file(renamed);
  ASSERT_EQ(other.size(), loaded->bytes->size());
  // The rewrite is done in place, so the inode stays the same as well.
  write_file(file, text_of(other));
  // utimensat takes the access time first and the modification time second. It cannot set the
  // change time, which the kernel moves on by itself.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(code_of(check_credential_current(store, *loaded)), STORAGE);
  // A result is not published against the stale copy, and its temporary does not stay behind.
  const common::SecretBuffer result = result_bytes_for(*loaded);
  EXPECT_FALSE(store.publish(kKeyId, StoredKind::result, result.span(), &*loaded));
  EXPECT_EQ(names_in(keys), std::vector<std::string>{std::string(kKeyId) + ".json"});
}

// The local listing reads every key with one open per file; what it makes of a folder must be
// what the full read of each credential makes of it.
class KeyListingTest : public KeyStoreTest {
 protected:
  static constexpr std::string_view kSecondId = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b91";
  // Lies in the same scratch folder as the data, so hard links and renames between the two work,
  // while names put here do not show up in a listing of "keys".
  fs::path outside = scratch / "outside";

  void SetUp() override {
    // This override replaces the base SetUp, which still has to run first to make the data folder.
    KeyStoreTest::SetUp();
    ASSERT_TRUE(fs::create_directory(outside));
  }
  // kKeyId pending with a result (listed as ready), kSecondId pending without one.
  void lay_out() {
    KeyStore store = open();
    publish_credential(store);
    publish_credential(store, kSecondId);
    // Publishing a result takes the credential as loaded from disk, so it is read back before the
    // second publish.
    auto loaded = read_credential_file(store, kKeyId);
    ASSERT_TRUE(loaded);
    auto published = store.publish(kKeyId, StoredKind::result, result_bytes_for(*loaded).span(), &*loaded);
    ASSERT_TRUE(published && *published);
  }
  static std::string credential_name(std::string_view id = kKeyId) { return std::string(id) + ".json"; }
  static std::string result_name(std::string_view id = kKeyId) { return std::string(id) + ".json.result.json"; }
  // stat follows symbolic links, so this counts the links of the file a path leads to. If the call
  // fails, the test is marked as failed and 0 comes back.
  nlink_t links_of(const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_nlink;
  }
};

TEST_F(KeyListingTest, ListsEachKeyAsTheFullReadOfItsCredentialDoes) {
  lay_out();
  // A credential at the size bound, padded with the white space a record may end with.
  const std::string third = "3f2a9c1e-7b4d-4e8f-9a61-0c5d2e7f8b92";
  const std::string bytes = text_of(write_credential_file(credential(third)));
  write_file(keys / credential_name(third), bytes + std::string(65'536 - bytes.size(), ' '));
  KeyStore store = open();
  auto listed = local_keys(store, context());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  std::vector<LocalKey> expected;
  // The elements of a braced list must share one type for the loop, hence the explicit view of the
  // string.
  for (std::string_view id : {kKeyId, kSecondId, std::string_view(third)}) {
    auto loaded = read_credential_file(store, id);
    ASSERT_TRUE(loaded) << id;
    expected.push_back(local_key(store, *loaded).value());
  }
  // The written forms are compared, so every field that goes into the output is covered, and so is
  // the order of the keys.
  EXPECT_EQ(write_local_keys(*listed), write_local_keys(expected));
  EXPECT_EQ((*listed)[0].phase, Phase::ready);
  EXPECT_EQ((*listed)[0].key, key_record());
  EXPECT_EQ((*listed)[1].phase, Phase::pending);
  EXPECT_FALSE((*listed)[1].key);
  // Another context's credentials are read and checked all the same, but left out.
  EXPECT_TRUE(local_keys(store, context(kOtherWorkspace)).value().empty());
}

TEST_F(KeyListingTest, SettlesPublishesStoppedAfterTheirLink) {
  lay_out();
  // Each temporary has the kind and id of the file it will be linked to, which is just what a
  // stopped publish leaves behind.
  const std::string credential_temp = temp_name(StoredKind::credential, kSecondId);
  const std::string result_temp = temp_name(StoredKind::result, kKeyId);
  KeyStore store = open();  // opened before, so that the open does not settle them itself
  fs::create_hard_link(keys / credential_name(kSecondId), keys / credential_temp);
  fs::create_hard_link(keys / result_name(), keys / result_temp);
  auto listed = local_keys(store, context());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].phase, Phase::ready);
  // Both temporaries are gone after a single listing, and the three published files remain.
  EXPECT_EQ(names_in(keys), (std::vector<std::string>{credential_name(), result_name(), credential_name(kSecondId)}));
  EXPECT_EQ(links_of(keys / credential_name(kSecondId)), 1u);
  EXPECT_EQ(links_of(keys / result_name()), 1u);
}

TEST_F(KeyListingTest, RefusesEveryFileTheFullReadRefuses) {
  using Fault = void (*)(const fs::path& keys, const fs::path& outside);
  const struct {
    const char* what;
    Fault fault;
  } cases[] = {
      {"credential with three links",
       [](const fs::path& k, const fs::path& o) {
         // The extra names lie outside the folder, so no foreign name can cause the refusal; only
         // the link count of 3 gives the fault away.
         fs::create_hard_link(k / credential_name(), o / "a");
         fs::create_hard_link(k / credential_name(), o / "b");
       }},
      {"credential with a second link outside the folder",
       [](const fs::path& k, const fs::path& o) { fs::create_hard_link(k / credential_name(), o / "copy"); }},
      {"credential with a second link under a temporary of the other kind",
       [](const fs::path& k, const fs::path&) {
         fs::create_hard_link(k / credential_name(), k / temp_name(StoredKind::result, kKeyId));
       }},
      {"credential with two temporaries",
       [](const fs::path& k, const fs::path&) {
         fs::create_hard_link(k / credential_name(), k / temp_name(StoredKind::credential, kKeyId));
         fs::create_hard_link(k / credential_name(),
                              k / temp_name(StoredKind::credential, kKeyId, "1b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3"));
       }},
      {"credential of mode 0640", [](const fs::path& k, const fs::path&) { ::chmod((k / credential_name()).c_str(), 0640); }},
      {"credential of another owner",
       [](const fs::path& k, const fs::path&) { ASSERT_EQ(::chown((k / credential_name()).c_str(), kOtherUid, kOtherUid), 0); }},
      {"credential a link to a file outside",
       [](const fs::path& k, const fs::path& o) {
         // Moved outside and not just renamed, since a file called "real" in the folder would be a
         // fault of its own.
         fs::rename(k / credential_name(), o / "real");
         fs::create_symlink(o / "real", k / credential_name());
       }},
      {"credential a folder",
       [](const fs::path& k, const fs::path& o) {
         fs::rename(k / credential_name(), o / "moved");
         fs::create_directory(k / credential_name());
         ::chmod((k / credential_name()).c_str(), 0700);
       }},
      {"credential a pipe",
       [](const fs::path& k, const fs::path& o) {
         // Opening a pipe for reading normally blocks until a writer comes. The listing has to
         // refuse it without waiting, or this case would hang.
         fs::rename(k / credential_name(), o / "moved");
         ASSERT_EQ(::mkfifo((k / credential_name()).c_str(), 0600), 0);
       }},
      {"credential of 65537 bytes",
       [](const fs::path& k, const fs::path&) {
         const std::string bytes = text_of(write_credential_file(credential()));
         write_file(k / credential_name(), bytes + std::string(65'537 - bytes.size(), ' '));
       }},
      {"credential not a record", [](const fs::path& k, const fs::path&) { write_file(k / credential_name(), "{}"); }},
      {"credential rewritten under its result (the digest no longer matches)",
       [](const fs::path& k, const fs::path&) {
         // The record itself stays valid with one more space; the digest kept in the result is
         // what fails.
         const std::string bytes = text_of(write_credential_file(credential()));
         write_file(k / credential_name(), bytes + " ");
       }},
      {"credential missing beside its result",
       [](const fs::path& k, const fs::path& o) { fs::rename(k / credential_name(), o / "moved"); }},
      {"result a link",
       [](const fs::path& k, const fs::path& o) {
         fs::rename(k / result_name(), o / "real");
         fs::create_symlink(o / "real", k / result_name());
       }},
      {"result of mode 0644", [](const fs::path& k, const fs::path&) { ::chmod((k / result_name()).c_str(), 0644); }},
      {"result of another owner",
       [](const fs::path& k, const fs::path&) { ASSERT_EQ(::chown((k / result_name()).c_str(), kOtherUid, kOtherUid), 0); }},
      {"result with a second link outside the folder",
       [](const fs::path& k, const fs::path& o) { fs::create_hard_link(k / result_name(), o / "copy"); }},
      {"result not a record", [](const fs::path& k, const fs::path&) { write_file(k / result_name(), "{}"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(data / "automation");
    // Emptied for every case as well, because several faults use the same names here ("real",
    // "moved", "copy") and a hard link cannot be made over an existing file.
    fs::remove_all(outside);
    fs::create_directory(outside);
    lay_out();
    c.fault(keys, outside);
    // The open itself has to succeed in spite of the fault, since the helper throws otherwise; a
    // bad file is for the reads to refuse.
    KeyStore store = open();
    EXPECT_EQ(code_of(local_keys(store, context())), STORAGE) << c.what;
    // The full read agrees (where it can still be asked: a missing credential cannot).
    EXPECT_EQ(code_of(read_credential_file(store, kKeyId)), STORAGE) << c.what;
  }
}

// The store as another user sees it: this test program run again under setpriv as uid 65534,
// with the data folder to open in the environment; its exit code is 0 when the store opened and
// listed, 1 when it was refused.
constexpr const char* kAsOtherVariable = "ZELK_TEST_KEY_STORE_AS_OTHER";

// One test body plays two parts. The parent run prepares the folders and starts the program again;
// a run that finds the variable set only tries the folder and exits.
TEST(KeyStoreAnotherUser, OnlyTheDataFoldersOwnerOpensIt) {
  if (const char* folder = std::getenv(kAsOtherVariable)) {
    auto store = open_key_store(folder);
    // _Exit ends the process at once, so the exit code is this answer and not the one gtest would
    // give. A listing that fails after a good open also counts as 1.
    std::_Exit(store && store->list_key_ids() ? 0 : 1);
  }
  // Goes from the build folder up to the root, because another user needs the search bit on every
  // folder along the way. If one lacks it, the test is skipped, not failed.
  for (fs::path p = fs::absolute(test_support::build_dir()); ; p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      GTEST_SKIP() << "another user cannot reach the build tree through " << p;
    // The parent of the root is the root itself, so without this the loop would not end.
    if (p == p.root_path()) break;
  }
  // A folder of the build tree that others may pass through (the scratch root is closed to them);
  // it stays ours and unwritable to them.
  std::string made = (test_support::build_dir() / "automation-other-user-XXXXXX").string();
  // mkdtemp replaces the six X in place, so `made` holds the real path afterwards. It makes the
  // folder 0700, which the chmod below opens to 0755 so that the other user can pass through.
  ASSERT_TRUE(::mkdtemp(made.data()));
  // The destructor clears the folder even when an ASSERT leaves the test early. The error_code
  // form keeps a failed removal from throwing out of it.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } scratch{made};
  ::chmod(made.c_str(), 0755);
  const fs::path theirs = scratch.path / "theirs";
  const fs::path mine = scratch.path / "mine";
  fs::create_directory(theirs);
  fs::create_directory(mine);
  ::chmod(theirs.c_str(), 0700);
  ::chmod(mine.c_str(), 0700);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUid, kOtherUid), 0);
  auto as_other = [&](const fs::path& folder) {
    // The variable is set for this one command only, so the parent's own environment stays without
    // it. The filter limits the second run to this test.
    const std::string command = std::string(kAsOtherVariable) + "='" + folder.string() +
                                "' setpriv --reuid=65534 --regid=65534 --clear-groups /proc/" +
                                std::to_string(::getpid()) +
                                "/exe --gtest_filter=KeyStoreAnotherUser.OnlyTheDataFoldersOwnerOpensIt >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // The value is -1 when the command did not exit normally, so a crash passes for neither
    // answer, 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as_other(theirs), 0);
  EXPECT_TRUE(fs::exists(theirs / "automation" / "keys"));
  struct stat st{};
  ASSERT_EQ(::stat((theirs / "automation" / "keys").c_str(), &st), 0);
  // The folders belong to the other uid because its own process made them.
  EXPECT_EQ(st.st_uid, kOtherUid);
  // Neither opens the other's: not root the other user's, nor the other user root's.
  EXPECT_FALSE(open_key_store(theirs));
  EXPECT_EQ(as_other(mine), 1);
  // The refusal has to come before anything is created, so a failed open leaves the folder as it
  // was.
  EXPECT_FALSE(fs::exists(mine / "automation"));
  // The same folder opens for its owner, so its mode and its ancestors were not what stopped the
  // other user.
  EXPECT_TRUE(open_key_store(mine));
}

}  // namespace
}  // namespace zelk::desktop::automation_keys
