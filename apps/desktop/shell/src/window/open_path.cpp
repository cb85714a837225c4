/*
 * Decides whether a piece of text from the page may be opened and passes what is allowed to an
 * external launcher program. Text containing "://" goes through check_link, and anything else must
 * name an existing folder that resolves to a place inside the data folder. Both branches yield a
 * rewritten target, the serialised URL or the canonical path, and that is what the Opener
 * receives. SystemOpener then tries its launchers in order and blocks until each child ends,
 * stopping at the first success. Refusals and failures travel back as message text.
 */
#include "window/open_path.hpp"

#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <memory>

#include "window/url.hpp"
#include "zelk/common/files.hpp"
#include "zelk/common/text.hpp"
#include "zelk/common/utf8.hpp"

extern char** environ;

namespace zelk::desktop::window {
namespace {

// Looks for control characters by code point, not by byte: "À" is encoded as C3 80, and a byte
// test would mistake its second byte for a control character. Refusing NUL also matters because
// c_str() callers would see the path cut short there.
bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    auto step = common::decode_utf8_step(text);
    const char32_t c = step.value;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    text.remove_prefix(step.length);
  }
  return false;
}

// With a null buffer realpath allocates the result, hence the free deleter. It fails when a
// component does not exist, which gives nothing here.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

// Whole path components: /data/zelk2 is not inside /data/zelk.
bool inside(const std::filesystem::path& candidate, const std::filesystem::path& folder) {
  // Steps through both paths together, and the candidate may not end first. The folder itself
  // counts as inside, as does /data/zelk/logs for /data/zelk.
  auto c = candidate.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    if (f->empty()) continue;  // the empty last element of a folder written with a trailing "/"
    if (c == candidate.end() || *c != *f) return false;
  }
  return true;
}

// Accepts the whole 127.x.x.x block, but for IPv6 only ::1 and for names only "localhost" exactly.
// No name is looked up, so another name that resolves to this computer is not accepted.
bool is_loopback_host(const Url& url) {
  switch (url.host_kind) {
    case Url::HostKind::Ipv4: return url.ipv4[0] == 127;
    case Url::HostKind::Ipv6: {
      static constexpr std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
      return url.ipv6 == loopback;
    }
    default: return url.host == "localhost";
  }
}

std::expected<void, std::string> run_launcher(const Launcher& launcher, const std::string& target) {
  std::vector<std::string> args;
  args.push_back(launcher.program);
  args.insert(args.end(), launcher.leading_args.begin(), launcher.leading_args.end());
  args.push_back(target);
  auto argv = common::argument_pointers(args);

  // The launcher reads nothing; without this a launcher that asks a question would block on
  // the program's own standard input.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so err is what goes into the
  // message.
  const int err = ::posix_spawnp(&pid, launcher.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(launcher.program + ": " + common::os_error_text(err));

  int status = 0;
  // Waiting yields the exit status and also reaps the child, which would otherwise remain as a
  // zombie. A signal that interrupts the wait only restarts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(launcher.program + ": " + common::os_error_text(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(launcher.program + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return std::unexpected(launcher.program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return std::unexpected(launcher.program + " ended abnormally");
}

}  // namespace

std::vector<Launcher> default_launchers() {
  return {{"xdg-open", {}}, {"gio", {"open"}}, {"gnome-open", {}}, {"kde-open", {}}};
}

SystemOpener::SystemOpener(std::vector<Launcher> launchers) : launchers_(std::move(launchers)) {}

std::expected<void, std::string> SystemOpener::open(const std::string& target) {
  // Launchers read an argument that starts with "-" as an option; no target of this module does,
  // and one that did must not reach them.
  if (target.empty() || target.front() == '-') return std::unexpected("refusing to pass an option-like target");
  // Reaches the caller only when the launcher list is empty, since each failed launcher overwrites
  // it.
  std::string last_error = "no launcher is configured";
  for (const auto& launcher : launchers_) {
    auto opened = run_launcher(launcher, target);
    if (opened) return {};
    last_error = std::move(opened.error());
  }
  return std::unexpected(std::move(last_error));
}

bool host_allowed(std::span<const std::string_view> list, std::string_view host) {
  for (auto entry : list) {
    if (host == entry) return true;
    // The character before the match must be a dot: for the entry github.com, gist.github.com
    // passes while notgithub.com does not. The size test comes first so that the index cannot wrap
    // below zero.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::expected<std::string, std::string> check_link(std::string_view text,
                                                   std::span<const std::string_view, 2> hosts) {
  const std::string shown(text);
  auto url = parse_url(text);
  if (!url) return std::unexpected("refusing to open " + shown + ": " + url.error());
  // Text before an "@" in a URL is user information and can look like the host, so links that
  // carry any are refused outright.
  if (!url->username.empty() || !url->password.empty())
    return std::unexpected("refusing to open " + shown + ": credentials in URL");
  if (!url->has_host()) return std::unexpected("refusing to open " + shown + ": no host");

  // The parser already lower-cases the host of web schemes; an opaque host keeps its case.
  std::string host = url->host;
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  // Stays false for other schemes. An https link needs a domain name from the list, so one to an
  // IP address is refused even when it is a loopback address.
  bool allowed = false;
  if (url->scheme == "http") {
    allowed = is_loopback_host(*url);
  } else if (url->scheme == "https") {
    allowed = url->host_kind == Url::HostKind::Domain && host_allowed(hosts, host);
  }
  if (!allowed)
    return std::unexpected("refusing to open " + shown + ": only https://" + std::string(hosts[0]) +
                           ", https://" + std::string(hosts[1]) + " and the local daemon are allowed");
  // Returns the parsed URL written back out, so the launcher gets the form that was checked and
  // not the page's own spelling.
  return url->serialize();
}

std::expected<void, std::string> open_path(std::string_view path, const std::filesystem::path& data_folder,
                                           Opener& opener, std::span<const std::string_view, 2> hosts) {
  const std::string_view text = common::trim_white_space(path);
  if (text.empty()) return std::unexpected("nothing to open");
  const std::string shown(text);

  std::string target;
  // The marker counts anywhere in the text, so a folder whose path contains "://" is judged as a
  // link and never reaches the folder checks.
  if (text.find("://") != std::string_view::npos) {
    auto link = check_link(text, hosts);
    if (!link) return std::unexpected(std::move(link.error()));
    target = std::move(*link);
  } else {
    if (has_control_character(text)) return std::unexpected("path contains invalid characters");
    struct stat st{};
    // stat follows symbolic links, so a link to a folder passes here and is then judged by where
    // it leads.
    if (::stat(shown.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(shown + " is not a folder");
    // Both sides are resolved so that they compare in the same form. If the data folder is itself
    // a link to /mnt/data, a path through that link becomes /mnt/data/logs and still counts as
    // inside.
    auto resolved = canonical_path(shown);
    auto folder = canonical_path(data_folder);
    if (!resolved || !folder) return std::unexpected("cannot resolve " + shown);
    if (!inside(*resolved, *folder))
      return std::unexpected("refusing to open " + shown + ": only folders inside the data folder can be opened");
    // The checked canonical path is what is launched: it is absolute (so no launcher reads it as
    // an option) and free of links and relative parts, so a link or working folder that changes
    // after the check cannot redirect the launch.
    target = resolved->string();
  }

  if (auto opened = opener.open(target); !opened)
    return std::unexpected("cannot open " + target + ": " + opened.error());
  return {};
}

}  // namespace zelk::desktop::window
