#include "core/errors/runtime_error.hpp"

#include "zelk/common/utf8.hpp"

namespace zelk::bridge::runtime_error {

namespace {

const RuntimeCheckError* typed_of(const IoError& error) {
  if (auto* c = error.check_error()) return c;
  if (auto* d = error.diagnosis(); d && d->typed) return &*d->typed;
  return nullptr;
}

bool version_part(std::string_view part) {
  if (part.empty() || part.size() > 64) return false;
  for (char c : part) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

IoError named(RuntimeErrorCode code, std::optional<std::string> detail) {
  return IoError::check(code_kind(code), RuntimeCheckError{code, std::move(detail)});
}

IoError tag(IoError error, RuntimeErrorCode code, std::optional<std::string> detail) {
  if (typed_of(error)) return error;
  return IoError::check(error.kind(), RuntimeCheckError{code, std::move(detail)});
}

IoError refusal_at(const IoError& error, RuntimeErrorCode code, std::string_view path, std::string_view reason) {
  Diagnosed d;
  d.reason = reason;
  d.os_error = error.os_error();
  d.typed = RuntimeCheckError{code, common::to_utf8_lossy(path)};
  return IoError::diagnosed(ErrorKind::PermissionDenied, std::move(d));
}

std::pair<ErrorKind, Diagnosed> diagnose(const IoError& error) {
  if (auto* d = error.diagnosis()) return {error.kind(), *d};
  Diagnosed out;
  if (auto* c = error.check_error()) out.typed = *c;
  else if (auto os = error.os_error()) out.os_error = *os;
  return {error.kind(), std::move(out)};
}

IoError Checked::operator()(const IoError& error) const {
  auto [kind, d] = diagnose(error);
  if (!d.check) d.check = step;
  return IoError::diagnosed(kind, std::move(d));
}

IoError Refused::operator()(const IoError& error) const {
  auto [kind, d] = diagnose(error);
  if (!d.check) d.check = step;
  if (d.typed) {
    d.code = d.typed->code;
    d.typed.reset();
  }
  return IoError::diagnosed(ErrorKind::PermissionDenied, std::move(d));
}

std::string report_fields(const IoError& error) {
  const Diagnosed* d = error.diagnosis();
  const RuntimeCheckError* typed = typed_of(error);

  RuntimeErrorCode klass = RuntimeErrorCode::Unknown;
  if (typed) klass = typed->code;
  else if (d && d->code) klass = *d->code;

  std::string out;
  if (d && d->check) {
    out += "check=";
    out += *d->check;
    out += ' ';
  }
  out += "class=";
  out += code_text(klass);
  if (d) {
    if (d->reason) {
      out += " reason=";
      out += *d->reason;
    }
    if (d->os_error) {
      out += " os=";
      out += std::to_string(*d->os_error);
    }
  } else if (auto os = error.os_error()) {
    out += " os=";
    out += std::to_string(*os);
  }
  out += " kind=";
  out += kind_name(error.kind());

  if (typed && typed->code == RuntimeErrorCode::DowngradeRefused && typed->detail) {
    std::string_view detail = *typed->detail;
    auto space = detail.find(' ');
    if (space != std::string_view::npos) {
      auto registered = detail.substr(0, space);
      auto installed = detail.substr(space + 1);
      if (version_part(registered) && version_part(installed)) {
        out += " registered=";
        out += registered;
        out += " installed=";
        out += installed;
      }
    }
  }
  return out;
}

}  // namespace zelk::bridge::runtime_error
