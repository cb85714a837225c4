/*
 * Builds errors through the runtime_error helpers and compares what callers and logs get from
 * them: the kind, text() and the line of report_fields. named and refusal_at make a typed refusal,
 * tag adds a code, and checked and refused take a step name first and then the error to wrap. The
 * report line has a fixed order: check, class, reason, os, kind, then the two versions of a
 * downgrade, and a field without a value is left out. The tests share no state, so they can run in
 * any order.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "core/errors/io_error.hpp"
#include "core/errors/runtime_error.hpp"

using namespace zelk::bridge;
namespace re = zelk::bridge::runtime_error;

namespace {

// The detail holds the registered version, one space and the installed version. text() shows it
// whole after the code, while report_fields splits it into registered= and installed=.
IoError downgrade(std::string detail) { return re::named(RuntimeErrorCode::DowngradeRefused, std::move(detail)); }

}  // namespace

// Numbers and texts are written out as literals, so reordering the enum or rewording a code fails
// here. The loop sees only the rows listed, so a new code needs its own row.
TEST(RuntimeErrors, CodesKeepTheirNumbersTextsAndKinds) {
  struct Row {
    RuntimeErrorCode code;
    int value;
    std::string_view text;
    ErrorKind kind;
  };
  const Row rows[] = {
      {RuntimeErrorCode::InstallUnprotected, 0, "runtime.install_unprotected", ErrorKind::PermissionDenied},
      {RuntimeErrorCode::PathRedirected, 1, "runtime.path_redirected", ErrorKind::PermissionDenied},
      {RuntimeErrorCode::PayloadMissing, 2, "runtime.payload_missing", ErrorKind::NotFound},
      {RuntimeErrorCode::PayloadTampered, 3, "runtime.payload_tampered", ErrorKind::InvalidData},
      {RuntimeErrorCode::SignatureInvalid, 4, "runtime.signature_invalid", ErrorKind::InvalidData},
      {RuntimeErrorCode::VersionMismatch, 5, "runtime.version_mismatch", ErrorKind::InvalidData},
      {RuntimeErrorCode::HomeUnprotected, 6, "runtime.home_unprotected", ErrorKind::PermissionDenied},
      {RuntimeErrorCode::HomeRepairFailed, 7, "runtime.home_repair_failed", ErrorKind::PermissionDenied},
      {RuntimeErrorCode::RegisteredManual, 8, "runtime.registered_manual", ErrorKind::PermissionDenied},
      {RuntimeErrorCode::HomeRegisteredElsewhere, 9, "runtime.home_registered_elsewhere", ErrorKind::PermissionDenied},
      {RuntimeErrorCode::DowngradeRefused, 10, "runtime.downgrade_refused", ErrorKind::PermissionDenied},
      {RuntimeErrorCode::Unknown, 11, "runtime.unknown", ErrorKind::PermissionDenied},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(static_cast<int>(row.code), row.value);
    EXPECT_EQ(code_text(row.code), row.text);
    // Without a detail, text() is the bare code text with no colon after it; the downgrade below
    // the loop shows the form with one.
    auto e = re::named(row.code, std::nullopt);
    EXPECT_EQ(e.kind(), row.kind);
    // A null here ends the whole test, so the rows after it go unchecked.
    ASSERT_NE(e.check_error(), nullptr);
    EXPECT_EQ(e.text(), row.text);
    EXPECT_EQ(re::report_fields(e), "class=" + std::string(row.text) + " kind=" + std::string(kind_name(row.kind)));
  }
  EXPECT_EQ(downgrade("2.1.0 2.0.3").text(), "runtime.downgrade_refused: 2.1.0 2.0.3");
}

TEST(RuntimeErrors, ErrnoKindsAndNames) {
  EXPECT_EQ(kind_name(ErrorKind::NotFound), "NotFound");
  EXPECT_EQ(kind_name(ErrorKind::Uncategorized), "Uncategorized");
  // Pins the number as well as the name: a kind inserted ahead of this one would shift it.
  EXPECT_EQ(static_cast<int>(ErrorKind::Uncategorized), 41);
  // Several errnos may share one kind, as EPERM and EACCES do. The EBADF row shows an errno that
  // ends up as Uncategorized.
  const std::pair<int, ErrorKind> rows[] = {
      {EPERM, ErrorKind::PermissionDenied}, {EACCES, ErrorKind::PermissionDenied}, {ENOENT, ErrorKind::NotFound},
      {EAGAIN, ErrorKind::WouldBlock},      {ELOOP, ErrorKind::FilesystemLoop},     {ENOTDIR, ErrorKind::NotADirectory},
      {EEXIST, ErrorKind::AlreadyExists},   {ENOTSUP, ErrorKind::Unsupported},      {ENOSYS, ErrorKind::Unsupported},
      {EDQUOT, ErrorKind::QuotaExceeded},   {ENAMETOOLONG, ErrorKind::InvalidFilename}, {EBADF, ErrorKind::Uncategorized},
  };
  for (auto [err, kind] : rows) EXPECT_EQ(kind_from_errno(err), kind) << err;
  auto e = IoError::os(ENOENT);
  EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.os_error(), ENOENT);
}

// An error without a typed refusal is still given a class, runtime.unknown. The fixed message
// stays out of the line, which then holds only the class and kind.
TEST(RuntimeErrors, ReportLinesOfThePlainForms) {
  EXPECT_EQ(re::report_fields(IoError::os(ENOENT)), "class=runtime.unknown os=2 kind=NotFound");
  EXPECT_EQ(re::report_fields(IoError::fixed(ErrorKind::PermissionDenied, "runtime registration unavailable")),
            "class=runtime.unknown kind=PermissionDenied");
  EXPECT_EQ(re::report_fields(IoError::bare(ErrorKind::TimedOut)), "class=runtime.unknown kind=TimedOut");
}

TEST(RuntimeErrors, SetupRefusalCarriesPathReasonAndErrno) {
  auto e = re::refusal_at(IoError::os(EACCES), RuntimeErrorCode::HomeUnprotected, "/home/u/.local", re::kParentNotPrivate);
  auto e2 = re::checked("home.setup")(e);
  // The path appears in text() but not in the report line, which names only the reason and the
  // errno, 13 for EACCES.
  EXPECT_EQ(re::report_fields(e2),
            "check=home.setup class=runtime.home_unprotected reason=parent_not_private os=13 kind=PermissionDenied");
  EXPECT_EQ(e2.text(), "runtime.home_unprotected: /home/u/.local");

  // A refusal that is not an OS error has no errno; a path of other bytes is shown lossily.
  auto lossy = re::refusal_at(IoError::fixed(ErrorKind::PermissionDenied, "unprotected runtime path"),
                              RuntimeErrorCode::HomeUnprotected, "/h\xff/z", re::kHomeNotPrivate);
  ASSERT_NE(lossy.diagnosis(), nullptr);
  EXPECT_FALSE(lossy.diagnosis()->os_error);
  // The byte FF is not valid UTF-8, so it becomes U+FFFD, written EF BF BD; the characters around
  // it stay.
  EXPECT_EQ(lossy.text(), "runtime.home_unprotected: /h\xEF\xBF\xBD/z");
  EXPECT_EQ(re::report_fields(lossy), "class=runtime.home_unprotected reason=home_not_private kind=PermissionDenied");
}

TEST(RuntimeErrors, FirstStepWinsAndRefusedHidesTheTypedRefusal) {
  auto once = re::refused("admit.lock")(downgrade("2.1.0 2.0.3"));
  // The inner step admit.lock stays in the report although admit.binding wraps it later. The class
  // survives too, but text() turns generic and both versions are dropped from the line.
  auto twice = re::checked("admit.binding")(once);
  EXPECT_EQ(twice.kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(twice.text(), "runtime unavailable");
  EXPECT_EQ(re::report_fields(twice), "check=admit.lock class=runtime.downgrade_refused kind=PermissionDenied");

  // With checked alone the typed refusal stays visible, so text() and the versions come through.
  auto kept = re::checked("admit.binding")(downgrade("2.1.0 2.0.3"));
  EXPECT_EQ(kept.text(), "runtime.downgrade_refused: 2.1.0 2.0.3");
  EXPECT_EQ(re::report_fields(kept),
            "check=admit.binding class=runtime.downgrade_refused kind=PermissionDenied registered=2.1.0 installed=2.0.3");
  // checked keeps the kind of the wrapped error and its errno.
  auto os = re::checked("descriptor.read")(IoError::os(ENOENT));
  EXPECT_EQ(re::report_fields(os), "check=descriptor.read class=runtime.unknown os=2 kind=NotFound");
  // refused turns any kind into PermissionDenied and keeps the errno and the reason.
  auto setup = re::refusal_at(IoError::os(EACCES), RuntimeErrorCode::HomeUnprotected, "/h", re::kHomeNotPrivate);
  EXPECT_EQ(re::report_fields(re::refused("lease.home")(setup)),
            "check=lease.home class=runtime.home_unprotected reason=home_not_private os=13 kind=PermissionDenied");
  // ENOENT alone would be NotFound; here the kind changes while os=2 still tells the cause.
  EXPECT_EQ(re::report_fields(re::refused("lease.home")(IoError::os(ENOENT))),
            "check=lease.home class=runtime.unknown os=2 kind=PermissionDenied");
}

// Versions are shown only when the detail is exactly two parts around one space, each of 1 to 64
// characters. Letters, digits, dots and hyphens pass; a plus or an underscore hides both versions.
// The class and kind are reported either way.
TEST(RuntimeErrors, DowngradeVersionsAreReportedOnlyWhenPlain) {
  // The parentheses matter: braces would make a two-character string from 65 and '1' instead of 65
  // ones.
  const std::string too_long(65, '1');
  const std::pair<std::string, bool> rows[] = {
      {"2.1.0 2.0.3", true},
      {"2.1.0-rc.1 2.0.3", true},
      {std::string(64, '9') + " 1", true},
      {too_long + " 1.0.0", false},
      {"2.1.0+b 2.0.3", false},
      {"2.1_0 2.0.3", false},
      {"2.1.0", false},
      {" 2.0.3", false},
      {"2.1.0 ", false},
      {"2.1.0 2.0.3 x", false},
  };
  for (const auto& [detail, shown] : rows) {
    SCOPED_TRACE(detail);
    auto line = re::report_fields(downgrade(detail));
    EXPECT_TRUE(line.starts_with("class=runtime.downgrade_refused kind=PermissionDenied"));
    EXPECT_EQ(line.find(" registered=") != std::string::npos, shown) << line;
  }
}

TEST(RuntimeErrors, TagAddsACodeOnlyWhereNoneIs) {
  // The first code wins together with its detail, so "b" is dropped along with PayloadTampered.
  auto first = re::tag(re::named(RuntimeErrorCode::PayloadMissing, "a"), RuntimeErrorCode::PayloadTampered, "b");
  ASSERT_NE(first.check_error(), nullptr);
  EXPECT_EQ(first.check_error()->code, RuntimeErrorCode::PayloadMissing);
  EXPECT_EQ(first.check_error()->detail, "a");

  auto typed_diag = re::checked("x.y")(re::named(RuntimeErrorCode::SignatureInvalid));
  auto kept = re::tag(typed_diag, RuntimeErrorCode::PayloadTampered);
  // A typed refusal inside a diagnosis counts as a code too, so tag leaves its step name in place.
  EXPECT_EQ(re::report_fields(kept), "check=x.y class=runtime.signature_invalid kind=InvalidData");

  auto plain = re::tag(IoError::os(ENOENT), RuntimeErrorCode::PayloadMissing, "bin/zelkd");
  EXPECT_EQ(plain.kind(), ErrorKind::NotFound);
  EXPECT_EQ(plain.text(), "runtime.payload_missing: bin/zelkd");

  // A diagnosis without a typed refusal is replaced whole: its step and errno are gone.
  auto bare = re::tag(re::refused("lease.lock")(IoError::os(EAGAIN)), RuntimeErrorCode::HomeRegisteredElsewhere);
  EXPECT_EQ(re::report_fields(bare), "class=runtime.home_registered_elsewhere kind=PermissionDenied");
}

TEST(RuntimeErrors, DiagnoseDescribesEveryForm) {
  auto [k1, d1] = re::diagnose(IoError::os(ENOENT));
  EXPECT_EQ(k1, ErrorKind::NotFound);
  // Only one member is set, so the comparison also fails if diagnose fills in anything else.
  Diagnosed only_os;
  only_os.os_error = ENOENT;
  EXPECT_EQ(d1, only_os);
  auto [k2, d2] = re::diagnose(re::named(RuntimeErrorCode::PayloadTampered, "x"));
  EXPECT_EQ(k2, ErrorKind::InvalidData);
  Diagnosed only_typed;
  only_typed.typed = RuntimeCheckError{RuntimeErrorCode::PayloadTampered, "x"};
  EXPECT_EQ(d2, only_typed);
  auto [k3, d3] = re::diagnose(IoError::fixed(ErrorKind::TimedOut, "native channel closed"));
  EXPECT_EQ(k3, ErrorKind::TimedOut);
  // A fixed message leaves no trace in the diagnosis: only the kind survives, and an empty
  // diagnosis reads as the generic text.
  EXPECT_EQ(d3, Diagnosed{});
  EXPECT_EQ(Diagnosed{}.text(), "runtime unavailable");
}
