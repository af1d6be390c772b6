// The logging facade: records with a level, a target (the module path of the code that writes
// them) and a message that is only formatted when someone listens. Nothing is written by default;
// a host installs one sink (the Python module forwards to Python's `logging`).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quenlo::text::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

// A sink decides per record whether it wants it (`enabled`, may be null for "always") and
// receives it (`write`). `context` is passed back unchanged.
struct Sink {
  bool (*enabled)(void* context, Level level, std::string_view target) = nullptr;
  void (*write)(void* context, const Record& record) = nullptr;
  void* context = nullptr;
};

// Installs the process-wide sink and the most verbose level it may want; records above that level
// are dropped without calling the sink. Install once, before records are written.
void set_sink(const Sink& sink, Level max_level);

// Removes the sink; afterwards nothing is written.
void clear_sink();

namespace detail {
extern std::atomic<Level> max_level;
bool sink_enabled(Level level, std::string_view target);
void sink_write(Level level, std::string_view target, std::string_view message);
} // namespace detail

inline bool enabled(Level level, std::string_view target) {
  return level <= detail::max_level.load(std::memory_order_relaxed) && level != Level::Off &&
         detail::sink_enabled(level, target);
}

// Writes a record whose message `make_message()` builds only when the record is wanted.
template <class MakeMessage>
void write(Level level, std::string_view target, MakeMessage&& make_message) {
  if (enabled(level, target)) {
    std::string message = std::forward<MakeMessage>(make_message)();
    detail::sink_write(level, target, message);
  }
}

template <class F> void error(std::string_view target, F&& f) {
  write(Level::Error, target, std::forward<F>(f));
}
template <class F> void warn(std::string_view target, F&& f) {
  write(Level::Warn, target, std::forward<F>(f));
}

} // namespace quenlo::text::log
