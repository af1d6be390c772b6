// The one sink of the logging facade. It is installed once by the host; reads are lock-free.
#include "text/log.h"

namespace quenlo::text::log {

namespace detail {
std::atomic<Level> max_level{Level::Off};
namespace {
std::atomic<const Sink*> current_sink{nullptr};
Sink installed_sink; // written only by set_sink, before max_level publishes it
} // namespace

bool sink_enabled(Level level, std::string_view target) {
  const Sink* sink = current_sink.load(std::memory_order_acquire);
  if (sink == nullptr || sink->write == nullptr) return false;
  return sink->enabled == nullptr || sink->enabled(sink->context, level, target);
}

void sink_write(Level level, std::string_view target, std::string_view message) {
  const Sink* sink = current_sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->write != nullptr)
    sink->write(sink->context, {level, target, message});
}
} // namespace detail

void set_sink(const Sink& sink, Level max_level) {
  detail::current_sink.store(nullptr, std::memory_order_release);
  detail::installed_sink = sink;
  detail::current_sink.store(&detail::installed_sink, std::memory_order_release);
  detail::max_level.store(max_level, std::memory_order_relaxed);
}

void clear_sink() {
  detail::max_level.store(Level::Off, std::memory_order_relaxed);
  detail::current_sink.store(nullptr, std::memory_order_release);
}

} // namespace quenlo::text::log
