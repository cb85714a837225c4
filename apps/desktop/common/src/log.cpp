/*
 * Writes log records as single lines to a size-limited file, to standard output or to memory. The
 * free write() asks a process-wide holder for the current logger, which is the newest live capture
 * or else the installed one; the logger filters by target and level, formats the line and hands it
 * to its sink. The file sink counts the bytes it has written and, before a line would pass the
 * limit, renames the live file to a dated name, deletes the oldest dated ones and opens a new
 * file. Each sink has a mutex of its own, apart from the one around the holder. Until install()
 * succeeds or a capture exists, records are dropped.
 */
#include "zelk/common/log.hpp"

#include "zelk/common/time_format.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zelk/common/files.hpp"

namespace zelk::common::log {
namespace {

// The live name has a dot where rotated names have an underscore, so a listing of rotated files
// never picks up the live file and pruning cannot delete it.
constexpr std::string_view kCurrentName = "desktop.log";
constexpr std::string_view kRotatedPrefix = "desktop_";
constexpr std::string_view kRotatedSuffix = ".log";

// "YYYY-MM-DD_HH-MM-SS", the date part of a rotated file's name.
std::string rotation_stamp(std::chrono::system_clock::time_point when) { return format_file_stamp(when); }

// Goes straight to standard error and not through the logger: it is called with a sink's mutex
// held, and logging from there would try to lock that mutex again.
void report(std::string_view text) {
    std::string line = "logging: ";
    line += text;
    line += '\n';
    (void)write_all(STDERR_FILENO, line);
}

// A rotated file is known by its name alone: "desktop" "_" date part ".log".
std::optional<std::string_view> date_part(std::string_view name) {
    // Keeps the length subtraction below from wrapping. The shortest name let through,
    // "desktop_.log", has an empty date part and so sorts as the oldest.
    if (name.size() < kRotatedPrefix.size() + kRotatedSuffix.size()) return std::nullopt;
    if (!name.starts_with(kRotatedPrefix) || !name.ends_with(kRotatedSuffix)) return std::nullopt;
    return name.substr(kRotatedPrefix.size(),
                       name.size() - kRotatedPrefix.size() - kRotatedSuffix.size());
}

// Methods ending in _locked expect mutex_ to be held by the caller. Files are opened, renamed and
// removed relative to dir_, so they stay in the folder opened at the start even if its path is
// renamed; folder_ serves only the messages.
class FileSink final : public Sink {
public:
    FileSink(std::filesystem::path folder, UniqueFd dir, UniqueFd file, std::uint64_t size,
             const WallClock& clock, Rotation rotation)
        : folder_(std::move(folder)),
          dir_(std::move(dir)),
          file_(std::move(file)),
          size_(size),
          clock_(clock),
          rotation_(rotation) {
        // rotate_locked prunes to keep - 1; with a keep of zero that would turn into a huge size_t
        // and nothing would ever be pruned.
        rotation_.keep = std::max<std::size_t>(rotation_.keep, 1);
    }

    // The steps at opening: rotate a full file before anything is written, then prune.
    void settle_at_open() {
        std::lock_guard lock(mutex_);
        if (size_ >= rotation_.max_bytes) rotate_locked();
        // Runs even when nothing was rotated, since earlier runs may have left more files than the
        // present limit allows.
        prune_locked(rotation_.keep);
    }

    // Rotation comes before the write, so a line is not split across two files. With max_bytes 100
    // and size_ 90, a 10-byte line still fits and an 11-byte line rotates first. If the rotation
    // fails, the line goes to the file that is still open, past the limit.
    std::expected<void, std::string> write(const Record&, std::string_view line) override {
        std::lock_guard lock(mutex_);
        // An empty file is never rotated: a single over-long line still lands somewhere.
        if (size_ > 0 && size_ + line.size() > rotation_.max_bytes) rotate_locked();
        if (auto w = write_all(file_.get(), line); !w) {
            // Part of the line may have reached the file; take the size from the file.
            if (auto st = stat_fd(file_.get())) size_ = static_cast<std::uint64_t>(st->st_size);
            return std::unexpected("cannot write " + (folder_ / kCurrentName).string() + ": " +
                                   error_text(w.error()));
        }
        size_ += line.size();
        return {};
    }

private:
    struct Rotated {
        std::string name;
        std::string date;
    };

    // Rotated files, oldest first (ascending date part as text).
    std::vector<Rotated> rotated_locked() {
        std::vector<Rotated> found;
        // closedir closes the descriptor its stream was made from, so the stream gets a duplicate
        // and dir_ stays open for later calls.
        const int dup = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
        // On failure the list is empty: nothing is pruned and the name index starts at 0, and the
        // rename that refuses to replace still protects existing files.
        if (dup < 0) {
            report("cannot list " + folder_.string() + ": " + error_text(last_os_error()));
            return found;
        }
        DIR* d = ::fdopendir(dup);
        // fdopendir takes over the descriptor only when it succeeds, so here it is still ours to
        // close, after errno has been read for the message.
        if (d == nullptr) {
            report("cannot list " + folder_.string() + ": " + error_text(last_os_error()));
            ::close(dup);
            return found;
        }
        ::rewinddir(d);  // a duplicate shares the position of earlier listings
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            // Both parts are copied because the entry's memory may be reused by the next readdir.
            if (auto date = date_part(name)) found.push_back({std::string(name), std::string(*date)});
        }
        ::closedir(d);
        // The stamp has fixed-width fields from year down to second, so text order is time order.
        // A bare stamp is a prefix of its "-001" namesake and sorts before it.
        std::sort(found.begin(), found.end(),
                  [](const Rotated& a, const Rotated& b) { return a.date < b.date; });
        return found;
    }

    // Expects the oldest first. With 5 files and remain 3, the first two are removed and the last
    // three returned. A file already gone (ENOENT) counts as removed.
    std::vector<Rotated> prune_list_locked(std::vector<Rotated> files, std::size_t remain) {
        std::size_t drop = files.size() > remain ? files.size() - remain : 0;
        for (std::size_t i = 0; i < drop; ++i) {
            if (::unlinkat(dir_.get(), files[i].name.c_str(), 0) != 0 && errno != ENOENT) {
                report("cannot remove " + (folder_ / files[i].name).string() + ": " +
                       error_text(last_os_error()));
            }
        }
        // Files that could not be removed leave the list too; they are found again by the next
        // listing.
        files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(drop));
        return files;
    }

    void prune_locked(std::size_t remain) { prune_list_locked(rotated_locked(), remain); }

    // The name for this rotation. Two rotations in one second would want the same name; the later
    // one gets "-001", "-002", ... after the time, one more than any kept file of that second, so
    // that no older file is overwritten, the name is still "desktop_" date part ".log", and
    // sorting the date parts as text still puts it after its namesakes (up to 999 in a second).
    static unsigned next_index(const std::vector<Rotated>& kept, const std::string& stamp) {
        // Starting at -1 makes the result 0, a name without suffix, when no file has this stamp. A
        // bare stamp counts as 0, so a stamp alone, with "-001" and with "-004" gives 5.
        long highest = -1;
        for (const auto& f : kept) {
            if (f.date == stamp) {
                highest = std::max(highest, 0L);
                continue;
            }
            // Asks for at least one character after the dash, so that stol below never gets an
            // empty string.
            if (f.date.size() <= stamp.size() + 1 || !f.date.starts_with(stamp) ||
                f.date[stamp.size()] != '-') {
                continue;
            }
            const std::string_view digits = std::string_view(f.date).substr(stamp.size() + 1);
            // At most six digits keeps stol within the range of long; a longer or non-numeric tail
            // is taken as some other file's name and ignored.
            if (digits.size() > 6 || !std::all_of(digits.begin(), digits.end(), [](char ch) {
                    return ch >= '0' && ch <= '9';
                })) {
                continue;
            }
            highest = std::max(highest, std::stol(std::string(digits)));
        }
        return static_cast<unsigned>(highest + 1);
    }

    static std::string rotated_name(const std::string& stamp, unsigned index) {
        std::string name(kRotatedPrefix);
        name += stamp;
        // Index 0 adds nothing and 7 adds "-007". The zero padding is what makes text order follow
        // the index.
        if (index > 0) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "-%03u", index);
            name += buf;
        }
        name += kRotatedSuffix;
        return name;
    }

    // Moves desktop.log aside without replacing anything already there.
    bool move_current_locked(const std::string& to) {
        const std::string from(kCurrentName);
        if (::renameat2(dir_.get(), from.c_str(), dir_.get(), to.c_str(), RENAME_NOREPLACE) == 0) {
            return true;
        }
        // On a false return errno tells the caller why, so nothing that could change it may come
        // between the failed call and the return.
        if (errno != EINVAL) return false;
        // A file system without RENAME_NOREPLACE: check, then rename.
        struct stat st {};
        // Not following links makes a dangling link count as a taken name. EEXIST is set by hand
        // so that rotate_locked sees a taken name the same way on both paths.
        if (::fstatat(dir_.get(), to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
            return false;
        }
        return ::renameat(dir_.get(), from.c_str(), dir_.get(), to.c_str()) == 0;
    }

    void rotate_locked() {
        // Leaves room for the file about to be added: with keep 5, four stay and the rotated one
        // makes five.
        const auto kept = prune_list_locked(rotated_locked(), rotation_.keep - 1);
        const std::string stamp = rotation_stamp(clock_.now());
        unsigned index = next_index(kept, stamp);
        bool moved = false;
        int err = 0;
        std::string target;
        // Only a taken name is worth another index; any other error would meet the next name as
        // well, so the loop ends there.
        for (int attempt = 0; attempt < 1000; ++attempt, ++index) {
            target = rotated_name(stamp, index);
            if (move_current_locked(target)) {
                moved = true;
                break;
            }
            // Copied at once, before building the next name or the message can change errno.
            err = errno;
            if (err != EEXIST) break;
        }
        if (!moved) {
            // Keep appending to the current file; the next write tries again.
            report("cannot rotate " + (folder_ / kCurrentName).string() + " to " + target + ": " +
                   os_error_text(err));
            return;
        }
        auto fresh = open_append_nofollow(dir_.get(), std::string(kCurrentName), 0666);
        if (!fresh) {
            // The old descriptor now refers to the rotated file: writing there loses nothing.
            report("cannot open " + (folder_ / kCurrentName).string() + " after rotation: " +
                   error_text(fresh.error()));
            return;
        }
        // file_ is replaced only once the new file is open, so there is a descriptor to write to
        // at every point.
        file_ = std::move(*fresh);
        size_ = 0;
    }

    std::mutex mutex_;
    std::filesystem::path folder_;
    UniqueFd dir_;
    UniqueFd file_;
    std::uint64_t size_;
    // Held by reference, so the clock must outlive the sink.
    const WallClock& clock_;
    Rotation rotation_;
};

class StdoutSink final : public Sink {
public:
    std::expected<void, std::string> write(const Record&, std::string_view line) override {
        std::lock_guard lock(mutex_);
        if (auto w = write_all(STDOUT_FILENO, line); !w) {
            return std::unexpected("cannot write to standard output: " + error_text(w.error()));
        }
        return {};
    }

private:
    std::mutex mutex_;
};

// Never destroyed, so that records logged while static objects are torn down still find it.
struct Global {
    std::mutex mutex;
    std::shared_ptr<Logger> installed;
    std::vector<std::shared_ptr<Logger>> captures;

    // Returns a shared pointer, so a thread already writing keeps its logger alive when a capture
    // ends meanwhile, and the write itself runs outside this mutex.
    std::shared_ptr<Logger> current() {
        std::lock_guard lock(mutex);
        return captures.empty() ? installed : captures.back();
    }
};

Global& global() {
    static Global* g = new Global;
    return *g;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

// The longest matching name wins, and the first listed among equals. With "net" at Warn and
// "net::http" at Debug, "net::http::client" gets Debug, "net::dns" gets Warn, and "network" gets
// the default because no "::" follows "net".
Level applicable_level(const Config& config, std::string_view target) {
    const TargetLevel* best = nullptr;
    for (const auto& entry : config.targets) {
        const std::string_view name = entry.name;
        const bool matches =
            target == name || (target.size() >= name.size() + 2 && target.starts_with(name) &&
                               target.substr(name.size(), 2) == "::");
        if (matches && (best == nullptr || name.size() > best->name.size())) best = &entry;
    }
    return best != nullptr ? best->level : config.default_level;
}

// Compares the enumerators as numbers, so their order in Level decides what passes.
bool selected(const Config& config, Level level, std::string_view target) {
    return static_cast<int>(level) <= static_cast<int>(applicable_level(config, target));
}

// Control characters as \n, \r, \t or \u{hex}; everything else, invalid UTF-8 included, as it is.
static void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [&](std::uint32_t cp) {
        switch (cp) {
            case '\n': out += "\\n"; return;
            case '\r': out += "\\r"; return;
            case '\t': out += "\\t"; return;
            default: break;
        }
        out += "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const auto digit = (cp >> shift) & 0xF;
            if (digit == 0 && !started && shift > 0) continue;
            started = true;
            out += kHex[digit];
        }
        out += '}';
    };
    // Everything before this index is already in out; unescaped stretches are appended in one
    // piece when an escape or the end is reached.
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (b < 0x20 || b == 0x7F) {
            length = 1;
            cp = b;
        } else if (b == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls, NEL among them.
            length = 2;
            // For U+0080 to U+00BF the second UTF-8 byte equals the code point, so C2 85 gives
            // 0x85.
            cp = static_cast<unsigned char>(text[i + 1]);
        } else if (b == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // LINE SEPARATOR and PARAGRAPH SEPARATOR, which some viewers break lines at.
            length = 3;
            // E2 80 A8 gives 0x2000 | 0x28, which is U+2028.
            cp = 0x2000 | (static_cast<unsigned char>(text[i + 2]) - 0x80u);
        }
        if (length == 0) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        escape(cp);
        i += length;
        copied = i;
    }
    out.append(text.substr(copied));
}

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
    std::string line;
    line.reserve(32 + target.size() + message.size());
    line += format_rfc3339_millis(when);
    line += ' ';
    const std::string_view name = level_name(level);
    line += name;
    // Pads the level to five columns plus a space: one space after "ERROR", two after "WARN". A
    // level name longer than six characters would make this unsigned count wrap.
    line.append(5 - name.size() + 1, ' ');
    // One record is one line whoever wrote the text: a line break in a target or message (the
    // page's own records included) must never start what looks like another record.
    append_escaped(line, target);
    line += ": ";
    append_escaped(line, message);
    line += '\n';
    return line;
}

std::expected<std::shared_ptr<Sink>, std::string> open_file_sink(const std::filesystem::path& folder,
                                                                 const WallClock& clock,
                                                                 Rotation rotation) {
    int raw;
    do {
        raw = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::unexpected("cannot open " + folder.string() + ": " + error_text(last_os_error()));
    UniqueFd dir(raw);

    // Opened as every file of the program's folders is: a FIFO, a link or anything but a regular
    // file at the log's name neither holds the program in the open nor takes its lines elsewhere.
    const auto path = folder / kCurrentName;
    auto opened = open_append_nofollow(dir.get(), std::string(kCurrentName), 0666);
    if (!opened) return std::unexpected("cannot open " + path.string() + ": " + error_text(opened.error()));
    UniqueFd file = std::move(*opened);
    // The count starts from the file's present size, so what earlier runs wrote counts towards the
    // limit.
    auto st = stat_fd(file.get());
    if (!st) return std::unexpected("cannot open " + path.string() + ": " + error_text(st.error()));

    auto sink = std::make_shared<FileSink>(folder, std::move(dir), std::move(file),
                                           static_cast<std::uint64_t>(st->st_size), clock, rotation);
    // Done before the sink is handed out. A rotation or removal that fails here is only reported,
    // and the sink is still returned.
    sink->settle_at_open();
    return sink;
}

std::shared_ptr<Sink> stdout_sink() {
    // One instance for all callers, so that its mutex keeps lines from different loggers apart.
    static const std::shared_ptr<Sink> sink = std::make_shared<StdoutSink>();
    return sink;
}

std::expected<void, std::string> CaptureSink::write(const Record& record, std::string_view line) {
    std::lock_guard lock(mutex_);
    entries_.push_back({record.level, std::string(record.target), std::string(record.message),
                        std::string(line)});
    return {};
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.line);
    return out;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

Logger::Logger(Config config, std::shared_ptr<Sink> sink, const WallClock& clock)
    : config_(std::move(config)), sink_(std::move(sink)), clock_(&clock) {}

bool Logger::enabled(Level level, std::string_view target) const {
    return selected(config_, level, target);
}

// Filters first, so a record that is not selected costs no formatting. The sink gets the line with
// its escapes and the record with the text as given. Failures go to standard error, never to the
// caller.
void Logger::write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    try {
        const std::string line = format_line(clock_->now(), level, target, message);
        if (auto w = sink_->write(Record{level, target, message}, line); !w) {
            report("record not written: " + w.error());
        }
    } catch (...) {
        // Out of memory while formatting: the record is lost, the caller carries on.
    }
}

std::expected<void, std::string> install(const Output& output, Config config,
                                         const WallClock& clock) {
    Global& g = global();
    {
        // This early check avoids opening, and perhaps rotating, the log file for nothing. The
        // lock is not held while the file is opened, so the check is repeated below, where it
        // decides between two threads installing at once.
        std::lock_guard lock(g.mutex);
        if (g.installed) return std::unexpected(std::string("the logger is already installed"));
    }
    std::shared_ptr<Sink> sink;
    if (const auto* file = std::get_if<FileOutput>(&output)) {
        auto opened = open_file_sink(file->folder, clock);
        if (!opened) return std::unexpected(opened.error());
        sink = std::move(*opened);
    } else {
        sink = stdout_sink();
    }
    auto logger = std::make_shared<Logger>(std::move(config), std::move(sink), clock);
    std::lock_guard lock(g.mutex);
    if (g.installed) return std::unexpected(std::string("the logger is already installed"));
    g.installed = std::move(logger);
    return {};
}

bool enabled(Level level, std::string_view target) {
    auto logger = global().current();
    return logger && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (auto logger = global().current()) logger->write(level, target, message);
}

// The logger is built from sink_, and members are initialised in the order of their declaration,
// so sink_ must be declared before logger_.
Capture::Capture(Config config, const WallClock& clock)
    : sink_(std::make_shared<CaptureSink>()),
      logger_(std::make_shared<Logger>(std::move(config), sink_, clock)) {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    g.captures.push_back(logger_);
}

Capture::~Capture() {
    Global& g = global();
    std::lock_guard lock(g.mutex);
    // Removes this logger wherever it stands, so captures may end in any order.
    std::erase(g.captures, logger_);
}

std::vector<std::string> Capture::messages() const {
    std::vector<std::string> out;
    // entries() returned a copy, so moving the strings out leaves the sink's own records intact.
    for (auto& e : sink_->entries()) out.push_back(std::move(e.message));
    return out;
}

}  // namespace zelk::common::log
