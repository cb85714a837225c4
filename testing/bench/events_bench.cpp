// Event frames per second through the stream's own path (strict reading, frame parsing with the
// payload checks, sequencing with the retained window, the envelope and its serialisation for the
// page) set beside the same frame texts read by the project's plain JSON reader, in alternating
// runs. Also reports the resident set before and after, to show the retained window keeps memory
// flat however many events pass.
//
//   zelk_events_bench [--frames N] [--runs R]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "events/stream.hpp"
#include "zelk/common/json.hpp"
#include "zelk/common/json_write.hpp"

namespace {

using namespace zelk::desktop;
using Value = zelk::common::json::Value;
constexpr std::string_view kGen = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

std::string frame_text(std::uint64_t seq) {
  Value f{{"protocol", "zelk-events/v1"}, {"type", "event"}, {"generation", std::string(kGen)}, {"seq", seq},
          {"event", Value{{"type", "profile.state"}, {"at", "2025-01-02T03:04:05Z"}, {"profile_id", "p-" + std::to_string(seq % 97)},
                          {"state", "running"}, {"pid", 4242}}}};
  return zelk::common::json::dump_compact(f);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t frames = 200000;
  int runs = 7;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::strtoull(argv[++i], nullptr, 10);
    else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) runs = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: zelk_events_bench [--frames N] [--runs R]\n");
      return 2;
    }
  }
  // The texts are made once; both sides read the same bytes.
  std::vector<std::string> texts;
  texts.reserve(frames);
  for (std::uint64_t s = 1; s <= frames; ++s) texts.push_back(frame_text(s));
  const Value begin{{"protocol", "zelk-events/v1"}, {"type", "replay.begin"}, {"generation", std::string(kGen)},
                    {"oldest_seq", 1}, {"from_seq", 1}, {"through_seq", 0}, {"reset", "none"}, {"truncated", false}};
  const Value end{{"protocol", "zelk-events/v1"}, {"type", "replay.end"}, {"generation", std::string(kGen)},
                  {"through_seq", 0}};

  boost::asio::io_context io;
  std::size_t emitted_bytes = 0;
  std::vector<double> stream_rates, plain_rates;
  long rss_first = 0, rss_last = 0;
  for (int run = 0; run < runs; ++run) {
    // The stream's path, as a framed connection runs it for every text message.
    {
      auto stream = std::make_shared<events::EventStream>(io.get_executor());
      stream->attach([&](const Value& v) -> events::Outcome {
        emitted_bytes += zelk::common::json::dump_compact(v).size();  // what the page is handed
        return {};
      }, nullptr);
      events::OpenStream open;
      open.context_id = events::random_uuid();
      stream->with_state([&](events::EventStreamState& s) { s.mode = events::RelayMode::Framed; s.context_id = open.context_id; });
      events::Sequencer seq;
      auto apply = [&](const Value& v) {
        auto parsed = events::protocol::parse_frame(v);
        if (!parsed) std::abort();
        auto r = stream->with_state([&](events::EventStreamState& s) {
          return events::apply_frame(*stream, s, seq, *parsed, v, kGen, open);
        });
        if (!r) std::abort();
      };
      apply(begin);
      apply(end);
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& text : texts) {
        auto value = events::protocol::read_json_object(text);
        if (!value) std::abort();
        apply(*value);
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      stream_rates.push_back(static_cast<double>(frames) / s);
      const std::size_t retained = stream->with_state([](events::EventStreamState& st) { return st.retained.size(); });
      if (retained != events::kRetainedLimit) std::abort();
    }
    // The plain reader over the same texts.
    {
      std::size_t members = 0;
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& text : texts) {
        auto value = zelk::common::json::read_value(text);
        if (!value) std::abort();
        members += value->size();
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      plain_rates.push_back(static_cast<double>(frames) / s);
      if (members == 0) std::abort();
    }
    if (run == 0) rss_first = rss_kib();
    rss_last = rss_kib();
  }
  const double stream_median = median(stream_rates);
  const double plain_median = median(plain_rates);
  std::printf("frames per run: %llu, runs: %d\n", static_cast<unsigned long long>(frames), runs);
  std::printf("stream path (read, parse, validate, sequence, envelope, serialise): median %.0f frames/s\n", stream_median);
  std::printf("plain JSON reader:                                              median %.0f frames/s\n", plain_median);
  std::printf("ratio stream / plain: %.2f\n", stream_median / plain_median);
  std::printf("headroom over 10,000 events/s: %.1fx\n", stream_median / 10000.0);
  std::printf("resident set after the first run: %ld KiB, after the last: %ld KiB\n", rss_first, rss_last);
  std::printf("(bytes handed to the page: %zu)\n", emitted_bytes);
  return 0;
}
